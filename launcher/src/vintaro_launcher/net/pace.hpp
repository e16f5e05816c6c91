// The time rule every transfer obeys, whatever the backend: a reply's head
// must be complete within the client's timeout of the request, and a body
// that receives fewer than SLOW_FLOOR bytes in any window of that length
// fails as too_slow. A server cannot keep a transfer open by sending a byte
// now and then, and a slow but working link is never cut off: the floor is
// per transfer, so eight downloads sharing 5 KB/s still move about 19 KB
// each per window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace vintaro_launcher::net {

inline constexpr std::uint64_t SLOW_FLOOR = 1024;  // bytes a body must receive in every window

// Tracks the bytes of one body against the rule. Time is the body's own
// clock: the time spent waiting for the network since the head arrived, so
// that a reader that stops reading for a while (its disk is busy, it is
// paused) is not taken for a slow server.
class BodyPace {
 public:
  using Duration = std::chrono::steady_clock::duration;

  BodyPace(Duration window, std::uint64_t floor) : window_(window), floor_(floor) {}

  // n bytes arrived at `at` (never earlier than a previous call's `at`).
  void add(std::uint64_t n, Duration at);
  // True when the window that ends at `at` (a whole window into the body)
  // received fewer than the floor.
  bool too_slow(Duration at) const;
  // How long from `at` until too_slow holds if nothing more arrives (zero
  // when it holds already).
  Duration time_left(Duration at) const;

  std::uint64_t total() const { return total_; }
  Duration window() const { return window_; }
  std::uint64_t floor() const { return floor_; }

 private:
  // Bytes received up to and including `at` (as far as the samples tell).
  std::uint64_t received_by(Duration at) const;
  void prune(Duration at);

  Duration window_;
  std::uint64_t floor_;
  std::uint64_t total_ = 0;
  // (time, bytes received by then), oldest first; at most one sample per
  // 64th of the window, so a window holds at most about 65.
  std::deque<std::pair<Duration, std::uint64_t>> samples_;
};

}  // namespace vintaro_launcher::net
