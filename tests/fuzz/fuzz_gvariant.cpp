// The GVariant string-array text form: whatever the reader accepts, the
// writer writes back in a form the reader returns unchanged; and any list of
// strings (the input cut at NUL bytes) survives writing and reading.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vintaro_launcher/launcher/gvariant.hpp"

namespace gv = vintaro_launcher::gvariant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto items = gv::parse_strv(text)) {
    const std::string written = gv::format_strv(*items);
    if (gv::parse_strv(written) != items) std::abort();
    // Writing is a fixed point once read back.
    if (gv::format_strv(*gv::parse_strv(written)) != written) std::abort();
  }

  std::vector<std::string> list;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    list.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (gv::parse_strv(gv::format_strv(list)) != list) std::abort();
  return 0;
}
