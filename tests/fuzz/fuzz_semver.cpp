// Version parsing and ordering. The input holds up to three versions
// separated by NUL bytes. semver_lt is the order of the parsed triples, so it
// is irreflexive, asymmetric and transitive; a triple written back as text
// parses to itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vintaro_launcher/release/manifest.hpp"

namespace mf = vintaro_launcher::manifest;

namespace {

std::string text_of(const mf::Semver& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> v;
  for (int i = 0; i < 3; ++i) {
    const std::size_t nul = in.find('\0');
    v.push_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  for (auto a : v) {
    const mf::Semver pa = mf::parse_semver(a);
    if (mf::parse_semver(text_of(pa)) != pa) std::abort();
    if (mf::semver_lt(a, a)) std::abort();
    // Absent and empty are 0.0.0.
    if (mf::semver_lt(std::nullopt, a) != mf::semver_lt("0.0.0", a)) std::abort();
    for (auto b : v) {
      const bool ab = mf::semver_lt(a, b);
      if (ab && mf::semver_lt(b, a)) std::abort();
      if (ab != (pa < mf::parse_semver(b))) std::abort();
    }
  }
  if (mf::semver_lt(v[0], v[1]) && mf::semver_lt(v[1], v[2]) && !mf::semver_lt(v[0], v[2])) std::abort();
  return 0;
}
