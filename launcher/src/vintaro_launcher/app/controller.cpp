// The controller's core: its fields, the check, install and update, removal
// and the language. The screens are in screens.cpp, the background re-check
// and the launcher gate in recheck.cpp, play and the game watch in play.cpp.
#include "vintaro_launcher/app/controller.hpp"

#include <algorithm>

namespace vintaro_launcher::app {

std::shared_ptr<LauncherApp> LauncherApp::create(config::Config cfg, Backend backend, std::shared_ptr<View> view,
                                                 std::shared_ptr<Loop> loop) {
  // Plain new is used because the constructor is private and std::make_shared cannot reach it. The
  // object must be owned by a shared_ptr from the start, since _cmd and _spawn call weak_from_this
  // and shared_from_this.
  return std::shared_ptr<LauncherApp>(
      new LauncherApp(std::move(cfg), std::move(backend), std::move(view), std::move(loop)));
}

LauncherApp::LauncherApp(config::Config c, Backend backend, std::shared_ptr<View> v, std::shared_ptr<Loop> l)
    : cfg(std::move(c)),
      be(std::move(backend)),
      view(std::move(v)),
      loop(std::move(l)),
      _dev(be.dev),
      _poll_ms(static_cast<int>(1000 * std::max<long long>(15, std::min<long long>(cfg.poll_seconds, 86400)))) {
  std::string code;
  // A failing preference read is logged and leaves code empty, so the window falls back to
  // i18n::DEFAULT.
  try {
    code = be.get_lang();
  } catch (const std::exception& e) {
    _log_failure("language preference", e);
  }
  lang_ = code.empty() ? i18n::DEFAULT : code;
  // What the window shows when it is built.
  _shown_status = _text("starting");
  _shown_primary = {"play", [] {}, false};
}

// Each timer is wrapped by _cmd, so a tick that fires after the controller is gone does nothing.
// _sync_game_lang re-arms its own timer.
void LauncherApp::start() {
  loop->after(FIRST_CHECK_MS, _cmd(&LauncherApp::_start_check));
  loop->after(_poll_ms, _cmd(&LauncherApp::_poll_tick));
  loop->after(LANG_SYNC_MS, _cmd(&LauncherApp::_sync_game_lang));
}

// --- fields ----------------------------------------------------------------

State LauncherApp::state() const {
  std::lock_guard lock(mu_);
  return _state;
}

std::string LauncherApp::lang() const {
  std::lock_guard lock(mu_);
  return lang_;
}

std::optional<std::vector<std::string>> LauncherApp::launch_argv() const {
  std::lock_guard lock(mu_);
  return launch_argv_;
}

bool LauncherApp::selfupdate_offered() const {
  std::lock_guard lock(mu_);
  return _selfupdate_offered;
}

std::shared_ptr<const release::Release> LauncherApp::_manifest() const {
  std::lock_guard lock(mu_);
  return manifest;
}

bool LauncherApp::_game_running() {
  std::lock_guard lock(mu_);
  return _game_proc && _game_proc->running();
}

bool LauncherApp::_installed_nonempty(const std::optional<updater::Installed>& installed) const {
  return installed && !installed->empty();
}

std::string LauncherApp::_game_version(const std::optional<std::string>& version) { return version.value_or(""); }

// --- plumbing ----------------------------------------------------------------

Action LauncherApp::_cmd(void (LauncherApp::*method)()) {
  // The action holds only a weak pointer, so a pending timer or button press neither keeps the
  // controller alive nor runs on a destroyed one.
  return [w = weak_from_this(), method] {
    if (auto self = w.lock()) ((*self).*method)();
  };
}

void LauncherApp::_spawn(void (LauncherApp::*method)()) {
  // The worker holds a strong pointer, which keeps the controller, and the raw this captured by
  // its callbacks, alive until the method returns.
  loop->spawn_worker([self = shared_from_this(), method] { ((*self).*method)(); });
}

void LauncherApp::_log_failure(std::string_view where, const std::exception& e) const {
  if (!be.log_failure) return;
  try {
    be.log_failure(where, e);
  } catch (...) {
    // The log is best effort; a failure to record one never reaches the window.
  }
}

void LauncherApp::_set_state(State s) {
  {
    // The lock is released before _refresh_uninstall, which locks mu_ again through state() and
    // _manifest(). Holding a non-recursive std::mutex across that call would deadlock.
    std::lock_guard lock(mu_);
    _state = s;
  }
  _refresh_uninstall();
}

void LauncherApp::_refresh_uninstall() {
  State s = state();
  // The links appear only while idle (ready, update or offline) with no game running; otherwise
  // both links get empty text and no action.
  bool idle = (s == State::ready || s == State::update || s == State::offline) && !_game_running();
  std::uint64_t partial = 0;
  {
    std::lock_guard lock(mu_);
    partial = _partial;
  }
  std::string text, verify_text;
  Action command, verify_command;
  if (idle) {
    std::optional<updater::Installed> installed;
    try {
      const auto m = _manifest();
      // Before any manifest has been fetched, load_installed gets a null expected game.
      installed = be.load_installed(cfg.install_dir, m ? &m->game : nullptr);
    } catch (const std::exception& e) {
      _log_failure("installed state", e);  // taken as nothing installed
    }
    // An unfinished first install is removed as a game is: its downloads
    // would otherwise outlive the launcher.
    if (installed || partial > 0) {
      text = _tr("uninstall_game");
      command = _cmd(&LauncherApp::_on_uninstall);
      // Verify files: beside it while the installed game is ready to play.
      if (s == State::ready && installed) {
        verify_text = _tr("verify_files");
        verify_command = _cmd(&LauncherApp::_on_verify);
      }
    } else if (be.can_uninstall()) {
      text = _tr("uninstall_launcher");
      command = _cmd(&LauncherApp::_on_uninstall_launcher);
    }
  }
  _ui([self = weak_from_this(), text, command, verify_text, verify_command] {
    if (auto s = self.lock()) {
      s->_set_uninstall(text, command);
      s->view->set_verify(verify_text, verify_command);
    }
  });
}

std::uint64_t LauncherApp::_count_partial(const release::Release* release) {
  std::uint64_t bytes = 0;
  try {
    if (be.partial_bytes) bytes = be.partial_bytes(cfg.install_dir, release);
  } catch (const std::exception& e) {
    _log_failure("partial downloads", e);  // counted as none
  }
  // Even a failed count stores 0, replacing any stale figure from an earlier check.
  std::lock_guard lock(mu_);
  _partial = bytes;
  return bytes;
}

// --- checks ----------------------------------------------------------------

void LauncherApp::_start_check() {
  {
    std::lock_guard lock(mu_);
    // A new check clears the verify flag, so a later Update downloads without first re-reading
    // every file.
    _verifying = false;
  }
  _render_checking(Paint::enter);
  _spawn(&LauncherApp::_worker_check);
}

void LauncherApp::_worker_check() {
  try {
    _render_checking(Paint::texts);  // the status line follows once the worker runs
    release::Release fetched;
    try {
      // Only a NetError counts as offline. Any other exception, such as a rejected manifest,
      // reaches the outer handler and the error screen.
      fetched = be.fetch_manifest(cfg);
    } catch (const net::NetError& e) {
      _log_failure("check", e);
      _offline();
      return;
    }
    {
      std::lock_guard lock(mu_);
      manifest = std::make_shared<const release::Release>(std::move(fetched));
    }
    // While the launcher gate holds the window, the game is not evaluated.
    if (!_handle_launcher_update()) return;
    _evaluate_game();
  } catch (const std::exception& e) {
    _log_failure("check", e);
    _render_error(Paint::enter);
  }
}

void LauncherApp::_evaluate_game() {
  auto m = _manifest();
  std::optional<updater::Installed> installed = be.load_installed(cfg.install_dir, &m->game);
  updater::UpdatePlan p = be.compute_plan(*m, cfg.install_dir, installed);
  bool up_to_date = p.up_to_date();
  // Partial bytes are counted only when an update is pending. If nothing is to be done they cannot
  // matter, and the file scan is skipped.
  const std::uint64_t partial = up_to_date ? 0 : _count_partial(m.get());
  {
    std::lock_guard lock(mu_);
    plan = std::move(p);
  }
  _version(_game_version(m->game.version));
  if (up_to_date) {
    {
      std::lock_guard lock(mu_);
      // The plan stays set only when work remains; _worker_download treats a missing plan as
      // nothing to apply unless it is verifying.
      plan.reset();
    }
    auto argv = be.launch_cmd(*m, cfg.install_dir);
    {
      std::lock_guard lock(mu_);
      launch_argv_ = std::move(argv);
    }
    be.ensure_shortcut();
    _render_ready({});
    return;
  }
  _render_update({.cause = UpdateCause::check, .installed = _installed_nonempty(installed), .partial = partial});
}

void LauncherApp::_offline() {
  {
    std::lock_guard lock(mu_);
    // After a failed check, launch_argv() reports nothing until a later check or download sets it
    // again.
    launch_argv_.reset();
  }
  _render_offline(Paint::enter);
}

// --- install and update ----------------------------------------------------

void LauncherApp::_on_update() {
  if (_game_running()) {
    _status(_text("close_to_update"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // A verification that failed or was paused goes on as one.
    _speed.reset();
    _done = _total = 0;
    // Each download gets a fresh stop flag. A pause aimed at an earlier worker, which keeps its
    // own pointer, cannot stop this one.
    _stop = std::make_shared<std::atomic<bool>>(false);
  }
  _render_downloading();
  _spawn(&LauncherApp::_worker_download);
}

void LauncherApp::_on_verify() {
  if (state() != State::ready) return;
  if (_game_running()) {
    _status(_text("close_to_update"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Verify reuses the update path; the worker reads _verifying and has apply_locked check every
    // installed file.
    _verifying = true;
  }
  _on_update();
}

void LauncherApp::_on_pause() {
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard lock(mu_);
    // The state and the flag are read under one lock, so only a download in progress is stopped.
    // The worker sees the flag through control.stopped, and the resulting net::Interrupted leads
    // to the paused screen.
    if (_state != State::downloading) return;
    stop = _stop;
  }
  // The download worker shows the paused screen once its transfers stopped.
  if (stop) stop->store(true);
  _secondary_hide();
}

void LauncherApp::_on_resume() {
  if (state() != State::paused) return;
  // Resuming starts a whole new apply, which plans anew, with a fresh stop flag and speed
  // estimate.
  _on_update();
}

void LauncherApp::_worker_download() {
  try {
    std::shared_ptr<const release::Release> m;
    bool planned = false, verifying = false;
    {
      // Manifest, plan and mode are snapshotted together so that a concurrent check cannot mix two
      // releases.
      std::lock_guard lock(mu_);
      m = manifest;
      planned = plan.has_value();
      verifying = _verifying;
    }
    // Reading every installed file takes a while before the first byte.
    _status(_text(verifying ? "verifying" : "preparing"));
    // This throw reaches the generic handler below and shows the download_failed screen.
    if (!m || !(planned || verifying)) throw std::runtime_error("nothing to apply");
    // Waits while another launcher updates the same directory; the screen
    // stays on its ordinary downloading state meanwhile.
    updater::ApplyControl control;
    control.on_finishing = [this] { _render_finishing(); };
    control.on_note = [this](const std::string& text) {
      if (!be.log_note) return;
      try {
        be.log_note("download", text);
      } catch (...) {
        // Best effort, as the failure log.
      }
    };
    control.verify = verifying;
    std::size_t repaired = 0;
    // repaired takes the size of the plan that apply_locked itself computed, and is reported as n
    // in the "verified" status.
    control.on_planned = [&repaired](const updater::UpdatePlan& p) { repaired = p.to_download.size(); };
    std::shared_ptr<std::atomic<bool>> stop;
    {
      std::lock_guard lock(mu_);
      stop = _stop;
    }
    if (stop) control.stopped = [stop] { return stop->load(); };
    be.apply_locked(
        cfg, *m, [this](std::uint64_t done, std::uint64_t total, const std::string&) { _on_progress(done, total); },
        control);
    be.ensure_shortcut();
    auto argv = be.launch_cmd(*m, cfg.install_dir);
    {
      // On success, plan, verify flag and partial count are cleared together with the new launch
      // command.
      std::lock_guard lock(mu_);
      plan.reset();
      launch_argv_ = std::move(argv);
      _verifying = false;
      _partial = 0;
    }
    _render_ready({.hide_secondary = true});
    if (verifying) _status(_text("verified", {{"n", static_cast<unsigned long long>(repaired)}}));
  } catch (const net::Interrupted&) {
    _render_paused(Paint::enter);
  } catch (const net::NoSpace& e) {
    _log_failure("download", e);
    _count_partial(_manifest().get());
    _render_update({.cause = UpdateCause::no_space, .needed = e.needed(), .available = e.available()});
  } catch (const std::exception& e) {
    _log_failure("download", e);
    _count_partial(_manifest().get());
    _render_update({.cause = UpdateCause::download_failed});
  }
}

void LauncherApp::_on_progress(std::uint64_t done, std::uint64_t total) {
  _set_progress(static_cast<double>(done), static_cast<double>(total));
  const double now = loop->now();
  std::optional<double> rate, left;
  {
    std::lock_guard lock(mu_);
    // The estimate and the last report are updated under one lock. The status is kept as a
    // function of the language that captures the numbers by value, so a language change re-renders
    // the same progress.
    _speed.add(done, now);
    rate = _speed.rate();
    left = _speed.seconds_left(done, total);
    _done = done;
    _total = total;
  }
  _status([=](const std::string& in) { return downloading_text(done, total, rate, left, in); });
}

// --- removal ---------------------------------------------------------------

void LauncherApp::_on_uninstall() {
  // Removal is refused while the game runs and needs the player's confirmation. Removal errors are
  // logged, and the check that follows still runs.
  if (_game_running()) {
    _status(_text("close_to_uninstall"));
    return;
  }
  if (!view->ask_yes_no(_tr("uninstall_game"), _tr("uninstall_game_confirm"))) return;
  try {
    // Unfinished downloads of the release's files first: the marker names
    // only what was installed.
    if (be.remove_partial) be.remove_partial(cfg.install_dir, _manifest().get());
    be.uninstall_game(cfg.install_dir);
  } catch (const std::exception& e) {
    _log_failure("game removal", e);  // a check follows and shows what is left
  }
  {
    std::lock_guard lock(mu_);
    // The launch command and partial count are dropped before the check, so the idle links are
    // recomputed from what actually remains.
    launch_argv_.reset();
    _partial = 0;
  }
  _start_check();
}

void LauncherApp::_on_uninstall_launcher() {
  if (_game_running()) {
    _status(_text("close_to_uninstall"));
    return;
  }
  // Only when uninstall_launcher reports success is the window destroyed; a throw counts as
  // failure and leaves the window open with a status.
  if (!view->ask_yes_no(_tr("uninstall_launcher"), _tr("uninstall_launcher_confirm"))) return;
  _status(_text("uninstalling"));
  bool done = false;
  try {
    // What a download of the game left goes before the launcher that knows it.
    if (be.remove_partial) be.remove_partial(cfg.install_dir, _manifest().get());
    done = be.uninstall_launcher();
  } catch (const std::exception& e) {
    _log_failure("launcher removal", e);
    done = false;
  }
  if (done) {
    view->destroy();
  } else {
    _status(_text("uninstall_failed"));
  }
}

// --- language --------------------------------------------------------------

void LauncherApp::_on_lang_change(const std::string& label) {
  // An unknown label or the current language changes nothing. Saving the preference is best
  // effort; the texts are refreshed either way.
  std::string code = lang_from_label(label);
  if (code.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (code == lang_) return;
    lang_ = code;
  }
  try {
    be.set_lang(code);
  } catch (const std::exception& e) {
    _log_failure("language preference", e);
  }
  _refresh_ui_texts();
}

// The game's language wins over the selector. An empty or failing read leaves everything as is,
// and the timer is re-armed on every path.
void LauncherApp::_sync_game_lang() {
  std::string game;
  try {
    game = be.get_game_lang();
  } catch (const std::exception& e) {
    _log_failure("game language", e);
  }
  bool changed = false;
  if (!game.empty()) {
    std::lock_guard lock(mu_);
    if (game != lang_) {
      lang_ = game;
      changed = true;
    }
  }
  if (changed) {
    std::string label = i18n::lang_label(game);
    _ui([v = view, label] { v->set_lang_label(label); });
    try {
      be.set_lang(game);
    } catch (const std::exception& e) {
      _log_failure("language preference", e);
    }
    _refresh_ui_texts();
  }
  loop->after(LANG_SYNC_MS, _cmd(&LauncherApp::_sync_game_lang));
}

// A change of language shows what the window showed, in the new language:
// the status line, the main button and the secondary button as they were
// last set (a failure stays a failure, "ready to install" stays that), and
// the links.
void LauncherApp::_refresh_ui_texts() {
  TextFn status;
  ShownPrimary primary;
  ShownSecondary secondary;
  {
    // Copies are taken under the lock and posted outside it, since posting is never done while
    // holding mu_.
    std::lock_guard lock(mu_);
    status = _shown_status;
    primary = _shown_primary;
    secondary = _shown_secondary;
  }
  if (status) _post_status(std::move(status));
  if (!primary.key.empty()) _post_primary(primary.key, std::move(primary.command), primary.on);
  // The secondary button is re-posted only when it is shown and has a key; the uninstall links are
  // recomputed for the new language.
  if (secondary.shown && !secondary.key.empty())
    _ui([self = weak_from_this(), secondary] {
      if (auto s = self.lock()) s->view->show_secondary(i18n::tr(secondary.key, s->lang()), secondary.command);
    });
  _refresh_uninstall();
}

}  // namespace vintaro_launcher::app
