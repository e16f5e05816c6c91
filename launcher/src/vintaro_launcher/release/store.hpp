// The release store: write-once objects named by their digest, shared by
// every channel and platform of a release tree and never rewritten.
//
//   <tree>/store/<hh>/<digest>   hh: the digest's first two hex digits
//
// - A file below CHUNKED_FROM bytes is one object named by its content's
//   SHA-256 (the manifest's "sha256"): zstd-compressed when that is smaller,
//   else the content itself. Fewer stored bytes than the file's size means
//   compressed, as many means raw; more is refused.
// - The same files' stored bytes (exactly their whole objects' bytes) also
//   lie back to back in small-file packs, about PACK_TARGET bytes each,
//   in the manifest's file order, so that an install fetches many of them
//   with one range request. A pack index (binary, below), named by its own
//   SHA-256, gives each packed file's place: its number in the manifest's
//   file list, its pack, offset and stored bytes. A publish reuses a pack of
//   an earlier release when most of its bytes are files of the new one, and
//   packs the rest anew, so a release's files may lie in packs of several
//   releases, with bytes of other files between them.
// - A larger file is cut into content-defined chunks (a gear rolling hash:
//   an insertion moves only the cuts around it). Its chunks live in packs,
//   objects that hold stored chunks back to back; a publish writes one pack
//   with the chunks no earlier release has. A chunk index (binary, below),
//   named by its own SHA-256, lists the file's chunks in order: each chunk's
//   SHA-256, size, stored size and place in a pack.
//
// The manifest names the store in a top-level "store" member, which earlier
// launchers ignore:
//   "store": {"format": 1, "chunked": [{"path": P, "index": HEX, "size": N,
//                                       "pages": {"index": HEX, "size": N}}],
//             "packed": {"index": HEX, "size": N}}
// Every file with a digest is then a whole object, except those listed in
// "chunked", which are assembled from their index (N: the index's bytes).
// "packed" (optional; launchers that do not know it ignore it) names the
// pack index; the files it lists are whole objects too. "pages" (optional,
// ignored the same way) names the file's index in pages (below); the whole
// index stays for launchers that read only that.
//
// Nothing here is trusted beyond the signed manifest: an index is accepted
// only with the digest and size the manifest gives, each chunk only with the
// digest the index gives, each packed file only with its manifest entry's
// size and digest, and the assembled file only with its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vintaro_launcher::store {

inline constexpr int FORMAT = 1;
// Files from this size on are chunked.
inline constexpr std::uint64_t CHUNKED_FROM = 1u << 20;
// Chunk sizes: no cut before MIN_CHUNK, one forced at MAX_CHUNK, about
// AVG_CHUNK on average.
inline constexpr std::size_t MIN_CHUNK = 4u << 10;
inline constexpr std::size_t AVG_CHUNK = 16u << 10;
inline constexpr std::size_t MAX_CHUNK = 64u << 10;
// Small-file packs are cut before the file that would take them past this.
inline constexpr std::uint64_t PACK_TARGET = 4u << 20;

using Digest = std::array<unsigned char, 32>;

// "<hh>/<hex>": where the object `hex` lives below the store's folder.
std::string object_path(std::string_view hex);
std::string to_hex(const Digest& d);
std::optional<Digest> from_hex(std::string_view hex);
Digest sha256(std::string_view data);

// The length of the chunk that starts at data[0]. `data` holds what is left
// of the file, or at least MAX_CHUNK bytes of it (no cut looks further). 0
// only for empty data.
std::size_t cut(std::string_view data);

// Every chunk length of `data` (a whole file), in order.
std::vector<std::size_t> cuts(std::string_view data);

// Reads `f` (the file at `path`) from where it stands to its end and hands
// each of its chunks to `on_chunk` in order, holding about a MiB at a time.
// A read that fails is thrown as std::filesystem::filesystem_error, and so
// is whatever on_chunk throws.
void cut_file(std::FILE* f, const std::filesystem::path& path,
              const std::function<void(std::string_view chunk)>& on_chunk);

struct ChunkRef {
  Digest digest{};          // SHA-256 of the chunk's bytes
  std::uint32_t size = 0;   // its bytes (1..MAX_CHUNK)
  std::uint32_t stored = 0; // its bytes in the pack: < size zstd, == size raw
  std::uint32_t pack = 0;   // which of the index's packs holds it
  std::uint64_t offset = 0; // where in that pack
};

struct Index {
  std::uint64_t file_size = 0;
  std::vector<Digest> packs;
  std::vector<ChunkRef> chunks;
};

// The index's bytes: "VLCI", version 1, then LEB128 numbers and raw
// digests: file size, pack count, the packs' digests, chunk count, and per
// chunk its digest, size, stored size, pack and offset.
std::string encode_index(const Index& index);
// The index those bytes hold, or nullopt with the reason in `why`: a wrong
// magic or version, a number past its bound, a chunk outside 1..MAX_CHUNK,
// stored bytes above the size, a pack that is not listed, sizes that do not
// add up to the file's, bytes left over.
std::optional<Index> decode_index(std::string_view bytes, std::string* why = nullptr);

// A chunk index in pages, so that an update fetches only the pages around
// what changed. The chunks of a file are grouped into pages by content: a
// page ends after a chunk whose digest ends in seven zero bits, once it
// holds MIN_PAGE chunks, or at MAX_PAGE chunks, or at the file's end; so an
// insertion changes the page around it and none of the others. A page's
// bytes are a chunk index (encode_index) of its part of the file; pages lie
// raw in packs, the pages a publish writes anew back to back in one pack. A
// top index lists the pages in order: each page's digest, its key (the
// chunks' digests and sizes it covers, hashed: page_key), its chunks and
// file bytes, its stored bytes and place. A launcher cuts the file it has
// into pages by the same rule and fetches only the pages whose key it
// cannot match; a matching page's chunks are all in its file already.
inline constexpr std::size_t MIN_PAGE = 16;
inline constexpr std::size_t MAX_PAGE = 512;
// No page is larger (a page of MAX_PAGE chunks, each in a pack of its own,
// takes about 43 KiB).
inline constexpr std::uint32_t MAX_PAGE_BYTES = 64u << 10;

using PageKey = std::array<unsigned char, 16>;

// Whether the page that holds `count` chunks with the chunk `last` ends there.
bool ends_page(const Digest& last, std::size_t count);
// The key of the page holding chunks[0..n): SHA-256 over "VLPK" and each
// chunk's digest and size (4 bytes, little-endian), its first 16 bytes.
PageKey page_key(const ChunkRef* chunks, std::size_t n);
// The chunk counts of the pages the chunks are cut into, in order.
std::vector<std::size_t> page_cuts(const std::vector<ChunkRef>& chunks);

struct PageRef {
  Digest digest{};            // SHA-256 of the page's bytes
  PageKey key{};
  std::uint32_t chunks = 0;   // 1..MAX_PAGE
  std::uint64_t bytes = 0;    // of the file
  std::uint32_t size = 0;     // the page's own bytes (1..MAX_PAGE_BYTES), raw in its pack
  std::uint32_t pack = 0;     // which of the top index's packs holds it
  std::uint64_t offset = 0;   // where in that pack
};

struct TopIndex {
  std::uint64_t file_size = 0;
  std::vector<Digest> packs;
  std::vector<PageRef> pages;
};

// The top index's bytes: "VLCT", version 1, then LEB128 numbers and raw
// bytes: file size, pack count, the packs' digests, page count, and per page
// its digest, key, chunks, file bytes, size, pack and offset.
std::string encode_top_index(const TopIndex& index);
// The index those bytes hold, or nullopt with the reason in `why`: a wrong
// magic or version, a number past its bound, a page out of bounds, a pack
// that is not listed, file bytes that do not add up, bytes left over.
std::optional<TopIndex> decode_top_index(std::string_view bytes, std::string* why = nullptr);

// Where a small file's stored bytes lie in a pack.
struct PackedRef {
  std::uint64_t file = 0;    // its number in the manifest's file list (from 0)
  std::uint32_t pack = 0;    // which of the index's packs holds it
  std::uint64_t offset = 0;  // where in that pack
  std::uint32_t stored = 0;  // its stored bytes (1..CHUNKED_FROM - 1)
};

struct PackIndex {
  std::vector<Digest> packs;
  std::vector<PackedRef> files;  // by rising file number, each file once
};

// The pack index's bytes: "VLPI", version 1, then LEB128 numbers and raw
// digests: pack count, the packs' digests, file count, and per file the
// step from the previous file's number (the first: its number), its pack,
// offset and stored bytes.
std::string encode_pack_index(const PackIndex& index);
// The index those bytes hold, or nullopt with the reason in `why`: a wrong
// magic or version, a number past its bound, stored bytes out of bounds, a
// pack that is not listed, bytes left over.
std::optional<PackIndex> decode_pack_index(std::string_view bytes, std::string* why = nullptr);

// The content of a stored object of `size` bytes into `out` (resized to
// `size`); false when it cannot be one (more stored bytes than the size, a
// broken frame, another length). The digest is the caller's to check.
bool unpack(std::string_view stored, std::size_t size, std::string& out);

// What a manifest's "store" member says, by file path.
struct Layout {
  struct Chunked {
    Digest index{};
    std::uint64_t size = 0;
    // Its top index (digest and bytes), when the release has one: the
    // entry's optional "pages": {"index": HEX, "size": N}.
    struct Pages {
      Digest index{};
      std::uint64_t size = 0;
    };
    std::optional<Pages> pages;
  };
  std::map<std::string, Chunked, std::less<>> chunked;
  // The pack index: its digest and bytes.
  struct Packed {
    Digest index{};
    std::uint64_t size = 0;
  };
  std::optional<Packed> packed;
};

// The "store" member of a manifest, read leniently: anything but the form
// above leaves the release without one, and its files come from payload/
// as before; a "packed" member in another form only leaves it without packs.
std::optional<Layout> read_layout(const nlohmann::ordered_json& manifest);

}  // namespace vintaro_launcher::store
