// The launcher window, loaded only on the window path.
#pragma once

#include <optional>
#include <string>

#include "vintaro_launcher/launcher/config.hpp"

namespace vintaro_launcher::window {

// Loads the GUI toolkit at run time. Returns the loader's failure message,
// or nullopt when the window can be used.
std::optional<std::string> load();

// Builds the launcher window with `cfg`, runs it until it is closed and
// returns the exit status.
int run(const config::Config& cfg);

}  // namespace vintaro_launcher::window
