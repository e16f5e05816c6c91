// Writing a release's files into the release store of a tree (see
// vintaro_launcher/release/store.hpp for the format).
//
// A build hands every payload file to add(), then calls finish():
// - a file below store::CHUNKED_FROM becomes one object named by its SHA-256,
//   unless that object is there already;
// - a larger file is read in bounded pieces and cut into chunks; a chunk that
//   a release of the tree already keeps in a pack (learn()) or that this
//   build already took is referenced where it is, every other chunk is
//   compressed and appended to the build's one new pack, in file order, so
//   that a file's new chunks lie side by side;
// - the small files' stored objects are also laid back to back in small-file
//   packs: a pack of an earlier release (learn_packs()) is reused when at
//   least REUSE_SHARE of its bytes are stored objects of this build's small
//   files, which are then read from there; every other small file is
//   appended, in the manifest's order, to this build's new packs, cut before
//   the file that would take one past store::PACK_TARGET. A rebuild of
//   unchanged small files so writes no pack, and one with a few changed
//   files a small pack of those files, while a pack that most of its files
//   left is not held on to;
// - finish() puts the packs in place and then the indexes that name them,
//   and returns the manifest's "store" member;
// - each chunked file's index is also written in pages (store.hpp): a page
//   that a release of the tree already keeps (learn_pages()) is referenced
//   where it is, the others are laid back to back, in file order, in the
//   build's one new page pack, and a top index names them all.
// The work is shared by a set of threads (Workers): small files are stored
// a batch at a time, each by one thread; a large file is cut in order by a
// thread of its own, one batch ahead, and its chunks hashed, then the new
// ones compressed, by all of them, BATCH_BYTES at a time. Which chunks are
// new and where they go is decided in file order between the two steps, so
// the bytes written do not depend on the number of threads, and memory
// stays bounded by a few batches. The small files' objects are read back
// for their packs by all of them too, a batch at a time.
// Every object is write-once: written under a temporary name of its own
// (temporary_name: beside its final one, the packs under the store's folder
// as their names are known only at the end), synced, renamed into place,
// its folder synced. An object already in place is trusted only once its
// bytes match its name (object_intact): an intact one is never written
// again, a damaged one is written anew, and an earlier pack is used (its
// chunks referenced, its small files reused) only once it checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/store.hpp"
#include "workers.hpp"

namespace vintaro_publish {

namespace fs = std::filesystem;
namespace store = vintaro_launcher::store;
using json = nlohmann::ordered_json;

// zstd levels, chosen by measuring stored bytes against build time on a
// 2 GiB game (a 1.9 GiB pak, 16 000 small files): small files take as much
// of a build's processor time as all the chunks. Whole objects below
// WHOLE_SMALL bytes take level 14, within 0.02 % of level 16's bytes; chunks
// and larger objects level 6, 0.3 % more bytes than level 9 for a fifth
// less processor time. Together a build takes 12 % less time than at 16 and
// 9, which keeps it within twice `casync make`'s time.
inline constexpr int WHOLE_SMALL_LEVEL = 14;
inline constexpr std::uint64_t WHOLE_SMALL = 128u << 10;
inline constexpr int BULK_LEVEL = 6;

// The share of an earlier small-file pack's bytes that must be this build's
// files for the build to reuse it: numerator over denominator.
inline constexpr std::uint64_t REUSE_SHARE_NUM = 3, REUSE_SHARE_DEN = 4;

// A temporary name beside `beside` that no other process picks: its name
// followed by ".<pid>-<random>.tmp". prune removes those an interrupted
// build left.
fs::path temporary_name(const fs::path& beside);

// Whether the object at p holds what its name `hex` says: with whole_size,
// a whole object (its stored bytes unpack to whole_size bytes whose SHA-256
// is hex), else bytes whose own SHA-256 is hex. False when it is missing,
// unreadable or anything but a regular file.
bool object_intact(const fs::path& p, const std::string& hex, std::optional<std::uint64_t> whole_size = std::nullopt);

// Puts `data` as the object `hex` below `store_dir` unless an intact object
// of that name is there (whole_size: as object_intact). True when it was
// written.
bool put_object(const fs::path& store_dir, const std::string& hex, std::string_view data,
                std::optional<std::uint64_t> whole_size = std::nullopt);

// How many bytes of payload a batch hands to the workers at once: the bound
// on what a build holds in memory (a few times this: the batch being
// compressed, the next one being cut, the compressed bytes), whatever the
// files' sizes.
inline constexpr std::size_t BATCH_BYTES = 32u << 20;

class StoreWriter {
 public:
  // threads: how many threads cut, hash and compress (0: one per core).
  // What is written is the same for any number.
  explicit StoreWriter(fs::path store_dir, unsigned threads = 0);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Learns where the chunks of one chunk index already stand in packs of the
  // store (only packs that are there count; a pack is checked against its
  // name before a chunk of it is used).
  void learn(const store::Index& index);

  // Learns where the pages of one top index already stand in packs of the
  // store, as learn() does for chunks: a page of the same bytes is not
  // written again.
  void learn_pages(const store::TopIndex& index);

  // Learns where an earlier release's small files stand in small-file packs
  // of the store: its pack index and its manifest's "files", which the index
  // numbers (only packs that are there count; a pack is checked against its
  // name before it is reused).
  void learn_packs(const store::PackIndex& index, const json& files);

  // Stores the payload file `file`, listed as `rel` with `sha256` and `size`
  // in the manifest; every file of the manifest in its order. Throws
  // std::runtime_error when the file is not what the manifest says any more
  // (changed while publishing).
  void add(const fs::path& file, const std::string& rel, const std::string& sha256, std::uint64_t size);

  // Writes the packs and the indexes; the manifest's "store" member.
  json finish();

  // The threads the writer works with, for the build's other work.
  Workers& workers() { return workers_; }

  std::size_t new_objects() const { return new_objects_; }
  std::uint64_t new_bytes() const { return new_bytes_; }

 private:
  struct Place {
    store::Digest pack{};  // all zero: this build's new pack
    bool in_new_pack = false;
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
  };
  struct Pending {
    std::string path;
    store::Index index;
    std::optional<std::uint32_t> new_pack;  // which of index.packs is the new pack
  };

  struct Whole {
    fs::path file;
    std::string sha256;
    std::uint64_t size = 0;
  };
  struct Chunk;
  void flush_whole();
  void add_chunked(const fs::path& file, const std::string& rel, const std::string& sha256, std::uint64_t size);
  void add_chunks(Pending& p, std::map<store::Digest, std::uint32_t>& pack_numbers, std::vector<Chunk>& batch);
  std::string compress(std::string_view data, int level);
  bool pack_intact(const store::Digest& d);
  struct Pack;
  // Puts a complete pack in place (counted when new); its digest.
  store::Digest put_pack(Pack& pack);
  std::optional<std::uint64_t> pack_size(const store::Digest& d);
  std::optional<json> finish_packed();

  fs::path store_dir_;
  std::unique_ptr<Pack> pack_;  // the chunks' new pack
  std::map<store::Digest, Place> chunks_;
  struct PagePlace {
    store::Digest pack{};
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };
  std::map<store::Digest, PagePlace> pages_;
  // A chunked file and its whole index as written.
  struct WholeIndex {
    Pending* file = nullptr;
    std::string hex;
    std::uint64_t size = 0;
  };
  json finish_pages(const std::vector<WholeIndex>& indexes);
  std::map<store::Digest, bool> packs_intact_;  // checked against their names
  std::vector<Pending> pending_;
  // Small-file packs of earlier releases: their bytes, and what lies where.
  struct KnownPack {
    std::uint64_t size = 0;
    std::map<std::uint64_t, std::pair<store::Digest, std::uint32_t>> at;  // offset -> content digest, stored bytes
  };
  std::map<store::Digest, KnownPack> known_packs_;
  std::map<store::Digest, std::optional<std::uint64_t>> pack_sizes_;
  struct SmallFile {
    std::uint64_t number = 0;
    store::Digest digest{};
    std::uint64_t size = 0;
  };
  std::vector<SmallFile> small_;
  std::uint64_t added_ = 0;
  std::size_t new_objects_ = 0;
  std::uint64_t new_bytes_ = 0;
  // Small files waiting for the workers, and the contents already taken.
  std::vector<Whole> whole_;
  std::uint64_t whole_bytes_ = 0;
  std::set<std::string> whole_taken_;
  Workers workers_;
};

}  // namespace vintaro_publish
