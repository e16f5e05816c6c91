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
// - finish() puts the pack in place and then the chunk indexes that name it,
//   and returns the manifest's "store" member.
// Every object is write-once: written under a temporary name beside its
// final one (the pack under the store's folder, as its name is known only
// at the end), synced, renamed into place, its folder synced. An object
// already in place is never written again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/store.hpp"

namespace vintaro_publish {

namespace fs = std::filesystem;
namespace store = vintaro_launcher::store;
using json = nlohmann::ordered_json;

// zstd levels. Whole objects below WHOLE_SMALL bytes take the strongest
// level (cheap at that size, and written once per content); larger ones and
// chunks a level that keeps a large game's publish within seconds per
// hundred MiB.
inline constexpr int WHOLE_SMALL_LEVEL = 19;
inline constexpr std::uint64_t WHOLE_SMALL = 128u << 10;
inline constexpr int BULK_LEVEL = 9;

// Puts `data` as the object `hex` below `store_dir` unless an object of
// that name exists. True when it was written.
bool put_object(const fs::path& store_dir, const std::string& hex, std::string_view data);

class StoreWriter {
 public:
  explicit StoreWriter(fs::path store_dir);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Learns where the chunks of one chunk index already stand in packs of the
  // store (only packs that are there count).
  void learn(const store::Index& index);

  // Stores the payload file `file`, listed as `rel` with `sha256` and `size`
  // in the manifest. Throws std::runtime_error when the file is not what the
  // manifest says any more (changed while publishing).
  void add(const fs::path& file, const std::string& rel, const std::string& sha256, std::uint64_t size);

  // Writes the pack and the chunk indexes; the manifest's "store" member.
  json finish();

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

  void add_whole(const fs::path& file, const std::string& sha256, std::uint64_t size);
  void add_chunked(const fs::path& file, const std::string& rel, const std::string& sha256, std::uint64_t size);
  void add_chunk(Pending& p, std::map<store::Digest, std::uint32_t>& pack_numbers, std::string_view chunk);
  std::string compress(std::string_view data, int level);
  bool has_pack(const store::Digest& d);
  void append_to_pack(std::string_view stored);

  fs::path store_dir_;
  fs::path pack_tmp_;
  struct Pack;
  std::unique_ptr<Pack> pack_;
  std::map<store::Digest, Place> chunks_;
  std::map<store::Digest, bool> packs_present_;
  std::vector<Pending> pending_;
  std::size_t new_objects_ = 0;
  std::uint64_t new_bytes_ = 0;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace vintaro_publish
