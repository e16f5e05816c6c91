// Feeds arbitrary bytes to the chunk index reader and to the stored-object
// reader. Neither throws or reads past its input; an index that is read
// holds only chunks within their bounds, adds up to its file size and is
// written back to the very same bytes (one encoding per index); an object
// that is read has exactly the size asked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vintaro_launcher/release/store.hpp"

namespace store = vintaro_launcher::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (const auto index = store::decode_index(in, &why)) {
    std::uint64_t total = 0;
    for (const auto& c : index->chunks) {
      if (c.size == 0 || c.size > store::MAX_CHUNK || c.stored == 0 || c.stored > c.size ||
          c.pack >= index->packs.size())
        std::abort();
      total += c.size;
    }
    if (total != index->file_size || store::encode_index(*index) != in) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  // The first two bytes choose the size the object is read as.
  if (size >= 2) {
    const std::size_t want = (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 4;
    std::string out;
    if (store::unpack(in.substr(2), want, out) && out.size() != want) std::abort();
  }
  return 0;
}
