#include "vintaro_launcher/release/plan.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/apply.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace vintaro_launcher::updater {

bool _preservar(std::string_view rel) {
  std::string norm(rel);
  std::replace(norm.begin(), norm.end(), '\\', '/');
  for (const char* prefix : PRESERVAR)
    if (norm.rfind(prefix, 0) == 0) return true;
  return false;
}

namespace {

// Manifest entries handed to a worker at a time: neighbours in the manifest
// usually share a directory, whose check the worker's gate then caches.
// Releases of large files go one entry at a time, so that two large files
// are hashed side by side rather than one after the other in a batch.
constexpr std::size_t BATCH = 32;
constexpr std::uint64_t LARGE_MEAN_SIZE = std::uint64_t{256} << 10;
// Below this many entries, and this many bytes in all, the plan is computed
// on the calling thread alone: a few small files are not worth a thread.
constexpr std::size_t POOL_MIN_ENTRIES = 256;
constexpr std::uint64_t POOL_MIN_BYTES = std::uint64_t{16} << 20;

std::size_t pool_size() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, cores);
}

// Hash of the key of a resolved path (see _path_key), given as UTF-8 text.
std::uint64_t key_hash(std::string_view resolved) {
  if (!platform::is_windows()) return std::hash<std::string_view>{}(resolved);
  return std::hash<std::string_view>{}(_path_key_of_text(resolved, true));
}

// The suffix of the temporary file a download writes beside its target.
constexpr std::string_view PART_SUFFIX = ".part";

// Whether a resolved path ends in PART_SUFFIX as the host compares names.
bool ends_in_part(std::string_view resolved) {
  if (resolved.size() <= PART_SUFFIX.size()) return false;
  const std::string_view tail = resolved.substr(resolved.size() - PART_SUFFIX.size());
  if (!platform::is_windows()) return tail == PART_SUFFIX;
  return _path_key_of_text(tail, true) == PART_SUFFIX;
}

[[noreturn]] void refuse(const std::string& what) {
  throw NetError(ErrorKind::bad_manifest, "manifest inválido (" + what + ")");
}

// Refuses a release in which two entries name one file, an entry names the
// temporary file of another, or an entry names a file of the launcher's own
// in the install directory: parallel downloads would write one ".part"
// together, and the launcher would overwrite, or delete at unlock, a file it
// had just installed. keys[i] is the hash of entry i's resolved path and
// part[i] says whether that path ends in PART_SUFFIX. Equal hashes are
// compared in full, resolving both entries again: that happens for
// collisions only, so the cost is a table of one slot per entry.
void refuse_collisions(const std::vector<release::FileEntry>& files, const std::vector<std::uint64_t>& keys,
                       const std::vector<std::uint8_t>& part, PathGate gate) {
  const bool windows = platform::is_windows();
  const std::size_t n = files.size();
  std::size_t size = 64;
  while (size < 2 * n) size *= 2;
  std::vector<std::uint32_t> slots(size, 0);  // entry index + 1; 0 is free
  const auto key_of = [&](std::size_t i) { return _path_key_of_text(gate.resolve_text(files[i].path), windows); };
  // The earliest entry whose resolved path has the key `key` (hash h), if any.
  const auto find = [&](std::uint64_t h, const std::string& key) -> std::optional<std::size_t> {
    for (std::size_t at = h & (size - 1); slots[at]; at = (at + 1) & (size - 1)) {
      const std::size_t j = slots[at] - 1;
      if (keys[j] == h && key_of(j) == key) return j;
    }
    return std::nullopt;
  };

  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = keys[i] & (size - 1);
    for (; slots[at]; at = (at + 1) & (size - 1)) {
      const std::size_t j = slots[at] - 1;
      if (keys[j] == keys[i] && key_of(j) == key_of(i))
        refuse(_quote_literal(files[j].path) + " e " + _quote_literal(files[i].path) + " são o mesmo arquivo");
    }
    slots[at] = static_cast<std::uint32_t>(i + 1);
  }

  // The files the launcher keeps in the install directory, temporaries included.
  const std::string& base = gate.base_text();
  const std::string sep = base.empty() || base.back() == '/' || (windows && base.back() == '\\') ? ""
                          : windows                                                           ? "\\"
                                                                                              : "/";
  const fs::path marker(INSTALLED_MARKER);
  for (const fs::path& own : {marker, files::tmp_beside(marker), fs::path(INSTALL_LOCK)}) {
    const std::string name = platform::path_to_utf8(own);
    const std::string text = base + sep + name;
    if (auto j = find(key_hash(text), _path_key_of_text(text, windows)))
      refuse(_quote_literal(files[*j].path) + " é um arquivo do próprio lançador, " + _quote_literal(name));
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (!part[i]) continue;
    std::string stem = gate.resolve_text(files[i].path);
    stem.resize(stem.size() - PART_SUFFIX.size());
    if (auto j = find(key_hash(stem), _path_key_of_text(stem, windows)))
      refuse(_quote_literal(files[i].path) + " é o arquivo temporário de " + _quote_literal(files[*j].path));
  }
}

// Open-addressing table of the manifest's paths as written, for the exact
// text match of the deletion pass.
class PathTable {
 public:
  explicit PathTable(const std::vector<release::FileEntry>& files) : files_(files) {
    std::size_t size = 64;
    while (size < 2 * files.size()) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::size_t at = slot(files[i].path);
      while (slots_[at]) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }
  bool contains(std::string_view path) const {
    for (std::size_t at = slot(path); slots_[at]; at = (at + 1) & (slots_.size() - 1))
      if (files_[slots_[at] - 1].path == path) return true;
    return false;
  }

 private:
  std::size_t slot(std::string_view path) const { return std::hash<std::string_view>{}(path) & (slots_.size() - 1); }
  const std::vector<release::FileEntry>& files_;
  std::vector<std::uint32_t> slots_;
};

// Whether the file the manifest entry e (entry i of the release) describes
// must be fetched; resolved is its resolved path as UTF-8 text and found
// what the gate saw there.
bool must_fetch(const release::FileEntry& e, std::size_t i, const std::string& resolved, const fsprobe::Entry& found,
                const InstalledIndex& idx) {
  bool regular;
  std::uint64_t size = 0;
  if (found.kind != fsprobe::Kind::unknown) {
    regular = found.kind == fsprobe::Kind::regular;
    size = found.size;
  } else {
    const fs::path p = platform::path_from_utf8(resolved);
    fs::file_status st = fs::status(p);  // follows symbolic links; access errors pass through
    regular = fs::is_regular_file(st);
    if (regular) size = fs::file_size(p);
  }
  if (!regular || !e.size || size != *e.size) return true;
  const MarkerEntry* inst = idx.find(e.path, i);
  if (inst && inst->sha256 && e.sha256.is(*inst->sha256)) return false;  // the marker vouches; content not read
  return !e.sha256 || !e.sha256.is(manifest::sha256_file(platform::path_from_utf8(resolved)));
}

}  // namespace

UpdatePlan compute_plan(const release::Release& rel, const fs::path& install_dir,
                        const std::optional<Installed>& installed) {
  const std::vector<release::FileEntry>& files = rel.game.files;
  static const InstalledIndex no_marker;
  const InstalledIndex& idx = installed ? installed->files : no_marker;
  const PathGate base_gate(install_dir);
  const std::size_t n = files.size();

  // First pass: each entry's file checked (one status query, a hash when the
  // marker does not vouch for it), spread over a small pool of threads that
  // take batches in manifest order. The results land in per-entry slots, so
  // the plan keeps the manifest's order; the failure of the earliest entry is
  // the one reported, as if the entries were checked one after the other.
  std::vector<std::uint8_t> fetch(n, 0);
  std::vector<std::uint64_t> keys(n, 0);  // hash of each entry's resolved path
  std::vector<std::uint8_t> part(n, 0);   // whether that path ends in PART_SUFFIX
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{n};
  struct Failure {
    std::size_t index;
    std::exception_ptr error;
  };
  std::mutex failures_mu;
  std::vector<Failure> failures;

  std::uint64_t release_bytes = 0;
  for (const auto& e : files) release_bytes += e.size.value_or(0);
  const std::size_t batch = n && release_bytes / n >= LARGE_MEAN_SIZE ? 1 : BATCH;

  auto worker = [&] {
    PathGate gate = base_gate;
    for (;;) {
      const std::size_t begin = next.fetch_add(batch, std::memory_order_relaxed);
      if (begin >= std::min(n, first_failed.load(std::memory_order_relaxed))) return;
      const std::size_t end = std::min(n, begin + batch);
      for (std::size_t i = begin; i < end; ++i) {
        try {
          fsprobe::Entry found;
          const std::string p = gate.resolve_text(files[i].path, &found);
          keys[i] = key_hash(p);
          part[i] = ends_in_part(p);
          fetch[i] = must_fetch(files[i], i, p, found, idx);
        } catch (...) {
          std::lock_guard lock(failures_mu);
          failures.push_back({i, std::current_exception()});
          std::size_t seen = first_failed.load();
          while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
          }
          return;
        }
      }
    }
  };
  if (n < 2 || (n < POOL_MIN_ENTRIES && release_bytes < POOL_MIN_BYTES)) {
    worker();
  } else {
    std::vector<std::thread> pool;
    const std::size_t helpers = std::min(pool_size(), (n + batch - 1) / batch) - 1;
    try {
      for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
      // No thread to be had: the ones running and this one do the work.
    }
    worker();
    for (auto& t : pool) t.join();
  }
  if (!failures.empty()) {
    auto earliest = std::min_element(failures.begin(), failures.end(),
                                     [](const Failure& a, const Failure& b) { return a.index < b.index; });
    std::rethrow_exception(earliest->error);
  }
  refuse_collisions(files, keys, part, base_gate);

  UpdatePlan plan;
  for (std::size_t i = 0; i < n; ++i) {
    if (!fetch[i]) continue;
    plan.total_bytes += files[i].size.value_or(0);
    plan.to_download.push_back(i);
  }

  // Deletion pass. A marker path the manifest writes the same way is one of
  // its files; another spelling of one ("./a", "A" on Windows) is found by
  // its resolved path, compared by hash first and then in full.
  if (idx.empty()) return plan;
  const PathTable written(files);
  std::vector<std::pair<std::uint64_t, std::size_t>> by_key;  // built on first need
  PathGate gate = base_gate;
  auto resolves_to_manifest_file = [&](const fs::path& p) {
    if (by_key.empty() && n) {
      by_key.reserve(n);
      for (std::size_t i = 0; i < n; ++i) by_key.emplace_back(keys[i], i);
      std::sort(by_key.begin(), by_key.end());
    }
    const std::string key = _path_key(p, platform::is_windows());
    const std::uint64_t h = std::hash<std::string_view>{}(key);
    for (auto it = std::lower_bound(by_key.begin(), by_key.end(), std::make_pair(h, std::size_t{0}));
         it != by_key.end() && it->first == h; ++it) {
      if (_path_key(gate.resolve(files[it->second].path), platform::is_windows()) == key) return true;
    }
    return false;
  };
  for (const MarkerEntry& m : idx.entries()) {
    if (_preservar(m.path) || written.contains(m.path)) continue;
    const std::string path(m.path);
    fs::path p;
    try {
      p = gate.resolve(path);
    } catch (const NetError&) {
      continue;  // a marker path the gate refuses is never touched, and nothing needs saying
    }
    if (resolves_to_manifest_file(p)) continue;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) plan.to_delete.push_back(path);
  }
  return plan;
}

bool is_ready(const release::Release& rel, const fs::path& install_dir, const std::optional<Installed>& installed) {
  return compute_plan(rel, install_dir, installed).up_to_date();
}

}  // namespace vintaro_launcher::updater
