// The controller's Play and the watch over the game it started: one game at
// a time, or, in development mode, any number of clients side by side.
#include "vintaro_launcher/app/controller.hpp"

namespace vintaro_launcher::app {

namespace {

// Drops the clients that have ended (asking whether one runs reaps it once
// it has ended); how many run still.
std::size_t keep_running(std::vector<std::shared_ptr<proc::Child>>& procs) {
  std::erase_if(procs, [](const std::shared_ptr<proc::Child>& c) { return !c->running(); });
  return procs.size();
}

}  // namespace

void LauncherApp::_on_play() {
  auto argv = launch_argv();
  if (!argv || argv->empty()) return;
  if (_game_running() && !_dev) return;
  auto env = be.environment();
  env.insert_or_assign("VINTARO_LANG", lang());
  if (_dev) env.insert_or_assign("VINTARO_DEV", std::string(1, '1'));
  std::shared_ptr<proc::Child> child;
  try {
    child = be.spawn(*argv, cfg.install_dir, env);
  } catch (const std::exception& e) {
    _log_failure("game start", e);
    child.reset();
  }
  if (!child) {
    _status(_text("launch_failed"));
    return;
  }
  if (_dev) {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      _game_proc = child;
      keep_running(_dev_procs);
      _dev_procs.push_back(child);
      n = _dev_procs.size();
    }
    _status(_text("dev_clients", {{"n", static_cast<unsigned long long>(n)}}));
    if (!_dev_watch_armed) {
      _dev_watch_armed = true;
      loop->after(GAME_WATCH_MS, _cmd(&LauncherApp::_watch_dev_clients));
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    _game_proc = child;
  }
  _primary_set("play", nullptr, false);
  _status(_text("game_running"));
  _refresh_uninstall();
  loop->after(GAME_WATCH_MS, _cmd(&LauncherApp::_watch_game));
}

void LauncherApp::_watch_game() {
  bool ended;
  {
    std::lock_guard lock(mu_);
    if (!_game_proc) return;
    ended = !_game_proc->running();
    if (ended) _game_proc.reset();
  }
  if (!ended) {
    loop->after(GAME_WATCH_MS, _cmd(&LauncherApp::_watch_game));
    return;
  }
  _refresh_uninstall();
  _start_check();
}

// Development mode: the clients Play started are reaped as they end, the
// count in the status line follows them, and once the last one has ended the
// window says ready again.
void LauncherApp::_watch_dev_clients() {
  std::size_t before, alive_n;
  {
    std::lock_guard lock(mu_);
    before = _dev_procs.size();
    alive_n = keep_running(_dev_procs);
  }
  if (alive_n != before) {
    if (alive_n > 0) {
      _status(_text("dev_clients", {{"n", static_cast<unsigned long long>(alive_n)}}));
    } else if (state() == State::ready) {
      _status(_text("ready"));
    }
  }
  _dev_watch_armed = alive_n > 0;
  if (_dev_watch_armed) loop->after(GAME_WATCH_MS, _cmd(&LauncherApp::_watch_dev_clients));
}

}  // namespace vintaro_launcher::app
