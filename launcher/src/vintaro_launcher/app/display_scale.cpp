/*
 * Reads the Xft.dpi value out of an X resource string, turns a resolution into a window scale in
 * quarter steps from 1 to 4, and multiplies standard pixel sizes by that scale; the window uses
 * them in that order.
 */
#include "vintaro_launcher/app/display_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vintaro_launcher::app {

std::optional<double> xft_dpi(std::string_view resources) {
  std::optional<double> found;
  while (!resources.empty()) {
    const auto nl = resources.find('\n');
    std::string_view line = resources.substr(0, nl);
    // Without a newline the rest is the last line, and the loop ends after it.
    resources = nl == std::string_view::npos ? std::string_view{} : resources.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != "Xft.dpi") continue;
    // Copied so strtod reads up to a terminating null, which a string_view need not have.
    std::string value(line.substr(colon + 1));
    const char* begin = value.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    char* end = nullptr;
    const double dpi = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r')) ++end;
    // The last definition wins, as in the resource database.
    if (end != begin && end && *end == '\0' && std::isfinite(dpi) && dpi > 0) found = dpi;
    else found = std::nullopt;
  }
  return found;
}

double window_scale(double dpi) {
  if (!std::isfinite(dpi) || dpi <= 0) return 1.0;
  // At 120 DPI: 120/96 = 1.25, times 4 is 5, so 1.25; at 110 DPI 4.58 rounds to 5, also 1.25; 72
  // DPI gives 0.75, raised to 1.
  return std::clamp(std::round(dpi / 96.0 * 4.0) / 4.0, 1.0, 4.0);
}

int scaled(int px, double scale) { return static_cast<int>(std::lround(px * scale)); }

}  // namespace vintaro_launcher::app
