// The parts of the store's route that a chunked file needs: a reply's body
// read under the fetch's rules, range replies judged, runs of chunks
// fetched from packs a few at a time, the file in place cut into chunks,
// and the chunk index read whole or in pages. For the store's route
// (store_fetch.cpp) only.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/release/store_fetch.hpp"

namespace vintaro_launcher::store::detail {

using net::ErrorKind;
using net::NetError;

// Throws net::Interrupted when the fetch is asked to stop.
void check_stop(const Fetch& f);

// Appends a reply's body to `out`: at most `limit` bytes (a longer one fails
// as too_large), under the cap, stopping when asked. on_bytes gets each
// piece's length.
void read_body(const Fetch& f, net::Response& r, std::uint64_t limit, std::string& out, const std::string& url,
               const std::function<void(std::size_t)>& on_bytes = nullptr);

// A store object read whole (an index of chunks, pages or packs), accepted
// only with `digest` and `size`: its URL and its bytes. `what` names it in
// the error ("índice de blocos não confere: URL", digest_mismatch).
struct Verified {
  std::string url, bytes;
};
Verified fetch_verified(const Fetch& f, const Digest& digest, std::uint64_t size, const std::string& what);

// Whether a server of this update answered a range with a whole body.
bool ranges_refused(const Fetch& f);

// A range answered with something else than that range or a whole body
// (another status, another range): the store's server is not to be asked
// again during the update.
class RangeRefused : public NetError {
 public:
  explicit RangeRefused(const std::string& url)
      : NetError(ErrorKind::http_status, "o servidor não atendeu o intervalo pedido em " + url) {}
};

// A range reply that is not the range [from, last]: thrown, as a whole body
// (which f.ranges_refused then records) or as RangeRefused.
void expect_range(const net::Response& r, std::uint64_t from, std::uint64_t last, const std::string& url);

// Remembers a whole body (200) sent for a range request.
void note_reply(const Fetch& f, const net::Response& r);

[[noreturn]] void refuse_ranges(const std::string& url);

// One request's worth of adjacent missing chunks: [first, last] of the
// index's chunks, all in one pack, back to back there.
struct Run {
  std::size_t first = 0, last = 0;
  std::uint64_t offset = 0, bytes = 0;
  std::uint32_t pack = 0;
};

// Fetches the runs in order, up to RUNS_AT_ONCE at a time and never more
// than a few runs ahead of the reader, so memory stays bounded whatever the
// file's size.
class RunFetcher {
 public:
  RunFetcher(const Fetch& f, const Index& index, std::vector<Run> runs)
      : f_(f), index_(index), runs_(std::move(runs)), bodies_(runs_.size()), ready_(runs_.size(), false) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(RUNS_AT_ONCE, runs_.size()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  RunFetcher(const RunFetcher&) = delete;
  RunFetcher& operator=(const RunFetcher&) = delete;
  ~RunFetcher() {
    {
      std::lock_guard lk(m_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  const std::vector<Run>& runs() const { return runs_; }
  std::uint64_t requests() const { return runs_.size(); }

  // The stored bytes of run i, waiting for them; the first failure of any
  // run is thrown here.
  std::string take(std::size_t i) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return ready_[i] || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    std::string body = std::move(bodies_[i]);
    bodies_[i].clear();
    bodies_[i].shrink_to_fit();
    taken_ = i + 1;
    cv_.notify_all();
    return body;
  }

 private:
  static constexpr std::size_t AHEAD = RUNS_AT_ONCE;

  void work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return closing_ || failure_ || next_ >= runs_.size() || next_ < taken_ + AHEAD; });
        if (closing_ || failure_ || next_ >= runs_.size()) return;
        i = next_++;
      }
      try {
        std::string body = fetch(runs_[i]);
        std::lock_guard lk(m_);
        bodies_[i] = std::move(body);
        ready_[i] = true;
      } catch (...) {
        std::lock_guard lk(m_);
        if (!failure_) failure_ = std::current_exception();
      }
      cv_.notify_all();
    }
  }

  std::string fetch(const Run& run) const {
    const std::string url = f_.src.store_url(to_hex(index_.packs[run.pack]));
    const std::uint64_t last = run.offset + run.bytes - 1;
    if (ranges_refused(f_)) refuse_ranges(url);
    auto response = f_.client.open(url, false, run.offset, last);
    note_reply(f_, *response);
    expect_range(*response, run.offset, last, url);
    std::string body;
    body.reserve(static_cast<std::size_t>(run.bytes));
    read_body(f_, *response, run.bytes, body, url);
    if (body.size() != run.bytes) throw NetError(ErrorKind::body_cut, "intervalo incompleto em " + url);
    return body;
  }

  const Fetch& f_;
  const Index& index_;
  const std::vector<Run> runs_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::vector<bool> ready_;
  std::size_t next_ = 0, taken_ = 0;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// The runs of adjacent chunks of `index` that `wanted` asks for, each in one
// pack, back to back there, up to MAX_RUN stored bytes; run_of (when given)
// gets each chunk's run.
std::vector<Run> plan_chunk_runs(const Index& index, std::size_t from, const std::function<bool(std::size_t)>& wanted,
                                 std::vector<std::size_t>* run_of);

// The index the manifest names, verified.
Index fetch_index(const Fetch& f, const Layout::Chunked& chunked, const release::FileEntry& entry);

// Reads n bytes at offset from f into out; false when they are not there.
bool read_at(std::FILE* f, std::uint64_t offset, std::size_t n, std::string& out);

// The file in place cut the way the publisher cut its files: each chunk's
// digest and size (ChunkRefs without a place) and where it starts. Empty
// when there is none; a read that fails midway gives what came before.
struct InPlace {
  files::FilePtr file;
  std::vector<ChunkRef> chunks;
  std::vector<std::uint64_t> at;
};

InPlace cut_in_place(const Fetch& f, const fs::path& dest);

// A chunk in a page taken from the file in place has no place in a pack
// until its page is fetched.
inline constexpr std::uint32_t UNPLACED = UINT32_MAX;

// A chunk index read from its pages (store.hpp): a page whose key, chunk
// count and bytes the file in place matches is taken from there, its chunks
// unplaced until place() fetches it; every other page is fetched at once,
// the pages of one pack that lie side by side with one request. Each page
// is accepted only with the digest and size the top index gives, and the
// top index only with the manifest's.
class PagedIndex {
 public:
  PagedIndex(const Fetch& f, const Layout::Chunked::Pages& pages, const release::FileEntry& entry,
             const InPlace& local)
      : f_(f) {
    const auto [url, bytes] = fetch_verified(f, pages.index, pages.size, "índice de páginas");
    received_ += bytes.size();
    std::string why;
    std::optional<TopIndex> top = decode_top_index(bytes, &why);
    if (!top) throw NetError(ErrorKind::bad_manifest, "índice de páginas inválido (" + why + "): " + url);
    if (top->file_size != *entry.size)
      throw NetError(ErrorKind::size_mismatch, "índice de páginas de outro tamanho: " + entry.path);
    top_ = std::move(*top);

    // The file in place in pages: key -> its first chunk, chunk count, bytes.
    std::map<PageKey, std::tuple<std::size_t, std::size_t, std::uint64_t>> mine;
    std::size_t at = 0;
    for (const std::size_t n : page_cuts(local.chunks)) {
      std::uint64_t bytes_of = 0;
      for (std::size_t i = at; i < at + n; ++i) bytes_of += local.chunks[i].size;
      mine.try_emplace(page_key(&local.chunks[at], n), at, n, bytes_of);
      at += n;
    }
    index_.file_size = top_.file_size;
    std::vector<std::size_t> missing;
    for (std::size_t p = 0; p < top_.pages.size(); ++p) {
      const PageRef& ref = top_.pages[p];
      first_.push_back(index_.chunks.size());
      const auto it = mine.find(ref.key);
      if (it != mine.end() && std::get<1>(it->second) == ref.chunks && std::get<2>(it->second) == ref.bytes) {
        for (std::size_t i = 0; i < ref.chunks; ++i) {
          ChunkRef c = local.chunks[std::get<0>(it->second) + i];
          c.pack = UNPLACED;
          index_.chunks.push_back(c);
        }
      } else {
        index_.chunks.resize(index_.chunks.size() + ref.chunks);
        missing.push_back(p);
      }
    }
    placed_.assign(top_.pages.size(), false);
    fetch(missing);
  }

  Index& index() { return index_; }
  std::uint64_t received() const { return received_; }

  // Fetches the pages of those chunks that have no place yet.
  void place(const std::vector<std::size_t>& chunks) {
    std::vector<std::size_t> pages;
    for (const std::size_t i : chunks) {
      if (index_.chunks[i].pack != UNPLACED) continue;
      const std::size_t p =
          static_cast<std::size_t>(std::upper_bound(first_.begin(), first_.end(), i) - first_.begin()) - 1;
      if (!placed_[p] && (pages.empty() || pages.back() != p)) pages.push_back(p);
    }
    fetch(pages);
  }

 private:
  // Fetches the pages (by rising number) and puts their chunks in the index.
  void fetch(const std::vector<std::size_t>& pages) {
    if (pages.empty()) return;
    // The pages as the chunks of an index of their packs, for RunFetcher.
    Index of_pages;
    of_pages.packs = top_.packs;
    for (const auto& ref : top_.pages) of_pages.chunks.push_back({ref.digest, ref.size, ref.size, ref.pack, ref.offset});
    std::vector<bool> want(top_.pages.size(), false);
    for (const std::size_t p : pages) want[p] = true;
    const std::vector<Run> runs = plan_chunk_runs(of_pages, 0, [&](std::size_t p) { return want[p]; }, nullptr);
    RunFetcher fetcher(f_, of_pages, runs);
    std::string why;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::string body = fetcher.take(r);
      received_ += body.size();
      std::size_t at = 0;
      for (std::size_t p = runs[r].first; p <= runs[r].last; ++p) {
        const PageRef& ref = top_.pages[p];
        const std::string_view bytes = std::string_view(body).substr(at, ref.size);
        at += ref.size;
        const std::string url = f_.src.store_url(to_hex(top_.packs[ref.pack]));
        if (sha256(bytes) != ref.digest)
          throw NetError(ErrorKind::digest_mismatch, "página do índice de blocos não confere: " + url);
        const std::optional<Index> page = decode_index(bytes, &why);
        if (!page) throw NetError(ErrorKind::bad_manifest, "página do índice de blocos inválida (" + why + "): " + url);
        if (page->chunks.size() != ref.chunks || page->file_size != ref.bytes)
          throw NetError(ErrorKind::bad_manifest, "página do índice de blocos de outro tamanho: " + url);
        for (std::size_t i = 0; i < ref.chunks; ++i) {
          ChunkRef c = page->chunks[i];
          const auto [number, fresh] =
              pack_numbers_.try_emplace(page->packs[c.pack], static_cast<std::uint32_t>(index_.packs.size()));
          if (fresh) index_.packs.push_back(page->packs[c.pack]);
          c.pack = number->second;
          ChunkRef& slot = index_.chunks[first_[p] + i];
          // A page taken from the file in place must list the same chunks.
          if (slot.pack == UNPLACED && (slot.digest != c.digest || slot.size != c.size))
            throw NetError(ErrorKind::bad_manifest, "página do índice de blocos não é a esperada: " + url);
          slot = c;
        }
        placed_[p] = true;
      }
    }
  }

  const Fetch& f_;
  TopIndex top_;
  Index index_;
  std::vector<std::size_t> first_;  // each page's first chunk in index_
  std::vector<bool> placed_;
  std::map<Digest, std::uint32_t> pack_numbers_;
  std::uint64_t received_ = 0;
};

}  // namespace vintaro_launcher::store::detail
