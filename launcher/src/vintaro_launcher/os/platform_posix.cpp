// Platform facts on POSIX systems.
#include "vintaro_launcher/os/platform.hpp"

#include <dlfcn.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "vintaro_launcher/os/proc.hpp"

// The C runtime's environment array. environment() walks it and proc passes it on as this
// process's own.
extern char** environ;

namespace vintaro_launcher::platform {

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's struct rather than a shared static one; if it fails, the zeroed tm
  // is returned.
  gmtime_r(&t, &tm);
  return tm;
}

fs::path current_executable() {
  std::error_code ec;
  // Where /proc/self/exe cannot be read as a link, the error code is set and an empty path is
  // returned.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

long current_pid() { return static_cast<long>(getpid()); }

std::string system_program(const std::string& rel) { return rel; }

std::optional<std::string> getenv_utf8(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// RAND_bytes takes an int count and returns 1 only on success.
bool random_bytes(unsigned char* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped. emplace keeps the first of two entries with the same name.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> known_folder(KnownFolder) { return std::nullopt; }

bool marked_from_internet(const fs::path&) { return false; }

fs::path home_dir() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* v = std::getenv("HOME"); v && *v) return v;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool open_url(const std::string& url) {
  // The result only says whether the helper program started, not whether a browser opened the URL.
  return proc::spawn_detached({host_os() == Os::mac ? "open" : "xdg-open", url});
}

std::FILE* fopen_path(const fs::path& p, const char* mode) { return std::fopen(p.c_str(), mode); }

fs::path make_private_dir(const fs::path& base, const std::string& prefix) {
  // mkdtemp replaces the six trailing X's with random characters and creates the directory,
  // failing rather than reusing an existing name.
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return fs::path(buf.data());  // mkdtemp creates it with mode 0700
}

bool is_private_dir(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory fails S_ISDIR. The 077 mask covers
  // the group and other bits, which must all be clear.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool set_executable(const fs::path& p) { return ::chmod(p.c_str(), 0755) == 0; }

std::optional<fs::path> stage_copy_beside(const fs::path& dir, const fs::path& src, const std::string& name) {
  std::string tmpl = (dir / ("." + name + ".new-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkstemp creates the file exclusively under a fresh name and returns an open descriptor; the
  // X's in buf are replaced with the name used.
  int out = mkstemp(buf.data());
  if (out < 0) return std::nullopt;
  fs::path staged(buf.data());
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  char block[65536];
  while (ok) {
    ssize_t n = ::read(in, block, sizeof block);
    // A read interrupted by a signal is retried. An error ends the loop with ok false; end of file
    // ends it with ok kept.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // write may take less than asked, so this loops until the whole block is out.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, block + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ok = false;
      else done += w;
    }
  }
  if (in >= 0) ::close(in);
  // Runs only when the copy succeeded; fsync comes after fchmod so the new mode is flushed as
  // well.
  if (ok && (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) ok = false;
  if (::close(out) != 0) ok = false;
  // Any failure, including a src that could not be opened, removes the staged file.
  if (!ok) {
    ::unlink(staged.c_str());
    return std::nullopt;
  }
  return staged;
}

void* load_library(const std::string& name, std::string& error) {
  // RTLD_NOW resolves every symbol at load, so unresolved ones fail here rather than on first
  // call; RTLD_LOCAL keeps the library's symbols away from later loads.
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    error = e ? e : name;
  }
  return h;
}

void* library_symbol(void* lib, const char* name, std::string& error) {
  void* p = dlsym(lib, name);
  if (!p) {
    const char* e = dlerror();
    error = e ? e : std::string("missing symbol ") + name;
  }
  return p;
}

}  // namespace vintaro_launcher::platform
