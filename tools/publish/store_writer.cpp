#include "store_writer.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "durable.hpp"

namespace vintaro_publish {

namespace files = vintaro_launcher::files;
namespace sha256 = vintaro_launcher::sha256;

namespace {

// Moves the synced file `tmp` to `to` unless an intact object of that name
// stands there (then `tmp` is dropped); a damaged one is replaced. True when
// it was placed.
bool place_once(const fs::path& tmp, const fs::path& to, const std::string& hex) {
  std::error_code ec;
  if (object_intact(to, hex)) {
    fs::remove(tmp, ec);
    return false;
  }
  files::create_directories_synced(to.parent_path());
  files::rename_durable(tmp, to);
  return true;
}

}  // namespace

fs::path temporary_name(const fs::path& beside) {
  // One engine per thread: the publisher's workers name their files at once.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char tag[40];
  std::snprintf(tag, sizeof tag, ".%ld-%08llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(random() & 0xffffffffu));
  fs::path p = beside;
  p += tag;
  return p;
}

bool object_intact(const fs::path& p, const std::string& hex, std::optional<std::uint64_t> whole_size) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
  if (whole_size) {
    std::optional<std::string> stored;
    try {
      stored = files::read_if_exists(p, static_cast<std::size_t>(*whole_size));
    } catch (const fs::filesystem_error&) {
      return false;  // larger than its file, or unreadable
    }
    std::string content;
    return stored && store::unpack(*stored, static_cast<std::size_t>(*whole_size), content) &&
           sha256::hex(content) == hex;
  }
  try {
    files::FilePtr f = files::open(p, "rb");
    sha256::Hasher digest;
    std::string buf(1u << 20, '\0');
    for (;;) {
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
      digest.update(buf.data(), n);
      if (n < buf.size()) {
        if (std::ferror(f.get())) return false;
        break;
      }
    }
    return digest.hex() == hex;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

bool put_object(const fs::path& store_dir, const std::string& hex, std::string_view data,
                std::optional<std::uint64_t> whole_size) {
  const fs::path to = store_dir / store::object_path(hex);
  if (object_intact(to, hex, whole_size)) return false;
  files::create_directories_synced(to.parent_path());
  const fs::path tmp = temporary_name(to);
  std::error_code ec;
  try {
    files::write_synced(tmp, data);
    files::rename_durable(tmp, to);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  return true;
}

// A chunk of the batch being stored: its bytes, its digest, and what goes
// into the new pack for it when it is new.
struct StoreWriter::Chunk {
  std::string data;
  store::Digest digest{};
  bool fresh = false;
  std::string stored;
};

// A pack being written under a temporary name in the store's folder: bytes
// appended in order, with its running digest and length. Once complete it
// is synced and put in place under its digest's name (finish), and the same
// Pack takes the next one; a pack not put in place (a failed build) is
// removed.
struct StoreWriter::Pack {
  Pack(const fs::path& store_dir, const char* tag) : store_dir(store_dir), tmp(temporary_name(store_dir / tag)) {}
  ~Pack() {
    if (!written) return;
    file.reset();
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  bool started() const { return written; }

  // Appends `bytes`; where they start in the pack.
  std::uint64_t append(std::string_view bytes) {
    if (!file) {
      files::create_directories_synced(store_dir);
      file.reset(files::open_fresh(tmp));
      if (!file) files::throw_error("cannot create", tmp, errno);
      written = true;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
      files::throw_error("cannot write", tmp, errno ? errno : EIO);
    hash.update(bytes.data(), bytes.size());
    const std::uint64_t at = size;
    size += bytes.size();
    return at;
  }

  // Syncs the pack and puts it in place: its digest, and whether it is new
  // (an intact object of that name may stand there already).
  std::pair<store::Digest, bool> finish() {
    if (!files::sync(file.get())) files::throw_error("cannot sync", tmp, errno);
    file.reset();
    const store::Digest digest = *store::from_hex(hash.hex());
    const std::string hex = store::to_hex(digest);
    const bool placed = place_once(tmp, store_dir / store::object_path(hex), hex);
    written = false;
    hash = sha256::Hasher();
    size = 0;
    return {digest, placed};
  }

  const fs::path store_dir, tmp;
  files::FilePtr file;
  bool written = false;  // tmp exists
  std::uint64_t size = 0;
  sha256::Hasher hash;
};

StoreWriter::StoreWriter(fs::path store_dir, unsigned threads)
    : store_dir_(std::move(store_dir)), pack_(std::make_unique<Pack>(store_dir_, "pack")), workers_(threads) {}

StoreWriter::~StoreWriter() = default;

store::Digest StoreWriter::put_pack(Pack& pack) {
  const std::uint64_t size = pack.size;
  const auto [digest, placed] = pack.finish();
  if (placed) {
    ++new_objects_;
    new_bytes_ += size;
  }
  return digest;
}

bool StoreWriter::pack_intact(const store::Digest& d) {
  auto [it, fresh] = packs_intact_.try_emplace(d, false);
  if (fresh) {
    const std::string hex = store::to_hex(d);
    it->second = object_intact(store_dir_ / store::object_path(hex), hex);
  }
  return it->second;
}

void StoreWriter::learn(const store::Index& index) {
  std::error_code ec;
  for (const auto& c : index.chunks) {
    if (chunks_.count(c.digest)) continue;
    // Only a pack that is there; its bytes are checked once a chunk of it is used.
    const auto known = packs_intact_.find(index.packs[c.pack]);
    if (known != packs_intact_.end() ? !known->second
                                     : !fs::exists(store_dir_ / store::object_path(store::to_hex(index.packs[c.pack])), ec))
      continue;
    chunks_[c.digest] = Place{index.packs[c.pack], false, c.offset, c.stored};
  }
}

void StoreWriter::learn_pages(const store::TopIndex& index) {
  std::error_code ec;
  for (const auto& page : index.pages) {
    if (pages_.count(page.digest)) continue;
    const auto known = packs_intact_.find(index.packs[page.pack]);
    if (known != packs_intact_.end() ? !known->second
                                     : !fs::exists(store_dir_ / store::object_path(store::to_hex(index.packs[page.pack])), ec))
      continue;
    pages_[page.digest] = PagePlace{index.packs[page.pack], page.offset, page.size};
  }
}

std::optional<std::uint64_t> StoreWriter::pack_size(const store::Digest& d) {
  auto [it, fresh] = pack_sizes_.try_emplace(d);
  if (fresh) {
    std::error_code ec;
    const fs::path p = store_dir_ / store::object_path(store::to_hex(d));
    const auto size = fs::file_size(p, ec);
    if (!ec && fs::is_regular_file(p, ec)) it->second = size;
  }
  return it->second;
}

void StoreWriter::learn_packs(const store::PackIndex& index, const json& files) {
  if (!files.is_array()) return;
  for (const auto& ref : index.files) {
    if (ref.file >= files.size()) continue;
    const json& f = files[ref.file];
    if (!f.is_object() || !f.contains("sha256") || !f["sha256"].is_string()) continue;
    const auto digest = store::from_hex(f["sha256"].get<std::string>());
    const auto size = pack_size(index.packs[ref.pack]);
    if (!digest || !size || ref.offset + ref.stored > *size) continue;
    KnownPack& known = known_packs_[index.packs[ref.pack]];
    known.size = *size;
    known.at.emplace(ref.offset, std::make_pair(*digest, ref.stored));
  }
}

std::string StoreWriter::compress(std::string_view data, int level) {
  // A context per thread that compresses, for as long as the thread lives.
  struct Ctx {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~Ctx() { ZSTD_freeCCtx(cctx); }
  };
  thread_local Ctx ctx;
  if (!ctx.cctx) throw std::runtime_error("cannot set up zstd compression");
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compressCCtx(ctx.cctx, out.data(), out.size(), data.data(), data.size(), level);
  // Stored compressed only when that is strictly smaller.
  if (ZSTD_isError(n) || n >= data.size()) return std::string(data);
  out.resize(n);
  return out;
}

void StoreWriter::add(const fs::path& file, const std::string& rel, const std::string& sha256, std::uint64_t size) {
  const std::uint64_t number = added_++;
  if (size < store::CHUNKED_FROM) {
    // Stored by the workers in batches; a content met before is stored once.
    if (whole_taken_.insert(sha256).second) {
      whole_.push_back({file, sha256, size});
      whole_bytes_ += size;
      if (whole_bytes_ >= BATCH_BYTES || whole_.size() >= 4096) flush_whole();
    }
    if (size > 0) small_.push_back({number, *store::from_hex(sha256), size});
  } else {
    add_chunked(file, rel, sha256, size);
  }
}

void StoreWriter::flush_whole() {
  // Each file on its own: checked against what is there, read, compressed
  // and written; then the batch is put in place at once (DurableBatch), and
  // the sums are taken in file order.
  std::vector<std::optional<std::uint64_t>> written(whole_.size());
  DurableBatch batch(whole_.size());
  workers_.run(whole_.size(), [&](std::size_t i) {
    const Whole& w = whole_[i];
    const fs::path to = store_dir_ / store::object_path(w.sha256);
    if (object_intact(to, w.sha256, w.size)) return;
    const std::string data = files::read_all(w.file, store::CHUNKED_FROM);
    if (data.size() != w.size || sha256::hex(data) != w.sha256)
      throw std::runtime_error(w.file.string() + " changed while it was being published");
    const std::string stored = compress(data, w.size < WHOLE_SMALL ? WHOLE_SMALL_LEVEL : BULK_LEVEL);
    files::create_directories_synced(to.parent_path());
    const fs::path tmp = temporary_name(to);
    try {
      write_unsynced(tmp, stored);
    } catch (...) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw;
    }
    batch.set(i, tmp, to);
    written[i] = stored.size();
  });
  batch.put_in_place(workers_);
  for (const auto& n : written) {
    if (!n) continue;
    ++new_objects_;
    new_bytes_ += *n;
  }
  whole_.clear();
  whole_bytes_ = 0;
}

void StoreWriter::add_chunks(Pending& p, std::map<store::Digest, std::uint32_t>& pack_numbers,
                             std::vector<Chunk>& batch) {
  workers_.run(batch.size(), [&](std::size_t i) { batch[i].digest = store::sha256(batch[i].data); });
  // Which chunks are new, in file order: a chunk of an earlier pack is
  // referenced there only while that pack holds the bytes its name says;
  // otherwise it goes into the new pack, once.
  std::set<store::Digest> taken;
  for (auto& c : batch) {
    auto it = chunks_.find(c.digest);
    if (it != chunks_.end() && !it->second.in_new_pack && !pack_intact(it->second.pack)) {
      chunks_.erase(it);
      it = chunks_.end();
    }
    c.fresh = it == chunks_.end() && taken.insert(c.digest).second;
  }
  workers_.run(batch.size(), [&](std::size_t i) {
    if (batch[i].fresh) batch[i].stored = compress(batch[i].data, BULK_LEVEL);
  });
  for (auto& c : batch) {
    auto it = chunks_.find(c.digest);
    if (c.fresh) {
      Place place{{}, true, pack_->append(c.stored), static_cast<std::uint32_t>(c.stored.size())};
      it = chunks_.emplace(c.digest, place).first;
    }
    const Place& place = it->second;
    std::uint32_t number = 0;
    if (place.in_new_pack) {
      if (!p.new_pack) {
        p.new_pack = static_cast<std::uint32_t>(p.index.packs.size());
        p.index.packs.push_back({});  // its digest is known once the pack is complete
      }
      number = *p.new_pack;
    } else {
      auto [at, fresh] = pack_numbers.try_emplace(place.pack, static_cast<std::uint32_t>(p.index.packs.size()));
      if (fresh) p.index.packs.push_back(place.pack);
      number = at->second;
    }
    p.index.chunks.push_back(
        store::ChunkRef{c.digest, static_cast<std::uint32_t>(c.data.size()), place.stored, number, place.offset});
  }
  batch.clear();
  // The pack's bytes start for the disk now, while the next batch is being
  // compressed, so that its sync at the end has little left to wait for.
  if (pack_->file) start_writeback(pack_->file.get(), pack_->tmp);
}

void StoreWriter::add_chunked(const fs::path& file, const std::string& rel, const std::string& sha256,
                              std::uint64_t size) {
  files::FilePtr f = files::open(file, "rb");
  Pending p;
  p.path = rel;
  p.index.file_size = size;
  std::map<store::Digest, std::uint32_t> pack_numbers;
  sha256::Hasher whole;
  std::uint64_t total = 0;
  // The file is cut, in order, on a thread of its own, one batch ahead of
  // the workers, which hash and compress the batch before it. A batch waits
  // at most: memory stays within three batches.
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::vector<Chunk>> ready;
  bool cut_done = false, stop = false;
  std::exception_ptr cut_error;
  struct Stopped {};
  std::thread cutter([&] {
    try {
      std::vector<Chunk> batch;
      std::size_t batch_bytes = 0;
      const auto hand_over = [&] {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return !ready || stop; });
        if (stop) throw Stopped{};
        ready = std::move(batch);
        batch = {};
        batch_bytes = 0;
        cv.notify_all();
      };
      store::cut_file(f.get(), file, [&](std::string_view chunk) {
        whole.update(chunk.data(), chunk.size());
        batch.push_back(Chunk{std::string(chunk), {}, false, {}});
        batch_bytes += chunk.size();
        total += chunk.size();
        if (batch_bytes >= BATCH_BYTES) hand_over();
      });
      if (!batch.empty()) hand_over();
    } catch (const Stopped&) {
      // the batches are no longer taken
    } catch (...) {
      std::lock_guard lk(m);
      cut_error = std::current_exception();
    }
    std::lock_guard lk(m);
    cut_done = true;
    cv.notify_all();
  });
  try {
    for (;;) {
      std::vector<Chunk> batch;
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return ready || cut_done; });
        if (!ready) break;
        batch = std::move(*ready);
        ready.reset();
        cv.notify_all();
      }
      add_chunks(p, pack_numbers, batch);
    }
  } catch (...) {
    {
      std::lock_guard lk(m);
      stop = true;
    }
    cv.notify_all();
    cutter.join();
    throw;
  }
  cutter.join();
  if (cut_error) std::rethrow_exception(cut_error);
  if (total != size || whole.hex() != sha256)
    throw std::runtime_error(file.string() + " changed while it was being published");
  pending_.push_back(std::move(p));
}

json StoreWriter::finish() {
  flush_whole();
  std::optional<store::Digest> pack_digest;
  if (pack_->started()) pack_digest = put_pack(*pack_);
  std::vector<WholeIndex> indexes;
  for (auto& p : pending_) {
    if (p.new_pack) p.index.packs[*p.new_pack] = *pack_digest;
    const std::string bytes = store::encode_index(p.index);
    const std::string hex = store::to_hex(store::sha256(bytes));
    if (put_object(store_dir_, hex, bytes)) {
      ++new_objects_;
      new_bytes_ += bytes.size();
    }
    indexes.push_back({&p, hex, bytes.size()});
  }
  json chunked = finish_pages(indexes);
  pending_.clear();
  json member = json::object();
  member["format"] = store::FORMAT;
  member["chunked"] = std::move(chunked);
  if (auto packed = finish_packed()) member["packed"] = std::move(*packed);
  return member;
}

json StoreWriter::finish_pages(const std::vector<WholeIndex>& indexes) {
  // Every file's pages, in order; the new ones go into one page pack, whose
  // name is known once it is complete.
  Pack page_pack(store_dir_, "pages");
  std::map<store::Digest, std::uint64_t> taken;  // new pages: where in the page pack
  struct Top {
    store::TopIndex index;
    std::optional<std::uint32_t> new_pack;
  };
  std::vector<Top> tops;
  for (const auto& w : indexes) {
    const store::Index& index = w.file->index;
    Top top;
    top.index.file_size = index.file_size;
    std::map<store::Digest, std::uint32_t> top_packs;
    std::size_t at = 0;
    for (const std::size_t n : store::page_cuts(index.chunks)) {
      store::Index page;
      std::map<std::uint32_t, std::uint32_t> numbers;  // the file's pack numbers to the page's
      for (std::size_t i = at; i < at + n; ++i) {
        store::ChunkRef c = index.chunks[i];
        const auto [it, fresh] = numbers.try_emplace(c.pack, static_cast<std::uint32_t>(page.packs.size()));
        if (fresh) page.packs.push_back(index.packs[c.pack]);
        c.pack = it->second;
        page.file_size += c.size;
        page.chunks.push_back(c);
      }
      const std::string bytes = store::encode_index(page);
      if (bytes.size() > store::MAX_PAGE_BYTES) throw std::logic_error("a page of the chunk index is too large");
      const store::Digest digest = store::sha256(bytes);
      store::PageRef ref{digest, store::page_key(&index.chunks[at], n), static_cast<std::uint32_t>(n),
                         page.file_size, static_cast<std::uint32_t>(bytes.size()), 0, 0};
      const auto known = pages_.find(digest);
      if (known != pages_.end() && pack_intact(known->second.pack)) {
        const auto [it, fresh] =
            top_packs.try_emplace(known->second.pack, static_cast<std::uint32_t>(top.index.packs.size()));
        if (fresh) top.index.packs.push_back(known->second.pack);
        ref.pack = it->second;
        ref.offset = known->second.offset;
      } else {
        auto [it, fresh] = taken.try_emplace(digest, page_pack.size);
        if (fresh) page_pack.append(bytes);
        if (!top.new_pack) {
          top.new_pack = static_cast<std::uint32_t>(top.index.packs.size());
          top.index.packs.push_back({});
        }
        ref.pack = *top.new_pack;
        ref.offset = it->second;
      }
      top.index.pages.push_back(ref);
      at += n;
    }
    tops.push_back(std::move(top));
  }
  std::optional<store::Digest> page_pack_digest;
  if (page_pack.started()) page_pack_digest = put_pack(page_pack);

  json chunked = json::array();
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    Top& top = tops[i];
    if (top.new_pack) top.index.packs[*top.new_pack] = *page_pack_digest;
    const std::string bytes = store::encode_top_index(top.index);
    const std::string hex = store::to_hex(store::sha256(bytes));
    if (put_object(store_dir_, hex, bytes)) {
      ++new_objects_;
      new_bytes_ += bytes.size();
    }
    json pages = json::object();
    pages["index"] = hex;
    pages["size"] = static_cast<std::uint64_t>(bytes.size());
    json entry = json::object();
    entry["path"] = indexes[i].file->path;
    entry["index"] = indexes[i].hex;
    entry["size"] = indexes[i].size;
    entry["pages"] = std::move(pages);
    chunked.push_back(std::move(entry));
  }
  return chunked;
}

std::optional<json> StoreWriter::finish_packed() {
  if (small_.empty()) return std::nullopt;
  struct Place {
    store::Digest pack{};
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
  };
  std::map<store::Digest, std::optional<Place>> places;  // every small file's content
  for (const auto& f : small_) places.try_emplace(f.digest);

  // Earlier packs, the most useful first: each is reused when what it holds
  // of this build's files, not already found in a pack taken before it,
  // makes up enough of its bytes.
  const auto useful = [&](const KnownPack& p, bool take, const store::Digest& pack) {
    std::uint64_t bytes = 0;
    std::set<store::Digest> seen;
    for (const auto& [offset, held] : p.at) {
      const auto it = places.find(held.first);
      if (it == places.end() || it->second || !seen.insert(held.first).second) continue;
      bytes += held.second;
    }
    if (take && bytes * REUSE_SHARE_DEN >= p.size * REUSE_SHARE_NUM) {
      for (const auto& [offset, held] : p.at) {
        const auto it = places.find(held.first);
        if (it != places.end() && !it->second) it->second = Place{pack, offset, held.second};
      }
    }
    return bytes;
  };
  std::vector<std::pair<std::uint64_t, store::Digest>> order;
  for (const auto& [digest, p] : known_packs_) order.emplace_back(useful(p, false, digest), digest);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [bytes, digest] : order)
    if (bytes > 0 && pack_intact(digest)) useful(known_packs_[digest], true, digest);

  // The rest in new packs, in the manifest's order: the whole objects' bytes
  // as they stand in the store.
  Pack pack(store_dir_, "packed");
  std::vector<const store::Digest*> in_pack;  // the files of the pack being written
  const auto close_pack = [&] {
    const store::Digest digest = put_pack(pack);
    for (const store::Digest* d : in_pack) places[*d]->pack = digest;
    in_pack.clear();
  };
  // Appends one file's stored bytes to the pack being written, cut before
  // the file that would take it past store::PACK_TARGET.
  const auto pack_one = [&](const SmallFile& f, const std::string& stored) {
    if (pack.started() && pack.size + stored.size() > store::PACK_TARGET) close_pack();
    places[f.digest] = Place{{}, pack.append(stored), static_cast<std::uint32_t>(stored.size())};
    in_pack.push_back(&f.digest);
  };
  // The files still to pack, each content once, in the manifest's order;
  // their objects are read back and checked by the workers a batch at a
  // time, and written in order.
  std::vector<const SmallFile*> todo;
  {
    std::set<store::Digest> seen;
    for (const auto& f : small_)
      if (!places[f.digest] && seen.insert(f.digest).second) todo.push_back(&f);
  }
  std::vector<std::string> batch;
  for (std::size_t from = 0; from < todo.size();) {
    std::size_t to = from;
    std::uint64_t bytes = 0;
    while (to < todo.size() && (to == from || (bytes < BATCH_BYTES && to - from < 4096))) bytes += todo[to++]->size;
    batch.assign(to - from, std::string());
    workers_.run(to - from, [&](std::size_t i) {
      const SmallFile& f = *todo[from + i];
      const std::string hex = store::to_hex(f.digest);
      std::string stored = files::read_all(store_dir_ / store::object_path(hex), store::CHUNKED_FROM);
      std::string content;
      if (!store::unpack(stored, static_cast<std::size_t>(f.size), content) || store::sha256(content) != f.digest)
        throw std::runtime_error("store object " + store::object_path(hex) +
                                 " does not hold its file; remove it and build again");
      batch[i] = std::move(stored);
    });
    for (std::size_t i = 0; i < batch.size(); ++i) pack_one(*todo[from + i], batch[i]);
    from = to;
  }
  if (pack.started()) close_pack();

  store::PackIndex index;
  std::map<store::Digest, std::uint32_t> numbers;
  for (const auto& f : small_) {
    const Place& place = *places[f.digest];
    const auto [at, fresh] = numbers.try_emplace(place.pack, static_cast<std::uint32_t>(index.packs.size()));
    if (fresh) index.packs.push_back(place.pack);
    index.files.push_back({f.number, at->second, place.offset, place.stored});
  }
  const std::string bytes = store::encode_pack_index(index);
  const std::string hex = store::to_hex(store::sha256(bytes));
  if (put_object(store_dir_, hex, bytes)) {
    ++new_objects_;
    new_bytes_ += bytes.size();
  }
  json member = json::object();
  member["index"] = hex;
  member["size"] = static_cast<std::uint64_t>(bytes.size());
  return member;
}

}  // namespace vintaro_publish
