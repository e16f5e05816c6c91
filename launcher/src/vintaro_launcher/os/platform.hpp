// Small facts about the operating system the launcher runs on. Everything
// that differs between Windows and POSIX systems lives here and in proc.cpp.
#pragma once

#include <filesystem>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace vintaro_launcher::platform {

namespace fs = std::filesystem;

// Path of the running executable as the system reports it.
fs::path current_executable();

// Current process id.
long current_pid();

// A random (version 4) UUID as 32 lower-case hexadecimal digits, no dashes.
std::string random_uuid_hex();

// The environment of this process, name -> value.
std::map<std::string, std::string> environment();

// True on Windows builds.
constexpr bool is_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// Opens a URL in the user's default web browser (best effort).
bool open_url(const std::string& url);

// C stdio on a path (wide-character names on Windows).
std::FILE* fopen_path(const fs::path& p, const char* mode);

// Shared libraries opened at run time. On failure nullptr, with the
// system loader's own message in `error`.
void* load_library(const std::string& name, std::string& error);
void* library_symbol(void* lib, const char* name, std::string& error);

// The file names of the Tcl and Tk 8.6 libraries on this system.
const char* tcl_library_name();
const char* tk_library_name();

}  // namespace vintaro_launcher::platform
