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

// The directories the launcher loads its Tcl and Tk libraries from, in
// order: the Tcl/Tk runtime unpacked from its bundle (when the bundle carries
// one, under bundle::TCLTK_DIR), then, on Windows, the executable's own
// directory. Both libraries come from the same directory, each by its full
// path, so that no library of that name in the working directory, on the
// search path or in the system is loaded. An empty list (a Linux launcher
// without a runtime of its own: a development build) leaves the search to
// the system loader, by name.
std::vector<std::filesystem::path> runtime_dirs(bool windows, const std::optional<std::filesystem::path>& bundle_dir,
                                                bool bundle_carries_tcltk, const std::filesystem::path& exe_dir);

// The script libraries of a runtime directory, for Tcl's tcl_library and
// Tk's tk_library: <dir>/tcl8.6 and <dir>/tk8.6 (UTF-8, `/` separated), each
// only when it is a directory there. Without them Tcl and Tk search their
// own default places.
struct ScriptLibraries {
  std::optional<std::string> tcl;
  std::optional<std::string> tk;
};
ScriptLibraries script_libraries(const std::filesystem::path& dir);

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
