// How large the window is drawn on a display: its pixel sizes are those of a
// standard 96 DPI display times a scale that follows the resolution the
// desktop asks for, so that at 192 DPI the window is twice as large with
// the same layout. Pure rules; the window reads the resolution.
#pragma once

#include <optional>
#include <string_view>

namespace vintaro_launcher::app {

// The resolution an X11 desktop sets for its fonts: the value of Xft.dpi in
// the resource string of the screen (lines "name:<tab>value", as the
// RESOURCE_MANAGER property holds them), or nullopt when it names none or
// no positive number.
std::optional<double> xft_dpi(std::string_view resources);

// The factor for the window's pixel sizes at `dpi` dots per inch: dpi / 96
// rounded to the nearest quarter, at least 1 (a display a little below 96,
// or one that reports its size wrongly, keeps the standard window) and at
// most 4.
double window_scale(double dpi);

// `px` standard pixels at `scale`, rounded to whole pixels.
int scaled(int px, double scale);

}  // namespace vintaro_launcher::app
