// Platform facts on Windows.
#include "vintaro_launcher/os/platform.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <system_error>

namespace vintaro_launcher::platform {

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  // gmtime_s writes into the caller's struct; if it fails, the zeroed tm is returned.
  gmtime_s(&tm, &t);
  return tm;
}

std::wstring utf8_to_wide(std::string_view s) {
  // Returns early because a zero length makes MultiByteToWideChar report 0, which would read as
  // failure.
  if (s.empty()) return {};
  // The first call, with no buffer, returns the UTF-16 unit count; the second fills a string of
  // exactly that size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string wide_to_utf8(std::wstring_view s) {
  if (s.empty()) return {};
  // Same two-call pattern as utf8_to_wide: measure the UTF-8 byte count, then fill a string of
  // that length.
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> getenv_utf8(const std::string& name) {
  const std::wstring wname = utf8_to_wide(name);
  // With a zero-size buffer the call returns the size needed, including the terminating null.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // A zero result with any other error is taken as set but empty, so the variable gives ""
    // rather than nullopt.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call returns the length without the null, so the resize drops the terminator.
  value.resize(n);
  return wide_to_utf8(value);
}

bool is_held_error(unsigned long e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
}

bool retry_while_held(const std::function<bool()>& attempt, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  std::chrono::milliseconds pause(10);
  for (;;) {
    if (attempt()) return true;
    // The error is read at once, before the clock call and the sleep can change the thread's last
    // error.
    const DWORD e = GetLastError();
    const auto now = clock::now();
    if (!is_held_error(e) || now >= deadline) {
      // Restores the last attempt's error so the caller sees it, not what later calls left behind.
      SetLastError(e);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Sleeps the smaller of the pause and the time left, plus 1 ms. The +1 keeps a clipped sleep
    // from being 0 and makes the next check fall past the deadline. Pauses run 10, 20, 40, 80,
    // 160, 320, then 500 ms.
    Sleep(static_cast<DWORD>(std::min(pause, left).count()) + 1);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

namespace {

std::string last_error_text() {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes the system allocate buf, which is freed with LocalFree; IGNORE_INSERTS
  // leaves %1-style placeholders unread.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, GetLastError(), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? wide_to_utf8(std::wstring_view(buf, n)) : "unknown error";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

fs::path current_executable() {
  // 32768 UTF-16 units is the longest extended-length path. The call returns the length written,
  // and 0 on failure gives an empty path.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

bool random_bytes(unsigned char* out, std::size_t n) {
  // A non-negative NTSTATUS means success. A null algorithm handle with
  // BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's default generator.
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or file, so redirected standard error counts as not a
  // terminal.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // The search starts at index 1 because the block holds entries such as "=C:=C:\\dir" whose
    // name begins with '='; that one gives name "=C:". operator[] keeps the last of duplicate
    // names.
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    env[wide_to_utf8(entry.substr(0, eq))] = wide_to_utf8(entry.substr(eq + 1));
  }
  if (block) FreeEnvironmentStringsW(block);
  return env;
}

std::optional<std::string> known_folder(KnownFolder folder) {
  // Profile is used for any value outside the four enumerators.
  const KNOWNFOLDERID* id = &FOLDERID_Profile;
  switch (folder) {
    case KnownFolder::local_app_data: id = &FOLDERID_LocalAppData; break;
    case KnownFolder::roaming_app_data: id = &FOLDERID_RoamingAppData; break;
    case KnownFolder::profile: id = &FOLDERID_Profile; break;
    case KnownFolder::downloads: id = &FOLDERID_Downloads; break;
  }
  // Default flags: a folder that does not exist (say, redirected to a share
  // that is gone) is a failure, and the caller falls back to its own guess.
  PWSTR p = nullptr;
  // KF_FLAG_DEFAULT makes a missing folder fail; the result is kept only when the call succeeded
  // and the path is non-empty.
  const HRESULT hr = SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &p);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && p && *p) out = wide_to_utf8(p);
  CoTaskMemFree(p);  // owed by the caller whether or not the call succeeded
  return out;
}

// The real environment and known-folder query serve as the lookups. The UTF-8 result becomes a
// path through path_from_utf8, not the narrow constructor.
fs::path home_dir() { return path_from_utf8(windows_home_for(getenv_utf8, known_folder)); }

bool marked_from_internet(const fs::path& file) {
  // The mark lives in the file's alternate data stream named Zone.Identifier. A file without it
  // fails to open, meaning not marked.
  const std::wstring stream = file.wstring() + L":Zone.Identifier";
  // The wide share flags let other programs keep writing or deleting the file while the stream is
  // read.
  HANDLE h = CreateFileW(stream.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[1024];
  DWORD got = 0;
  // A single read of at most 1024 bytes: a longer stream is judged on its start.
  const BOOL ok = ReadFile(h, buf, sizeof buf, &got, nullptr);
  CloseHandle(h);
  if (!ok) return false;
  return zone_is_untrusted(std::string_view(buf, got));
}

bool open_url(const std::string& url) {
  auto r = ShellExecuteW(nullptr, L"open", utf8_to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW returns a value greater than 32 on success and an error code of 32 or less
  // otherwise.
  return reinterpret_cast<intptr_t>(r) > 32;
}

std::FILE* fopen_path(const fs::path& p, const char* mode) {
  // The mode text is ASCII widened for _wfopen; p.c_str() is already wide on Windows.
  return _wfopen(p.c_str(), utf8_to_wide(mode).c_str());
}

fs::path make_private_dir(const fs::path& base, const std::string& prefix) {
  // The Windows temporary directory is already private to the user.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Uses 12 random hex digits. create_directory returns false when the name exists, which leads
    // to another try, up to 16; other errors throw from it.
    fs::path dir = base / (prefix + random_uuid_hex().substr(0, 12));
    if (fs::create_directory(dir)) return dir;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "temporary directory");
}

bool is_private_dir(const fs::path& p) {
  // Inside the user's own temporary directory; a junction or link is not
  // taken for one.
  std::error_code ec;
  // Any error from symlink_status counts as not a private directory.
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

bool set_executable(const fs::path&) { return true; }

std::optional<fs::path> stage_copy_beside(const fs::path& dir, const fs::path& src, const std::string& name) {
  // The suffix is six random hex digits, so name "x" gives something like ".x.new-3f9a01" in dir.
  const fs::path staged = dir / path_from_utf8("." + name + ".new-" + random_uuid_hex().substr(0, 6));
  // CopyFileW with bFailIfExists creates the copy exclusively.
  if (!CopyFileW(src.c_str(), staged.c_str(), TRUE)) return std::nullopt;
  // Reopened for writing only so FlushFileBuffers, which needs write access, can flush the copy.
  HANDLE h = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!flushed) {
    DeleteFileW(staged.c_str());
    return std::nullopt;
  }
  return staged;
}

std::string system_program(const std::string& rel) {
  std::wstring dir(MAX_PATH, L'\0');
  // The return is the length without the null when it fits, or the size needed when the buffer is
  // too small; the latter shows as n > dir.size() and triggers one retry.
  UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n > dir.size()) {
    dir.resize(n);
    n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  dir.resize(n);
  // Used when both calls report nothing.
  if (dir.empty()) dir = L"C:\\Windows\\System32";
  return wide_to_utf8(dir) + "\\" + rel;
}

void* load_library(const std::string& name, std::string& error) {
  // A full path only, its dependencies from its own directory and System32:
  // never the working directory or PATH.
  const fs::path p(utf8_to_wide(name));
  // A relative name is refused before loading.
  if (!p.is_absolute()) {
    error = name + ": not a full path";
    return nullptr;
  }
  HMODULE h = LoadLibraryExW(p.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // last_error_text reads GetLastError, so it must come before any other API call resets it.
  if (!h) error = name + ": " + last_error_text();
  return reinterpret_cast<void*>(h);
}

void* library_symbol(void* lib, const char* name, std::string& error) {
  void* p = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
  // GetProcAddress gives no message here, so the error names the symbol.
  if (!p) error = std::string("missing symbol ") + name;
  return p;
}

}  // namespace vintaro_launcher::platform
