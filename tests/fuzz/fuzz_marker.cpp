// Feeds arbitrary bytes to the installed-marker loader through the file it
// reads. It never throws, and it reads exactly what the text rule and the
// parsed-object reading give: a marker that is UTF-8 JSON and an object is
// present with the same content, anything else is absent. Read with a
// release at hand (the marker taken as a game section, when it is one), it
// gives the same, both for the bytes given and for that release's own marker.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/release/accept.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/marker.hpp"

namespace up = vintaro_launcher::updater;

namespace {

bool same(const up::Installed& a, const up::Installed& b) {
  if (a.version != b.version || a.has_members != b.has_members || a.files.size() != b.files.size()) return false;
  const auto& x = a.files.entries();
  const auto& y = b.files.entries();
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].path != y[i].path || x[i].sha256 != y[i].sha256) return false;
    const up::MarkerEntry* found = b.files.find(x[i].path);
    if (!found || found->sha256 != x[i].sha256) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto p = std::filesystem::temp_directory_path() / ("vintaro-fuzz-marker-" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(up::installed_path(dir), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::optional<up::Installed> loaded = up::load_installed(dir);

  std::optional<up::Installed> expected;
  try {
    expected = up::installed_from_json(vintaro_launcher::manifest::parse_text(text));
  } catch (const std::runtime_error&) {
  }
  if (loaded.has_value() != expected.has_value()) std::abort();
  if (loaded && !same(*loaded, *expected)) std::abort();
  if (loaded) {
    for (const auto& e : loaded->files.entries())
      if (loaded->files.find(e.path) != &e) std::abort();  // one entry per path
  }

  if (!expected) return 0;
  vintaro_launcher::release::Release r;
  try {
    vintaro_launcher::release::json m = vintaro_launcher::release::json::object();
    m["schema"] = 1;
    m["game"] = vintaro_launcher::manifest::parse_text(text);
    r = vintaro_launcher::release::accept_text(vintaro_launcher::manifest::dump_text(m, false));
  } catch (const std::exception&) {
    return 0;  // not a game section a manifest could carry
  }
  const std::optional<up::Installed> with_release = up::load_installed(dir, &r.game);
  if (!with_release || !same(*with_release, *loaded)) std::abort();
  {
    std::ofstream out(up::installed_path(dir), std::ios::binary | std::ios::trunc);
    out << up::marker_text(r.game, false);
  }
  const std::optional<up::Installed> own = up::load_installed(dir, &r.game);
  const std::optional<up::Installed> own_parsed = up::load_installed(dir);
  if (!own || !own_parsed || !same(*own, *own_parsed)) std::abort();
  return 0;
}
