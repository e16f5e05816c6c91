#include "vintaro_launcher/launcher/uninstall.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/shortcut.hpp"

namespace vintaro_launcher::uninstall {

namespace {

fs::path base_dir(const std::string& var, const fs::path& fallback_under_home) {
  auto v = paths::getenv_opt(var);
  if (v && !v->empty()) return platform::path_from_utf8(*v);
  return paths::home_dir() / fallback_under_home;
}

// Deletes everything below and including a real directory, entry by entry,
// so that one entry that cannot be deleted does not stop the others. Links
// found inside are deleted as links.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code ec2;
      const fs::path child = it->path();
      auto st = fs::symlink_status(child, ec2);
      if (!ec2 && fs::is_directory(st)) remove_tree(child);
      else fs::remove(child, ec2);
    }
  }
  fs::remove(dir, ec);
}

}  // namespace

bool can_uninstall() { return runmode::is_packaged(); }

std::vector<fs::path> _linux_targets() {
  const fs::path bin = base_dir("XDG_BIN_HOME", fs::path(".local") / "bin");
  const fs::path data = base_dir("XDG_DATA_HOME", fs::path(".local") / "share");
  const fs::path conf = base_dir("XDG_CONFIG_HOME", ".config");
  return {bin / "VintaroLauncher", data / "Vintaro", conf / "Vintaro", conf / "vintaro"};
}

void _remove_path(const fs::path& p) {
  try {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_directory(st)) remove_tree(p);  // a real directory, never a link to one
    else fs::remove(p, ec);                   // file or link: the entry itself
  } catch (const std::exception&) {
    // ignored: the next path is taken
  }
}

bool _linux_removal() {
  shortcut::remove();
  for (const auto& p : _linux_targets()) _remove_path(p);
  return true;
}

bool _windows_removal() {
  fs::path exe = runmode::executable_path();
  fs::path uninstaller = exe.parent_path() / UNINSTALLER;
  std::error_code ec;
  if (!fs::is_regular_file(uninstaller, ec)) return false;
  return proc::spawn_detached({platform::path_to_utf8(uninstaller)});
}

bool uninstall_launcher() {
  if (!can_uninstall()) return false;
  try {
    return platform::is_windows() ? _windows_removal() : _linux_removal();
  } catch (const std::exception&) {
    return false;  // the window says the removal failed
  }
}

}  // namespace vintaro_launcher::uninstall
