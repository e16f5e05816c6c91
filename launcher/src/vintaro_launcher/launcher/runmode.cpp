#include "vintaro_launcher/launcher/runmode.hpp"

#include <mutex>
#include <system_error>

#include "vintaro_launcher/launcher/bundle.hpp"
#include "vintaro_launcher/os/platform.hpp"

#ifndef VINTARO_MODULE_DIR
#define VINTARO_MODULE_DIR "."
#endif

namespace vintaro_launcher::runmode {

namespace {

struct State {
  bool packaged = false;
  std::optional<fs::path> resource_dir;
  std::optional<std::string> bundle_failure;
};

std::mutex g_mutex;
std::optional<State> g_state;
std::optional<State> g_override;
std::optional<fs::path> g_module_dir_override;

State detect() {
  State st;
  fs::path exe = executable_path();
  try {
    auto files = bundle::read(exe);
    if (files) {
      st.packaged = true;
      st.resource_dir = bundle::materialize(*files, bundle::cache_root());
    }
  } catch (const std::exception& e) {
    // A damaged bundle or an unwritable cache: still a packaged launcher, one
    // that runs without its resources but, having lost its packed key, refuses
    // to update (bundle_failure() carries the reason to the configuration).
    st.packaged = bundle::has_bundle(exe);
    if (st.packaged) st.bundle_failure = e.what();
  }
  return st;
}

const State& state() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_state) g_state = detect();
  return *g_state;
}

}  // namespace

bool is_packaged() { return state().packaged; }

std::optional<fs::path> bundle_resource_dir() {
  const auto& st = state();
  if (!st.packaged) return std::nullopt;
  return st.resource_dir;
}

std::optional<std::string> bundle_failure() {
  const auto& st = state();
  if (!st.packaged) return std::nullopt;
  return st.bundle_failure;
}

fs::path executable_path() {
  static const fs::path exe = [] {
    fs::path p = platform::current_executable();
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  }();
  return exe;
}

fs::path module_dir() {
  fs::path dir = VINTARO_MODULE_DIR;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_module_dir_override) dir = *g_module_dir_override;
  }
  std::error_code ec;
  fs::path p = fs::canonical(dir, ec);
  return ec ? dir : p;
}

void override_module_dir_for_tests(std::optional<fs::path> dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_module_dir_override = std::move(dir);
}

void use_launcher_root(const fs::path& root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_module_dir_override = root / "src" / "vintaro_launcher";
}

fs::path launcher_root() {
  fs::path root = module_dir().parent_path().parent_path();
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  return ec ? root : c;
}

void override_for_tests(std::optional<bool> packaged, std::optional<fs::path> resource_dir,
                        std::optional<std::string> bundle_failure) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!packaged) {
    g_override.reset();
    return;
  }
  g_override = State{*packaged, std::move(resource_dir), std::move(bundle_failure)};
}

}  // namespace vintaro_launcher::runmode
