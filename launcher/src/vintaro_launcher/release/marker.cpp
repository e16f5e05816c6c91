#include "vintaro_launcher/release/marker.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace vintaro_launcher::updater {

fs::path installed_path(const fs::path& install_dir) { return install_dir / INSTALLED_MARKER; }

std::optional<Installed> installed_from_json(const json& marker) {
  // A marker that is not an object is not one the launcher wrote.
  if (!marker.is_object()) return std::nullopt;
  Installed inst;
  inst.has_members = !marker.empty();
  if (auto v = marker.find("version"); v != marker.end() && v->is_string()) inst.version = v->get<std::string>();
  auto files = marker.find("files");
  if (files == marker.end() || !files->is_array()) return inst;
  for (const auto& e : *files) {
    if (!e.is_object()) continue;
    auto p = e.find("path");
    if (p == e.end() || !p->is_string()) continue;
    MarkerEntry entry;
    if (auto sha = e.find("sha256"); sha != e.end() && sha->is_string()) entry.sha256 = sha->get<std::string>();
    const std::string& path = p->get_ref<const std::string&>();
    auto [it, inserted] = inst.files.entries.insert_or_assign(path, std::move(entry));
    if (inserted) inst.files.order.push_back(path);
  }
  return inst;
}

std::optional<Installed> load_installed(const fs::path& install_dir) {
  const fs::path p = installed_path(install_dir);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
  try {
    return installed_from_json(manifest::parse_text(files::read_all(p, INSTALLED_MARKER_MAX_BYTES)));
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or not JSON: as if absent, which callers handle
  }
}

void write_installed(const fs::path& install_dir, const release::Game& game) {
  // The marker goes through a synced temporary file and a rename, so that a
  // crash, a power cut or a concurrent reader never meets a half-written
  // marker: it names either the previous release or the new one.
  files::replace_atomically(installed_path(install_dir), manifest::dump_text(game.raw, platform::is_windows()));
}

}  // namespace vintaro_launcher::updater
