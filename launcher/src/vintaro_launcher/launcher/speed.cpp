/*
 * Turns samples of a growing byte count into a smoothed bytes-per-second rate and a time left,
 * then into text for display. Estimate::add keeps the first sample, the last accepted sample and
 * the smoothed rate. rate() and seconds_left() read those values. time_left_text and detail_text
 * build the text from them.
 */
#include "vintaro_launcher/launcher/speed.hpp"

#include "vintaro_launcher/launcher/i18n.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vintaro_launcher::speed {

namespace {
constexpr double MIN_STEP_S = 0.25;  // samples closer than this wait for the next one
}  // namespace

void Estimate::add(std::uint64_t done, double t) {
  // A first sample resets the baseline to this one, and so does a count below the last accepted
  // one, by any amount.
  if (!started_ || done < done_) {
    started_ = true;
    t0_ = t_ = t;
    done0_ = done_ = done;
    smoothed_ = 0;
    return;
  }
  const double dt = t - t_;
  // t_ is not moved here, so close samples build up until 0.25 s have passed since the last
  // accepted one.
  if (dt < MIN_STEP_S) return;
  const double instant = static_cast<double>(done - done_) / dt;
  // For the first 5 s the rate is the plain average since the first sample: 3 MB after 2 s gives
  // 1.5 MB/s.
  if (t - t0_ <= SMOOTHING_S) {
    smoothed_ = static_cast<double>(done - done0_) / (t - t0_);
  } else {
    // The weight grows with the gap between samples: dt 0.5 gives 1 - e^-0.1, about 0.095.
    const double weight = 1.0 - std::exp(-dt / SMOOTHING_S);
    smoothed_ += weight * (instant - smoothed_);
  }
  t_ = t;
  done_ = done;
}

std::optional<double> Estimate::rate() const {
  if (!started_ || t_ - t0_ < FIRST_ESTIMATE_S) return std::nullopt;
  return smoothed_;
}

std::optional<double> Estimate::seconds_left(std::uint64_t done, std::uint64_t total) const {
  const auto r = rate();
  if (!r || *r <= 0) return std::nullopt;
  // With a positive rate and done >= total, the result is 0 instead of a negative time.
  return done >= total ? 0.0 : static_cast<double>(total - done) / *r;
}

std::string time_left_text(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  if (seconds <= 55) {
    // Values are rounded up to steps of 5 with a floor of 5: 12 s gives ceil(2.4) * 5 = 15 s, and
    // 0 gives 5 s.
    const long s = std::max(5L, static_cast<long>(std::ceil(seconds / 5.0)) * 5);
    return std::to_string(s) + " s";
  }
  // 56 s rounds to 1 min, and 3599 s rounds to 60, so it reads "1 h 00 min".
  const long minutes = std::max(1L, static_cast<long>(std::lround(seconds / 60.0)));
  if (minutes < 60) return std::to_string(minutes) + " min";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld h %02ld min", minutes / 60, minutes % 60);
  return buf;
}

std::string detail_text(std::uint64_t done, std::uint64_t total, std::optional<double> rate,
                        std::optional<double> seconds_left, const std::string& lang) {
  std::string text = i18n::tr("download_sizes", lang,
                              {{"done", i18n::format_size(done, lang)}, {"total", i18n::format_size(total, lang)}});
  if (!rate) return text;
  // A rate of zero or below is shown as 0 B/s.
  text += ", " + i18n::format_size(static_cast<std::uint64_t>(*rate > 0 ? *rate : 0), lang) + "/s";
  if (seconds_left && done < total) {
    text += ", " + i18n::tr("time_left", lang, {{"left", time_left_text(*seconds_left)}});
  }
  return text;
}

}  // namespace vintaro_launcher::speed
