// The path gate: every relative path a manifest or the installed marker
// names passes through it before a file is read, written, deleted or started,
// and it refuses any path that would leave the install directory, also
// through a symbolic link. The path rules are pure functions with the host's
// rules as a parameter, so both hosts' rules are testable anywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/os/fsprobe.hpp"

namespace vintaro_launcher::updater {

namespace fs = std::filesystem;
using net::ErrorKind;
using net::NetError;

// The gate with the canonical install directory computed once and the
// canonical form of every parent directory cached, so that a check costs one
// status query per file (plus one canonicalisation per directory).
class PathGate {
 public:
  explicit PathGate(const fs::path& install_dir);
  // A copy has the same cache (one gate per thread).
  PathGate(const PathGate& o) : base_(o.base_), base_str_(o.base_str_), parents_(o.parents_) {}
  PathGate& operator=(const PathGate&) = delete;

  // Canonical absolute path of rel inside the install directory, symbolic
  // links resolved as far as the path exists. Throws NetError (unsafe_path)
  // for a path that is absolute, has a ".." component, is blank, or resolves
  // outside. When found is given and the gate could tell cheaply what stands
  // at the result, it says so; otherwise found->kind stays unknown.
  fs::path resolve(const std::string& rel, fsprobe::Entry* found = nullptr);
  // The same, as UTF-8 text.
  std::string resolve_text(const std::string& rel, fsprobe::Entry* found = nullptr);
  // The canonical install directory as UTF-8 text.
  const std::string& base_text() const { return base_str_; }

 private:
  struct Parent {
    fs::path path;       // canonical
    std::string text;    // path as text
    bool within = false; // path is the install directory or lies beneath it
  };
  fs::path base_;
  std::string base_str_;
  std::unordered_map<std::string, Parent> parents_;  // by the parent's components as written
  std::string key_buf_;
  std::string leaf_buf_;
  std::string last_key_;
  const Parent* last_parent_ = nullptr;  // into parents_, whose nodes never move
  fsprobe::Dir last_dir_;                // last_parent_, held open
};

// One path through a fresh gate.
fs::path _safe_rel(const fs::path& install_dir, const std::string& rel);

// Components of rel (windows: "\" separates too); empty ones dropped.
std::vector<std::string> _split_rel(std::string_view rel, bool windows);
bool _rel_refused(std::string_view rel, bool windows);  // absolute, "..", blank
// True when a component of rel ("\\" and "/" separate) is no plain file
// name on Windows: a device name (CON, NUL, COM1, ... with or without an
// extension), a name ending in a dot or a space, a stream or drive (":"), a
// control character or one of < > " | ? *.
bool _win_name_refused(std::string_view rel);
// Where Windows places rel when joined to the absolute path base: a rooted
// path without drive goes to base's drive root, another drive stays there.
std::string _win_join(std::string_view base, std::string_view rel);
// True when candidate equals base or lies beneath it, component by component
// (windows: "\" and "/" both separate, letter case ignored).
bool _is_within(std::string_view base, std::string_view candidate, bool windows);

// What two resolved paths share when they name the same file: the gate's
// canonical result as text, letter case folded where the host ignores it
// (windows; "\\" and "/" read alike there too; the letters that
// textutil::windows_case_fold covers). Two keys that differ may still name
// one file there, never the other way round.
std::string _path_key(const fs::path& resolved, bool windows);
// The same for the result as UTF-8 text.
std::string _path_key_of_text(std::string_view resolved_utf8, bool windows);

// rel as a quoted literal for messages: single quotes (double quotes when it
// holds a single quote and no double quote), backslash escapes for the
// backslash, the enclosing quote and non-printable characters.
std::string _quote_literal(std::string_view text);

}  // namespace vintaro_launcher::updater
