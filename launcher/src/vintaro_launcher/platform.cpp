/*
 * Process-level helpers for Windows and POSIX: the running executable's path, the process ID, a
 * random version-4 UUID as hex, a snapshot of the environment as a map, and opening a URL with the
 * system's handler.
 */
#include "vintaro_launcher/platform.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <random>

#include "vintaro_launcher/proc.hpp"
#include "vintaro_launcher/textutil.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace vintaro_launcher::platform {

fs::path current_executable() {
#ifdef _WIN32
  // 32768 wide characters is the longest extended-length path. If the call fails it returns 0 and
  // the path comes back empty.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // Without /proc/self/exe, an empty path is returned.
  return ec ? fs::path() : p;
#endif
}

long current_pid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

std::string random_uuid_hex() {
  unsigned char b[16];
  // If OpenSSL cannot supply bytes, std::random_device fills them instead.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble to 4 and the variant bits to 10, as RFC 4122 requires for random
  // UUIDs.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return textutil::to_hex(b, sizeof b);
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // Searching from index 1 keeps entries that begin with '=' and puts that '=' in the key. A
    // later duplicate replaces an earlier one here, while emplace on POSIX keeps the first.
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    env[fs::path(entry.substr(0, eq)).string()] = fs::path(entry.substr(eq + 1)).string();
  }
  if (block) FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
#endif
  return env;
}

bool open_url(const std::string& url) {
#ifdef _WIN32
  auto r = ShellExecuteW(nullptr, L"open", fs::path(url).wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success as a value greater than 32.
  return reinterpret_cast<intptr_t>(r) > 32;
#elif defined(__APPLE__)
  return proc::spawn_detached({"open", url});
#else
  return proc::spawn_detached({"xdg-open", url});
#endif
}

}  // namespace vintaro_launcher::platform
