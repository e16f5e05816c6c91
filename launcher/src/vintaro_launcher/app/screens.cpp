// What the window shows: the pure rules of its texts, the posted widget
// setters, and one screen per state of the controller.
#include <algorithm>
#include <charconv>
#include <ostream>

#include "vintaro_launcher/app/controller.hpp"

namespace vintaro_launcher::app {

// --- pure rules --------------------------------------------------------------

std::string_view state_name(State state) {
  switch (state) {
    case State::init: return "init";
    case State::checking: return "checking";
    case State::ready: return "ready";
    case State::update: return "update";
    case State::downloading: return "downloading";
    case State::offline: return "offline";
    case State::error: return "error";
    case State::blocked: return "blocked";
    case State::selfupdate: return "selfupdate";
    case State::paused: return "paused";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, State state) { return out << state_name(state); }

// The states in which a poll may start and its result may be applied; init, checking, downloading,
// paused, blocked and selfupdate are busy.
bool is_idle_state(State state) {
  return state == State::error || state == State::ready || state == State::update || state == State::offline;
}

// A value from 0 to 1000, the progress bar's maximum, truncated: 250 of 1000 gives 250, 3 of 2
// gives 1000, any total of 0 or below gives 0.
int progress_value(double done, double total) {
  double fraction = total <= 0 ? 0.0 : std::min(1.0, done / total);
  // NaN fails every comparison, so it lands here as well.
  if (!(fraction > 0)) fraction = 0.0;  // negative or NaN
  return static_cast<int>(fraction * 1000);
}

std::string percent_text(double done, double total, const std::string& lang) {
  // Capped at 100 with two decimals: 1 of 3 gives "33.33" in English and "33,33" otherwise.
  double pct = total <= 0 ? 0.0 : std::min(100.0, done * 100.0 / total);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, pct, std::chars_format::fixed, 2);
  std::string text(buf, res.ptr);
  // Every language but "en" uses a decimal comma.
  if (lang != "en") std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string downloading_text(std::uint64_t done, std::uint64_t total, std::optional<double> rate,
                             std::optional<double> seconds_left, const std::string& lang) {
  std::string text = i18n::tr(
      "downloading", lang, {{"pct", percent_text(static_cast<double>(done), static_cast<double>(total), lang)}});
  // The speed and time detail follows a dash only when a rate is known.
  if (rate) text += " \u2014 " + speed::detail_text(done, total, rate, seconds_left, lang);
  return text;
}

// ASCII a to z move down by 32; other bytes pass unchanged, and a 0xC3 at the very end is copied
// alone.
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
      // For example "ã", bytes C3 A3, becomes C3 83, "Ã"; a second byte outside the range, such as
      // BF, is kept.
      out += static_cast<char>(d >= 0xA0 && d <= 0xBE && d != 0xB7 ? d - 0x20 : d);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Two pixels under the label's width: width 300 with current 0 gives 298; an unchanged value or a
// result of 1 or less gives nullopt, so the label is not reconfigured.
std::optional<int> wrap_length_for(int width, int current) {
  int w = width - 2;
  if (w > 1 && w != current) return w;
  return std::nullopt;
}

// The labels of the language selector; any other label gives an empty string.
std::string lang_from_label(const std::string& label) {
  if (label == "PT") return "pt-BR";
  if (label == "EN") return "en";
  if (label == "ES") return "es";
  return "";
}

// --- setters -------------------------------------------------------------------

std::string LauncherApp::_tr(const std::string& key, std::initializer_list<i18n::Arg> values) const {
  return i18n::tr(key, lang(), values);
}

// Every setter reaches the widgets through the loop, so workers may call them.
void LauncherApp::_ui(Action action) { loop->post(std::move(action)); }

// The text is rendered only when shown, in the language current then, so it can be drawn again
// after the language changes.
LauncherApp::TextFn LauncherApp::_text(std::string key, std::vector<i18n::Arg> values) {
  return [key = std::move(key), values = std::move(values)](const std::string& lang) {
    return i18n::tr(key, lang, values);
  };
}

void LauncherApp::_status(TextFn text) {
  {
    std::lock_guard lock(mu_);
    // Stored under mu_ before posting, so _shown_status holds the latest text even before the loop
    // shows it.
    _shown_status = text;
  }
  _post_status(std::move(text));
}

void LauncherApp::_post_status(TextFn text) {
  _ui([self = weak_from_this(), text = std::move(text)] {
    // If the controller is gone when the action runs, nothing is shown.
    if (auto s = self.lock()) s->view->set_status(text(s->lang()));
  });
}

void LauncherApp::_version(const std::string& ver) {
  std::string text = ver.empty() ? std::string() : "v" + ver;
  // The view itself is captured: the text needs no language.
  _ui([v = view, text] { v->set_version(text); });
}

void LauncherApp::_set_progress(double done, double total) {
  int value = progress_value(done, total);
  _ui([v = view, value] { v->set_progress(value); });
}

void LauncherApp::_primary_set(const std::string& key, Action command, bool enabled) {
  // A null command turns the button off whatever enabled says, and the button then holds a no-op
  // action.
  bool on = enabled && static_cast<bool>(command);
  Action action = on ? std::move(command) : Action([] {});
  {
    std::lock_guard lock(mu_);
    _shown_primary = {key, action, on};
  }
  _post_primary(key, std::move(action), on);
}

void LauncherApp::_post_primary(const std::string& key, Action action, bool on) {
  _ui([self = weak_from_this(), key, action = std::move(action), on] {
    // Upper-cased in the language current when the action runs.
    if (auto s = self.lock()) s->view->set_primary(upper(i18n::tr(key, s->lang())), action, on);
  });
}

void LauncherApp::_secondary_show(const std::string& key, Action command) {
  {
    std::lock_guard lock(mu_);
    _shown_secondary = {key, command, true};
  }
  _ui([self = weak_from_this(), key, command] {
    if (auto s = self.lock()) s->view->show_secondary(i18n::tr(key, s->lang()), command);
  });
}

void LauncherApp::_secondary_hide() {
  {
    std::lock_guard lock(mu_);
    // Only the flag changes; key and command stay.
    _shown_secondary.shown = false;
  }
  _ui([v = view] { v->hide_secondary(); });
}

// Unlike the other setters this goes to the view at once, not through _ui.
void LauncherApp::_set_uninstall(const std::string& text, Action command) { view->set_uninstall(text, command); }

// --- screens -------------------------------------------------------------------
// Each screen keeps the order in which its paths have always changed the
// widgets; the variants are the differences between those paths.

void LauncherApp::_render_checking(Paint paint) {
  // Paint::texts redraws the words only; state and buttons stay.
  if (paint == Paint::texts) {
    _status(_text("checking"));
    return;
  }
  _set_state(State::checking);
  _primary_set("play", nullptr, false);
  _secondary_hide();
  _set_progress(0, 1);
}

void LauncherApp::_render_ready(const ReadyScreen& screen) {
  if (screen.paint == Paint::enter) {
    _set_state(State::ready);
    // A full bar.
    _set_progress(1, 1);
    if (screen.hide_secondary) _secondary_hide();
  }
  // With game_locks set, a running game keeps Play off.
  if (screen.game_locks && _game_running()) {
    _status(_text("game_running"));
    _primary_set("play", nullptr, false);
  } else {
    _status(_text("ready"));
    _primary_set("play", _cmd(&LauncherApp::_on_play), true);
  }
}

void LauncherApp::_render_update(const UpdateScreen& screen) {
  const bool running = _game_running();
  // "update" when something is installed, "install" otherwise.
  const std::string label = screen.installed ? "update" : "install";
  if (screen.paint == Paint::texts) {
    // The texts path leaves the button on unless a game runs.
    _primary_set(label, _cmd(&LauncherApp::_on_update), !running);
    _status(_text("update_available"));
    return;
  }
  _set_state(State::update);
  switch (screen.cause) {
    case UpdateCause::no_space:
    case UpdateCause::download_failed:
      if (screen.cause == UpdateCause::no_space) {
        // The sizes are formatted in the language current each time the status is drawn.
        _status([needed = screen.needed, available = screen.available](const std::string& l) {
          return i18n::tr("no_space", l,
                          {{"needed", i18n::format_size(needed, l, true)},
                           {"free", i18n::format_size(available, l, true)}});
        });
      } else {
        _status(_text("download_failed"));
      }
      _set_progress(0, 1);
      _primary_set("update", _cmd(&LauncherApp::_on_update), true);
      // Without room the check that Retry runs would only offer the same
      // update again: the main button alone says it.
      if (screen.cause == UpdateCause::no_space) {
        _secondary_hide();
      } else {
        _secondary_show("retry", _cmd(&LauncherApp::_start_check));
      }
      return;
    case UpdateCause::check:
      _set_progress(0, 1);
      break;
    case UpdateCause::poll:
      _set_progress(0, 1);
      _secondary_hide();
      break;
    case UpdateCause::launcher_pending:
      break;
  }
  // The four causes that reach here share this ending; only the progress and secondary steps above
  // differ.
  if (running) {
    _status(_text("update_available_close"));
    _primary_set("update", nullptr, false);
  } else {
    // What an unfinished download already holds is not fetched again.
    const std::string key =
        screen.cause == UpdateCause::check && !screen.installed ? "ready_install" : "update_available";
    _status([key, partial = screen.partial](const std::string& l) {
      std::string text = i18n::tr(key, l);
      // A partial download adds how much of it is already held.
      if (partial > 0) text += " " + i18n::tr("already_downloaded", l, {{"size", i18n::format_size(partial, l)}});
      return text;
    });
    _primary_set(label, _cmd(&LauncherApp::_on_update), true);
  }
}

void LauncherApp::_render_offline(Paint paint) {
  if (paint == Paint::enter) {
    _set_state(State::offline);
    // The installed game's version stands in for the server's.
    std::optional<updater::Installed> installed = be.load_installed(cfg.install_dir, nullptr);
    if (_installed_nonempty(installed)) _version(_game_version(installed->version));
    _set_progress(0, 1);
  }
  _status(_text("server_down"));
  _primary_set("play", nullptr, false);
  // Retry is added on entering only; a texts repaint keeps whatever the button shows.
  if (paint == Paint::enter) _secondary_show("retry", _cmd(&LauncherApp::_start_check));
}

void LauncherApp::_render_error(Paint paint) {
  if (paint == Paint::enter) _set_state(State::error);
  _status(_text("check_failed"));
  // The texts path stops after the status.
  if (paint == Paint::texts) return;
  _set_progress(0, 1);
  _secondary_show("retry", _cmd(&LauncherApp::_start_check));
}

void LauncherApp::_render_downloading() {
  _set_state(State::downloading);
  _primary_set("update", nullptr, false);
  _secondary_show("pause", _cmd(&LauncherApp::_on_pause));
}

// After the last byte: files synced, old ones deleted, the marker written.
// That is not paused any more.
void LauncherApp::_render_finishing() {
  _secondary_hide();
  _set_progress(1, 1);
  _status(_text("finishing"));
}

// A paused download: what it has, and Resume.
void LauncherApp::_render_paused(Paint paint) {
  std::uint64_t done, total;
  {
    // Read once under mu_ and captured, so the status shows these counts until painted again.
    std::lock_guard lock(mu_);
    done = _done;
    total = _total;
  }
  if (paint == Paint::enter) {
    _set_state(State::paused);
    _primary_set("update", nullptr, false);
    _secondary_show("resume", _cmd(&LauncherApp::_on_resume));
  }
  _status([done, total](const std::string& l) {
    std::string text = i18n::tr("paused", l);
    // No speed or time left while paused: the detail gives the amounts only.
    if (total > 0) text += " \u2014 " + speed::detail_text(done, total, std::nullopt, std::nullopt, l);
    return text;
  });
}

void LauncherApp::_render_blocked(Blocked why) {
  switch (why) {
    case Blocked::dev_build:
      _set_state(State::blocked);
      _status(_text("dev_self_update"));
      break;
    case Blocked::site_only:
      _set_state(State::blocked);
      _status(_text("site_required"));
      _secondary_show("site_download", _cmd(&LauncherApp::_open_site));
      break;
    case Blocked::update_needed:
      // This path sets its texts and button before the state.
      _status(_text("launcher_update_needed"));
      _secondary_show("download_launcher", _cmd(&LauncherApp::_on_self_update));
      _set_state(State::blocked);
      _set_progress(0, 1);
      break;
    case Blocked::update_failed:
      _set_state(State::blocked);
      _status(_text("check_failed"));
      _secondary_show("retry", _cmd(&LauncherApp::_on_self_update));
      return;  // Play was already off
  }
  // Every case but update_failed ends with Play off.
  _primary_set("play", nullptr, false);
}

void LauncherApp::_render_selfupdate(Paint paint) {
  if (paint == Paint::enter) {
    _set_state(State::selfupdate);
    _secondary_hide();
    _primary_set("play", nullptr, false);
    _set_progress(0, 1);
  }
  // Both paints set the status.
  _status(_text("downloading_launcher"));
}

}  // namespace vintaro_launcher::app
