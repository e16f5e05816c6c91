#include "vintaro_launcher/app/controller.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace vintaro_launcher::app {

namespace {

const char* const IDLE_STATES[] = {"error", "ready", "update", "offline"};

}  // namespace

bool is_idle_state(const std::string& state) {
  return std::any_of(std::begin(IDLE_STATES), std::end(IDLE_STATES), [&](const char* s) { return state == s; });
}

int progress_value(double done, double total) {
  double fraction = total <= 0 ? 0.0 : std::min(1.0, done / total);
  if (!(fraction > 0)) fraction = 0.0;  // negative or NaN
  return static_cast<int>(fraction * 1000);
}

std::string percent_text(double done, double total, const std::string& lang) {
  double pct = total <= 0 ? 0.0 : std::min(100.0, done * 100.0 / total);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, pct, std::chars_format::fixed, 2);
  std::string text(buf, res.ptr);
  if (lang != "en") std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string upper(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 32);
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // U+00E0..U+00FE (except the division sign) map to U+00C0..U+00DE.
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      out += static_cast<char>(c);
      out += static_cast<char>(d >= 0xA0 && d <= 0xBE && d != 0xB7 ? d - 0x20 : d);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<int> wrap_length_for(int width, int current) {
  int w = width - 2;
  if (w > 1 && w != current) return w;
  return std::nullopt;
}

std::string lang_from_label(const std::string& label) {
  if (label == "PT") return "pt-BR";
  if (label == "EN") return "en";
  if (label == "ES") return "es";
  return "";
}

// ---------------------------------------------------------------------------

std::shared_ptr<LauncherApp> LauncherApp::create(config::Config cfg, Backend backend, std::shared_ptr<View> view,
                                                 std::shared_ptr<Loop> loop) {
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
  try {
    code = be.get_lang();
  } catch (const std::exception&) {
  }
  lang_ = code.empty() ? i18n::DEFAULT : code;
}

void LauncherApp::start() {
  loop->after(FIRST_CHECK_MS, _cmd(&LauncherApp::_start_check));
  loop->after(_poll_ms, _cmd(&LauncherApp::_poll_tick));
  loop->after(LANG_SYNC_MS, _cmd(&LauncherApp::_sync_game_lang));
}

// --- fields ----------------------------------------------------------------

std::string LauncherApp::state() const {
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

// --- setters ---------------------------------------------------------------

std::string LauncherApp::_tr(const std::string& key, std::initializer_list<i18n::Arg> values) const {
  return i18n::tr(key, lang(), values);
}

void LauncherApp::_ui(Action action) { loop->post(std::move(action)); }

void LauncherApp::_status(const std::string& text) {
  _ui([v = view, text] { v->set_status(text); });
}

void LauncherApp::_version(const std::string& ver) {
  std::string text = ver.empty() ? std::string() : "v" + ver;
  _ui([v = view, text] { v->set_version(text); });
}

void LauncherApp::_set_progress(double done, double total) {
  int value = progress_value(done, total);
  _ui([v = view, value] { v->set_progress(value); });
}

void LauncherApp::_primary_set(const std::string& text, Action command, bool enabled) {
  bool on = enabled && static_cast<bool>(command);
  std::string label = upper(text);
  Action action = on ? std::move(command) : Action([] {});
  _ui([v = view, label, action, on] { v->set_primary(label, action, on); });
}

void LauncherApp::_secondary_show(const std::string& text, Action command) {
  _ui([v = view, text, command] { v->show_secondary(text, command); });
}

void LauncherApp::_secondary_hide() {
  _ui([v = view] { v->hide_secondary(); });
}

void LauncherApp::_set_uninstall(const std::string& text, Action command) { view->set_uninstall(text, command); }

Action LauncherApp::_cmd(void (LauncherApp::*method)()) {
  return [w = weak_from_this(), method] {
    if (auto self = w.lock()) ((*self).*method)();
  };
}

void LauncherApp::_spawn(void (LauncherApp::*method)()) {
  loop->spawn_worker([self = shared_from_this(), method] { ((*self).*method)(); });
}

void LauncherApp::_set_state(const std::string& s) {
  {
    std::lock_guard lock(mu_);
    _state = s;
  }
  _refresh_uninstall();
}

void LauncherApp::_refresh_uninstall() {
  std::string s = state();
  bool idle = (s == "ready" || s == "update" || s == "offline") && !_game_running();
  std::string text;
  Action command;
  if (idle) {
    std::optional<updater::Installed> installed;
    try {
      installed = be.load_installed(cfg.install_dir);
    } catch (const std::exception&) {
    }
    if (installed) {
      text = _tr("uninstall_game");
      command = _cmd(&LauncherApp::_on_uninstall);
    } else if (be.can_uninstall()) {
      text = _tr("uninstall_launcher");
      command = _cmd(&LauncherApp::_on_uninstall_launcher);
    }
  }
  _ui([self = weak_from_this(), text, command] {
    if (auto s = self.lock()) s->_set_uninstall(text, command);
  });
}

// --- checks ----------------------------------------------------------------

void LauncherApp::_start_check() {
  _set_state("checking");
  _primary_set(_tr("play"), nullptr, false);
  _secondary_hide();
  _set_progress(0, 1);
  _spawn(&LauncherApp::_worker_check);
}

void LauncherApp::_worker_check() {
  try {
    _status(_tr("checking"));
    release::Release fetched;
    try {
      fetched = be.fetch_manifest(cfg);
    } catch (const net::NetError&) {
      _offline();
      return;
    }
    {
      std::lock_guard lock(mu_);
      manifest = std::make_shared<const release::Release>(std::move(fetched));
    }
    if (!_handle_launcher_update()) return;
    _evaluate_game();
  } catch (const std::exception&) {
    _set_state("error");
    _status(_tr("check_failed"));
    _set_progress(0, 1);
    _secondary_show(_tr("retry"), _cmd(&LauncherApp::_start_check));
  }
}

void LauncherApp::_evaluate_game() {
  auto m = _manifest();
  std::optional<updater::Installed> installed = be.load_installed(cfg.install_dir);
  updater::UpdatePlan p = be.compute_plan(*m, cfg.install_dir, installed);
  bool up_to_date = p.up_to_date();
  {
    std::lock_guard lock(mu_);
    plan = std::move(p);
  }
  _version(_game_version(m->game.version));
  if (up_to_date) {
    {
      std::lock_guard lock(mu_);
      plan.reset();
    }
    auto argv = be.launch_cmd(*m, cfg.install_dir);
    {
      std::lock_guard lock(mu_);
      launch_argv_ = std::move(argv);
    }
    be.ensure_shortcut();
    _set_state("ready");
    _set_progress(1, 1);
    _status(_tr("ready"));
    _primary_set(_tr("play"), _cmd(&LauncherApp::_on_play), true);
    return;
  }
  _set_state("update");
  _set_progress(0, 1);
  if (_game_running()) {
    _status(_tr("update_available_close"));
    _primary_set(_tr("update"), nullptr, false);
  } else if (_installed_nonempty(installed)) {
    _status(_tr("update_available"));
    _primary_set(_tr("update"), _cmd(&LauncherApp::_on_update), true);
  } else {
    _status(_tr("ready_install"));
    _primary_set(_tr("install"), _cmd(&LauncherApp::_on_update), true);
  }
}

void LauncherApp::_offline() {
  _set_state("offline");
  {
    std::lock_guard lock(mu_);
    launch_argv_.reset();
  }
  std::optional<updater::Installed> installed = be.load_installed(cfg.install_dir);
  if (_installed_nonempty(installed)) _version(_game_version(installed->version));
  _set_progress(0, 1);
  _status(_tr("server_down"));
  _primary_set(_tr("play"), nullptr, false);
  _secondary_show(_tr("retry"), _cmd(&LauncherApp::_start_check));
}

// --- install and update ----------------------------------------------------

void LauncherApp::_on_update() {
  if (_game_running()) {
    _status(_tr("close_to_update"));
    return;
  }
  _set_state("downloading");
  _primary_set(_tr("update"), nullptr, false);
  _secondary_hide();
  _spawn(&LauncherApp::_worker_download);
}

void LauncherApp::_worker_download() {
  try {
    _status(_tr("preparing"));
    std::shared_ptr<const release::Release> m;
    std::optional<updater::UpdatePlan> p;
    {
      std::lock_guard lock(mu_);
      m = manifest;
      p = plan;
    }
    if (!m || !p) throw std::runtime_error("nothing to apply");
    be.apply_plan(cfg, *m, *p,
                  [this](std::uint64_t done, std::uint64_t total, const std::string&) { _on_progress(done, total); });
    be.ensure_shortcut();
    auto argv = be.launch_cmd(*m, cfg.install_dir);
    {
      std::lock_guard lock(mu_);
      plan.reset();
      launch_argv_ = std::move(argv);
    }
    _set_state("ready");
    _set_progress(1, 1);
    _status(_tr("ready"));
    _primary_set(_tr("play"), _cmd(&LauncherApp::_on_play), true);
  } catch (const std::exception&) {
    _set_state("update");
    _status(_tr("download_failed"));
    _set_progress(0, 1);
    _primary_set(_tr("update"), _cmd(&LauncherApp::_on_update), true);
    _secondary_show(_tr("retry"), _cmd(&LauncherApp::_start_check));
  }
}

void LauncherApp::_on_progress(std::uint64_t done, std::uint64_t total) {
  _set_progress(static_cast<double>(done), static_cast<double>(total));
  std::string l = lang();
  std::string pct = percent_text(static_cast<double>(done), static_cast<double>(total), l);
  _status(i18n::tr("downloading", l, {{"pct", pct}}));
}

// --- play and the game watch -----------------------------------------------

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
  } catch (const std::exception&) {
    child.reset();
  }
  if (!child) {
    _status(_tr("launch_failed"));
    return;
  }
  if (_dev) {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      _game_proc = child;
      std::vector<std::shared_ptr<proc::Child>> alive;
      for (auto& c : _dev_procs)
        if (c->running()) alive.push_back(c);
      alive.push_back(child);
      _dev_procs = std::move(alive);
      n = _dev_procs.size();
    }
    _status(_tr("dev_clients", {{"n", static_cast<unsigned long long>(n)}}));
    return;
  }
  {
    std::lock_guard lock(mu_);
    _game_proc = child;
  }
  _primary_set(_tr("play"), nullptr, false);
  _status(_tr("game_running"));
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

// --- removal ---------------------------------------------------------------

void LauncherApp::_on_uninstall() {
  if (_game_running()) {
    _status(_tr("close_to_uninstall"));
    return;
  }
  if (!view->ask_yes_no(_tr("uninstall_game"), _tr("uninstall_game_confirm"))) return;
  try {
    be.uninstall_game(cfg.install_dir);
  } catch (const std::exception&) {
    // A check follows and shows what is left.
  }
  {
    std::lock_guard lock(mu_);
    launch_argv_.reset();
  }
  _start_check();
}

void LauncherApp::_on_uninstall_launcher() {
  if (_game_running()) {
    _status(_tr("close_to_uninstall"));
    return;
  }
  if (!view->ask_yes_no(_tr("uninstall_launcher"), _tr("uninstall_launcher_confirm"))) return;
  _status(_tr("uninstalling"));
  bool done = false;
  try {
    done = be.uninstall_launcher();
  } catch (const std::exception&) {
    done = false;
  }
  if (done) {
    view->destroy();
  } else {
    _status(_tr("uninstall_failed"));
  }
}

// --- language --------------------------------------------------------------

void LauncherApp::_on_lang_change(const std::string& label) {
  std::string code = lang_from_label(label);
  if (code.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (code == lang_) return;
    lang_ = code;
  }
  try {
    be.set_lang(code);
  } catch (const std::exception&) {
  }
  _refresh_ui_texts();
}

void LauncherApp::_sync_game_lang() {
  std::string game;
  try {
    game = be.get_game_lang();
  } catch (const std::exception&) {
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
    } catch (const std::exception&) {
    }
    _refresh_ui_texts();
  }
  loop->after(LANG_SYNC_MS, _cmd(&LauncherApp::_sync_game_lang));
}

void LauncherApp::_refresh_ui_texts() {
  std::string s = state();
  if (s == "ready") {
    if (!_dev && _game_running()) {
      _status(_tr("game_running"));
      _primary_set(_tr("play"), nullptr, false);
    } else {
      _status(_tr("ready"));
      _primary_set(_tr("play"), _cmd(&LauncherApp::_on_play), true);
    }
  } else if (s == "update") {
    std::optional<updater::Installed> installed;
    try {
      installed = be.load_installed(cfg.install_dir);
    } catch (const std::exception&) {
    }
    _primary_set(_tr(_installed_nonempty(installed) ? "update" : "install"), _cmd(&LauncherApp::_on_update),
                 !_game_running());
    _status(_tr("update_available"));
  } else if (s == "offline") {
    _status(_tr("server_down"));
    _primary_set(_tr("play"), nullptr, false);
  } else if (s == "error") {
    _status(_tr("check_failed"));
  } else if (s == "checking") {
    _status(_tr("checking"));
  } else if (s == "selfupdate") {
    _status(_tr("downloading_launcher"));
  }
  _refresh_uninstall();
}

// --- background re-check ---------------------------------------------------

void LauncherApp::_on_focus_in(bool is_toplevel) {
  if (!is_toplevel) return;
  double t = loop->now();
  if (t - _last_focus_check < FOCUS_DEBOUNCE_S) return;
  _last_focus_check = t;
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
  std::string s = state();
  loop->after(s == "offline" || s == "error" ? FAST_POLL_MS : _poll_ms, _cmd(&LauncherApp::_poll_tick));
}

void LauncherApp::_poll_worker() {
  std::optional<release::Release> result;
  try {
    result = be.fetch_manifest(cfg);
  } catch (...) {
    result.reset();
  }
  _ui([self = shared_from_this(), r = std::move(result)]() mutable { self->_apply_poll_result(std::move(r)); });
}

void LauncherApp::_apply_poll_result(std::optional<release::Release> result) {
  _poll_inflight = false;
  std::string s = state();
  if (!is_idle_state(s)) return;
  try {
    if (!result) {
      if (s != "offline" && !_game_running()) _offline();
      return;
    }
    if (be.launcher_state(*result) != "ok") {
      if (_game_running()) {
        _set_state("update");
        _status(_tr("update_available_close"));
        _primary_set(_tr("update"), nullptr, false);
      } else if (!selfupdate_offered()) {
        _start_check();
      }
      return;
    }
    std::optional<updater::Installed> installed = be.load_installed(cfg.install_dir);
    updater::UpdatePlan p = be.compute_plan(*result, cfg.install_dir, installed);
    std::string version = _game_version(result->game.version);
    if (p.up_to_date()) {
      if (s != "offline" && s != "error") return;
      auto argv = be.launch_cmd(*result, cfg.install_dir);
      {
        std::lock_guard lock(mu_);
        manifest = std::make_shared<const release::Release>(std::move(*result));
        launch_argv_ = std::move(argv);
      }
      _version(version);
      _set_state("ready");
      _set_progress(1, 1);
      _secondary_hide();
      if (_game_running()) {
        _status(_tr("game_running"));
        _primary_set(_tr("play"), nullptr, false);
      } else {
        _status(_tr("ready"));
        _primary_set(_tr("play"), _cmd(&LauncherApp::_on_play), true);
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      manifest = std::make_shared<const release::Release>(std::move(*result));
      plan = std::move(p);
    }
    _version(version);
    _set_state("update");
    _set_progress(0, 1);
    _secondary_hide();
    if (_game_running()) {
      _status(_tr("update_available_close"));
      _primary_set(_tr("update"), nullptr, false);
    } else {
      _status(_tr("update_available"));
      _primary_set(_tr(_installed_nonempty(installed) ? "update" : "install"), _cmd(&LauncherApp::_on_update), true);
    }
  } catch (const std::exception&) {
    // The next tick polls again.
  }
}

// --- launcher update gate and self-update ----------------------------------

bool LauncherApp::_handle_launcher_update() {
  auto m = _manifest();
  std::string st = be.launcher_state(*m);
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
    return !hard;
  }
  if (_dev) {
    _secondary_hide();
    if (!hard) return true;
    _set_state("blocked");
    _status(_tr("dev_self_update"));
    _primary_set(_tr("play"), nullptr, false);
    return false;
  }
  if (!hard) return true;
  _set_state("blocked");
  _status(_tr("site_required"));
  _secondary_show(_tr("site_download"), _cmd(&LauncherApp::_open_site));
  _primary_set(_tr("play"), nullptr, false);
  return false;
}

void LauncherApp::_offer_self_update(bool mandatory) {
  _status(_tr(mandatory ? "launcher_update_needed" : "launcher_update_available"));
  _secondary_show(_tr("download_launcher"), _cmd(&LauncherApp::_on_self_update));
  if (mandatory) {
    _set_state("blocked");
    _set_progress(0, 1);
    _primary_set(_tr("play"), nullptr, false);
  }
}

void LauncherApp::_on_self_update() {
  if (_game_running()) {
    _status(_tr("close_launcher_update"));
    return;
  }
  _set_state("selfupdate");
  _secondary_hide();
  _primary_set(_tr("play"), nullptr, false);
  _set_progress(0, 1);
  _status(_tr("downloading_launcher"));
  _spawn(&LauncherApp::_worker_self_update);
}

void LauncherApp::_worker_self_update() {
  auto m = _manifest();
  bool started = false;
  try {
    release::Release held = m ? *m : release::Release{};
    started = be.try_self_update(cfg, held, [this](std::uint64_t done, std::optional<std::uint64_t> total) {
      double t = total && *total > 0 ? static_cast<double>(*total) : 1.0;
      _set_progress(static_cast<double>(done), t);
    });
  } catch (const std::exception&) {
    started = false;
  }
  if (started) {
    _ui(_cmd(&LauncherApp::_quit_for_update));
    return;
  }
  _set_state("blocked");
  _status(_tr("check_failed"));
  _secondary_show(_tr("retry"), _cmd(&LauncherApp::_on_self_update));
}

void LauncherApp::_quit_for_update() {
  _status(_tr("reopening"));
  view->destroy();
}

void LauncherApp::_open_site() {
  auto m = _manifest();
  std::string url;
  try {
    url = be.site_url(m ? *m : release::Release{});
  } catch (const std::exception&) {
  }
  if (!url.empty()) be.open_url(url);
}

}  // namespace vintaro_launcher::app
