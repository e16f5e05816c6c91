// Tcl/Tk 8.6 opened at run time, so that the headless modes never need the
// toolkit: the functions the window uses, looked up once. Only tcl.h is
// included, for types; tk.h is left out because it pulls in X11.
// Internal to the window (tk.cpp, tk_api.cpp).
#pragma once

#include <tcl.h>

#include <optional>
#include <string>

#include "vintaro_launcher/app/tk.hpp"

namespace vintaro_launcher::app_tk {

// Tk's own entry points, declared here because tk.h pulls in X11.
using TkInitFn = int (*)(Tcl_Interp*);
using TkNumMainWindowsFn = int (*)();

struct Api {
  decltype(&Tcl_FindExecutable) FindExecutable = nullptr;
  decltype(&Tcl_CreateInterp) CreateInterp = nullptr;
  decltype(&Tcl_DeleteInterp) DeleteInterp = nullptr;
  decltype(&Tcl_Init) Init = nullptr;
  decltype(&Tcl_SetVar2) SetVar2 = nullptr;
  decltype(&Tcl_GetVar2) GetVar2 = nullptr;
  decltype(&Tcl_EvalEx) EvalEx = nullptr;
  decltype(&Tcl_GetStringResult) GetStringResult = nullptr;
  decltype(&Tcl_Merge) Merge = nullptr;
  decltype(&Tcl_Alloc) Alloc = nullptr;
  decltype(&Tcl_Free) Free = nullptr;
  decltype(&Tcl_CreateObjCommand) CreateObjCommand = nullptr;
  decltype(&Tcl_GetString) GetString = nullptr;
  decltype(&Tcl_DoOneEvent) DoOneEvent = nullptr;
  decltype(&Tcl_ThreadQueueEvent) ThreadQueueEvent = nullptr;
  decltype(&Tcl_ThreadAlert) ThreadAlert = nullptr;
  decltype(&Tcl_GetCurrentThread) GetCurrentThread = nullptr;
  decltype(&Tcl_CreateTimerHandler) CreateTimerHandler = nullptr;
  decltype(&Tcl_DeleteTimerHandler) DeleteTimerHandler = nullptr;
  decltype(&Tcl_FinalizeThread) FinalizeThread = nullptr;
  TkInitFn TkInit = nullptr;
  TkNumMainWindowsFn TkGetNumMainWindows = nullptr;
  // Where the libraries' script libraries are, when they came with them
  // (set as tcl_library and tk_library before Tcl_Init and Tk_Init).
  ScriptLibraries libraries;
};

// Filled by load_tk(); read-only afterwards.
extern Api g_api;

// Opens the libraries and fills g_api. Returns the loader's failure text, or
// nullopt. Idempotent. (Declared for callers in tk.hpp as well.)
std::optional<std::string> load_tk();

// The X server's resource string (its RESOURCE_MANAGER property, where a
// desktop sets Xft.dpi) on `display`, read through libX11, the library Tk
// itself draws with; nullopt when there is none or libX11 cannot be opened.
// Only an X11 window asks.
std::optional<std::string> x_resources(const char* display);

}  // namespace vintaro_launcher::app_tk
