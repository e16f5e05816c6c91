#include "vintaro_launcher/net/pace.hpp"

#include <algorithm>

namespace vintaro_launcher::net {

void BodyPace::add(std::uint64_t n, Duration at) {
  if (n == 0) return;
  total_ += n;
  // Arrivals within one 64th of the window share a sample, dated by the
  // latest of them: a byte may count as later than it came, never earlier,
  // which errs in the reader's favour.
  const auto bucket = [this](Duration t) { return t / std::max(window_ / 64, Duration{1}); };
  if (!samples_.empty() && bucket(samples_.back().first) == bucket(at)) {
    samples_.back() = {at, total_};
  } else {
    samples_.emplace_back(at, total_);
  }
  prune(at);
}

void BodyPace::prune(Duration at) {
  // Only the last sample at or before the window's start is ever needed.
  while (samples_.size() >= 2 && samples_[1].first <= at - window_) samples_.pop_front();
}

std::uint64_t BodyPace::received_by(Duration at) const {
  std::uint64_t got = 0;
  for (const auto& [when, bytes] : samples_) {
    if (when > at) break;
    got = bytes;
  }
  return got;
}

bool BodyPace::too_slow(Duration at) const {
  if (at < window_) return false;
  return total_ - received_by(at - window_) < floor_;
}

BodyPace::Duration BodyPace::time_left(Duration at) const {
  // With nothing more arriving, the rule first holds once the window's start
  // passes the oldest sample after which less than the floor arrived.
  Duration start{0};
  for (const auto& [when, bytes] : samples_) {
    if (total_ - bytes < floor_) {
      start = when;
      break;
    }
  }
  if (total_ < floor_) start = Duration{0};
  const Duration fires = std::max(window_, start + window_);
  return fires > at ? fires - at : Duration{0};
}

}  // namespace vintaro_launcher::net
