// Strict Base64: a text is accepted only in its one canonical spelling, so
// decoding and encoding again gives the same text; any bytes encoded by
// OpenSSL decode back to themselves.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vintaro_launcher/net/sig.hpp"

namespace {

std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = vintaro_launcher::sig::b64decode_strict(text)) {
    if (encode(*decoded) != text) std::abort();
  }
  auto back = vintaro_launcher::sig::b64decode_strict(encode(text));
  if (!back || *back != text) std::abort();
  return 0;
}
