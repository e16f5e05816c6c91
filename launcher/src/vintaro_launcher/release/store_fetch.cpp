#include "vintaro_launcher/release/store_fetch.hpp"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/net/download.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/store_index.hpp"

namespace vintaro_launcher::store {

using namespace detail;

namespace {

using net::ErrorKind;
using net::NetError;

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t v = 0;
    std::memcpy(&v, d.data(), sizeof v);
    return v;
  }
};

[[noreturn]] void write_failed(const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), "falha ao gravar " + platform::path_to_utf8(p));
}

void write_all(std::FILE* out, std::string_view data, const fs::path& part) {
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), out) != data.size()) write_failed(part);
}

// Makes a written ".part" durable, with its mode, and closes it.
void seal_part(bool executable, files::FilePtr out, const fs::path& part) {
  if (executable && !files::set_executable(out.get())) write_failed(part);
  if (!files::sync(out.get())) write_failed(part);
  out.reset();
}

// Durably renames a complete ".part" over dest once its digest is the entry's.
void put_in_place(const Fetch& f, files::FilePtr out, sha256::Hasher& digest, const release::FileEntry& entry,
                  const fs::path& part, const fs::path& dest) {
  seal_part(f.executable, std::move(out), part);
  if (!sha256::constant_time_equal(digest.hex(), entry.sha256.text())) {
    std::error_code ec;
    fs::remove(part, ec);
    throw NetError(ErrorKind::digest_mismatch, "arquivo montado do repositório não confere: " + entry.path);
  }
  files::rename_durable(part, dest);
}

files::FilePtr fresh_part(const fs::path& part) {
  files::FilePtr out(files::open_fresh(part));
  if (!out) throw std::system_error(errno, std::generic_category(), "não foi possível criar " + platform::path_to_utf8(part));
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  return out;
}

fs::path part_of(const fs::path& dest) {
  fs::path part = dest;
  part += ".part";
  return part;
}

// Puts the content of `stored`, the entry's stored object (from `source`),
// at dest through dest + ".part", once it unpacks to the entry's size and
// digest: nothing is written for bytes that are not the file.
void place_stored(std::string_view stored, const release::FileEntry& entry, bool executable, const fs::path& dest,
                  const std::string& source) {
  const std::uint64_t size = *entry.size;
  std::string content;
  if (!unpack(stored, static_cast<std::size_t>(size), content))
    throw NetError(ErrorKind::size_mismatch, "objeto do repositório ilegível: " + source);
  if (!sha256::constant_time_equal(sha256::hex(content), entry.sha256.text()))
    throw NetError(ErrorKind::digest_mismatch, "objeto do repositório não confere: " + source);
  if (dest.has_parent_path()) files::create_directories_synced(dest.parent_path());
  const fs::path part = part_of(dest);
  files::FilePtr out = fresh_part(part);
  write_all(out.get(), content, part);
  seal_part(executable, std::move(out), part);
  files::rename_durable(part, dest);
}

bool route_is_off(const Fetch& f) { return f.route_off && f.route_off->load(); }

// Remembers a failure that takes the whole route out of the update.
void judge(const Fetch& f, const std::exception& e) {
  if (f.route_off && route_failure(e)) f.route_off->store(true);
}

// Runs one fetch of the route: refused at once when the route is out of the
// update, and judged when it fails.
template <class Body>
auto on_route(const Fetch& f, const std::string& url, Body&& body) -> decltype(body()) {
  if (route_is_off(f)) throw NetError(ErrorKind::http_status, "repositório deixado de lado nesta atualização: " + url);
  try {
    return body();
  } catch (const std::exception& e) {
    judge(f, e);
    throw;
  }
}

}  // namespace

bool from_store(const release::FileEntry& entry) { return entry.sha256.is_hex() && entry.size.has_value(); }

bool route_failure(const std::exception& e) {
  if (dynamic_cast<const RangeRefused*>(&e)) return true;
  if (const auto* status = dynamic_cast<const net::HttpStatusError*>(&e)) return status->status() >= 500;
  if (const auto* failure = dynamic_cast<const net::Failure*>(&e))
    return failure->kind() == ErrorKind::too_slow || failure->kind() == ErrorKind::no_reply;
  return false;
}

namespace {

// The largest zstd window a whole object may need: the publisher's whole
// objects are below CHUNKED_FROM, and a frame that asks for more is refused
// (the file then comes from payload/) rather than given the memory.
constexpr int WHOLE_WINDOW_LOG = 23;

bool starts_a_frame(const char* p, std::size_t n) {
  if (n < 4) return false;
  const auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24) == ZSTD_MAGICNUMBER;
}

struct DStreamFree {
  void operator()(ZSTD_DStream* z) const { ZSTD_freeDStream(z); }
};

// Writes the entry's content into its ".part" as the stored object's bytes
// arrive, whatever the file's size: the bytes as they are when the object
// holds as many as the file (the reply's length says so, or, without one,
// its first bytes are no zstd frame), else unpacked from the one zstd frame
// it holds, which must announce exactly the file's size. No more stored
// bytes than the file's size are read, nor more content written; the digest
// is taken as the content is written and checked before the rename. A
// failure leaves no ".part".
void whole_object(const Fetch& f, const release::FileEntry& entry, const fs::path& dest) {
  const std::string url = f.src.store_url(entry.sha256.text());
  const std::uint64_t size = *entry.size;
  auto response = f.client.open(url, false);
  const std::optional<std::uint64_t> length = response->content_length();
  if (length && *length > size) throw NetError(ErrorKind::too_large, "objeto maior que o esperado em " + url);
  const auto unreadable = [&] { return NetError(ErrorKind::size_mismatch, "objeto do repositório ilegível: " + url); };
  if (dest.has_parent_path()) files::create_directories_synced(dest.parent_path());
  const fs::path part = part_of(dest);
  files::FilePtr out = fresh_part(part);
  try {
    sha256::Hasher digest;
    std::uint64_t stored = 0, written = 0;
    std::optional<bool> compressed;  // known from the length, or from the first bytes
    std::unique_ptr<ZSTD_DStream, DStreamFree> z;
    bool frame_done = false;
    const std::size_t piece = f.rate ? f.rate->quantum() : net::BLOCK;
    std::string in(piece, '\0'), content;
    const auto put = [&](const char* data, std::size_t n) {
      if (n > size - written) throw unreadable();
      write_all(out.get(), std::string_view(data, n), part);
      digest.update(data, n);
      written += n;
      if (f.progress) f.progress(written);
    };
    for (;;) {
      check_stop(f);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size + 1 - stored));
      const std::size_t n = response->read(in.data(), want);
      if (n == 0) break;
      stored += n;
      if (stored > size) throw NetError(ErrorKind::too_large, "objeto maior que o esperado em " + url);
      if (f.rate && !f.rate->take(n, f.interrupted)) throw net::Interrupted();
      if (!compressed) {
        // The first read holds the whole frame header (at least 4 KiB, or the whole body).
        compressed = length ? *length < size : starts_a_frame(in.data(), n);
        if (*compressed) {
          if (ZSTD_getFrameContentSize(in.data(), n) != size) throw unreadable();
          z.reset(ZSTD_createDStream());
          if (!z || ZSTD_isError(ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax, WHOLE_WINDOW_LOG)))
            throw std::bad_alloc();
          content.resize(ZSTD_DStreamOutSize());
        }
      }
      if (!*compressed) {
        put(in.data(), n);
        continue;
      }
      if (frame_done) throw unreadable();  // bytes after the frame
      ZSTD_inBuffer src{in.data(), n, 0};
      for (;;) {
        ZSTD_outBuffer dst{content.data(), content.size(), 0};
        const std::size_t left = ZSTD_decompressStream(z.get(), &dst, &src);
        if (ZSTD_isError(left)) throw unreadable();
        put(content.data(), dst.pos);
        if (left == 0) {
          frame_done = true;
          break;
        }
        if (src.pos == src.size && dst.pos < dst.size) break;
      }
      if (frame_done && src.pos < src.size) throw unreadable();
    }
    if (compressed.value_or(false) ? !frame_done : stored != size) throw unreadable();
    if (written != size) throw unreadable();
    put_in_place(f, std::move(out), digest, entry, part, dest);
  } catch (...) {
    out.reset();
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

Assembly assemble(const Fetch& f, const release::FileEntry& entry, const Layout::Chunked& chunked,
                  const fs::path& dest) {
  if (ranges_refused(f)) refuse_ranges(f.src.store_url(to_hex(chunked.index)));
  if (dest.has_parent_path()) files::create_directories_synced(dest.parent_path());
  Assembly done;

  // 0. The file in place, cut the way the publisher cut its files: its
  // chunks need not be fetched, nor the pages of the index they make up.
  // Without pages it is cut only once chunks are known to be needed (3).
  InPlace local;
  if (chunked.pages) local = cut_in_place(f, dest);
  std::optional<PagedIndex> paged;
  Index whole;
  if (chunked.pages) {
    try {
      paged.emplace(f, *chunked.pages, entry, local);
    } catch (const NetError& e) {
      // Pages this host cannot give: the whole index, as launchers before
      // pages read it.
      if (route_failure(e)) throw;
    }
  }
  if (paged) {
    done.index = paged->received();
  } else {
    whole = fetch_index(f, chunked, entry);
    done.index = chunked.size;
  }
  Index& index = paged ? paged->index() : whole;
  const std::size_t n = index.chunks.size();
  const fs::path part = part_of(dest);
  sha256::Hasher digest;
  std::string block;

  // 1. What an earlier attempt left in the ".part": the chunks it holds
  // whole and right, from the start, are kept; anything after them is cut.
  std::size_t first = 0;
  files::FilePtr out(files::open_append(part));
  if (out) {
    std::setvbuf(out.get(), nullptr, _IONBF, 0);
    while (first < n) {
      const ChunkRef& c = index.chunks[first];
      if (!read_at(out.get(), done.kept, c.size, block) || sha256(block) != c.digest) break;
      digest.update(block.data(), block.size());
      done.kept += c.size;
      ++first;
    }
    if (!files::truncate(out.get(), done.kept) || std::fseek(out.get(), 0, SEEK_END) != 0) out.reset();
  }
  if (!out) {
    out = fresh_part(part);
    digest = sha256::Hasher();
    done.kept = 0;
    first = 0;
  }
  if (f.progress) f.progress(done.kept);

  // 2. A chunk that occurs earlier in the file is copied from there: the
  // ".part" holds it, checked, by the time it is needed. Each distinct chunk
  // is so fetched once per file, however often the file repeats it.
  std::vector<std::uint64_t> start(n + 1, 0);  // where each chunk starts in the file
  std::vector<std::size_t> earlier(n, SIZE_MAX);
  {
    std::unordered_map<Digest, std::size_t, DigestHash> first_of;
    for (std::size_t i = 0; i < n; ++i) {
      start[i + 1] = start[i] + index.chunks[i].size;
      const auto [it, fresh] = first_of.emplace(index.chunks[i].digest, i);
      if (!fresh && i >= first) earlier[i] = it->second;
    }
  }

  // 3. The chunks still needed that the file in place already holds.
  std::unordered_map<Digest, std::uint64_t, DigestHash> wanted;  // digest -> offset in the file in place
  for (std::size_t i = first; i < n; ++i)
    if (earlier[i] == SIZE_MAX) wanted.emplace(index.chunks[i].digest, UINT64_MAX);
  if (first < n) {
    if (!chunked.pages) local = cut_in_place(f, dest);
    for (std::size_t i = 0; i < local.chunks.size(); ++i) {
      const auto it = wanted.find(local.chunks[i].digest);
      if (it != wanted.end() && it->second == UINT64_MAX) it->second = local.at[i];
    }
  }
  files::FilePtr seed = std::move(local.file);
  local.chunks = {};
  local.at = {};
  const auto to_fetch = [&](std::size_t i) {
    if (earlier[i] != SIZE_MAX) return false;
    const auto it = wanted.find(index.chunks[i].digest);
    return it == wanted.end() || it->second == UINT64_MAX;
  };

  // 4. The rest in runs: adjacent chunks of one pack, back to back there,
  // up to MAX_RUN stored bytes, one request each. A chunk to fetch from a
  // page that was taken from the file in place needs that page first.
  if (paged) {
    std::vector<std::size_t> unplaced;
    for (std::size_t i = first; i < n; ++i)
      if (index.chunks[i].pack == UNPLACED && to_fetch(i)) unplaced.push_back(i);
    paged->place(unplaced);
    done.index = paged->received();
  }
  std::vector<std::size_t> run_of(n, SIZE_MAX);
  const std::vector<Run> runs = plan_chunk_runs(index, first, to_fetch, &run_of);
  done.requests = runs.size();

  // 5. Everything in file order into the ".part", each chunk checked
  // against its digest before it is written.
  RunFetcher fetcher(f, index, runs);
  std::string body, content;
  std::size_t body_run = SIZE_MAX;
  std::uint64_t body_at = 0;
  std::uint64_t written = done.kept;
  files::FilePtr back;  // the ".part" read back, for repeated chunks
  for (std::size_t i = first; i < n; ++i) {
    check_stop(f);
    const ChunkRef& c = index.chunks[i];
    if (earlier[i] != SIZE_MAX) {
      if (!back) back = files::open(part, "rb");
      if (!read_at(back.get(), start[earlier[i]], c.size, block) || sha256(block) != c.digest)
        throw NetError(ErrorKind::io, "o arquivo parcial mudou durante a atualização: " + entry.path);
      write_all(out.get(), block, part);
      digest.update(block.data(), block.size());
      done.copied += c.size;
    } else if (run_of[i] == SIZE_MAX) {
      const std::uint64_t from = wanted.at(c.digest);
      if (!read_at(seed.get(), from, c.size, block) || sha256(block) != c.digest)
        throw NetError(ErrorKind::io, "o arquivo instalado mudou durante a atualização: " + entry.path);
      write_all(out.get(), block, part);
      digest.update(block.data(), block.size());
      done.copied += c.size;
    } else {
      if (run_of[i] != body_run) {
        body_run = run_of[i];
        body = fetcher.take(body_run);
        body_at = 0;
        done.fetched += body.size();
      }
      const std::string_view stored = std::string_view(body).substr(static_cast<std::size_t>(body_at), c.stored);
      body_at += c.stored;
      if (!unpack(stored, c.size, content) || sha256(content) != c.digest)
        throw NetError(ErrorKind::digest_mismatch, "bloco do repositório não confere: " + entry.path);
      write_all(out.get(), content, part);
      digest.update(content.data(), content.size());
    }
    written += c.size;
    if (f.progress) f.progress(written);
  }
  seed.reset();
  back.reset();
  put_in_place(f, std::move(out), digest, entry, part, dest);
  return done;
}

PackIndex pack_index(const Fetch& f, const Layout::Packed& packed) {
  const auto [url, bytes] = fetch_verified(f, packed.index, packed.size, "índice de pacotes");
  std::string why;
  std::optional<PackIndex> index = decode_pack_index(bytes, &why);
  if (!index) throw NetError(ErrorKind::bad_manifest, "índice de pacotes inválido (" + why + "): " + url);
  return std::move(*index);
}

}  // namespace

void fetch_whole(const Fetch& f, const release::FileEntry& entry, const fs::path& dest) {
  on_route(f, f.src.store_url(entry.sha256.text()), [&] { whole_object(f, entry, dest); });
}

Assembly fetch_chunked(const Fetch& f, const release::FileEntry& entry, const Layout::Chunked& chunked,
                       const fs::path& dest) {
  return on_route(f, f.src.store_url(to_hex(chunked.index)), [&] { return assemble(f, entry, chunked, dest); });
}

PackIndex fetch_pack_index(const Fetch& f, const Layout::Packed& packed) {
  return on_route(f, f.src.store_url(to_hex(packed.index)), [&] { return pack_index(f, packed); });
}

std::vector<PackedRunPlan> plan_runs(std::vector<PackedWant> wanted, std::size_t parallel) {
  std::sort(wanted.begin(), wanted.end(), [](const PackedWant& a, const PackedWant& b) {
    return std::tie(a.pack, a.offset, a.key) < std::tie(b.pack, b.offset, b.key);
  });
  std::uint64_t total = 0;
  for (const auto& w : wanted) total += w.stored;
  const std::uint64_t target =
      std::clamp<std::uint64_t>(total / std::max<std::size_t>(parallel, 1), PACKED_RUN_MIN, PACKED_RUN_MAX);
  std::vector<PackedRunPlan> runs;
  for (const auto& w : wanted) {
    const std::uint64_t end = w.offset + w.stored;
    if (!runs.empty()) {
      PackedRunPlan& r = runs.back();
      // Sorted: w starts at or after the run's start. Files that share
      // their bytes (the same content twice) overlap.
      const std::uint64_t run_end = r.offset + r.bytes;
      const std::uint64_t new_end = std::max(end, run_end);
      if (r.pack == w.pack && w.offset <= run_end + PACKED_GAP && new_end - r.offset <= target) {
        r.bytes = new_end - r.offset;
        r.files.push_back(w);
        continue;
      }
    }
    runs.push_back({w.pack, w.offset, w.stored, {w}});
  }
  return runs;
}

std::vector<std::pair<std::size_t, std::string>> fetch_run(const Fetch& f, const PackedRun& run) {
  std::vector<std::pair<std::size_t, std::string>> failed;
  std::size_t next = 0;  // the first file neither placed nor failed
  const auto fail_rest = [&](const std::string& why) {
    for (; next < run.files.size(); ++next) failed.emplace_back(next, why);
    return failed;
  };
  const std::string url = f.src.store_url(to_hex(run.pack));
  if (route_is_off(f)) return fail_rest("repositório deixado de lado nesta atualização: " + url);
  if (ranges_refused(f)) return fail_rest("o servidor não atende pedidos de intervalo: " + url);
  if (run.bytes == 0) return fail_rest("intervalo vazio em " + url);
  std::uint64_t placed = 0;
  // Puts every file whose bytes are all in `body` in place, in order.
  std::string body;
  const auto place_ready = [&] {
    while (next < run.files.size()) {
      const PackedRun::File& file = run.files[next];
      if (file.offset < run.offset || file.offset - run.offset + file.stored > body.size()) return;
      try {
        place_stored(std::string_view(body).substr(static_cast<std::size_t>(file.offset - run.offset), file.stored),
                     *file.entry, file.executable, file.dest, url + " @" + std::to_string(file.offset));
        placed += *file.entry->size;
      } catch (const std::system_error& e) {
        if (files::is_no_space(e.code())) throw;
        failed.emplace_back(next, e.what());
      } catch (const std::exception& e) {
        failed.emplace_back(next, e.what());
      }
      ++next;
    }
  };
  try {
    check_stop(f);
    const std::uint64_t last = run.offset + run.bytes - 1;
    auto response = f.client.open(url, false, run.offset, last);
    note_reply(f, *response);
    expect_range(*response, run.offset, last, url);
    body.reserve(static_cast<std::size_t>(run.bytes));
    const std::size_t piece = f.rate ? f.rate->quantum() : net::BLOCK;
    for (;;) {
      place_ready();
      if (f.progress) f.progress(placed);
      check_stop(f);
      const std::uint64_t room = run.bytes + 1 - body.size();
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, room));
      const std::size_t at = body.size();
      body.resize(at + want);
      const std::size_t n = response->read(body.data() + at, want);
      body.resize(at + n);
      if (n == 0) break;
      if (body.size() > run.bytes) throw NetError(ErrorKind::too_large, "intervalo maior que o pedido em " + url);
      if (f.rate && !f.rate->take(n, f.interrupted)) throw net::Interrupted();
    }
  } catch (const net::Interrupted&) {
    throw;
  } catch (const std::system_error& e) {
    if (files::is_no_space(e.code())) throw;
    return fail_rest(e.what());
  } catch (const std::exception& e) {
    judge(f, e);
    return fail_rest(e.what());
  }
  return fail_rest("intervalo incompleto em " + url);
}

}  // namespace vintaro_launcher::store
