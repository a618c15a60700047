/*
 * Implements the file operations with the wide Win32 calls, converting each UTF-8 path on the way
 * in. A save writes a temporary beside the target, flushes and closes it, and only then moves it
 * over the target, so a failure up to that point leaves the old file as it was. Errors become a
 * Status naming the operation, the path and the system's text.
 */
#include "base/save.h"

#include <windows.h>

#include "base/paths.h"
#include "base/system_error.h"

namespace base {

namespace {

// Call it right after the failing call: the thread's last error is overwritten by later system
// calls.
Status lastError(const char* op, const std::string& path) {
  int code = lastSystemError();
  return Status::Error(std::string(op) + " " + path + ": " + systemErrorText(code));
}

std::wstring wide(const std::string& path) { return pathFromUTF8(path).wstring(); }

}  // namespace

Status saveFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = wide(tmp);
  // Share mode 0 keeps others from opening the temporary while it is written; CREATE_ALWAYS
  // empties one left by an earlier run.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", tmp);
  // The order matters: the error is read before the cleanup calls can replace it, and the handle
  // is closed before the delete, which its share mode would otherwise block.
  auto failed = [&](const char* op) {
    Status s = lastError(op, tmp);
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return s;
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of up to 1 GiB.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr)) return failed("write");
    p += n;
    left -= n;
  }
  if (!FlushFileBuffers(h)) return failed("sync");
  if (!CloseHandle(h)) {
    Status s = lastError("close", tmp);
    DeleteFileW(wtmp.c_str());
    return s;
  }
  // Another program may hold the file open for a moment without sharing its deletion (a
  // backup, a virus scanner, a reader): the replace is tried again for up to about a second.
  const std::wstring target = wide(path);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wtmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD err = GetLastError();
    // Only errors that another open handle can cause are retried. The waits add up to 5 * 10 + 15
    // * 50 = 800 ms over 21 tries.
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 20) {
      Status s = lastError("rename", tmp);
      DeleteFileW(wtmp.c_str());
      return s;
    }
    Sleep(attempt < 5 ? 10 : 50);
  }
  return Status::OK();
}

Status readFile(const std::string& path, std::string& out, bool* notFound) {
  if (notFound) *notFound = false;
  // Shared for writing and deletion, so a writer may rename over the file meanwhile.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing parent folder counts as not found too. The returned Status is an error in either
    // case.
    if (notFound && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) *notFound = true;
    return lastError("open", path);
  }
  std::string data;
  LARGE_INTEGER size{};
  // The size only saves reallocations; the loop below reads until a read returns zero bytes.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Status s = lastError("read", path);
      CloseHandle(h);
      return s;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  // `out` is replaced only after a complete read, so a failure leaves the caller's string alone.
  out = std::move(data);
  return Status::OK();
}

Status makeFolders(const std::string& path) {
  DWORD attrs = GetFileAttributesW(wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Status::OK();
    return Status::Error("mkdir " + path + ": " + systemErrorText(ERROR_DIRECTORY));
  }
  size_t slash = path.find_last_of("/\\");
  // stop at a drive root ("C:") or a share root
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
    Status s = makeFolders(path.substr(0, slash));
    if (!s.ok()) return s;
  }
  // The folder may have been created by someone else since the check above, which counts as
  // success.
  if (!CreateDirectoryW(wide(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return lastError("mkdir", path);
  return Status::OK();
}

Status pathExists(const std::string& path, bool& exists) {
  exists = GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!exists) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return lastError("stat", path);
  }
  return Status::OK();
}

}  // namespace base
