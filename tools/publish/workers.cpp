/*
 * run() publishes a batch under the mutex by setting fn_ and n_ and bumping batch_. Pool threads
 * wake on that change, and they and the caller then share items through the atomic next_ counter.
 * busy_ lets run() wait for the workers before it clears fn_ and rethrows the first stored
 * exception.
 */
#include "workers.hpp"

#include <algorithm>

namespace vintaro_publish {

Workers::Workers(unsigned threads) {
  // hardware_concurrency() may report 0. The caller counts as one thread, so the pool gets threads
  // - 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads; ++i) pool_.emplace_back([this] { work(); });
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : pool_) t.join();
}

void Workers::take_items(const std::function<void(std::size_t)>& fn, std::size_t n) {
  for (;;) {
    if (failed_.load(std::memory_order_relaxed)) return;
    // fetch_add gives each index to one thread only.
    const std::size_t i = next_.fetch_add(1);
    if (i >= n) return;
    try {
      fn(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_ = true;
    }
  }
}

void Workers::work() {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // seen stops a worker from rejoining a batch it has already handled.
      start_.wait(lock, [&] { return stop_ || batch_ != seen; });
      if (stop_) return;
      seen = batch_;
      // A batch that ended before this thread woke is left alone.
      if (!fn_) continue;
      fn = fn_;
      n = n_;
      // busy_ is raised under the same lock that read fn_, so run() cannot clear fn_ while this
      // worker still uses it.
      ++busy_;
    }
    take_items(*fn, n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
    done_.notify_all();
  }
}

void Workers::run(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fn_ = &fn;
    n_ = n;
    next_ = 0;
    failed_ = false;
    error_ = nullptr;
    ++batch_;
  }
  if (!pool_.empty() && n > 1) start_.notify_all();
  take_items(fn, n);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Every item is taken once next_ passes n_; wait for those still running.
    done_.wait(lock, [&] { return busy_ == 0; });
    error = error_;
    // A worker that wakes late then finds no batch.
    fn_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace vintaro_publish
