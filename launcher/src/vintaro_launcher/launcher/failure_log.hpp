// The window's failure log: one line per failure the window got over, so a
// player's "it said the check failed" can be followed up. Lines read
//   2026-03-01T12:00:00Z unreachable check: <detail>
// (UTC time, kind, what was being done, the failure's message). URLs in the
// message lose their user information, query and fragment, so no password or
// token reaches the file; keys never appear in failure messages.
//
// The file is $XDG_STATE_HOME/vintaro/launcher.log (~/.local/state/...) and,
// on Windows, launcher.log in the per-user data directory. It grows to
// MAX_BYTES, then moves to launcher.log.1 (replacing the older one).
// Writing is best effort: nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "vintaro_launcher/launcher/paths.hpp"

namespace vintaro_launcher::failure_log {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t MAX_BYTES = 1024 * 1024;

// The log file of this user.
fs::path log_path();
// Its pure form for any platform, given an environment lookup and a home.
fs::path log_path_for(platform::Os os, const paths::EnvLookup& env, const std::string& home,
                      const paths::KnownFolderLookup& known = {});

// Kind of a failure: the update path's own kind name ("unreachable",
// "digest_mismatch", ...), "io" for file and system failures, "error" else.
std::string kind_of(const std::exception& e);
// `text` on one line with every URL's user information, query and fragment
// cut and every control character made visible (textutil::visible).
std::string scrub(std::string_view text);
// One line of the log, newline included.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view kind, std::string_view where,
                        std::string_view detail);

// Appends one line for `e` to the log file (rotating it first when the line
// would take it past MAX_BYTES). Safe from any thread; never throws.
void record(std::string_view where, const std::exception& e) noexcept;
// The same for something the launcher got around without failing (a file
// that came another way than planned): a line of kind "note".
void note(std::string_view where, std::string_view text) noexcept;
// The same for a ready line, to `file`.
void append(const fs::path& file, std::string_view line) noexcept;

}  // namespace vintaro_launcher::failure_log
