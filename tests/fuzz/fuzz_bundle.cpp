// The bundle trailer reader, on arbitrary file contents: it finds no bundle,
// finds one, or reports a damaged one (std::runtime_error), never more. What
// it finds is exactly what was encoded: appending the encoding of the files
// found to any executable bytes reads back the same files.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vintaro_launcher/launcher/bundle.hpp"

namespace bd = vintaro_launcher::bundle;

namespace {

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool same(const std::vector<bd::File>& a, const std::vector<bd::File>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].data != b[i].data) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path exe =
      std::filesystem::temp_directory_path() / ("vintaro-fuzz-bundle-" + std::to_string(getpid()));
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  write(exe, bytes);
  std::optional<std::vector<bd::File>> files;
  try {
    files = bd::read(exe);
  } catch (const std::runtime_error&) {
    if (!bd::has_bundle(exe)) std::abort();
    return 0;
  }
  if (files.has_value() != bd::has_bundle(exe)) std::abort();

  // Files made from the input (name and data cut at the first NUL) survive
  // encoding after the input's bytes.
  std::vector<bd::File> made = files ? *files : std::vector<bd::File>{};
  const std::size_t nul = bytes.find('\0');
  made.push_back({std::string(bytes.substr(0, nul)),
                  nul == std::string_view::npos ? std::string() : std::string(bytes.substr(nul + 1))});
  write(exe, std::string(bytes) + bd::encode(made));
  auto back = bd::read(exe);
  if (!back || !same(*back, made)) std::abort();
  return 0;
}
