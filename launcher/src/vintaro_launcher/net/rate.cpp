/*
 * Paces every transfer sharing one RateLimit by a single due time that each take pushes forward by
 * n / rate seconds; the caller then sleeps until that point.
 */
#include "vintaro_launcher/net/rate.hpp"

#include <algorithm>
#include <thread>

namespace vintaro_launcher::net {

std::size_t RateLimit::quantum() const {
  // At 1,000,000 bytes per second this is 50,000; at 10,000 it would be 500, raised to 4096.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_ / 20, 4096, 262144));
}

bool RateLimit::take(std::uint64_t n, const std::function<bool()>& stop) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  clock::time_point due;
  {
    std::lock_guard lk(m_);
    // Moving a lagging due_ up to now gives idle time no credit.
    if (due_ < now) due_ = now;
    due_ += std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
    due = due_;
  }
  for (auto t = clock::now(); t < due; t = clock::now()) {
    if (stop && stop()) return false;
    std::this_thread::sleep_for(std::min<clock::duration>(due - t, std::chrono::milliseconds(50)));
  }
  return !(stop && stop());
}

}  // namespace vintaro_launcher::net
