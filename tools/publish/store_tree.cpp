/*
 * Reads a publish tree of channel/platform folders, each with a manifest.json and numbered history
 * records, beside one store folder, and works out which store objects each manifest needs:
 * whole-file objects by digest, chunk indexes with their packs, optional top indexes of pages, and
 * an optional pack index of small files. learn_tree passes intact indexes to a StoreWriter, prune
 * removes old records and any object no kept manifest reaches, and verify_store re-reads one
 * manifest's objects and lists every mismatch. Malformed store members throw std::runtime_error;
 * failed object reads come back as nullopt with a reason in `why`.
 */
#include "store_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/os/files.hpp"

namespace vintaro_publish {

namespace files = vintaro_launcher::files;
namespace manifest = vintaro_launcher::manifest;
namespace sha256 = vintaro_launcher::sha256;

namespace {

// One file of a manifest as the store serves it.
struct Entry {
  // The file's digest; for a file that is not chunked it is also the name of its store object,
  // while for a chunked file it must equal the hash of its chunks joined in order.
  std::string path, sha256;
  // The file's size in bytes: reads of its object are bounded by it, and a chunk or top index must
  // record the same size.
  std::uint64_t size = 0;
  std::optional<std::pair<std::string, std::uint64_t>> index;  // chunked: the index's digest and bytes
  std::optional<std::pair<std::string, std::uint64_t>> pages;  // and its top index's, when it has one
  std::size_t number = 0;  // its place in the manifest's file list
};

// Accepts any string store::from_hex decodes; callers also require lower_hex, so a digest has the
// exact form of the object file names prune compares as text.
bool is_digest(const json& v) { return v.is_string() && store::from_hex(v.get<std::string>()).has_value(); }

// Exactly 64 characters of 0-9 and a-f; uppercase letters and any other length are refused.
bool lower_hex(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The files of a manifest that the store holds; empty for a manifest without
// a "store" member.
std::vector<Entry> entries_of(const json& m) {
  std::vector<Entry> out;
  // A manifest that is not an object or has no store member yields no entries rather than an
  // error, so such a release needs nothing from the store.
  if (!m.is_object() || !m.contains("store")) return out;
  const json& s = m["store"];
  // A store member of any other format is refused outright rather than read by guesswork.
  if (!s.is_object() || s.value("format", json()) != store::FORMAT)
    throw std::runtime_error("manifest's store member is not of format 1");
  using Named = std::pair<std::string, std::uint64_t>;
  // Maps a path to its chunk index and optional top index; a path listed twice keeps its last
  // entry.
  std::map<std::string, std::pair<Named, std::optional<Named>>> chunked;
  if (s.contains("chunked")) {
    if (!s["chunked"].is_array()) throw std::runtime_error("manifest's store chunked is not a list");
    for (const auto& c : s["chunked"]) {
      // Each chunked entry needs a string path, a lowercase 64-character index digest and an
      // unsigned size; any gap throws rather than skipping the entry.
      if (!c.is_object() || !c.contains("path") || !c["path"].is_string() || !c.contains("index") ||
          !is_digest(c["index"]) || !lower_hex(c["index"]) || !c.contains("size") || !c["size"].is_number_unsigned())
        throw std::runtime_error("manifest's store chunked has an entry without path, index digest and size");
      std::optional<Named> pages;
      if (c.contains("pages")) {
        const json& t = c["pages"];
        if (!t.is_object() || !t.contains("index") || !is_digest(t["index"]) || !lower_hex(t["index"]) ||
            !t.contains("size") || !t["size"].is_number_unsigned())
          throw std::runtime_error("manifest's store chunked has pages without an index digest and size");
        // The index converts to a string because is_digest has already checked that it is one.
        pages = Named{t["index"], t["size"].get<std::uint64_t>()};
      }
      chunked[c["path"]] = {Named{c["index"], c["size"].get<std::uint64_t>()}, pages};
    }
  }
  // Needed even when nothing is chunked, since each entry's number is its position in this list.
  if (!m.contains("game") || !m["game"].is_object() || !m["game"].contains("files") || !m["game"]["files"].is_array())
    throw std::runtime_error("manifest has no game files");
  std::size_t number = 0;
  for (const auto& f : m["game"]["files"]) {
    // An entry without a digest has nothing in the store but still takes a number, so numbers keep
    // matching positions in the file list a pack index refers to. Example: files [a, (no sha256),
    // b] give a the number 0 and b the number 2.
    if (!f.is_object() || !f.contains("sha256")) {
      ++number;
      continue;
    }
    if (!f.contains("path") || !f["path"].is_string() || !is_digest(f["sha256"]) || !lower_hex(f["sha256"]) ||
        !f.contains("size") || !f["size"].is_number_unsigned())
      throw std::runtime_error("manifest has a file entry without path, digest and size");
    Entry e{f["path"], f["sha256"], f["size"].get<std::uint64_t>(), std::nullopt, std::nullopt, number++};
    if (auto it = chunked.find(e.path); it != chunked.end()) {
      e.index = it->second.first;
      e.pages = it->second.second;
      // Erasing leaves in `chunked` only the paths that no game file claimed, which the check
      // below refuses.
      chunked.erase(it);
    }
    out.push_back(std::move(e));
  }
  // Only the first unclaimed path, in map order, is named in the error.
  if (!chunked.empty())
    throw std::runtime_error("manifest's store lists a chunked file that is not a game file: " +
                             chunked.begin()->first);
  return out;
}

// The pack index the manifest's store member names, if any.
std::optional<std::pair<std::string, std::uint64_t>> pack_index_of(const json& m) {
  // No store or no packed member means no pack index; a packed member that is present but
  // malformed throws instead of being ignored.
  if (!m.is_object() || !m.contains("store") || !m["store"].is_object() || !m["store"].contains("packed"))
    return std::nullopt;
  const json& p = m["store"]["packed"];
  if (!p.is_object() || !p.contains("index") || !is_digest(p["index"]) || !lower_hex(p["index"]) ||
      !p.contains("size") || !p["size"].is_number_unsigned())
    throw std::runtime_error("manifest's store packed is not an index digest and size");
  // Returned as (digest, size) like the other index references, so it is read through read_named
  // the same way.
  return std::make_pair(p["index"].get<std::string>(), p["size"].get<std::uint64_t>());
}

// An object of the store that must be `size` bytes with the digest `hex`.
std::optional<std::string> read_named(const fs::path& store_dir, const std::string& hex, std::uint64_t size,
                                      std::string& why) {
  // store::object_path gives the digest's place below store_dir.
  const fs::path p = store_dir / store::object_path(hex);
  std::optional<std::string> bytes;
  try {
    // At most `size` bytes are read; a file_too_large error is reported as larger than the
    // manifest says, any other filesystem error by its own message.
    bytes = files::read_if_exists(p, size);
  } catch (const fs::filesystem_error& e) {
    why = e.code() == std::errc::file_too_large ? "larger than the manifest says" : e.code().message();
    return std::nullopt;
  }
  // No value means the object is absent.
  if (!bytes) {
    why = "missing";
    return std::nullopt;
  }
  // A short file is caught here; when the size is right, the digest decides.
  if (bytes->size() != size) {
    why = "smaller than the manifest says";
    return std::nullopt;
  }
  // Indexes are stored as-is, so their raw bytes must hash to their own name, unlike whole-file
  // objects, which verify_store unpacks before hashing.
  if (sha256::hex(*bytes) != hex) {
    why = "does not match its digest";
    return std::nullopt;
  }
  return bytes;
}

// Any failure to load, whether missing or unparsable, counts as no manifest, so tree_manifests
// skips it quietly.
std::optional<json> load_manifest(const fs::path& p) {
  try {
    return manifest::load(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// False when end is longer than s, so a short name is never compared out of range.
bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Problems name an object by its path in the store, which is where an engineer would look for it.
std::string shown(const std::string& hex) { return store::object_path(hex); }

}  // namespace

// Chunked files add their chunk index and, when present, their top index by digest and size; other
// files add their content digest. Throws whatever entries_of or pack_index_of throw.
Needs needs_of(const json& m) {
  Needs n;
  for (const auto& e : entries_of(m)) {
    if (e.index) {
      // Keyed by digest, so files sharing an index appear once; a later entry's size overwrites an
      // earlier one.
      n.indexes[e.index->first] = e.index->second;
      if (e.pages) n.top_indexes[e.pages->first] = e.pages->second;
    } else
      n.whole.insert(e.sha256);
  }
  n.pack_index = pack_index_of(m);
  return n;
}

std::optional<store::Index> read_index(const fs::path& store_dir, const std::string& hex, std::uint64_t size,
                                       std::string& why) {
  // Size and digest are checked first, so decode_index only sees bytes that are exactly the named
  // object.
  const auto bytes = read_named(store_dir, hex, size, why);
  if (!bytes) return std::nullopt;
  std::string reason;
  auto index = store::decode_index(*bytes, &reason);
  // On success `why` is left as read_named left it; it is set only when decoding fails.
  if (!index) why = "not a chunk index: " + reason;
  return index;
}

std::optional<store::TopIndex> read_top_index(const fs::path& store_dir, const std::string& hex, std::uint64_t size,
                                              std::string& why) {
  const auto bytes = read_named(store_dir, hex, size, why);
  if (!bytes) return std::nullopt;
  std::string reason;
  auto index = store::decode_top_index(*bytes, &reason);
  // As with chunk indexes, the reason from the decoder is prefixed so the report says which kind
  // of index failed.
  if (!index) why = "not a top index: " + reason;
  return index;
}

std::optional<store::PackIndex> read_pack_index(const fs::path& store_dir, const std::string& hex, std::uint64_t size,
                                                std::string& why) {
  const auto bytes = read_named(store_dir, hex, size, why);
  if (!bytes) return std::nullopt;
  std::string reason;
  auto index = store::decode_pack_index(*bytes, &reason);
  if (!index) why = "not a pack index: " + reason;
  return index;
}

// Lists out/<channel>/<platform> folders, skipping the store folder at the top; folders that
// cannot be read are passed over through the error code rather than thrown.
std::vector<fs::path> platform_dirs(const fs::path& out) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& channel : fs::directory_iterator(out, ec)) {
    if (!channel.is_directory() || channel.path().filename() == STORE_DIR) continue;
    for (const auto& platform : fs::directory_iterator(channel.path(), ec))
      if (platform.is_directory()) dirs.push_back(platform.path());
  }
  // Sorted so callers walk the platforms in the same order on every run.
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

namespace {

// The record number of a history file name ("000012.json": 12).
std::optional<std::uint64_t> record_number(const fs::path& p) {
  const std::string name = p.filename().string();
  // A bare ".json" has no digits and is refused here, before the digit check below.
  if (!ends_with(name, ".json") || name.size() == 5) return std::nullopt;
  const std::string digits = name.substr(0, name.size() - 5);
  // At most 18 digits keeps stoull within 64 bits, since any 18-digit number is below 10^18, so it
  // cannot overflow. Leading zeros are allowed: "000012" and "12" both give 12.
  if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

// Records come back oldest first by number; names that are not digits followed by .json, and
// anything not a regular file, are left out; a missing history folder gives an empty list.
std::vector<fs::path> history_records(const fs::path& platform_dir) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(platform_dir / HISTORY_DIR, ec))
    if (auto n = record_number(e.path()); n && e.is_regular_file()) found.emplace_back(*n, e.path());
  // Pairs sort by number first; equal numbers written differently ("12.json", "012.json") are then
  // ordered by path.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

fs::path record_history(const fs::path& platform_dir, const std::string& manifest_bytes) {
  const auto records = history_records(platform_dir);
  // The next number follows the highest record: with 000012.json the newest, the next is
  // 000013.json; with none it is 000001.json. Gaps left by prune are never refilled.
  const std::uint64_t next = records.empty() ? 1 : *record_number(records.back()) + 1;
  char name[32];
  // Six digits with leading zeros keep names sorting as text up to 999999; larger numbers simply
  // grow longer, and record_number still reads them.
  std::snprintf(name, sizeof name, "%06llu.json", static_cast<unsigned long long>(next));
  const fs::path p = platform_dir / HISTORY_DIR / name;
  // The history folder is created and synced before the atomic write, so the first record of a
  // platform has somewhere to go.
  files::create_directories_synced(p.parent_path());
  files::replace_atomically(p, manifest_bytes);
  return p;
}

// Collects every readable manifest of every platform, its history records oldest first and then
// the current one; the current manifest often repeats the newest record, so the same manifest can
// appear twice.
std::vector<json> tree_manifests(const fs::path& out) {
  std::vector<json> found;
  for (const auto& dir : platform_dirs(out)) {
    std::vector<fs::path> paths = history_records(dir);
    paths.push_back(dir / "manifest.json");
    for (const auto& p : paths)
      if (auto m = load_manifest(p)) found.push_back(std::move(*m));
  }
  return found;
}

// Hands the writer every chunk, top and pack index that a readable manifest of the tree names and
// that reads back intact; an index missing or damaged in the store is skipped quietly, and the
// writer never learns of it.
void learn_tree(StoreWriter& writer, const fs::path& out) {
  for (const json& known : tree_manifests(out)) {
    try {
      const Needs needs = needs_of(known);
      for (const auto& [hex, size] : needs.indexes) {
        std::string why;
        if (auto index = read_index(out / STORE_DIR, hex, size, why)) writer.learn(*index);
      }
      for (const auto& [hex, size] : needs.top_indexes) {
        std::string why;
        if (auto index = read_top_index(out / STORE_DIR, hex, size, why)) writer.learn_pages(*index);
      }
      std::string why;
      if (needs.pack_index) {
        // learn_packs also gets the manifest's file list, because a pack index names files by
        // their number in it.
        if (auto index = read_pack_index(out / STORE_DIR, needs.pack_index->first, needs.pack_index->second, why))
          writer.learn_packs(*index, known.at("game").at("files"));
      }
    } catch (const std::exception&) {
      // a release whose store member is broken has nothing to offer
    }
  }
}

// Returns a message only when the platform's published manifest loads and `version` sorts below
// its game version; otherwise nullopt.
std::optional<std::string> lower_than_published(const fs::path& platform_dir, const std::string& version) {
  std::string published;
  try {
    auto m = manifest::load(platform_dir / "manifest.json");
    if (m.is_object() && m.contains("game") && m["game"].is_object()) published = m["game"].value("version", "");
  } catch (const std::exception&) {
    return std::nullopt;  // none there, or one a build replaces anyway
  }
  if (!manifest::semver_lt(version, published)) return std::nullopt;
  // Example: publishing 1.2.0 where 1.4.3 is live suggests 1.4.4, the published patch number plus
  // one.
  const auto v = manifest::parse_semver(published);
  return "--game-version " + version + " is lower than " + published + ", already published for " +
         platform_dir.parent_path().filename().string() + "/" + platform_dir.filename().string() +
         "; launchers refuse to go down: publish the old content under a higher version instead (e.g. " +
         std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2] + 1) + ")";
}

// Maps out/<channel>/<platform> to out/<STORE_DIR>, the store that every platform's folder shares
// and that platform_dirs skips.
fs::path store_of(const fs::path& platform_dir) {
  fs::path p = fs::absolute(platform_dir).lexically_normal();
  // Example: "out/stable/linux/" normalizes to a path whose last name is empty; stepping up once
  // gives ".../linux", and two more parents give ".../out".
  if (p.filename().empty()) p = p.parent_path();  // written with a final separator
  return p.parent_path().parent_path() / STORE_DIR;
}

// Returns a description of the first symbolic link, at dir or below it, whose target resolves
// outside root, or nullopt when there is none; if root itself cannot be resolved, root is returned
// as the offender so callers stop.
std::optional<std::string> link_out_of(const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) return root.generic_string();
  const auto leads_out = [&](const fs::path& p) {
    std::error_code bad;
    const fs::path rel = fs::weakly_canonical(p, bad).lexically_relative(real_root);
    // A relative path starting with ".." leaves root; an empty one (no relative path exists) or a
    // failed resolve also counts as leading out. A link to root itself gives "." and stays in.
    return bad || rel.empty() || *rel.begin() == "..";
  };
  const auto named = [&](const fs::path& p) {
    return p.lexically_relative(root).generic_string() + " (to " + fs::read_symlink(p, ec).string() + ")";
  };
  // dir itself is tested first, since the walk below only reports links found inside it.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    if (leads_out(dir)) return named(dir);
  }
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  // recursive_directory_iterator does not enter directory links by default, so each link is judged
  // by its own target rather than walked through.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) && leads_out(it->path())) return named(it->path());
  }
  return std::nullopt;
}

// Works in two passes. It first gathers every object a kept release needs, stopping with nothing
// removed if any kept manifest or index cannot be read. It then lists records, temporaries and
// unreferenced objects and removes them in that order, or only reports them when dry_run is set.
PruneReport prune(const fs::path& out, std::size_t keep, bool dry_run) {
  // Nothing is read or removed through a link that leads elsewhere: another
  // tree's records and objects are not this tree's to judge.
  if (auto link = link_out_of(out, out))
    throw std::runtime_error(*link + " is a link out of the tree; prune follows none: nothing removed");
  const fs::path store_dir = out / STORE_DIR;
  PruneReport report;
  std::vector<fs::path> dropped_records;
  // Any store object whose name is not in this set is removed.
  std::set<std::string> live;  // object names
  std::map<std::string, std::uint64_t> live_indexes, live_top_indexes, live_pack_indexes;
  std::set<std::string> releases;  // a current manifest is its newest record too: counted once
  // A kept manifest that cannot be read throws before anything is removed, since its needs are
  // unknown and could include any object.
  auto need = [&](const fs::path& p) {
    Needs n;
    try {
      const std::string bytes = files::read_all(p);
      n = needs_of(manifest::parse_text(bytes));
      // Keyed by the hash of the raw bytes, so a record and a current manifest with identical
      // bytes count as one release.
      releases.insert(sha256::hex(bytes));
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot read " + p.string() + ": " + e.what() + "; nothing removed");
    }
    live.insert(n.whole.begin(), n.whole.end());
    live_indexes.insert(n.indexes.begin(), n.indexes.end());
    live_top_indexes.insert(n.top_indexes.begin(), n.top_indexes.end());
    if (n.pack_index) live_pack_indexes.insert(*n.pack_index);
  };
  std::error_code ec;
  std::set<fs::path> seen_records;  // a folder reached twice (a link inside the tree) counts once
  for (const auto& dir : platform_dirs(out)) {
    std::vector<fs::path> kept = history_records(dir);
    // Example: with 5 records and keep 2, the first 3 are dropped and the newest 2 kept; keep 0
    // drops every record but never the current manifest.
    const std::size_t drop = kept.size() > keep ? kept.size() - keep : 0;
    for (std::size_t i = 0; i < drop; ++i)
      if (seen_records.insert(fs::weakly_canonical(kept[i], ec)).second) dropped_records.push_back(kept[i]);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
    // Every published manifest, whether a record names it or not.
    if (fs::exists(dir / "manifest.json", ec)) kept.push_back(dir / "manifest.json");
    // Only kept records and current manifests add needs, so an object reached only by dropped
    // records is removed.
    for (const auto& p : kept) need(p);
  }
  report.releases = releases.size();
  // A kept release's index must read back intact or prune stops: without it, the packs it names
  // would not be known as live and would be removed.
  for (const auto& [hex, size] : live_indexes) {
    std::string why;
    auto index = read_index(store_dir, hex, size, why);
    if (!index)
      throw std::runtime_error("chunk index " + shown(hex) + " that a kept release names is " + why +
                               "; nothing removed");
    live.insert(hex);
    // The index object itself and every pack it names stay live; chunks are not tracked on their
    // own because they live inside those packs.
    for (const auto& d : index->packs) live.insert(store::to_hex(d));
  }
  for (const auto& [hex, size] : live_top_indexes) {
    std::string why;
    auto index = read_top_index(store_dir, hex, size, why);
    if (!index)
      throw std::runtime_error("top index " + shown(hex) + " that a kept release names is " + why +
                               "; nothing removed");
    live.insert(hex);
    for (const auto& d : index->packs) live.insert(store::to_hex(d));
  }
  for (const auto& [hex, size] : live_pack_indexes) {
    std::string why;
    auto index = read_pack_index(store_dir, hex, size, why);
    if (!index)
      throw std::runtime_error("pack index " + shown(hex) + " that a kept release names is " + why +
                               "; nothing removed");
    live.insert(hex);
    // The pack index's packs hold the small files of every manifest that names it.
    for (const auto& d : index->packs) live.insert(store::to_hex(d));
  }

  // What goes, in this order: the records first (a record never names an
  // object that is gone), the temporary files, the objects.
  enum class Kind { record, temporary, object };
  // One entry to remove; size is only set for objects and is added to the report's byte count.
  struct Doomed {
    fs::path path;
    Kind kind;
    std::uint64_t size = 0;
  };
  std::vector<Doomed> doomed;
  for (const auto& p : dropped_records) doomed.push_back({p, Kind::record});
  // Judged by the entry's own status, without following links: only regular files and folders are
  // collected, and a link with a temporary's name is left in place.
  auto temporary = [&](const fs::path& p) {
    const fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_regular_file(st) || fs::is_directory(st)) doomed.push_back({p, Kind::temporary});
  };
  for (const auto& dir : platform_dirs(out)) {
    // A build's temporary names in the platform folder: ".<name>...tmp" (the
    // staged payload a folder) and "manifest.json...tmp".
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      // A name that ends in ".tmp" has at least four characters, so name[0] is in range; other
      // .tmp files of the platform folder are left alone.
      if (ends_with(name, ".tmp") && (name[0] == '.' || name.rfind("manifest.json.", 0) == 0)) temporary(e.path());
    }
    for (const auto& e : fs::directory_iterator(dir / HISTORY_DIR, ec))
      if (ends_with(e.path().filename().string(), ".tmp")) temporary(e.path());
  }
  std::set<fs::path> folders;  // store folders that lose an object
  // With no store folder, only records and temporaries are collected.
  if (fs::is_directory(store_dir, ec)) {
    for (const auto& e : fs::directory_iterator(store_dir, ec))
      if (ends_with(e.path().filename().string(), ".tmp")) temporary(e.path());
    for (const auto& folder : fs::directory_iterator(store_dir, ec)) {
      const std::string hh = folder.path().filename().string();
      // Objects are only looked for in two-character folders; other entries at the top of the
      // store, apart from .tmp files, are not touched.
      if (!folder.is_directory() || hh.size() != 2) continue;
      for (const auto& e : fs::directory_iterator(folder.path(), ec)) {
        const std::string name = e.path().filename().string();
        if (ends_with(name, ".tmp")) {
          temporary(e.path());
          continue;
        }
        if (!lower_hex(name) || name.compare(0, 2, hh) != 0 || !e.is_regular_file()) continue;  // not an object
        const std::uint64_t size = e.file_size(ec);
        // Kept objects are counted in the report on a dry run too.
        if (live.count(name)) {
          ++report.kept_objects;
          report.kept_bytes += size;
        } else {
          doomed.push_back({e.path(), Kind::object, size});
          // Only folders that lose an object are considered for removal once they are empty.
          folders.insert(folder.path());
        }
      }
    }
  }

  std::set<fs::path> touched;  // folders to sync
  for (const auto& d : doomed) {
    if (!dry_run) {
      // A temporary folder, such as a staged payload, goes with everything in it; anything else is
      // removed as a single file.
      const bool folder = d.kind == Kind::temporary && fs::is_directory(fs::symlink_status(d.path, ec));
      // remove_all signals failure as (uintmax_t)-1 with ec set; remove returns false when the
      // entry was already gone or could not be removed.
      const bool gone = folder ? fs::remove_all(d.path, ec) != static_cast<std::uintmax_t>(-1) && !ec
                               : fs::remove(d.path, ec);
      // A removal that fails is neither reported nor counted, so the report tells what is actually
      // gone, and the rest goes ahead.
      if (!gone) continue;
      touched.insert(d.path.parent_path());
    }
    // Reported relative to out, with forward slashes.
    report.removed.push_back(d.path.lexically_relative(out).generic_string());
    switch (d.kind) {
      case Kind::record:
        ++report.records;
        break;
      case Kind::temporary:
        ++report.temporaries;
        break;
      case Kind::object:
        ++report.objects;
        report.bytes += d.size;
        break;
    }
  }
  // A dry run reports everything it would remove and changes nothing, not even a sync.
  if (dry_run) return report;
  // Syncing each folder that lost an entry makes the removals last; store folders left empty are
  // then removed, and the store folder is synced for those removals.
  for (const auto& dir : touched) files::sync_dir(dir);
  for (const auto& folder : folders)
    if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
  if (fs::is_directory(store_dir, ec)) files::sync_dir(store_dir);
  return report;
}

namespace {

// Checks the pack index `hex` and every small file it places against the
// manifest's entries.
void verify_packed(const fs::path& store_dir, const std::vector<Entry>& entries, const std::string& hex,
                   std::uint64_t size, std::set<std::string>& checked, std::vector<std::string>& problems) {
  // Counted as checked even if it cannot be read, so verify_store's count includes it.
  checked.insert(hex);
  std::string why;
  const auto index = read_pack_index(store_dir, hex, size, why);
  if (!index) {
    problems.push_back("pack index " + shown(hex) + " is " + why);
    return;
  }
  // The pack index names files by their number in the manifest's file list (Entry::number), not by
  // path.
  std::map<std::size_t, const Entry*> by_number;
  for (const auto& e : entries) by_number[e.number] = &e;
  std::vector<files::FilePtr> packs(index->packs.size());
  std::vector<bool> missing(index->packs.size(), false);
  std::string stored, content;
  for (const auto& ref : index->files) {
    const std::string pack = store::to_hex(index->packs[ref.pack]);
    const auto it = by_number.find(ref.file);
    // Only a small file may be placed: one that is chunked, or of at least CHUNKED_FROM bytes, is
    // reported instead.
    if (it == by_number.end() || it->second->index || it->second->size >= store::CHUNKED_FROM) {
      problems.push_back("pack index " + shown(hex) + " places file number " + std::to_string(ref.file) +
                         ", which is no small file of the manifest");
      continue;
    }
    const Entry& e = *it->second;
    // A pack found missing is reported once; its other files are then skipped rather than reported
    // one by one.
    if (missing[ref.pack]) continue;
    // Each pack is opened on first use and kept open for later files stored in it.
    if (!packs[ref.pack]) {
      checked.insert(pack);
      try {
        packs[ref.pack] = files::open(store_dir / store::object_path(pack), "rb");
      } catch (const fs::filesystem_error&) {
        problems.push_back("store object missing: " + shown(pack) + " (a small-file pack)");
        missing[ref.pack] = true;
        continue;
      }
    }
    std::FILE* f = packs[ref.pack].get();
    // ref.stored bytes at ref.offset are the file's stored form; unpack expands them to the file's
    // size, and that content must hash to the manifest's digest.
    stored.resize(ref.stored);
    const bool read = ::fseeko(f, static_cast<off_t>(ref.offset), SEEK_SET) == 0 &&
                      std::fread(stored.data(), 1, stored.size(), f) == stored.size();
    if (!read || !store::unpack(stored, e.size, content) || sha256::hex(content) != e.sha256)
      problems.push_back("packed " + e.path + " (pack " + shown(pack) + ", offset " + std::to_string(ref.offset) +
                         ") does not match its digest");
  }
}

// Checks the top index of a chunked file and its pages: each page where the
// top index says, of its digest, and together the same chunks as the
// whole index.
void verify_pages(const fs::path& store_dir, const Entry& e, const store::Index& whole, std::set<std::string>& checked,
                  std::vector<std::string>& problems) {
  const auto& [hex, size] = *e.pages;
  checked.insert(hex);
  std::string why;
  const auto top = read_top_index(store_dir, hex, size, why);
  if (!top) {
    problems.push_back("top index " + shown(hex) + " of " + e.path + " is " + why);
    return;
  }
  // A top index made for another size cannot describe this file's chunks, so its pages are not
  // read.
  if (top->file_size != e.size) {
    problems.push_back("top index " + shown(hex) + " of " + e.path + " is for another size");
    return;
  }
  std::vector<files::FilePtr> packs(top->packs.size());
  // Every page pack is opened first; the first one missing ends the check of this file.
  for (std::size_t i = 0; i < top->packs.size(); ++i) {
    const std::string pack = store::to_hex(top->packs[i]);
    checked.insert(pack);
    try {
      packs[i] = files::open(store_dir / store::object_path(pack), "rb");
    } catch (const fs::filesystem_error&) {
      problems.push_back("store object missing: " + shown(pack) + " (a page pack of " + e.path + ")");
      return;
    }
  }
  std::size_t next = 0;  // the whole index's chunk the next page starts at
  std::string bytes;
  // Example: a whole index of 10 chunks in pages of 4, 4 and 2 moves next to 4, 8 and 10, and the
  // final check needs exactly 10.
  for (std::size_t i = 0; i < top->pages.size(); ++i) {
    const auto& ref = top->pages[i];
    const std::string where = "page " + std::to_string(i) + " of " + e.path + " (pack " +
                              shown(store::to_hex(top->packs[ref.pack])) + ", offset " + std::to_string(ref.offset) + ")";
    std::FILE* f = packs[ref.pack].get();
    bytes.resize(ref.size);
    const bool read = ::fseeko(f, static_cast<off_t>(ref.offset), SEEK_SET) == 0 &&
                      std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The page's digest is compared in the store's own form from store::sha256, not as hex text.
    if (!read || store::sha256(bytes) != ref.digest) {
      problems.push_back(where + " does not match its digest");
      return;
    }
    const auto page = store::decode_index(bytes);
    // next + ref.chunks must fit in the whole index before the loop below reads whole.chunks at
    // those places.
    bool same = page && page->chunks.size() == ref.chunks && page->file_size == ref.bytes &&
                next + ref.chunks <= whole.chunks.size() &&
                store::page_key(page->chunks.data(), page->chunks.size()) == ref.key;
    for (std::size_t j = 0; same && j < page->chunks.size(); ++j) {
      const auto& a = page->chunks[j];
      const auto& b = whole.chunks[next + j];
      // Packs are compared by digest, not by number, because a page numbers its packs in its own
      // list.
      same = a.digest == b.digest && a.size == b.size && a.stored == b.stored && a.offset == b.offset &&
             page->packs[a.pack] == whole.packs[b.pack];
    }
    // The first bad page ends this file's page check; later pages are not examined.
    if (!same) {
      problems.push_back(where + " is not the part of the whole index it stands for");
      return;
    }
    next += ref.chunks;
  }
  if (next != whole.chunks.size()) problems.push_back("the pages of " + e.path + " do not cover its whole index");
}

}  // namespace

// Checks every store object one manifest needs, adds one line per problem, and returns how many
// distinct objects it checked, indexes and packs included, even ones that failed. A malformed
// store member gives one problem and 0; missing or damaged objects are reported, not thrown.
std::size_t verify_store(const fs::path& store_dir, const json& m, std::vector<std::string>& problems) {
  std::vector<Entry> entries;
  std::optional<std::pair<std::string, std::uint64_t>> packed;
  try {
    entries = entries_of(m);
    packed = pack_index_of(m);
  } catch (const std::exception& e) {
    problems.push_back(e.what());
    return 0;
  }
  std::set<std::string> checked;
  std::error_code ec;
  std::string content;
  for (const auto& e : entries) {
    if (!e.index) {
      // Whole-file objects are named by content digest, so files with identical content are
      // checked once.
      if (!checked.insert(e.sha256).second) continue;
      const fs::path p = store_dir / store::object_path(e.sha256);
      std::optional<std::string> stored;
      try {
        // The read is bounded by the file's size; the stored form is unpacked back to that size
        // before its digest is compared.
        stored = files::read_if_exists(p, e.size);
      } catch (const fs::filesystem_error&) {
        // larger than its file, or unreadable: either way not the object
      }
      // Existence is tested on its own so a missing object and a damaged one get different
      // messages.
      if (!fs::exists(p, ec))
        problems.push_back("store object missing: " + shown(e.sha256) + " (" + e.path + ")");
      else if (!stored || !store::unpack(*stored, e.size, content) || sha256::hex(content) != e.sha256)
        problems.push_back("store object does not match its digest: " + shown(e.sha256) + " (" + e.path + ")");
      continue;
    }
    const auto& [hex, index_size] = *e.index;
    std::string why;
    const auto index = read_index(store_dir, hex, index_size, why);
    // Marked checked whether or not the index read succeeded.
    checked.insert(hex);
    if (!index) {
      problems.push_back("chunk index " + shown(hex) + " of " + e.path + " is " + why);
      continue;
    }
    if (index->file_size != e.size) {
      problems.push_back("chunk index " + shown(hex) + " of " + e.path + " is for another size");
      continue;
    }
    std::vector<files::FilePtr> packs(index->packs.size());
    bool bad = false;
    // The first missing pack stops opening the rest and skips the chunk check for this file.
    for (std::size_t i = 0; i < index->packs.size() && !bad; ++i) {
      const std::string pack = store::to_hex(index->packs[i]);
      checked.insert(pack);
      try {
        packs[i] = files::open(store_dir / store::object_path(pack), "rb");
      } catch (const fs::filesystem_error&) {
        problems.push_back("store object missing: " + shown(pack) + " (a pack of " + e.path + ")");
        bad = true;
      }
    }
    // Hashes the unpacked chunks in order, so chunks that are each intact but wrong or misordered
    // still fail against the file's digest.
    sha256::Hasher whole;
    std::string stored;
    for (std::size_t i = 0; i < index->chunks.size() && !bad; ++i) {
      const auto& c = index->chunks[i];
      std::FILE* f = packs[c.pack].get();
      stored.resize(c.stored);
      const bool read = ::fseeko(f, static_cast<off_t>(c.offset), SEEK_SET) == 0 &&
                        std::fread(stored.data(), 1, stored.size(), f) == stored.size();
      if (!read || !store::unpack(stored, c.size, content) || store::sha256(content) != c.digest) {
        problems.push_back("chunk " + std::to_string(i) + " of " + e.path + " (pack " +
                           shown(store::to_hex(index->packs[c.pack])) + ", offset " + std::to_string(c.offset) +
                           ") does not match its digest");
        bad = true;
      }
      whole.update(content.data(), content.size());
    }
    if (!bad && whole.hex() != e.sha256) problems.push_back("the chunks of " + e.path + " do not make up the file");
    // Pages are only checked against an index whose chunks have all been verified.
    if (!bad && e.pages) verify_pages(store_dir, e, *index, checked, problems);
  }
  // The pack index is checked once per manifest, after every entry, since it spans all the small
  // files.
  if (packed) verify_packed(store_dir, entries, packed->first, packed->second, checked, problems);
  return checked.size();
}

}  // namespace vintaro_publish
