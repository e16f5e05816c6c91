#include "vintaro_launcher/app/tk_api.hpp"

#include <mutex>

#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::app_tk {

Api g_api;

namespace {

std::mutex g_load_mu;
bool g_loaded = false;

template <typename F>
bool sym(void* lib, const char* name, F& out, std::string& err) {
  void* p = platform::library_symbol(lib, name, err);
  if (!p) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

void* load_first(const std::vector<std::string>& candidates, std::string& err) {
  for (const auto& c : candidates) {
    std::string e;
    if (void* lib = platform::load_library(c, e)) return lib;
    if (err.empty()) err = e;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> library_candidates(const std::string& name, bool windows,
                                            const std::optional<std::filesystem::path>& bundle_dir,
                                            const std::filesystem::path& exe_dir) {
  if (!windows) return {name};
  std::vector<std::string> out;
  if (bundle_dir && !bundle_dir->empty()) out.push_back(platform::path_to_utf8((*bundle_dir / name).make_preferred()));
  if (!exe_dir.empty()) out.push_back(platform::path_to_utf8((exe_dir / name).make_preferred()));
  return out;
}

std::optional<std::string> load_tk() {
  std::lock_guard lock(g_load_mu);
  if (g_loaded) return std::nullopt;
  std::string err;
  const auto bundle_dir = runmode::bundle_resource_dir();
  const auto exe_dir = runmode::executable_path().parent_path();
  const bool windows = platform::is_windows();
  void* tcl = load_first(library_candidates(platform::tcl_library_name(), windows, bundle_dir, exe_dir), err);
  if (!tcl) return err.empty() ? std::string(platform::tcl_library_name()) + ": not found" : err;
  void* tk = load_first(library_candidates(platform::tk_library_name(), windows, bundle_dir, exe_dir), err);
  if (!tk) return err.empty() ? std::string(platform::tk_library_name()) + ": not found" : err;
  Api a;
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

}  // namespace vintaro_launcher::app_tk
