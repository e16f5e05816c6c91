#include "vintaro_launcher/app/tk_api.hpp"

#include <mutex>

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

}  // namespace

std::optional<std::string> load_tk() {
  std::lock_guard lock(g_load_mu);
  if (g_loaded) return std::nullopt;
  std::string err;
  void* tcl = platform::load_library(platform::tcl_library_name(), err);
  if (!tcl) return err;
  void* tk = platform::load_library(platform::tk_library_name(), err);
  if (!tk) return err;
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
