// The Tk side of the launcher window: Tcl/Tk 8.6 opened at run time, the
// widgets, posting from any thread to the event loop, and a few hooks that
// let tests drive the real window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/app/controller.hpp"
#include "vintaro_launcher/launcher/config.hpp"

namespace vintaro_launcher::app_tk {

// Opens the Tcl and Tk libraries and looks up every function the window
// uses. Returns the loader's failure text, or nullopt. Idempotent.
std::optional<std::string> load_tk();

// Where a Tcl/Tk library is looked for, in order. On Windows by full path
// only: in the bundle's resource directory, then beside the executable, so
// that no DLL of that name in the working directory or on the search path is
// loaded. Elsewhere the library name alone, for the system loader.
std::vector<std::string> library_candidates(const std::string& name, bool windows,
                                            const std::optional<std::filesystem::path>& bundle_dir,
                                            const std::filesystem::path& exe_dir);

struct WindowOptions {
  // Answer given to every yes/no question instead of asking (nullopt: ask).
  std::optional<bool> dialog_answer;
};

// Builds the window for `cfg` with `backend`, runs its event loop until the
// window is destroyed and returns 0. When Tk cannot start (no display, for
// example) it prints one line on standard error and returns 1.
int run_window(const config::Config& cfg, app::Backend backend, const WindowOptions& options = {});

// Test hooks. Both may be called from any thread while a window runs.
// Evaluates a Tcl script on the event-loop thread and returns its result
// ("error: <message>" for a Tcl error), or nullopt when no window is running
// or the loop did not answer within `limit`.
std::optional<std::string> eval_on_loop(const std::string& script,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
// Posts an action to the running window's event loop (false: no window).
bool post_to_loop(std::function<void()> action);

}  // namespace vintaro_launcher::app_tk
