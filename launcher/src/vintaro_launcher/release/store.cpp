/*
 * Implements the release store's encodings: digest hex forms, content-defined chunk cutting with a
 * gear rolling hash, page grouping of chunks, the three binary index formats, the manifest's
 * "store" member and unpacking of stored objects. Each encoder writes a magic with its version,
 * then LEB128 numbers and raw digests. The matching decoder reads them back through Reader, checks
 * every count against the bytes left before resizing and every field against its bound, and
 * reports the first failure through `why`. cut drives both cuts and cut_file, so a file cut in
 * memory and one cut from disk give the same chunks.
 */
#include "vintaro_launcher/release/store.hpp"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vintaro_launcher/base/sha256.hpp"

namespace vintaro_launcher::store {

namespace {

// Lowercase, the only digits hex_value and from_hex read back.
constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The gear table: 256 fixed pseudo-random words (splitmix64 from a fixed
// seed). Publisher and launcher must cut alike, so it never changes.
struct Gear {
  std::uint64_t v[256];
  constexpr Gear() : v{} {
    std::uint64_t x = 0x5643'4C49'0000'0001ull;
    for (auto& w : v) {
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }
};
constexpr Gear GEAR;

// Normalized cuts: a stricter mask (more bits) before the average size and a
// looser one after it keep most chunks near the average.
constexpr std::uint64_t top_bits(int n) { return ((std::uint64_t{1} << n) - 1) << (64 - n); }
// Each mask selects the top n bits of the hash: before AVG_CHUNK a cut needs 15 zero bits, after
// it only 11, so cuts come more readily past the average.
constexpr std::uint64_t MASK_BEFORE = top_bits(15);
constexpr std::uint64_t MASK_AFTER = top_bits(11);

constexpr char MAGIC[] = {'V', 'L', 'C', 'I', 1};
constexpr char PACK_MAGIC[] = {'V', 'L', 'P', 'I', 1};
constexpr char TOP_MAGIC[] = {'V', 'L', 'C', 'T', 1};
constexpr std::uint64_t MAX_OFFSET = std::uint64_t{1} << 62;

// LEB128 packs seven bits per byte, low bits first, with the high bit set on all but the last
// byte: 300 is written as 0xAC 0x02.
void put_number(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

struct Reader {
  std::string_view in;
  std::size_t at = 0;
  // Reads one LEB128 number of at most ten bytes. It returns false when the bytes run out, when
  // the number would pass 64 bits, or when it is not in its shortest form.
  bool number(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= in.size()) return false;
      const auto b = static_cast<unsigned char>(in[at++]);
      // At shift 63 only one bit of the value is left, so the tenth byte may be only 0 or 1.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      // A final zero byte after others adds nothing: 0x80 0x00 would spell 0 in two bytes, so it
      // is refused.
      if (!(b & 0x80)) return !(b == 0 && shift > 0);  // the shortest form only
    }
    return false;
  }
  bool digest(Digest& d) {
    if (in.size() - at < d.size()) return false;
    for (auto& b : d) b = static_cast<unsigned char>(in[at++]);
    return true;
  }
};

}  // namespace

std::string to_hex(const Digest& d) {
  std::string out(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = HEX[d[i] >> 4];
    out[2 * i + 1] = HEX[d[i] & 15];
  }
  return out;
}

std::optional<Digest> from_hex(std::string_view hex) {
  // Only exactly 64 lowercase hex digits give a digest; any other length or character gives
  // nullopt.
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

std::string object_path(std::string_view hex) {
  // The first two digits name the subfolder: "ab12cd" becomes "ab/ab12cd".
  std::string out(hex.substr(0, 2));
  out += '/';
  out += hex;
  return out;
}

// The result is dereferenced unchecked, so sha256::hex's text must be 64 lowercase hex digits, the
// only form from_hex accepts.
Digest sha256(std::string_view data) { return *from_hex(sha256::hex(data)); }

std::size_t cut(std::string_view data) {
  const std::size_t n = data.size();
  // A remainder of MIN_CHUNK bytes or fewer becomes the last chunk whole.
  if (n <= MIN_CHUNK) return n;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t limit = std::min(n, MAX_CHUNK);
  // With 100 KiB left, limit is 64 KiB and normal is 16 KiB. With 10 KiB left, both are 10 KiB and
  // only the stricter mask is tried.
  const std::size_t normal = std::min(limit, AVG_CHUNK);
  std::uint64_t h = 0;
  // Hashing starts at MIN_CHUNK with h at 0, so earlier bytes never move a cut. Each shift pushes
  // a byte's gear word further up until it leaves h, so h depends only on the last 64 bytes.
  std::size_t i = MIN_CHUNK;
  for (; i < normal; ++i) {
    h = (h << 1) + GEAR.v[p[i]];
    if (!(h & MASK_BEFORE)) return i + 1;
  }
  for (; i < limit; ++i) {
    h = (h << 1) + GEAR.v[p[i]];
    if (!(h & MASK_AFTER)) return i + 1;
  }
  // When no cut is found, the chunk is forced at MAX_CHUNK, or it is the rest of the data when
  // less is left.
  return limit;
}

// Each cut is taken from the data left after the previous one, so the lengths sum to data.size();
// empty data gives no chunks.
std::vector<std::size_t> cuts(std::string_view data) {
  std::vector<std::size_t> out;
  while (!data.empty()) {
    const std::size_t len = cut(data);
    out.push_back(len);
    data.remove_prefix(len);
  }
  return out;
}

void cut_file(std::FILE* f, const std::filesystem::path& path,
              const std::function<void(std::string_view chunk)>& on_chunk) {
  constexpr std::size_t READ_BLOCK = 1u << 20;
  // A cut looks MAX_CHUNK bytes ahead at most: the buffer is refilled
  // whenever less than that is left, until the file ends.
  std::string buf;
  std::size_t pos = 0;
  bool at_end = false;
  for (;;) {
    // For example, with 20 KiB unread and the file not yet ended, the consumed prefix is dropped
    // and another MiB is appended, so cut always sees MAX_CHUNK bytes or the file's whole rest.
    if (!at_end && buf.size() - pos < MAX_CHUNK) {
      buf.erase(0, pos);
      pos = 0;
      const std::size_t had = buf.size();
      buf.resize(had + READ_BLOCK);
      const std::size_t n = std::fread(buf.data() + had, 1, READ_BLOCK, f);
      buf.resize(had + n);
      // A short read means either end of file or an error, and ferror tells which. errno may be 0
      // after fread, hence EIO in that case.
      if (n < READ_BLOCK) {
        if (std::ferror(f)) {
          throw std::filesystem::filesystem_error("cannot read file", path,
                                                  std::error_code(errno ? errno : EIO, std::generic_category()));
        }
        at_end = true;
      }
      continue;
    }
    if (pos == buf.size()) return;
    const std::string_view rest(buf.data() + pos, buf.size() - pos);
    const std::string_view chunk = rest.substr(0, cut(rest));
    on_chunk(chunk);
    pos += chunk.size();
  }
}

std::string encode_index(const Index& index) {
  std::string out(MAGIC, sizeof MAGIC);
  out.reserve(out.size() + 16 + index.packs.size() * 32 + index.chunks.size() * 44);
  put_number(out, index.file_size);
  put_number(out, index.packs.size());
  for (const auto& d : index.packs) out.append(reinterpret_cast<const char*>(d.data()), d.size());
  put_number(out, index.chunks.size());
  for (const auto& c : index.chunks) {
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
    put_number(out, c.size);
    put_number(out, c.stored);
    put_number(out, c.pack);
    put_number(out, c.offset);
  }
  return out;
}

std::optional<Index> decode_index(std::string_view bytes, std::string* why) {
  const auto refuse = [why](const char* reason) -> std::optional<Index> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (bytes.size() < sizeof MAGIC || bytes.substr(0, sizeof MAGIC) != std::string_view(MAGIC, sizeof MAGIC))
    return refuse("not a chunk index of version 1");
  Reader r{bytes, sizeof MAGIC};
  Index index;
  std::uint64_t packs = 0, chunks = 0;
  if (!r.number(index.file_size)) return refuse("truncated file size");
  if (!r.number(packs)) return refuse("truncated pack count");
  // Each digest takes 32 bytes, so a count above a 32nd of what is left is refused. This also
  // keeps resize away from huge counts and guarantees that the r.digest reads below find their
  // bytes.
  if (packs > (bytes.size() - r.at) / 32) return refuse("more packs than bytes");
  index.packs.resize(packs);
  for (auto& d : index.packs) r.digest(d);
  if (!r.number(chunks)) return refuse("truncated chunk count");
  // Each chunk takes at least 36 bytes.
  if (chunks > (bytes.size() - r.at) / 36) return refuse("more chunks than bytes");
  // 36 is the 32-byte digest plus four numbers of one byte each.
  index.chunks.resize(chunks);
  std::uint64_t total = 0;
  for (auto& c : index.chunks) {
    std::uint64_t size = 0, stored = 0, pack = 0;
    if (!r.digest(c.digest) || !r.number(size) || !r.number(stored) || !r.number(pack) || !r.number(c.offset))
      return refuse("truncated chunk");
    if (size == 0 || size > MAX_CHUNK) return refuse("chunk size out of bounds");
    if (stored == 0 || stored > size) return refuse("stored size out of bounds");
    if (pack >= packs) return refuse("chunk in a pack that is not listed");
    if (c.offset > MAX_OFFSET) return refuse("offset out of bounds");
    // The bounds above make these narrowing casts lossless for size and stored, which are at most
    // MAX_CHUNK.
    c.size = static_cast<std::uint32_t>(size);
    c.stored = static_cast<std::uint32_t>(stored);
    c.pack = static_cast<std::uint32_t>(pack);
    total += size;
  }
  // For example, chunks of 16384 and 5000 bytes fit only a file_size of 21384.
  if (total != index.file_size) return refuse("chunk sizes do not add up to the file's");
  if (r.at != bytes.size()) return refuse("bytes after the last chunk");
  return index;
}

bool ends_page(const Digest& last, std::size_t count) {
  if (count >= MAX_PAGE) return true;
  // A content-defined end needs at least MIN_PAGE chunks and the low seven bits of the digest's
  // last byte at zero, which holds for about one SHA-256 digest in 128.
  return count >= MIN_PAGE && (last[31] & 0x7f) == 0;
}

PageKey page_key(const ChunkRef* chunks, std::size_t n) {
  sha256::Hasher h;
  h.update("VLPK", 4);
  for (std::size_t i = 0; i < n; ++i) {
    h.update(reinterpret_cast<const char*>(chunks[i].digest.data()), chunks[i].digest.size());
    // The size goes in as four little-endian bytes, independent of the machine's byte order: 5000
    // is 0x88 0x13 0x00 0x00.
    const std::uint32_t v = chunks[i].size;
    const char size[4] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff),
                          static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 24 & 0xff)};
    h.update(size, 4);
  }
  // The same unchecked from_hex as in sha256 above; only the first 16 of the 32 bytes are kept.
  const Digest d = *from_hex(h.hex());
  PageKey key{};
  std::copy_n(d.begin(), key.size(), key.begin());
  return key;
}

std::vector<std::size_t> page_cuts(const std::vector<ChunkRef>& chunks) {
  std::vector<std::size_t> out;
  std::size_t count = 0;
  for (const auto& c : chunks) {
    ++count;
    // count restarts after every page end: 20 chunks whose 18th digest qualifies give pages of 18
    // and 2.
    if (ends_page(c.digest, count)) {
      out.push_back(count);
      count = 0;
    }
  }
  if (count) out.push_back(count);
  return out;
}

std::string encode_top_index(const TopIndex& index) {
  std::string out(TOP_MAGIC, sizeof TOP_MAGIC);
  out.reserve(out.size() + 16 + index.packs.size() * 32 + index.pages.size() * 64);
  put_number(out, index.file_size);
  put_number(out, index.packs.size());
  for (const auto& d : index.packs) out.append(reinterpret_cast<const char*>(d.data()), d.size());
  put_number(out, index.pages.size());
  // Per page, the digest and key go in raw, then chunks, file bytes, size, pack and offset as
  // numbers, in the order decode_top_index reads them.
  for (const auto& p : index.pages) {
    out.append(reinterpret_cast<const char*>(p.digest.data()), p.digest.size());
    out.append(reinterpret_cast<const char*>(p.key.data()), p.key.size());
    put_number(out, p.chunks);
    put_number(out, p.bytes);
    put_number(out, p.size);
    put_number(out, p.pack);
    put_number(out, p.offset);
  }
  return out;
}

std::optional<TopIndex> decode_top_index(std::string_view bytes, std::string* why) {
  const auto refuse = [why](const char* reason) -> std::optional<TopIndex> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (bytes.size() < sizeof TOP_MAGIC ||
      bytes.substr(0, sizeof TOP_MAGIC) != std::string_view(TOP_MAGIC, sizeof TOP_MAGIC))
    return refuse("not a top index of version 1");
  Reader r{bytes, sizeof TOP_MAGIC};
  TopIndex index;
  std::uint64_t packs = 0, pages = 0;
  if (!r.number(index.file_size)) return refuse("truncated file size");
  if (!r.number(packs)) return refuse("truncated pack count");
  if (packs > (bytes.size() - r.at) / 32) return refuse("more packs than bytes");
  index.packs.resize(packs);
  for (auto& d : index.packs) r.digest(d);
  if (!r.number(pages)) return refuse("truncated page count");
  // Each page takes at least 53 bytes.
  if (pages > (bytes.size() - r.at) / 53) return refuse("more pages than bytes");
  // 53 is the 32-byte digest, the 16-byte key and five one-byte numbers.
  index.pages.resize(pages);
  std::uint64_t total = 0;
  for (auto& p : index.pages) {
    std::uint64_t chunks = 0, size = 0, pack = 0;
    bool whole = r.digest(p.digest) && bytes.size() - r.at >= p.key.size();
    if (whole) {
      for (auto& b : p.key) b = static_cast<unsigned char>(bytes[r.at++]);
      whole = r.number(chunks) && r.number(p.bytes) && r.number(size) && r.number(pack) && r.number(p.offset);
    }
    if (!whole) return refuse("truncated page");
    if (chunks == 0 || chunks > MAX_PAGE) return refuse("page chunk count out of bounds");
    // Each chunk covers 1..MAX_CHUNK file bytes, so n chunks cover between n and n*MAX_CHUNK
    // bytes. chunks is already at most MAX_PAGE, so the product stays small.
    if (p.bytes < chunks || p.bytes > chunks * MAX_CHUNK) return refuse("page file bytes out of bounds");
    if (size == 0 || size > MAX_PAGE_BYTES) return refuse("page size out of bounds");
    if (pack >= packs) return refuse("page in a pack that is not listed");
    if (p.offset > MAX_OFFSET) return refuse("offset out of bounds");
    p.chunks = static_cast<std::uint32_t>(chunks);
    p.size = static_cast<std::uint32_t>(size);
    p.pack = static_cast<std::uint32_t>(pack);
    total += p.bytes;
  }
  if (total != index.file_size) return refuse("page bytes do not add up to the file's");
  if (r.at != bytes.size()) return refuse("bytes after the last page");
  return index;
}

std::string encode_pack_index(const PackIndex& index) {
  std::string out(PACK_MAGIC, sizeof PACK_MAGIC);
  out.reserve(out.size() + 16 + index.packs.size() * 32 + index.files.size() * 8);
  put_number(out, index.packs.size());
  for (const auto& d : index.packs) out.append(reinterpret_cast<const char*>(d.data()), d.size());
  put_number(out, index.files.size());
  std::uint64_t next = 0;  // the lowest number the next file may have
  for (const auto& f : index.files) {
    // Each file is written as its gap past the previous file: files 3, 4 and 9 become steps 3, 0
    // and 4. Files must therefore come in rising order, as PackIndex requires.
    put_number(out, f.file - next);
    put_number(out, f.pack);
    put_number(out, f.offset);
    put_number(out, f.stored);
    next = f.file + 1;
  }
  return out;
}

std::optional<PackIndex> decode_pack_index(std::string_view bytes, std::string* why) {
  const auto refuse = [why](const char* reason) -> std::optional<PackIndex> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (bytes.size() < sizeof PACK_MAGIC ||
      bytes.substr(0, sizeof PACK_MAGIC) != std::string_view(PACK_MAGIC, sizeof PACK_MAGIC))
    return refuse("not a pack index of version 1");
  Reader r{bytes, sizeof PACK_MAGIC};
  PackIndex index;
  std::uint64_t packs = 0, files = 0;
  if (!r.number(packs)) return refuse("truncated pack count");
  if (packs > (bytes.size() - r.at) / 32) return refuse("more packs than bytes");
  index.packs.resize(packs);
  for (auto& d : index.packs) r.digest(d);
  if (!r.number(files)) return refuse("truncated file count");
  // Each file takes at least 4 bytes.
  if (files > (bytes.size() - r.at) / 4) return refuse("more files than bytes");
  // 4 is four one-byte numbers: step, pack, offset and stored.
  index.files.resize(files);
  std::uint64_t next = 0;
  for (auto& f : index.files) {
    std::uint64_t step = 0, pack = 0, stored = 0;
    if (!r.number(step) || !r.number(pack) || !r.number(f.offset) || !r.number(stored))
      return refuse("truncated file");
    // Written as a subtraction so that next + step cannot overflow; each file number stays at most
    // MAX_OFFSET.
    if (step > MAX_OFFSET - next) return refuse("file number out of bounds");
    if (pack >= packs) return refuse("file in a pack that is not listed");
    if (f.offset > MAX_OFFSET) return refuse("offset out of bounds");
    if (stored == 0 || stored >= CHUNKED_FROM) return refuse("stored size out of bounds");
    f.file = next + step;
    f.pack = static_cast<std::uint32_t>(pack);
    f.stored = static_cast<std::uint32_t>(stored);
    next = f.file + 1;
  }
  if (r.at != bytes.size()) return refuse("bytes after the last file");
  return index;
}

std::optional<Layout> read_layout(const nlohmann::ordered_json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const auto section = manifest.find("store");
  if (section == manifest.end() || !section->is_object()) return std::nullopt;
  const auto format = section->find("format");
  // format must be an unsigned JSON number equal to FORMAT. A signed or floating number, or
  // another value, leaves the release without a layout.
  if (format == section->end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != FORMAT)
    return std::nullopt;
  Layout layout;
  // A missing "chunked" is accepted, but any malformed entry in it rejects the whole layout.
  if (const auto chunked = section->find("chunked"); chunked != section->end()) {
    if (!chunked->is_array()) return std::nullopt;
    for (const auto& c : *chunked) {
      if (!c.is_object()) return std::nullopt;
      const auto path = c.find("path"), index = c.find("index"), size = c.find("size");
      if (path == c.end() || !path->is_string() || index == c.end() || !index->is_string() || size == c.end() ||
          !size->is_number_unsigned())
        return std::nullopt;
      const auto digest = from_hex(index->get_ref<const std::string&>());
      if (!digest) return std::nullopt;
      Layout::Chunked entry{*digest, size->get<std::uint64_t>(), std::nullopt};
      // Pages in another form leave the file with its whole index.
      if (const auto pages = c.find("pages"); pages != c.end() && pages->is_object()) {
        const auto top = pages->find("index"), top_size = pages->find("size");
        if (top != pages->end() && top->is_string() && top_size != pages->end() && top_size->is_number_unsigned()) {
          if (const auto top_digest = from_hex(top->get_ref<const std::string&>()))
            entry.pages = Layout::Chunked::Pages{*top_digest, top_size->get<std::uint64_t>()};
        }
      }
      // A path listed twice keeps its last entry.
      layout.chunked[path->get<std::string>()] = entry;
    }
  }
  // A malformed "packed" member only drops the packs; the chunked files stay.
  if (const auto packed = section->find("packed"); packed != section->end() && packed->is_object()) {
    const auto index = packed->find("index"), size = packed->find("size");
    if (index != packed->end() && index->is_string() && size != packed->end() && size->is_number_unsigned()) {
      if (const auto digest = from_hex(index->get_ref<const std::string&>()))
        layout.packed = Layout::Packed{*digest, size->get<std::uint64_t>()};
    }
  }
  return layout;
}

bool unpack(std::string_view stored, std::size_t size, std::string& out) {
  out.resize(size);
  // Equal lengths mean raw bytes, copied as they are; fewer stored bytes than `size` mean a zstd
  // frame.
  if (stored.size() == size) {
    out.assign(stored);
    return true;
  }
  if (stored.size() > size) return false;
  // The frame must say its content size, and say exactly `size`.
  const unsigned long long announced = ZSTD_getFrameContentSize(stored.data(), stored.size());
  // A frame that does not declare its size yields one of zstd's sentinel values instead, which
  // does not match, so the frame is refused.
  if (announced != size) return false;
  // The frame must fill `stored` exactly: trailing bytes or a second frame are refused.
  if (ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size()) return false;
  // A context per call: nothing thread-local outlives its thread (a
  // thread-local with a destructor is not safe everywhere this runs).
  const std::size_t got = ZSTD_decompress(out.data(), size, stored.data(), stored.size());
  return !ZSTD_isError(got) && got == size;
}

}  // namespace vintaro_launcher::store
