#include "vintaro_launcher/os/platform.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <random>

#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/base/textutil.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dlfcn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vintaro_launcher::platform {

fs::path current_executable() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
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
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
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
  return reinterpret_cast<intptr_t>(r) > 32;
#elif defined(__APPLE__)
  return proc::spawn_detached({"open", url});
#else
  return proc::spawn_detached({"xdg-open", url});
#endif
}

std::FILE* fopen_path(const fs::path& p, const char* mode) {
#ifdef _WIN32
  return _wfopen(p.c_str(), fs::path(mode).wstring().c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

#ifdef _WIN32
namespace {
std::string last_error_text() {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, GetLastError(), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? fs::path(std::wstring(buf, n)).string() : "unknown error";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
}  // namespace
#endif

void* load_library(const std::string& name, std::string& error) {
#ifdef _WIN32
  HMODULE h = LoadLibraryW(fs::path(name).wstring().c_str());
  if (!h) error = name + ": " + last_error_text();
  return reinterpret_cast<void*>(h);
#else
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    error = e ? e : name;
  }
  return h;
#endif
}

void* library_symbol(void* lib, const char* name, std::string& error) {
#ifdef _WIN32
  void* p = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
  if (!p) error = std::string("missing symbol ") + name;
  return p;
#else
  void* p = dlsym(lib, name);
  if (!p) {
    const char* e = dlerror();
    error = e ? e : std::string("missing symbol ") + name;
  }
  return p;
#endif
}

const char* tcl_library_name() {
#ifdef _WIN32
  return "tcl86t.dll";
#else
  return "libtcl8.6.so";
#endif
}

const char* tk_library_name() {
#ifdef _WIN32
  return "tk86t.dll";
#else
  return "libtk8.6.so";
#endif
}

}  // namespace vintaro_launcher::platform
