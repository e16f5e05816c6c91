#include "vintaro_launcher/launcher/runmode.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "vintaro_launcher/launcher/bundle.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/filelock.hpp"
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
  std::map<std::string, std::string> packed;  // the small files, by name
  std::unique_ptr<filelock::SharedLock> in_use;  // of resource_dir
  bool packed_from_resource_dir = false;         // test hook
};

std::mutex g_mutex;
std::optional<State> g_state;
std::optional<State> g_override;
std::optional<fs::path> g_module_dir_override;

// Whether a bundle entry is kept in memory for the life of the process:
// everything but the Windows Tcl/Tk runtime, which is only loaded from disk.
bool kept_in_memory(const std::string& name) { return name.rfind(std::string(bundle::TCLTK_DIR) + "/", 0) != 0; }

State detect() {
  State st;
  fs::path exe = executable_path();
  std::optional<std::vector<bundle::File>> files;
  try {
    files = bundle::read(exe);
  } catch (const std::exception& e) {
    // A damaged bundle: still a packaged launcher, one that runs without its
    // resources but, having lost its packed key, refuses to update
    // (bundle_failure() carries the reason to the configuration).
    st.packaged = bundle::has_bundle(exe);
    if (st.packaged) st.bundle_failure = e.what();
    return st;
  }
  if (!files) return st;
  st.packaged = true;
  for (const auto& f : *files)
    if (kept_in_memory(f.name)) st.packed.emplace(f.name, f.data);
  try {
    bundle::Unpacked unpacked = bundle::materialize(*files, bundle::cache_root());
    st.resource_dir = std::move(unpacked.dir);
    st.in_use = std::move(unpacked.in_use);
  } catch (const std::exception&) {
    // An unwritable cache: the window goes without its icon (and, on Windows,
    // its bundled Tcl/Tk); the configuration and version are in memory.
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

std::optional<std::string> packed_file(const std::string& name) {
  const auto& st = state();
  if (!st.packaged) return std::nullopt;
  if (st.packed_from_resource_dir) {
    if (!st.resource_dir) return std::nullopt;
    std::error_code ec;
    const fs::path p = *st.resource_dir / platform::path_from_utf8(name);
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return files::try_read(p);
  }
  const auto it = st.packed.find(name);
  if (it == st.packed.end()) return std::nullopt;
  return it->second;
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
  g_override = State{*packaged, std::move(resource_dir), std::move(bundle_failure), {}, nullptr, true};
}

}  // namespace vintaro_launcher::runmode
