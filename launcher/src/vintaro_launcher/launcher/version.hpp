// The launcher's own version: base from VERSION, build from the number of
// commits that touch the launcher project, or the value baked at packaging.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vintaro_launcher::version {

// Resolved once at start-up, then constant for the process.
const std::string& launcher_version();
// Starts resolving the version on a thread of its own (a development build
// asks git for it, which takes a while); launcher_version() waits for it.
void start_resolving();
#define LAUNCHER_VERSION (::vintaro_launcher::version::launcher_version())

std::string compute_version();

std::string _resolve();
std::optional<std::string> _read_baked();
std::string _read_base();
std::optional<std::string> _git_launcher_commits();
std::filesystem::path _launcher_root();

// Trims the white space Python's str.strip() removes from ASCII text.
std::string trim(const std::string& s);

}  // namespace vintaro_launcher::version
