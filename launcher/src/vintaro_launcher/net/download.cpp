#include "vintaro_launcher/net/download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/net/pipeline.hpp"
#include "vintaro_launcher/os/files.hpp"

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

}  // namespace

void download(const std::string& url, const fs::path& dest, const DownloadOptions& opts) {
  download(Client(), url, dest, opts);
}

void download(const Client& client, const std::string& url, const fs::path& dest, const DownloadOptions& opts) {
  if (dest.has_parent_path()) files::create_directories_synced(dest.parent_path());
  sha256::Hasher digest;

  auto response = client.open(url, false);

  std::optional<std::uint64_t> total = opts.expected_size;
  if (!total) total = response->content_length();
  if (opts.expected_size) {
    // A body announced longer than expected is refused before it is read.
    if (auto length = response->content_length(); length && *length > *opts.expected_size) {
      throw NetError(ErrorKind::size_mismatch, "tamanho divergente em " + url + ": Content-Length " +
                                                   std::to_string(*length) + " != " +
                                                   std::to_string(*opts.expected_size));
    }
  }

  fs::path part = dest;
  part += ".part";
  files::FilePtr out(files::open_fresh(part));
  if (!out) {
    throw std::system_error(errno, std::generic_category(), "não foi possível criar " + part.string());
  }
  std::setvbuf(out.get(), nullptr, _IONBF, 0);  // whole blocks are written at once
  const bool checked = opts.expected_size.has_value() || opts.expected_sha256.has_value();

  detail::StreamProgress done;
  {
    std::FILE* file = out.get();
    detail::BlockPipeline pipe(
        [&](const char* data, std::size_t n) {
          if (std::fwrite(data, 1, n, file) != n) {
            throw std::system_error(errno, std::generic_category(), "falha ao gravar " + part.string());
          }
        },
        [&](const char* data, std::size_t n) { digest.update(data, n); }, BLOCK);
    try {
      // The bytes of a cut body are judged by the size and digest checks
      // below; without either, a cut body is a failure, never a success.
      // With a size to meet, one byte past it is enough to fail the check,
      // and nothing beyond it is read.
      const std::uint64_t cap =
          opts.expected_size && *opts.expected_size < UINT64_MAX ? *opts.expected_size + 1 : UINT64_MAX;
      CappedResponse capped(*response, cap);
      detail::stream_blocks(capped, pipe, checked, done, [&](std::uint64_t bytes) {
        if (opts.progress) opts.progress(bytes, total);
      });
    } catch (...) {
      // Nothing past the block that failed (or whose progress call threw)
      // stays in the .part file: the writer may have run ahead of it. A
      // failed write stopped the writer at that block, leaving what it wrote.
      std::uint64_t keep = done.bytes;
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
    throw std::system_error(errno, std::generic_category(), "falha ao gravar " + part.string());
  }
  response->close();

  if (opts.expected_size && done.bytes != *opts.expected_size) {
    std::error_code ec;
    fs::remove(part, ec);  // a part that cannot be removed is truncated by the next attempt
    throw NetError(ErrorKind::size_mismatch, "tamanho divergente em " + url + ": " + std::to_string(done.bytes) +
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
