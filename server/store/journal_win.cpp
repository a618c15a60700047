/*
 * Carries out the journal calls on Win32 handles, with paths converted from UTF-8 to wide strings.
 * One handle, opened for reading and writing, serves append(), sync(), truncate() and readAt(), so
 * they share its file pointer and must not overlap. A mappedJournal keeps only its view; the file
 * and mapping handles are closed before open() returns. Error texts come from the system's last
 * error, so they are built before any cleanup call that could replace it.
 */
#include <windows.h>

#include "base/paths.h"
#include "base/system_error.h"
#include "server/store/journal.h"

namespace store {

namespace {
base::Status lastError(const char* op, const std::string& path) {
  // The code is fetched before the strings are built, since their allocations could change it.
  int code = base::lastSystemError();
  return base::Status::Error(std::string(op) + " " + path + ": " + base::systemErrorText(code));
}
std::wstring wide(const std::string& path) { return base::pathFromUTF8(path).wstring(); }
}  // namespace

journalFile::~journalFile() { close(); }

base::Status journalFile::open(const std::string& path, uint64_t& size) {
  close();
  path_ = path;
  // Shared for reading (readAt, backups) and deletion; FILE_APPEND_DATA writes at the end.
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. handle_ is still null from
  // close(), so isOpen() stays false.
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  LARGE_INTEGER li{};
  if (!GetFileSizeEx(h, &li)) {
    base::Status s = lastError("stat", path);
    CloseHandle(h);
    return s;
  }
  handle_ = h;
  size = static_cast<uint64_t>(li.QuadPart);
  LARGE_INTEGER zero{};
  SetFilePointerEx(h, zero, nullptr, FILE_END);
  return base::Status::OK();
}

base::Status journalFile::append(std::string_view bytes) {
  HANDLE h = static_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  // The handle also has GENERIC_WRITE, so writes follow the file pointer, and readAt() moves it.
  // Each append therefore seeks to the end first.
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return lastError("seek", path_);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // WriteFile counts in 32 bits, so large input goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr)) return lastError("write", path_);
    p += n;
    left -= n;
  }
  return base::Status::OK();
}

base::Status journalFile::sync() {
  if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) return lastError("sync", path_);
  return base::Status::OK();
}

base::Status journalFile::truncate(uint64_t size) {
  HANDLE h = static_cast<HANDLE>(handle_);
  LARGE_INTEGER li{};
  li.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts at the file pointer, so the seek has to come first.
  if (!SetFilePointerEx(h, li, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return lastError("truncate", path_);
  return base::Status::OK();
}

base::Status journalFile::readAt(uint64_t offset, size_t length, std::string& out) {
  HANDLE h = static_cast<HANDLE>(handle_);
  out.resize(length);
  size_t got = 0;
  while (got < length) {
    OVERLAPPED ov{};
    uint64_t at = offset + got;
    // The 64-bit position is split in two halves: 5 GiB (0x140000000) gives OffsetHigh 1 and
    // Offset 0x40000000.
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    size_t want = length - got;
    DWORD chunk = want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want);
    DWORD n = 0;
    if (!ReadFile(h, out.data() + got, chunk, &n, &ov)) return lastError("read", path_);
    // A read of 0 bytes would leave `got` unchanged and the loop endless, so it ends as an error.
    if (n == 0) return base::Status::Error("read " + path_ + ": fim inesperado");
    got += n;
  }
  return base::Status::OK();
}

void journalFile::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

bool journalFile::isOpen() const { return handle_ != nullptr; }

mappedJournal::~mappedJournal() {
  if (data_) UnmapViewOfFile(data_);
}

base::Status mappedJournal::open(const std::string& path, bool& notFound) {
  notFound = false;
  // Shared for writing and deletion: the writer keeps its handle.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing folder counts as a missing file too.
    notFound = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return lastError("open", path);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    base::Status s = lastError("stat", path);
    CloseHandle(h);
    return s;
  }
  // A file of length 0 cannot be mapped, so it succeeds with empty bytes().
  if (size.QuadPart > 0) {
    HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
      base::Status s = lastError("map", path);
      CloseHandle(h);
      return s;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    // The status is taken before CloseHandle can replace the last error.
    base::Status s = view ? base::Status::OK() : lastError("map", path);
    CloseHandle(mapping);  // the view keeps what it needs
    if (!view) {
      CloseHandle(h);
      return s;
    }
    data_ = static_cast<const char*>(view);
    size_ = static_cast<size_t>(size.QuadPart);
  }
  CloseHandle(h);
  return base::Status::OK();
}

base::Status syncFolder(const std::string&) { return base::Status::OK(); }

base::Status removeFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return base::Status::OK();
    return lastError("remove", path);
  }
  return base::Status::OK();
}

}  // namespace store
