/*
 * Finds and opens the Tcl and Tk shared libraries at run time, then resolves the Tcl and Tk
 * functions the window calls into one table published as g_api. runtime_dirs and script_libraries
 * decide where to look and which script directories to give Tcl and Tk. load_tk walks those
 * directories, or falls back to the system loader by name, and stores the table only after every
 * lookup has succeeded. A mutex and a loaded flag make any call after the first success return at
 * once. x_resources separately opens libX11 to read the X server's resource string.
 */
#include "vintaro_launcher/app/tk_api.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "vintaro_launcher/launcher/bundle.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::app_tk {

// Every pointer starts null; the table is replaced as a whole only at the end of a successful
// load_tk, so a failed attempt leaves it as it was.
Api g_api;

namespace {

std::mutex g_load_mu;
// Set only after all symbols resolve, so a failed load is tried again in full on the next call.
bool g_loaded = false;

// Shorter to read in the long tables below.
template <typename F>
bool sym(void* lib, const char* name, F& out, std::string& err) {
  return platform::library_function(lib, name, out, err);
}

}  // namespace

std::vector<std::filesystem::path> runtime_dirs(bool windows, const std::optional<std::filesystem::path>& bundle_dir,
                                                bool bundle_carries_tcltk, const std::filesystem::path& exe_dir) {
  std::vector<std::filesystem::path> out;
  // Example: on Windows with a bundle that carries the runtime this gives [bundle/TCLTK_DIR,
  // exe_dir]; on Linux without a bundle it gives an empty list.
  if (bundle_dir && !bundle_dir->empty() && bundle_carries_tcltk) out.push_back(*bundle_dir / bundle::TCLTK_DIR);
  if (windows && !exe_dir.empty()) out.push_back(exe_dir);
  return out;
}

ScriptLibraries script_libraries(const std::filesystem::path& dir) {
  ScriptLibraries out;
  auto at = [&](const char* name) -> std::optional<std::string> {
    std::error_code ec;
    const auto p = dir / name;
    // The error_code overload turns a missing or unreadable path into nullopt instead of an
    // exception.
    if (!std::filesystem::is_directory(p, ec)) return std::nullopt;
    std::string s = platform::path_to_utf8(p);
    // Example: C:\rt\tcl8.6 becomes C:/rt/tcl8.6, a form Tcl accepts on Windows too.
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  out.tcl = at("tcl8.6");
  out.tk = at("tk8.6");
  return out;
}

std::optional<std::string> load_tk() {
  std::lock_guard lock(g_load_mu);
  if (g_loaded) return std::nullopt;
  std::string err;
  void* tcl = nullptr;
  void* tk = nullptr;
  Api a;
  const auto bundle_dir = runmode::bundle_resource_dir();
  std::error_code ec;
  // The directory is checked on disk here; runtime_dirs takes the flag as given.
  const bool carried = bundle_dir && std::filesystem::is_directory(*bundle_dir / bundle::TCLTK_DIR, ec);
  const auto dirs =
      runtime_dirs(platform::is_windows(), bundle_dir, carried, runmode::executable_path().parent_path());
  if (dirs.empty()) {
    // With no runtime directory the libraries are found by name, and the loader's own message is
    // returned on failure.
    tcl = platform::load_library(platform::tcl_library_name(), err);
    if (!tcl) return err;
    tk = platform::load_library(platform::tk_library_name(), err);
    if (!tk) return err;
  } else {
    // The first directory whose Tcl loads provides Tk as well; the failure
    // reported is that of the first place tried. (Tk's own reference to
    // libtcl8.6.so on Linux is the library just loaded: the dynamic loader
    // matches it by its name.)
    for (const auto& dir : dirs) {
      std::string e;
      tcl = platform::load_library(platform::path_to_utf8(dir / platform::tcl_library_name()), e);
      if (!tcl) {
        if (err.empty()) err = e;
        continue;
      }
      // Cleared so that a Tk failure reports Tk's message, not a Tcl failure from an earlier
      // directory.
      err.clear();
      tk = platform::load_library(platform::path_to_utf8(dir / platform::tk_library_name()), err);
      // A Tk failure in the directory whose Tcl loaded ends the search instead of moving on to the
      // next directory.
      if (!tk) return err;
      a.libraries = script_libraries(dir);
      break;
    }
    // err is still empty only when no attempt left a message; a "<name>: not found" text takes its
    // place.
    if (!tcl) return err.empty() ? std::string(platform::tcl_library_name()) + ": not found" : err;
  }
  // The chain stops at the first missing symbol, leaving that lookup's message in err.
  bool ok = sym(tcl, "Tcl_FindExecutable", a.FindExecutable, err) &&
            sym(tcl, "Tcl_CreateInterp", a.CreateInterp, err) && sym(tcl, "Tcl_DeleteInterp", a.DeleteInterp, err) &&
            sym(tcl, "Tcl_Init", a.Init, err) && sym(tcl, "Tcl_SetVar2", a.SetVar2, err) &&
            sym(tcl, "Tcl_GetVar2", a.GetVar2, err) && sym(tcl, "Tcl_EvalEx", a.EvalEx, err) &&
            sym(tcl, "Tcl_GetStringResult", a.GetStringResult, err) && sym(tcl, "Tcl_Merge", a.Merge, err) &&
            sym(tcl, "Tcl_Alloc", a.Alloc, err) && sym(tcl, "Tcl_Free", a.Free, err) &&
            sym(tcl, "Tcl_CreateObjCommand", a.CreateObjCommand, err) && sym(tcl, "Tcl_GetString", a.GetString, err) &&
            sym(tcl, "Tcl_DoOneEvent", a.DoOneEvent, err) &&
            sym(tcl, "Tcl_ThreadQueueEvent", a.ThreadQueueEvent, err) &&
            sym(tcl, "Tcl_ThreadAlert", a.ThreadAlert, err) &&
            sym(tcl, "Tcl_GetCurrentThread", a.GetCurrentThread, err) &&
            sym(tcl, "Tcl_CreateTimerHandler", a.CreateTimerHandler, err) &&
            sym(tcl, "Tcl_DeleteTimerHandler", a.DeleteTimerHandler, err) &&
            sym(tcl, "Tcl_FinalizeThread", a.FinalizeThread, err) && sym(tk, "Tk_Init", a.TkInit, err) &&
            sym(tk, "Tk_GetNumMainWindows", a.TkGetNumMainWindows, err);
  if (!ok) return err;
  g_api = a;
  g_loaded = true;
  return std::nullopt;
}

std::optional<std::string> x_resources(const char* display) {
  std::string err;
  // Any failure to open the library, resolve a symbol or reach the display yields nullopt, the
  // same as having no resources.
  void* x11 = platform::load_library("libX11.so.6", err);
  if (!x11) return std::nullopt;
  void* (*open_display)(const char*) = nullptr;
  char* (*resource_string)(void*) = nullptr;
  int (*close_display)(void*) = nullptr;
  if (!sym(x11, "XOpenDisplay", open_display, err) || !sym(x11, "XResourceManagerString", resource_string, err) ||
      !sym(x11, "XCloseDisplay", close_display, err))
    return std::nullopt;
  void* dpy = open_display(display);
  if (!dpy) return std::nullopt;
  std::optional<std::string> out;
  // The string is copied into out before close_display, because the pointer belongs to the open
  // display connection.
  if (const char* s = resource_string(dpy)) out = s;
  close_display(dpy);
  return out;
}

}  // namespace vintaro_launcher::app_tk
