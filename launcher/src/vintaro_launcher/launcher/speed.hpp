// The speed of a download and the time it has left, for people to read:
// smoothed over several seconds so that neither jumps with every block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vintaro_launcher::speed {

// Seconds over which the speed is smoothed.
inline constexpr double SMOOTHING_S = 5.0;
// The speed is known once samples span this long.
inline constexpr double FIRST_ESTIMATE_S = 1.0;

// The rate of a growing count of bytes. Until SMOOTHING_S has passed it is
// the average since the first sample; then an exponential average whose
// weight halves every SMOOTHING_S * ln 2 seconds, fed at most four times a
// second. Times are seconds on a monotonic clock.
class Estimate {
 public:
  // `done` bytes at time `t` (never earlier than the previous sample). A
  // count that fell (a download started over) starts the estimate afresh.
  void add(std::uint64_t done, double t);
  // Bytes per second; nullopt until the samples span FIRST_ESTIMATE_S.
  std::optional<double> rate() const;
  // Seconds until `total`; nullopt without a rate, or with a rate of zero.
  std::optional<double> seconds_left(std::uint64_t done, std::uint64_t total) const;
  // Forgets everything (a download paused and started again).
  void reset() { *this = Estimate(); }

 private:
  bool started_ = false;
  double t0_ = 0, t_ = 0;
  std::uint64_t done0_ = 0, done_ = 0;
  double smoothed_ = 0;
};

// A time left as people say it, rounded so that it does not flicker: up to
// 55 seconds in steps of 5, rounded up ("45 s"), up to an hour in whole minutes
// ("2 min"), then hours and minutes ("1 h 05 min"). The units read the same
// in the three languages.
std::string time_left_text(double seconds);

// What a download has done, as people read it in `lang`: the bytes done and
// the total, and once a speed is known the speed and, until the last byte,
// the time left ("1,2 GB de 2,9 GB, 12,3 MB/s, cerca de 2 min").
std::string detail_text(std::uint64_t done, std::uint64_t total, std::optional<double> rate,
                        std::optional<double> seconds_left, const std::string& lang);

}  // namespace vintaro_launcher::speed
