#include "vintaro_launcher/net/download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/net/pipeline.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net {

namespace detail {

void stream_blocks(Response& response, BlockPipeline& pipe, bool cut_is_end, StreamProgress& progress,
                   const std::function<void(std::uint64_t bytes)>& on_block) {
  // Counts and reports every block done so far, waiting for at least `want`.
  auto settle = [&](std::uint64_t want) {
    const std::uint64_t ready = pipe.wait_done(want);
    for (; progress.blocks < ready; ++progress.blocks) {
      progress.bytes += pipe.size(progress.blocks);
      if (on_block) on_block(progress.bytes);
    }
    if (ready < want) pipe.rethrow_failure();
  };
  for (;;) {
    const std::uint64_t k = pipe.produced();
    settle(k >= BlockPipeline::SLOTS ? k - BlockPipeline::SLOTS + 1 : 0);
    std::size_t n;
    try {
      n = response.read(pipe.slot(k), pipe.block_size());
    } catch (const IncompleteBody&) {
      if (!cut_is_end) {
        settle(k);
        throw;
      }
      break;
    } catch (...) {
      settle(k);  // the blocks before the failure count, as they always did
      throw;
    }
    if (n == 0) break;
    pipe.publish(n);
  }
  settle(pipe.produced());
}

}  // namespace detail

namespace {

// The body up to a fixed number of bytes; past it the body reads as ended.
class CappedResponse final : public Response {
 public:
  CappedResponse(Response& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  int status() const override { return inner_.status(); }
  std::optional<std::string> header(const std::string& name) const override { return inner_.header(name); }
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t got = inner_.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
    left_ -= got;
    return got;
  }
  void close() override { inner_.close(); }

 private:
  Response& inner_;
  std::uint64_t left_;
};

// The body read in the pieces a rate cap allows, with the cap's wait after
// each, and ended with Interrupted once its owner asks.
class PacedResponse final : public Response {
 public:
  PacedResponse(Response& inner, RateLimit* rate, const std::function<bool()>& interrupted)
      : inner_(inner), rate_(rate), interrupted_(interrupted) {}
  int status() const override { return inner_.status(); }
  std::optional<std::string> header(const std::string& name) const override { return inner_.header(name); }
  std::size_t read(char* buf, std::size_t n) override {
    if (interrupted_ && interrupted_()) throw Interrupted();
    if (rate_) n = std::min(n, rate_->quantum());
    const std::size_t got = inner_.read(buf, n);
    if (rate_ && got > 0 && !rate_->take(got, interrupted_)) throw Interrupted();
    return got;
  }
  void close() override { inner_.close(); }

 private:
  Response& inner_;
  RateLimit* rate_;
  const std::function<bool()>& interrupted_;
};

}  // namespace

void download(const std::string& url, const fs::path& dest, const DownloadOptions& opts) {
  download(Client(), url, dest, opts);
}

namespace {

struct ContentRange {
  std::uint64_t first, last, length;
};

// "bytes <first>-<last>/<length>" with first <= last < length, or nullopt.
std::optional<ContentRange> parse_content_range(const std::optional<std::string>& content_range) {
  if (!content_range) return std::nullopt;
  const std::string& t = *content_range;
  std::size_t i = 0;
  // A decimal number at i, digits only, that fits 64 bits.
  auto number = [&]() -> std::optional<std::uint64_t> {
    const std::size_t from = i;
    std::uint64_t v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      const unsigned d = static_cast<unsigned>(t[i] - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    if (i == from) return std::nullopt;
    return v;
  };
  auto expect = [&](char c) { return i < t.size() && t[i++] == c; };
  if (t.compare(0, 6, "bytes ") != 0) return std::nullopt;
  i = 6;
  const auto first = number();
  if (!first || !expect('-')) return std::nullopt;
  const auto last = number();
  if (!last || !expect('/')) return std::nullopt;
  const auto length = number();
  if (!length || i != t.size()) return std::nullopt;
  if (*last < *first || *last >= *length) return std::nullopt;
  return ContentRange{*first, *last, *length};
}

}  // namespace

bool detail::range_continues(const std::optional<std::string>& content_range, std::uint64_t offset,
                             std::optional<std::uint64_t> expected_size) {
  const auto r = parse_content_range(content_range);
  return r && r->first == offset && r->last + 1 == r->length && (!expected_size || r->length == *expected_size);
}

bool detail::range_is(const std::optional<std::string>& content_range, std::uint64_t first, std::uint64_t last) {
  const auto r = parse_content_range(content_range);
  return r && r->first == first && r->last == last;
}

namespace {

// Opens the ".part" an earlier attempt left to resume it: a regular file
// (never a link) holding some bytes, but fewer than the expected size. Its
// bytes are read back into `digest`; `kept` is how many. nullptr when there
// is nothing to resume (or it cannot be read), the digest then untouched.
files::FilePtr open_for_resume(const fs::path& part, const DownloadOptions& opts, sha256::Hasher& digest,
                               std::uint64_t& kept) {
  kept = 0;
  // Without a digest nothing could tell a spliced file (old bytes, new rest)
  // from the real one: such a download always starts from empty.
  if (!opts.expected_sha256 || opts.expected_sha256->empty()) return nullptr;
  files::FilePtr f(files::open_append(part));
  if (!f) return nullptr;
  std::setvbuf(f.get(), nullptr, _IONBF, 0);  // whole blocks are read and written at once
  sha256::Hasher prefix;
  std::vector<char> block(BLOCK);
  std::uint64_t n = 0;
  for (;;) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), f.get());
    if (got == 0) break;
    prefix.update(block.data(), got);
    n += got;
    if (opts.expected_size && n >= *opts.expected_size) return nullptr;  // complete or too long: no rest to ask for
  }
  if (std::ferror(f.get()) || n == 0) return nullptr;
  // From reading to appending, a stream needs a positioning call.
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return nullptr;
  digest = std::move(prefix);
  kept = n;
  return f;
}

}  // namespace

void download(const Client& client, const std::string& url, const fs::path& dest, const DownloadOptions& opts) {
  if (dest.has_parent_path()) files::create_directories_synced(dest.parent_path());
  sha256::Hasher digest;

  fs::path part = dest;
  part += ".part";
  std::uint64_t kept = 0;  // bytes of the .part that this attempt continues
  files::FilePtr out = open_for_resume(part, opts, digest, kept);

  // A resumed reply that is refused takes the kept bytes with it: the next
  // attempt, whatever happens to this one, starts from empty instead of
  // meeting the same refusal again. Only a body cut off midway keeps them.
  const auto discard_kept = [&] {
    kept = 0;
    digest = sha256::Hasher();
    out.reset();
    std::error_code ec;
    fs::remove(part, ec);  // what cannot be removed is truncated when written afresh
  };
  auto response = kept > 0 ? client.open(url, false, kept) : client.open(url, false);
  if (kept > 0 && !(response->status() == 206 &&
                    detail::range_continues(response->header("Content-Range"), kept, opts.expected_size))) {
    // The whole file (200), another part of it, or a range the server
    // refused (416): the kept bytes are not continued. A 200 is the whole
    // file already; anything else is asked for again without a range.
    discard_kept();
    if (response->status() != 200) {
      response->close();
      response = client.open(url, false);
    }
  }

  const std::optional<std::uint64_t> length =
      response->content_length() ? std::optional<std::uint64_t>(kept + *response->content_length()) : std::nullopt;
  std::optional<std::uint64_t> total = opts.expected_size;
  if (!total) total = length;
  if (opts.expected_size) {
    // A body announced longer than expected is refused before it is read.
    if (length && *length > *opts.expected_size) {
      if (kept > 0) discard_kept();
      throw NetError(ErrorKind::size_mismatch, "tamanho divergente em " + url + ": Content-Length " +
                                                   std::to_string(*length) + " != " +
                                                   std::to_string(*opts.expected_size));
    }
  }

  if (!out) {
    out.reset(files::open_fresh(part));
    if (!out) {
      throw std::system_error(errno, std::generic_category(),
                              "não foi possível criar " + platform::path_to_utf8(part));
    }
    std::setvbuf(out.get(), nullptr, _IONBF, 0);  // whole blocks are written at once
  }
  detail::StreamProgress done;
  {
    std::FILE* file = out.get();
    detail::BlockPipeline pipe(
        [&](const char* data, std::size_t n) {
          if (std::fwrite(data, 1, n, file) != n) {
            throw std::system_error(errno, std::generic_category(), "falha ao gravar " + platform::path_to_utf8(part));
          }
        },
        [&](const char* data, std::size_t n) { digest.update(data, n); }, BLOCK);
    try {
      // A body cut short of its Content-Length is a failure of its own
      // (body_cut) that keeps what arrived for the next attempt to resume.
      // With a size to meet, one byte past it is enough to fail the check,
      // and nothing beyond it is read.
      const std::uint64_t cap =
          opts.expected_size && *opts.expected_size < UINT64_MAX ? *opts.expected_size + 1 - kept : UINT64_MAX;
      CappedResponse capped(*response, cap);
      PacedResponse paced(capped, opts.rate, opts.interrupted);
      Response& body = opts.rate || opts.interrupted ? static_cast<Response&>(paced) : capped;
      detail::stream_blocks(body, pipe, false, done, [&](std::uint64_t bytes) {
        if (opts.progress) opts.progress(kept + bytes, total);
      });
    } catch (...) {
      // Nothing past the block that failed (or whose progress call threw)
      // stays in the .part file: the writer may have run ahead of it. A
      // failed write stopped the writer at that block, leaving what it wrote.
      // What stays is a prefix of the file for the next attempt to resume.
      std::uint64_t keep = kept + done.bytes;
      if (auto failed = pipe.hash_failed_at(); failed && *failed == done.blocks) keep += pipe.size(*failed);
      const bool trim = !pipe.write_failed();
      pipe.stop();
      out.reset();
      std::error_code ec;
      if (trim && fs::is_regular_file(part, ec)) {
        const auto size = fs::file_size(part, ec);
        // A trim that fails leaves extra bytes in a file that is never used
        // unverified; the original failure is what the caller must see.
        if (!ec && size > keep) fs::resize_file(part, keep, ec);
      }
      throw;
    }
  }
  // A file system without modes refuses this; a file left without its
  // execute bits fails when the game starts, which says more than anything
  // here could.
  if (opts.executable) files::set_executable(out.get());
  // The bytes reach the disk before the rename below can put them in place.
  const bool synced = files::sync(out.get());
  if (std::fclose(out.release()) != 0 || !synced) {
    throw std::system_error(errno, std::generic_category(), "falha ao gravar " + platform::path_to_utf8(part));
  }
  response->close();

  const std::uint64_t received = kept + done.bytes;
  if (opts.expected_size && received != *opts.expected_size) {
    std::error_code ec;
    fs::remove(part, ec);  // a part that cannot be removed is truncated by the next attempt
    throw NetError(ErrorKind::size_mismatch, "tamanho divergente em " + url + ": " + std::to_string(received) +
                                                 " != " + std::to_string(*opts.expected_size));
  }
  if (opts.expected_sha256) {
    const std::string actual = digest.hex();
    if (opts.expected_sha256->empty() || !sha256::constant_time_equal(actual, *opts.expected_sha256)) {
      std::error_code ec;
      fs::remove(part, ec);  // a part that cannot be removed is truncated by the next attempt
      throw NetError(ErrorKind::digest_mismatch, "sha256 divergente em " + url + " (arquivo corrompido no download)");
    }
  }
  files::rename_durable(part, dest);
}

}  // namespace vintaro_launcher::net
