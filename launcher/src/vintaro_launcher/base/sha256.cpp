/*
 * Builds the one-shot digest on the incremental Hasher, and gives a comparison whose loop reads
 * every byte pair wherever the first difference lies.
 */
#include "vintaro_launcher/base/sha256.hpp"

namespace vintaro_launcher::sha256 {

std::string hex(std::string_view data) {
  Hasher h;
  h.update(data.data(), data.size());
  return h.hex();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the length can show in the running time.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vintaro_launcher::sha256
