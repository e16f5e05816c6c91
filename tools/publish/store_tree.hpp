// The releases of a release tree and the store objects they need: what a
// build learns before it writes, what prune keeps, what verify checks.
//
//   <out>/<channel>/<platform>/manifest.json        the current release
//   <out>/<channel>/<platform>/history/<n>.json     every release published
//   <out>/store/<hh>/<digest>                        the store's objects
//
// History: each build, before its manifest and signature go live, copies
// the manifest byte for byte to history/<n>.json, n one more than the
// highest there (six digits at least, so the names sort by age): no release
// is ever live without its record. prune
// --keep N keeps, for every channel and platform, the objects the current
// manifest and the N newest history records need; every other object is
// removed, as are the older records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store_writer.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/store.hpp"

namespace vintaro_publish {

namespace fs = std::filesystem;
namespace store = vintaro_launcher::store;
using json = nlohmann::ordered_json;

inline constexpr const char* STORE_DIR = "store";
inline constexpr const char* HISTORY_DIR = "history";

// The store objects a manifest names: whole objects by the digest of their
// file, chunk indexes and the pack index by their digest with their byte
// count.
struct Needs {
  std::set<std::string> whole;
  std::map<std::string, std::uint64_t> indexes;
  std::map<std::string, std::uint64_t> top_indexes;  // chunk indexes in pages
  std::optional<std::pair<std::string, std::uint64_t>> pack_index;
};

// What the manifest's "store" member names; an empty Needs for a manifest
// without one. Throws std::runtime_error for a malformed member.
Needs needs_of(const json& manifest);

// The chunk index `hex` of `size` bytes from the store, or nullopt with the
// reason in `why`: missing, another size or digest, not an index.
std::optional<store::Index> read_index(const fs::path& store_dir, const std::string& hex, std::uint64_t size,
                                       std::string& why);

// The same for a top index.
std::optional<store::TopIndex> read_top_index(const fs::path& store_dir, const std::string& hex, std::uint64_t size,
                                              std::string& why);

// The same for a pack index.
std::optional<store::PackIndex> read_pack_index(const fs::path& store_dir, const std::string& hex, std::uint64_t size,
                                                std::string& why);

// Every <out>/<channel>/<platform> folder (the store's own excluded).
std::vector<fs::path> platform_dirs(const fs::path& out);

// The history records of a platform folder, oldest first.
std::vector<fs::path> history_records(const fs::path& platform_dir);

// Adds `manifest_bytes` as the newest history record of `platform_dir`.
fs::path record_history(const fs::path& platform_dir, const std::string& manifest_bytes);

// Every manifest of the tree a build may take chunks from: the current
// manifests and the history records. Unreadable ones are skipped.
std::vector<json> tree_manifests(const fs::path& out);

// Teaches `writer` the chunks and the packed small files that the indexes of
// tree_manifests(out) list (indexes that are missing or broken are passed
// over).
void learn_tree(StoreWriter& writer, const fs::path& out);

// Why `version` may not be published in `platform_dir`: lower than its
// current manifest's game version (launchers refuse to go down; a rollback
// is the old content under a higher version). nullopt when it may.
std::optional<std::string> lower_than_published(const fs::path& platform_dir, const std::string& version);

// The store of the tree that holds the platform folder `platform_dir`.
fs::path store_of(const fs::path& platform_dir);

struct PruneReport {
  // What was removed (or, in a dry run, would be), one path each relative
  // to the tree, in the order of removal: history records, temporary files
  // (and folders), store objects.
  std::vector<std::string> removed;
  std::size_t objects = 0;
  std::uint64_t bytes = 0;
  std::size_t records = 0;
  std::size_t temporaries = 0;
  std::size_t kept_objects = 0;
  std::uint64_t kept_bytes = 0;
  std::size_t releases = 0;  // releases whose objects were kept
};

// The first symbolic link at or below `dir` (walked without following
// links) that leads out of `root`, as its path relative to root and its
// target; nullopt when none does.
std::optional<std::string> link_out_of(const fs::path& root, const fs::path& dir);

// Removes what no kept release needs (see above; every current manifest is
// kept, whether a record names it or not), and the temporary files an
// interrupted build left; with dry_run, removes nothing and reports what it
// would remove. Throws std::runtime_error, before removing anything, when a
// link in the tree leads out of it, and when a kept release cannot be read
// or names an index that is not there: what it needs cannot be known.
PruneReport prune(const fs::path& out, std::size_t keep, bool dry_run = false);

// Checks every store object the manifest names against its digest (whole
// objects, chunks and packed small files after unpacking). Problems are appended to `problems`;
// returns how many objects were checked.
std::size_t verify_store(const fs::path& store_dir, const json& manifest, std::vector<std::string>& problems);

}  // namespace vintaro_publish
