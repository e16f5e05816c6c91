/*
 * Runs a downloaded body through two worker threads, one writing and one hashing, over a ring of
 * SLOTS preallocated blocks. The caller fills a slot and calls publish, which bumps produced_.
 * Each stage wakes on work_, takes its next block, runs its stage function outside the lock, then
 * either bumps its own count_ or records a failure and exits. The caller waits on done_cv_ for the
 * slower stage's count. All counters, sizes, failures and the stop flag are shared under m_.
 */
#include "vintaro_launcher/net/pipeline.hpp"

#include <algorithm>

namespace vintaro_launcher::net::detail {

BlockPipeline::BlockPipeline(BlockStage write, BlockStage hash, std::size_t block_size)
    : stages_{std::move(write), std::move(hash)}, block_size_(block_size) {
  // Buffers are sized before either thread starts and never resized, so the data pointers a stage
  // takes under the lock stay valid after it unlocks.
  for (auto& b : blocks_) b.resize(block_size_);
  writer_ = std::thread([this] { run(Stage::write); });
  // If the hasher thread cannot start, the constructor throws and no destructor runs, so stop()
  // must join the already running writer first; a joinable std::thread being destroyed would
  // terminate the program.
  try {
    hasher_ = std::thread([this] { run(Stage::hash); });
  } catch (...) {
    stop();
    throw;
  }
}

void BlockPipeline::publish(std::size_t n) {
  {
    std::lock_guard lk(m_);
    // The slot wraps modulo SLOTS, so block 5 lands in slot 1; the caller must not refill that
    // slot until wait_done shows block 1 is done.
    sizes_[produced_ % SLOTS] = n;
    ++produced_;
  }
  work_.notify_all();
}

std::uint64_t BlockPipeline::wait_done(std::uint64_t want) {
  std::unique_lock lk(m_);
  done_cv_.wait(lk, [&] { return done_count() >= want || settled_after_failure(); });
  return done_count();
}

void BlockPipeline::rethrow_failure() {
  std::lock_guard lk(m_);
  const StageFailure& w = failures_[0];
  const StageFailure& h = failures_[1];
  // A tie goes to the write: if both stages failed at block 3, the write error is rethrown.
  if (w.error && (!h.error || w.block <= h.block)) std::rethrow_exception(w.error);
  std::rethrow_exception(h.error);
}

std::optional<std::uint64_t> BlockPipeline::hash_failed_at() {
  std::lock_guard lk(m_);
  if (!failures_[1].error) return std::nullopt;
  return failures_[1].block;
}

bool BlockPipeline::write_failed() {
  std::lock_guard lk(m_);
  return failures_[0].error != nullptr;
}

void BlockPipeline::stop() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  work_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
}

// Settled means a failure exists and every stage without one has caught up with produced_; with
// the write failed at block 2, produced_ 4 and the hash count at 3, the caller keeps waiting.
bool BlockPipeline::settled_after_failure() const {
  if (!failures_[0].error && !failures_[1].error) return false;
  for (int i = 0; i < 2; ++i) {
    if (!failures_[i].error && count_[i] < produced_) return false;
  }
  return true;
}

void BlockPipeline::run(Stage stage) {
  const int i = static_cast<int>(stage);
  std::unique_lock lk(m_);
  for (;;) {
    work_.wait(lk, [&] { return stopping_ || count_[i] < produced_; });
    // stopping_ is checked before the block count, so stop() abandons blocks still queued.
    if (stopping_) return;
    const std::uint64_t k = count_[i];
    const char* data = blocks_[k % SLOTS].data();
    const std::size_t n = sizes_[k % SLOTS];
    // Unlocking while the stage runs lets the caller publish and the other stage work at the same
    // time.
    lk.unlock();
    std::exception_ptr error;
    try {
      stages_[i](data, n);
    } catch (...) {
      error = std::current_exception();  // recorded below and rethrown to the caller
    }
    lk.lock();
    if (error) {
      // The failed block k is not counted, so done_count stays at or below k.
      failures_[i] = StageFailure{error, k};
    } else {
      ++count_[i];
    }
    done_cv_.notify_all();
    if (error) return;
  }
}

}  // namespace vintaro_launcher::net::detail
