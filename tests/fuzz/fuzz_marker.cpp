// Feeds arbitrary bytes to the installed-marker loader through the file it
// reads. It never throws, and it reads exactly what the text rule and the
// parsed-object reading give: a marker that is UTF-8 JSON and an object is
// present with the same content, anything else is absent.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
  return 0;
}
