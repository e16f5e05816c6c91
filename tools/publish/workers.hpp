// A fixed set of threads that run the items of a batch: run(n, fn) calls
// fn(0) .. fn(n - 1), each once, on the workers and the calling thread, and
// returns when all have returned. The first exception an item throws is
// rethrown by run() once every item has ended (items not yet started are
// skipped). What an item does must not depend on which thread runs it or
// when: the caller combines the results in item order, so the outcome is the
// same for any number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vintaro_publish {

class Workers {
 public:
  // threads: how many threads work on a batch in all, the caller's
  // included; 0 means one per core.
  explicit Workers(unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned threads() const { return static_cast<unsigned>(pool_.size()) + 1; }

  void run(std::size_t n, const std::function<void(std::size_t)>& fn);

 private:
  void work();
  void take_items(const std::function<void(std::size_t)>& fn, std::size_t n);

  std::vector<std::thread> pool_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::uint64_t batch_ = 0;  // bumped for every run()
  bool stop_ = false;
  std::size_t busy_ = 0;     // workers inside the current batch
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

}  // namespace vintaro_publish
