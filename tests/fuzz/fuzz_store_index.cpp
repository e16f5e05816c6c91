// Feeds arbitrary bytes to the chunk, top and pack index readers and to the
// stored-object reader. None throws or reads past its input; a chunk index
// that is read holds only chunks within their bounds and adds up to its
// file size, a pack index only files in rising order within their bounds,
// and either is written back to the very same bytes (one encoding per
// index); an object that is read has exactly the size asked for.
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
  why.clear();
  if (const auto top = store::decode_top_index(in, &why)) {
    std::uint64_t total = 0;
    for (const auto& p : top->pages) {
      if (p.chunks == 0 || p.chunks > store::MAX_PAGE || p.size == 0 || p.size > store::MAX_PAGE_BYTES ||
          p.pack >= top->packs.size())
        std::abort();
      total += p.bytes;
    }
    if (total != top->file_size || store::encode_top_index(*top) != in) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  why.clear();
  if (const auto packed = store::decode_pack_index(in, &why)) {
    for (std::size_t i = 0; i < packed->files.size(); ++i) {
      const auto& f = packed->files[i];
      if (f.stored == 0 || f.stored >= store::CHUNKED_FROM || f.pack >= packed->packs.size() ||
          (i > 0 && f.file <= packed->files[i - 1].file))
        std::abort();
    }
    if (store::encode_pack_index(*packed) != in) std::abort();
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
