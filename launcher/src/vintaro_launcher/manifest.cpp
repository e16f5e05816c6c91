/*
 * Turns a manifest JSON into text indented by two spaces with a final newline, and orders paths by
 * plain byte comparison of their text.
 */
#include "vintaro_launcher/manifest.hpp"

#include <stdexcept>

namespace vintaro_launcher::manifest {

std::string sha256_file(const fs::path&) { throw std::logic_error("sha256_file: not implemented yet"); }
json scan_payload(const fs::path&) { throw std::logic_error("scan_payload: not implemented yet"); }
// The flag is ignored: "B" sorts before "a" because the comparison is of bytes, not letters.
bool _path_order_less(std::string_view a, std::string_view b, bool) { return a < b; }
json build_manifest(const BuildOptions&) { throw std::logic_error("build_manifest: not implemented yet"); }
// The trailing newline makes the written file end in a line break.
std::string dump_text(const json& m, bool) { return m.dump(2) + "\n"; }
void dump(const json&, const fs::path&) { throw std::logic_error("dump: not implemented yet"); }
json load(const fs::path&) { throw std::logic_error("load: not implemented yet"); }
Semver parse_semver(std::optional<std::string_view>) { return {0, 0, 0}; }
bool semver_lt(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  return parse_semver(a) < parse_semver(b);
}

}  // namespace vintaro_launcher::manifest
