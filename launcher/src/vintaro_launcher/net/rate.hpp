// A cap on the bytes per second that transfers take together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vintaro_launcher::net {

class RateLimit {
 public:
  explicit RateLimit(std::uint64_t bytes_per_second) : rate_(bytes_per_second ? bytes_per_second : 1) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  std::uint64_t bytes_per_second() const { return rate_; }
  // The most one transfer reads at a time under the cap: a twentieth of a
  // second's worth, at least 4 KiB and at most 256 KiB.
  std::size_t quantum() const;
  // Counts n bytes just read and waits until every holder together is back
  // at the rate: the bytes taken so far are due one after the other at the
  // rate, from the first or from the end of the last idle time (an idle cap
  // saves nothing up). False, at once, when `stop` (asked every 50 ms)
  // says so while it waits.
  bool take(std::uint64_t n, const std::function<bool()>& stop = nullptr);

 private:
  const std::uint64_t rate_;
  std::mutex m_;
  std::chrono::steady_clock::time_point due_{};  // when the bytes taken so far are due
};

}  // namespace vintaro_launcher::net
