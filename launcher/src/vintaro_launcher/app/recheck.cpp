// The controller's background re-check, the launcher update gate every
// check passes through, and the launcher's self-update.
#include "vintaro_launcher/app/controller.hpp"

namespace vintaro_launcher::app {

// --- background re-check ---------------------------------------------------

void LauncherApp::_on_focus_in(bool is_toplevel) {
  // The window reports focus for every widget; only focus reaching the toplevel starts a check.
  if (!is_toplevel) return;
  double t = loop->now();
  // The time is updated only when a check passes this gate, so focus inside FOCUS_DEBOUNCE_S
  // seconds of the last accepted one is ignored.
  if (t - _last_focus_check < FOCUS_DEBOUNCE_S) return;
  _last_focus_check = t;
  // Unlike the tick, focus never polls while a game runs; _poll_inflight keeps at most one worker
  // from both sources.
  if (is_idle_state(state()) && !_poll_inflight && !_game_running()) {
    _poll_inflight = true;
    _spawn(&LauncherApp::_poll_worker);
  }
}

void LauncherApp::_poll_tick() {
  if (is_idle_state(state()) && !_poll_inflight) {
    _poll_inflight = true;
    _spawn(&LauncherApp::_poll_worker);
  }
  State s = state();
  // The tick re-arms itself every time, whether or not it spawned a worker, and polls sooner while
  // offline or in error so recovery shows quickly.
  loop->after(s == State::offline || s == State::error ? FAST_POLL_MS : _poll_ms, _cmd(&LauncherApp::_poll_tick));
}

void LauncherApp::_poll_worker() {
  std::shared_ptr<const release::Release> result;
  try {
    // A signed manifest accepted in this run is asked about through its
    // signature first: Ed25519 gives the same signature for the same bytes
    // and key, so the same signature means the same manifest, and the
    // manifest itself is not fetched again.
    auto accepted = _manifest();
    // Without a signature fetcher, a stored signature or a match, the full manifest is fetched.
    if (accepted && !accepted->signature.empty() && be.fetch_signature &&
        be.fetch_signature(cfg) == accepted->signature) {
      result = std::move(accepted);
    } else {
      result = std::make_shared<const release::Release>(be.fetch_manifest(cfg));
    }
  } catch (const std::exception& e) {
    _log_failure("re-check", e);
    result.reset();
  } catch (...) {
    result.reset();  // not one of ours and without a message: a failed poll like any other
  }
  // The result is applied on the event loop; the shared pointer keeps the controller alive until
  // then.
  _ui([self = shared_from_this(), r = std::move(result)]() mutable { self->_apply_poll_result(std::move(r)); });
}

void LauncherApp::_apply_poll_result(std::shared_ptr<const release::Release> result) {
  // Cleared first, so every return below lets the next tick or focus poll again.
  _poll_inflight = false;
  State s = state();
  // A state that changed while the worker ran, such as a started download, discards the result.
  if (!is_idle_state(s)) return;
  try {
    if (!result) {
      // Only the first failed poll switches to offline, and never while a game runs.
      if (s != State::offline && !_game_running()) _offline();
      return;
    }
    // A launcher that is not "ok" while the game runs only marks the pending update; otherwise the
    // full check handles it, unless a self-update is already offered.
    if (be.launcher_state(*result) != "ok") {
      if (_game_running()) {
        _render_update({.cause = UpdateCause::launcher_pending});
      } else if (!selfupdate_offered()) {
        _start_check();
      }
      return;
    }
    std::optional<updater::Installed> installed = be.load_installed(cfg.install_dir, &result->game);
    updater::UpdatePlan p = be.compute_plan(*result, cfg.install_dir, installed);
    std::string version = _game_version(result->game.version);
    if (p.up_to_date()) {
      // Up to date in ready or update changes nothing; offline or error return to ready with the
      // new manifest and launch command.
      if (s != State::offline && s != State::error) return;
      auto argv = be.launch_cmd(*result, cfg.install_dir);
      {
        std::lock_guard lock(mu_);
        manifest = std::move(result);
        launch_argv_ = std::move(argv);
      }
      _version(version);
      _render_ready({.game_locks = true, .hide_secondary = true});
      return;
    }
    // Counted before the move below empties result.
    const std::uint64_t partial = _count_partial(result.get());
    {
      std::lock_guard lock(mu_);
      manifest = std::move(result);
      plan = std::move(p);
    }
    _version(version);
    _render_update({.cause = UpdateCause::poll, .installed = _installed_nonempty(installed), .partial = partial});
  } catch (const std::exception& e) {
    _log_failure("re-check", e);  // the next tick polls again
  }
}

// --- launcher update gate and self-update ----------------------------------

bool LauncherApp::_handle_launcher_update() {
  auto m = _manifest();
  std::string st = be.launcher_state(*m);
  // "ok" clears the offer and lets the check go on; any other state sets it, and only "hard" can
  // stop the check.
  if (st == "ok") {
    std::lock_guard lock(mu_);
    _selfupdate_offered = false;
    return true;
  }
  {
    std::lock_guard lock(mu_);
    _selfupdate_offered = true;
  }
  bool hard = st == "hard";
  if (be.can_self_update(*m, cfg)) {
    _offer_self_update(hard);
    // A soft update is offered and the check continues; a hard one leaves the blocked screen.
    return !hard;
  }
  // A development build cannot update itself: a soft update just hides the secondary button.
  if (_dev) {
    _secondary_hide();
    if (!hard) return true;
    _render_blocked(Blocked::dev_build);
    return false;
  }
  if (!hard) return true;
  _render_blocked(Blocked::site_only);
  return false;
}

void LauncherApp::_offer_self_update(bool mandatory) {
  if (mandatory) {
    _render_blocked(Blocked::update_needed);
    return;
  }
  // An optional update is offered on the screen the check goes on to show.
  _status(_text("launcher_update_available"));
  _secondary_show("download_launcher", _cmd(&LauncherApp::_on_self_update));
}

void LauncherApp::_on_self_update() {
  if (_game_running()) {
    _status(_text("close_launcher_update"));
    return;
  }
  _render_selfupdate(Paint::enter);
  _spawn(&LauncherApp::_worker_self_update);
}

void LauncherApp::_worker_self_update() {
  auto m = _manifest();
  bool started = false;
  try {
    // The worker copies the release, or uses an empty one when no manifest is held.
    release::Release held = m ? *m : release::Release{};
    started = be.try_self_update(cfg, held, [this](std::uint64_t done, std::optional<std::uint64_t> total) {
      // With an unknown or zero total the bar is measured against 1, so it fills at the first
      // byte.
      double t = total && *total > 0 ? static_cast<double>(*total) : 1.0;
      _set_progress(static_cast<double>(done), t);
    });
  } catch (const std::exception& e) {
    _log_failure("launcher update", e);
    started = false;
  }
  if (started) {
    // Quitting runs on the event loop, where destroying the window ends the launcher.
    _ui(_cmd(&LauncherApp::_quit_for_update));
    return;
  }
  // The failed screen's Retry starts the self-update again.
  _render_blocked(Blocked::update_failed);
}

void LauncherApp::_quit_for_update() {
  _status(_text("reopening"));
  view->destroy();
}

void LauncherApp::_open_site() {
  auto m = _manifest();
  std::string url;
  try {
    url = be.site_url(m ? *m : release::Release{});
  } catch (const std::exception& e) {
    _log_failure("official site", e);
  }
  // No URL, through failure or an empty answer, opens nothing.
  if (!url.empty()) be.open_url(url);
}

}  // namespace vintaro_launcher::app
