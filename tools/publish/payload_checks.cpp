#include "payload_checks.hpp"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>

#include "vintaro_launcher/release/apply.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/marker.hpp"
#include "vintaro_launcher/release/updater.hpp"
#include "vintaro_launcher/os/files.hpp"

namespace vintaro_publish {

namespace manifest = vintaro_launcher::manifest;
namespace updater = vintaro_launcher::updater;
namespace files = vintaro_launcher::files;

namespace {

bool within(const fs::path& base, const fs::path& p) {
  return updater::_is_within(base.string(), p.string(), false);
}

}  // namespace

// Refuses a payload holding a link that leads outside the payload directory
// (checked before anything of the release tree is touched).
void check_payload_links(const fs::path& src) {
  const fs::path base = fs::canonical(src);
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink(it->path());
    if (target.is_relative()) target = fs::absolute(it->path()).parent_path() / target;
    target = fs::weakly_canonical(target, ec);  // a dangling link is judged by where it points
    if (ec || !within(base, target))
      throw std::runtime_error("payload link leads outside the payload directory: " +
                    it->path().lexically_relative(src).generic_string() + " -> " +
                    fs::read_symlink(it->path()).string());
  }
}

// Refuses a payload file whose name the target platform cannot hold (checked
// before anything of the release tree is touched).
void check_payload_names(const fs::path& src, const std::string& platform) {
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (!fs::is_regular_file(it->path(), ec)) continue;  // only files are published; their folders are in the path
    const std::string rel = it->path().lexically_relative(src).generic_string();
    if (auto why = manifest::unportable_name(rel, platform)) {
      std::string shown;  // control characters written as \xNN, so the name stays on one line
      for (unsigned char c : rel) {
        if (c >= 0x20 && c != 0x7f) {
          shown.push_back(static_cast<char>(c));
          continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += hex;
      }
      throw std::runtime_error("payload name not allowed for platform " + platform + " (" + *why + "): " + shown);
    }
  }
}

// The files the manifest will list, as it names them (regular files, links to
// files; links to directories not entered).
std::vector<std::string> payload_files(const fs::path& src) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it)
    if (fs::is_regular_file(fs::status(it->path()))) out.push_back(it->path().lexically_relative(src).generic_string());
  return out;
}

// Refuses a launch path that names no file of the payload on the target
// platform (checked before anything of the release tree is touched): the
// launcher would install the release and then fail to start the game.
void check_launch(const fs::path& src, const std::string& launch, const std::string& platform) {
  const auto files = payload_files(src);
  for (const auto& rel : files)
    if (manifest::same_payload_path(launch, rel, platform)) return;
  std::string hint;  // a name that differs only in letter case is a likely slip
  for (const auto& rel : files)
    if (launch.find('\\') == std::string::npos && manifest::same_payload_path(launch, rel, "windows"))
      hint = " (the payload has " + rel + "; letter case counts on " + platform + ")";
  throw std::runtime_error("--launch " + launch + " is not a file of the payload" + hint);
}

void check_payload_collisions(const fs::path& src, const std::string& platform) {
  const bool windows = platform == "windows";
  std::map<std::string, std::string> by_key;  // a name as the platform compares names -> the payload's name
  for (const auto& rel : payload_files(src)) {
    const auto [at, fresh] = by_key.emplace(updater::_path_key_of_text(rel, windows), rel);
    if (!fresh)
      throw std::runtime_error("payload files " + at->second + " and " + rel + " are one file on platform " + platform);
  }
  const std::string part = ".part";
  for (const auto& [key, rel] : by_key) {
    if (key.size() <= part.size() || key.compare(key.size() - part.size(), part.size(), part) != 0) continue;
    if (const auto stem = by_key.find(key.substr(0, key.size() - part.size())); stem != by_key.end())
      throw std::runtime_error("payload file " + rel + " is the name a launcher downloads " + stem->second +
                               " through; rename one of them");
  }
  const fs::path marker(updater::INSTALLED_MARKER);
  for (const fs::path& own : {marker, files::tmp_beside(marker), fs::path(updater::INSTALL_LOCK)}) {
    if (const auto it = by_key.find(updater::_path_key_of_text(own.generic_string(), windows)); it != by_key.end())
      throw std::runtime_error("payload file " + it->second + " has a name the launcher keeps for its own files");
  }
}

}  // namespace vintaro_publish
