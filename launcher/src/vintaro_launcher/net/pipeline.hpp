// The write and hash stages of a download, each on a thread of its own, fed
// from a ring of SLOTS blocks that the calling thread fills from the network.
// A block leaves the ring once it is both written and hashed, so memory stays
// at SLOTS * BLOCK bytes (1 MiB) whatever the size of the file. A stage that
// fails stops at the failing block; the other carries on with the blocks it
// was given, so that the calling thread sees exactly the blocks before the
// first failure completed, as a one-thread loop would have.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vintaro_launcher::net {
class Response;
}

namespace vintaro_launcher::net::detail {

// One stage's work on one block; a failure is thrown.
using BlockStage = std::function<void(const char* data, std::size_t n)>;

class BlockPipeline {
 public:
  static constexpr std::size_t SLOTS = 4;

  // `write` and `hash` each run on a thread of their own, in block order.
  BlockPipeline(BlockStage write, BlockStage hash, std::size_t block_size);
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;
  ~BlockPipeline() { stop(); }

  std::size_t block_size() const { return block_size_; }

  // The buffer for block number k (free once wait_done(k - SLOTS + 1) returned it).
  char* slot(std::uint64_t k) { return blocks_[k % SLOTS].data(); }
  std::size_t size(std::uint64_t k) const { return sizes_[k % SLOTS]; }

  // Hands block number produced() (n bytes, already in its slot) to both stages.
  void publish(std::size_t n);

  std::uint64_t produced() const { return produced_; }

  // Waits until at least `want` blocks are written and hashed, or a stage
  // failed and the other one has finished what it can; returns how many
  // blocks are done. Fewer than `want` means rethrow_failure() has the reason.
  std::uint64_t wait_done(std::uint64_t want);

  // Rethrows the first failure in stream order (the write before the hash of
  // the same block, as they ran in that order).
  [[noreturn]] void rethrow_failure();

  // The block at which hashing failed, if it did (the bytes of that block
  // were written before its hash was taken).
  std::optional<std::uint64_t> hash_failed_at();

  bool write_failed();

  // Stops both stages after their current block and joins them.
  void stop();

 private:
  enum class Stage { write = 0, hash = 1 };
  struct StageFailure {
    std::exception_ptr error;
    std::uint64_t block = 0;
  };

  std::uint64_t done_count() const { return std::min(count_[0], count_[1]); }
  bool settled_after_failure() const;
  void run(Stage stage);

  std::array<BlockStage, 2> stages_;
  std::size_t block_size_;
  std::array<std::vector<char>, SLOTS> blocks_;
  std::array<std::size_t, SLOTS> sizes_{};

  std::mutex m_;
  std::condition_variable work_;     // new block or stop, for the stages
  std::condition_variable done_cv_;  // a block done or a stage failed, for the caller
  std::uint64_t produced_ = 0;       // written by the caller under m_
  std::array<std::uint64_t, 2> count_{};  // blocks completed per stage
  std::array<StageFailure, 2> failures_{};
  bool stopping_ = false;

  std::thread writer_;
  std::thread hasher_;
};

// How far a stream got: blocks and bytes written and hashed.
struct StreamProgress {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
};

// Pulls the body of `response` through `pipe` to its end, reading the next
// block while earlier ones are written and hashed. Each block is counted in
// `progress` and reported to `on_block` (when given) only once it is both
// written and hashed, so the calls and the failures seen are those of doing
// the three in turn. A body cut short ends the stream like its end when
// `cut_is_end`. A failure is rethrown after the blocks before it were
// reported; the pipeline is left for the caller to stop.
void stream_blocks(Response& response, BlockPipeline& pipe, bool cut_is_end, StreamProgress& progress,
                   const std::function<void(std::uint64_t bytes)>& on_block);

}  // namespace vintaro_launcher::net::detail
