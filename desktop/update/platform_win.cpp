/*
 * Implements the update's system calls with the Windows API. Text is UTF-8 at the interface and
 * converted to wide characters for each call. Folders and the installer file are created with an
 * ownerOnly descriptor, built on the stack for the duration of the call that uses it. The
 * installer file must be closed before it is launched, since it is opened without sharing.
 */
#include "desktop/update/platform.h"

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

#include "base/random.h"
#include "desktop/update/update.h"
#include "base/wide_text.h"

namespace desktop {

namespace {

// Reads the calling thread's last error code, so it has to run before another API call replaces
// it. Code 5 gives "<what>: Windows error 5".
std::string lastError(const std::string& what) {
  char code[16];
  std::snprintf(code, sizeof code, "%lu", GetLastError());
  return what + ": Windows error " + code;
}

// Owner-only access for the folders and the file: a protected DACL (nothing inherited from
// the parent) that gives full control to the current user alone.
struct ownerOnly {
  // When the user's SID cannot be read or the descriptor cannot be built, lpSecurityDescriptor
  // stays null and Windows applies its default rights instead. OICI passes the entry on to files
  // and folders created inside, and FA is full access.
  ownerOnly() {
    sa.nLength = sizeof sa;
    sa.bInheritHandle = FALSE;
    std::wstring user = userSid();
    if (user.empty()) return;  // the parent's rights
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &sa.lpSecurityDescriptor, nullptr))
      sa.lpSecurityDescriptor = nullptr;
  }
  // The descriptor was allocated by the conversion call and is owned here, so the object must
  // outlive each call that is given &sa and must not be copied.
  ~ownerOnly() {
    if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
  }
  static std::wstring userSid() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    std::vector<BYTE> buf(256);
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), DWORD(buf.size()), &size);
    // 256 bytes are tried first; if they are too few, Windows reports the needed size and a second
    // call uses it.
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size);
      ok = GetTokenInformation(token, TokenUser, buf.data(), DWORD(buf.size()), &size);
    }
    CloseHandle(token);
    if (!ok) return L"";
    LPWSTR text = nullptr;
    // The Sid pointer leads into buf, which therefore has to live until the text has been made.
    // The text itself is released with LocalFree.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return L"";
    std::wstring sid = text;
    LocalFree(text);
    return sid;
  }
  SECURITY_ATTRIBUTES sa{};
};

class winFile : public installerFile {
 public:
  explicit winFile(HANDLE h) : h_(h) {}
  ~winFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool write(std::string_view d) override {
    while (!d.empty()) {
      DWORD n = 0;
      // WriteFile counts in 32 bits, so data goes out in pieces of at most 1 MiB: 2.5 MiB takes
      // writes of 1, 1 and 0.5 MiB. A successful write of 0 bytes counts as failure, as the loop
      // would otherwise never end.
      DWORD chunk = d.size() > (1u << 20) ? (1u << 20) : DWORD(d.size());
      if (!WriteFile(h_, d.data(), chunk, &n, nullptr) || n == 0) return false;
      d.remove_prefix(n);
    }
    return true;
  }
  bool close() override {
    bool ok = FlushFileBuffers(h_) != 0;
    // CloseHandle stands before "&& ok" so that the handle is closed even when the flush failed.
    ok = CloseHandle(h_) != 0 && ok;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::string runningExecutable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return "";
    // A truncated path returns the full buffer size, so only a smaller count proves the path
    // complete. The buffer doubles from 260 up to 33280 characters before giving up.
    if (n < buf.size()) return base::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string localAppDataFolder() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 32768);
  // 0 means unset or empty; a count of 32768 or more is the size needed, not a length, and buf
  // then holds no usable value.
  if (n == 0 || n >= 32768) return "";
  return base::narrow(std::wstring_view(buf, n));
}

base::Status makeUpdateFolders(const std::string& dir) {
  std::wstring w = base::widen(dir);
  ownerOnly security;
  // Every prefix that ends before a separator, then the whole path.
  for (size_t i = 0; i <= w.size(); i++) {
    if (i < w.size() && w[i] != L'\\' && w[i] != L'/') continue;
    std::wstring part = w.substr(0, i);
    // Skips parts that cannot be created: the empty text before a leading separator, a drive and a
    // lone backslash. "C:\a\b" yields "C:" (skipped), "C:\a" and "C:\a\b".
    if (part.empty() || part.back() == L':' || (part.size() <= 2 && part[0] == L'\\')) continue;
    DWORD attr = GetFileAttributesW(part.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) {
      if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return base::Status::Error("update folder: not a folder");
      continue;
    }
    // Another process may create the folder after the attribute check, so "already exists" is no
    // error. Folders that were there before keep their own rights.
    if (!CreateDirectoryW(part.c_str(), &security.sa) && GetLastError() != ERROR_ALREADY_EXISTS)
      return base::Status::Error(lastError("update folder"));
  }
  return base::Status::OK();
}

base::Status makeDownloadFolder(const std::string& dir, std::string& folder) {
  ownerOnly security;
  for (int attempt = 0; attempt < 16; attempt++) {
    std::string name = dir + "\\release-" + base::secret().substr(0, 12);
    if (CreateDirectoryW(base::widen(name).c_str(), &security.sa)) {
      folder = name;
      return base::Status::OK();
    }
    // Only a name that is already taken is worth another random suffix; any other error would come
    // back on each of the 16 attempts.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return base::Status::Error(lastError("download folder"));
  }
  return base::Status::Error("download folder: no free name");
}

base::Status installerFile::create(const std::string& path, std::unique_ptr<installerFile>& out) {
  ownerOnly security;
  // Share mode 0 keeps others from opening the file while it is written, and CREATE_NEW fails if
  // the path exists.
  HANDLE h = CreateFileW(base::widen(path).c_str(), GENERIC_WRITE, 0, &security.sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Status::Error(lastError("installer file"));
  out = std::make_unique<winFile>(h);
  return base::Status::OK();
}

bool launchDesktopInstaller(const std::string& path) {
  std::wstring exe = base::widen(path);
  // The command line names the program (quoted) and then exactly the two arguments.
  std::wstring cmd = L"\"" + exe + L"\" /S /KVPID=" + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The program is passed separately, so spaces in its path cannot change which file runs.
  // CreateProcessW may write to the command line, hence the mutable cmd.data().
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  // Closing these handles does not end the installer; nothing here waits for it, so true only
  // means that it started.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace desktop
