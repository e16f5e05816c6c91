#include "vintaro_launcher/release/store_index.hpp"

#include <algorithm>

#include "vintaro_launcher/net/download.hpp"

namespace vintaro_launcher::store::detail {

void check_stop(const Fetch& f) {
  if (f.interrupted && f.interrupted()) throw net::Interrupted();
}

// Appends a reply's body to `out`: at most `limit` bytes (a longer one fails
// as too_large), under the cap, stopping when asked. on_bytes gets each
// piece's length.
void read_body(const Fetch& f, net::Response& r, std::uint64_t limit, std::string& out, const std::string& url,
               const std::function<void(std::size_t)>& on_bytes) {
  const std::size_t piece = f.rate ? f.rate->quantum() : net::BLOCK;
  const std::size_t start = out.size();
  for (;;) {
    check_stop(f);
    const std::uint64_t room = limit + 1 - (out.size() - start);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, room));
    const std::size_t at = out.size();
    out.resize(at + want);
    const std::size_t n = r.read(out.data() + at, want);
    out.resize(at + n);
    if (n == 0) return;
    if (out.size() - start > limit) throw NetError(ErrorKind::too_large, "objeto maior que o esperado em " + url);
    if (f.rate && !f.rate->take(n, f.interrupted)) throw net::Interrupted();
    if (on_bytes) on_bytes(n);
  }
}

Verified fetch_verified(const Fetch& f, const Digest& digest, std::uint64_t size, const std::string& what) {
  Verified v{f.src.store_url(to_hex(digest)), {}};
  auto response = f.client.open(v.url, false);
  read_body(f, *response, size, v.bytes, v.url);
  if (v.bytes.size() != size || sha256(v.bytes) != digest)
    throw NetError(ErrorKind::digest_mismatch, what + " não confere: " + v.url);
  return v;
}

bool ranges_refused(const Fetch& f) { return f.ranges_refused && f.ranges_refused->load(); }

// A range reply that is not the range [from, last]: thrown, as a whole body
// (which f.ranges_refused then records) or as RangeRefused.
void expect_range(const net::Response& r, std::uint64_t from, std::uint64_t last, const std::string& url) {
  if (r.status() == 206 && net::detail::range_is(r.header("Content-Range"), from, last)) return;
  if (r.status() == 200) throw NetError(ErrorKind::http_status, "o servidor não atende pedidos de intervalo: " + url);
  throw RangeRefused(url);
}

// Remembers a whole body (200) sent for a range request.
void note_reply(const Fetch& f, const net::Response& r) {
  if (r.status() == 200 && f.ranges_refused) f.ranges_refused->store(true);
}

[[noreturn]] void refuse_ranges(const std::string& url) {
  throw NetError(ErrorKind::http_status, "o servidor não atende pedidos de intervalo: " + url);
}

// The index the manifest names, verified.
Index fetch_index(const Fetch& f, const Layout::Chunked& chunked, const release::FileEntry& entry) {
  const auto [url, bytes] = fetch_verified(f, chunked.index, chunked.size, "índice de blocos");
  std::string why;
  std::optional<Index> index = decode_index(bytes, &why);
  if (!index) throw NetError(ErrorKind::bad_manifest, "índice de blocos inválido (" + why + "): " + url);
  if (index->file_size != *entry.size)
    throw NetError(ErrorKind::size_mismatch, "índice de blocos de outro tamanho: " + entry.path);
  return std::move(*index);
}

// Reads n bytes at offset from f into out; false when they are not there.
bool read_at(std::FILE* f, std::uint64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  return files::seek(f, offset) && std::fread(out.data(), 1, n, f) == n;
}

InPlace cut_in_place(const Fetch& f, const fs::path& dest) {
  InPlace local;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(dest, ec))) return local;
  try {
    local.file = files::open(dest, "rb");
  } catch (const std::exception&) {
    return local;  // unreadable: every chunk is fetched
  }
  std::uint64_t offset = 0;
  try {
    cut_file(local.file.get(), dest, [&](std::string_view chunk) {
      check_stop(f);
      ChunkRef c;
      c.digest = sha256(chunk);
      c.size = static_cast<std::uint32_t>(chunk.size());
      local.chunks.push_back(c);
      local.at.push_back(offset);
      offset += chunk.size();
    });
  } catch (const fs::filesystem_error&) {
    // what was found so far
  }
  return local;
}

// The runs of adjacent chunks of `index` that `wanted` asks for, each in one
// pack, back to back there, up to MAX_RUN stored bytes; run_of (when given)
// gets each chunk's run.
std::vector<Run> plan_chunk_runs(const Index& index, std::size_t from, const std::function<bool(std::size_t)>& wanted,
                                 std::vector<std::size_t>* run_of) {
  std::vector<Run> runs;
  for (std::size_t i = from; i < index.chunks.size(); ++i) {
    if (!wanted(i)) continue;
    const ChunkRef& c = index.chunks[i];
    if (!runs.empty()) {
      Run& r = runs.back();
      const ChunkRef& prev = index.chunks[r.last];
      if (r.last + 1 == i && prev.pack == c.pack && prev.offset + prev.stored == c.offset &&
          r.bytes + c.stored <= MAX_RUN) {
        r.last = i;
        r.bytes += c.stored;
        if (run_of) (*run_of)[i] = runs.size() - 1;
        continue;
      }
    }
    runs.push_back({i, i, c.offset, c.stored, c.pack});
    if (run_of) (*run_of)[i] = runs.size() - 1;
  }
  return runs;
}

}  // namespace vintaro_launcher::store::detail
