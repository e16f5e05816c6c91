// Small facts about the operating system the launcher runs on. Everything
// that differs between Windows and POSIX systems lives behind this header
// and proc.hpp, in the *_posix.cpp and *_win.cpp files beside them.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vintaro_launcher::platform {

namespace fs = std::filesystem;

// The operating systems the launcher is built for.
enum class Os { windows, linux, mac };

// The system this binary was built for: the one way to ask which platform
// the code runs on.
constexpr Os host_os() {
#if defined(_WIN32)
  return Os::windows;
#elif defined(__APPLE__)
  return Os::mac;
#else
  return Os::linux;
#endif
}

constexpr bool is_windows() { return host_os() == Os::windows; }

// "windows", "linux" or "mac".
const char* os_name(Os os);
// The system of a name as os_name writes it; nullopt for any other text.
std::optional<Os> parse_os(std::string_view name);

// Broken-down UTC time of a calendar time (thread-safe).
std::tm utc_time(std::time_t t);

// Path of the running executable as the system reports it.
fs::path current_executable();

// Current process id.
long current_pid();

// n bytes from the system's cryptographic random generator; false when it
// failed.
bool random_bytes(unsigned char* out, std::size_t n);

// A random (version 4) UUID as 32 lower-case hexadecimal digits, no dashes.
std::string random_uuid_hex();

// One environment variable of this process as UTF-8 (read through the
// wide-character environment on Windows), or nullopt when it is not set.
std::optional<std::string> getenv_utf8(const std::string& name);

#ifdef _WIN32
// UTF-8 <-> UTF-16 for the Win32 API. Every text that crosses that border
// goes through these: never through the narrow code page, and never through
// std::filesystem::path's narrow constructor, which reads the current C
// locale's code page rather than UTF-8.
std::wstring utf8_to_wide(std::string_view s);
std::string wide_to_utf8(std::wstring_view s);

// Antivirus scanners, search indexers and backup tools open a file that was
// just written for a moment, often without FILE_SHARE_DELETE; renaming it,
// or renaming another file over it, then fails with a sharing violation or
// "access denied" until they let go. Runs `attempt` (true on success, false
// with the thread's last error set) until it succeeds, fails with any other
// error, or `limit` has passed, sleeping 10 ms after the first failure and
// twice as long after each further one (at most 500 ms). False with the last
// error of the last attempt kept.
bool retry_while_held(const std::function<bool()>& attempt,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
// The errors retry_while_held waits out.
bool is_held_error(unsigned long win32_error);
#endif

// A path from UTF-8 text. On Windows std::filesystem::path's narrow
// constructor reads the C locale's code page instead; every path made from
// configuration, environment or manifest text goes through this.
fs::path path_from_utf8(const std::string& s);

// A path as UTF-8 text, for output and reports; on Windows path::string()
// would give the C locale's code page instead.
std::string path_to_utf8(const fs::path& p);

// The environment of this process, name -> value.
std::map<std::string, std::string> environment();

// The per-user folders the launcher asks the system for.
enum class KnownFolder { local_app_data, roaming_app_data, profile, downloads };

// Where the system keeps one of those folders for the current user, as
// UTF-8, or nullopt when it cannot say (on Windows also when the folder does
// not exist). Windows asks SHGetKnownFolderPath, through the wide-character
// API; other systems have no such registry of folders: always nullopt.
std::optional<std::string> known_folder(KnownFolder folder);

// True when the file carries the mark a browser or mail program leaves on a
// file it saved from the internet (Windows: a "Zone.Identifier" stream whose
// ZoneId is 3, internet, or 4, untrusted). Elsewhere, and when the stream
// cannot be read, false.
bool marked_from_internet(const fs::path& file);
// The rule on the stream's text: a "ZoneId=" line of 3 or more.
bool zone_is_untrusted(std::string_view zone_identifier);

// Lookups that the pure path rules take instead of asking the process, so
// that tests can stand in for the environment and the system's folders.
// nullopt means unset (unknown); an empty KnownFolderLookup knows no folder.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
using KnownFolderLookup = std::function<std::optional<std::string>(KnownFolder)>;

// A Windows per-user folder: the variable `var` when it is set and not
// empty, else the known folder when the system reports a non-empty one,
// else nullopt (the caller then derives it from the home directory).
std::optional<std::string> user_folder(const EnvLookup& env, const std::string& var, const KnownFolderLookup& known,
                                       KnownFolder folder);

// The home directory by the Windows rules: USERPROFILE when set and not
// empty, else the profile known folder, else HOMEDRIVE followed by HOMEPATH
// when both are set; "" when none of these gives one.
std::string windows_home_for(const EnvLookup& env, const KnownFolderLookup& known);

// The user's home directory: from the environment, else (Windows) from the
// profile known folder, else from the system's user database (POSIX) or
// HOMEDRIVE and HOMEPATH (Windows); "" when none of them knows it.
fs::path home_dir();

// True when standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

// Opens a URL in the user's default web browser (best effort).
bool open_url(const std::string& url);

// C stdio on a path (wide-character names on Windows).
std::FILE* fopen_path(const fs::path& p, const char* mode);

// A new directory `base`/`prefix`<random> that only this user can enter.
// Throws std::system_error when none could be created.
fs::path make_private_dir(const fs::path& base, const std::string& prefix);

// True when p is a directory (not a link to one) that this user owns and no
// one else can enter, as make_private_dir makes them.
bool is_private_dir(const fs::path& p);

// Makes a file executable by everyone and writable by its owner only (mode
// 0755); nothing to do where files carry no such mode. False on failure.
bool set_executable(const fs::path& p);

// Copies `src` into a new file created exclusively in `dir`, named
// "." + name + ".new-" and a random suffix, executable (set_executable) and
// flushed to disk. Its path, or nullopt (nothing left behind) on failure.
std::optional<fs::path> stage_copy_beside(const fs::path& dir, const fs::path& src, const std::string& name);

// Shared libraries opened at run time. On failure nullptr, with the
// system loader's own message in `error`.
void* load_library(const std::string& name, std::string& error);
void* library_symbol(void* lib, const char* name, std::string& error);

// Fills `out` with the function `name` of `lib`; false (with the loader's
// message in `error`) when the library has no such symbol.
template <typename F>
bool library_function(void* lib, const char* name, F& out, std::string& error) {
  void* p = library_symbol(lib, name, error);
  if (!p) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

// A program of the operating system by its absolute path under the system
// directory (Windows: System32, e.g. "cmd.exe" or
// "WindowsPowerShell\\v1.0\\powershell.exe"), so that no file of the same
// name in the working directory or on the search path is started instead.
// Elsewhere: rel unchanged.
std::string system_program(const std::string& rel);

// The file names of the Tcl and Tk 8.6 libraries on this system.
const char* tcl_library_name();
const char* tk_library_name();

}  // namespace vintaro_launcher::platform
