// Placeholder window subsystem: loads the Tk libraries so that the window
// path reports a missing toolkit correctly.
#include <dlfcn.h>

#include <iostream>

#include "vintaro_launcher/window.hpp"

namespace vintaro_launcher::window {

std::optional<std::string> load() {
  for (const char* lib : {"libtcl8.6.so", "libtk8.6.so"}) {
    if (!dlopen(lib, RTLD_NOW | RTLD_LOCAL)) {
      const char* e = dlerror();
      return std::string(e ? e : lib);
    }
  }
  return std::nullopt;
}

int run(const config::Config&) {
  std::cerr << "window: not available yet" << std::endl;
  return 1;
}

}  // namespace vintaro_launcher::window
