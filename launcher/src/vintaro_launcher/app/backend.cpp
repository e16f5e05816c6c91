// The window controller's collaborators: the launcher's own modules.
#include "vintaro_launcher/app/controller.hpp"
#include "vintaro_launcher/launcher/failure_log.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/selfupdate.hpp"
#include "vintaro_launcher/launcher/shortcut.hpp"
#include "vintaro_launcher/launcher/uninstall.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::app {

// Builds the production Backend: each member is a lambda that forwards to updater, selfupdate,
// shortcut, uninstall, prefs, platform, proc or failure_log. Along the way it adapts the
// controller's arguments (a Config, a whole Release) to what those modules take (a Source, the
// manifest's launcher section).
Backend Backend::real() {
  Backend b;
  b.fetch_manifest = [](const config::Config& cfg) {
    // A copy of the source gets a note callback, so whatever the manifest fetch reports through it
    // lands in the failure log under "servers". The signature fetch below takes the plain source
    // without that callback.
    release::Source src = cfg.source();
    src.note = [](const std::string& text) { failure_log::note("servers", text); };
    return updater::fetch_manifest(src);
  };
  b.fetch_signature = [](const config::Config& cfg) { return updater::fetch_signature(cfg.source()); };
  b.load_installed = [](const fs::path& dir, const release::Game* expected) {
    return updater::load_installed(dir, expected);
  };
  b.compute_plan = [](const release::Release& m, const fs::path& dir,
                       const std::optional<updater::Installed>& installed) {
    return updater::compute_plan(m, dir, installed);
  };
  b.apply_locked = [](const config::Config& cfg, const release::Release& m, const updater::ProgressCb& cb,
                      const updater::ApplyControl& control) {
    // The controller's progress callback and ApplyControl pass through unchanged; the fourth
    // argument of updater::apply_locked is given as nullptr.
    updater::apply_locked(cfg.source(), m, cb, nullptr, control);
  };
  b.launch_cmd = [](const release::Release& m, const fs::path& dir) { return updater::launch_cmd(m, dir); };
  b.uninstall_game = [](const fs::path& dir) { updater::uninstall_game(dir); };
  b.partial_bytes = [](const fs::path& dir, const release::Release* m) { return updater::partial_bytes(dir, m); };
  b.remove_partial = [](const fs::path& dir, const release::Release* m) {
    updater::remove_partial_downloads(dir, m);
  };
  b.ensure_shortcut = [] { shortcut::ensure(); };
  b.can_uninstall = [] { return uninstall::can_uninstall(); };
  b.uninstall_launcher = [] { return uninstall::uninstall_launcher(); };
  // The four self-update members all hand selfupdate only m.launcher, never the game part of the
  // release.
  b.launcher_state = [](const release::Release& m) { return selfupdate::check(m.launcher); };
  b.can_self_update = [](const release::Release& m, const config::Config& cfg) {
    return selfupdate::can_self_update(m.launcher, cfg);
  };
  b.site_url = [](const release::Release& m) { return selfupdate::site_url(m.launcher); };
  b.try_self_update = [](const config::Config& cfg, const release::Release& m, const net::DownloadProgress& progress) {
    return selfupdate::try_self_update(cfg, m.launcher, progress);
  };
  b.get_lang = [] { return prefs::get_lang(); };
  b.set_lang = [](const std::string& lang) { prefs::set_lang(lang); };
  b.get_game_lang = [] { return prefs::get_game_lang(); };
  b.open_url = [](const std::string& url) { return platform::open_url(url); };
  b.spawn = [](const std::vector<std::string>& argv, const fs::path& cwd,
               const std::map<std::string, std::string>& env) { return proc::spawn(argv, cwd, env); };
  b.environment = [] { return platform::environment(); };
  b.log_failure = [](std::string_view where, const std::exception& e) { failure_log::record(where, e); };
  b.log_note = [](std::string_view where, std::string_view text) { failure_log::note(where, text); };
  // Development mode is on whenever runmode does not report a packaged executable; the controller
  // copies it into _dev once, at construction.
  b.dev = !runmode::is_packaged();
  return b;
}

}  // namespace vintaro_launcher::app
