// The launcher window's controller: the state machine behind the window.
//
// It checks the release server on background threads, installs and updates
// the game, starts and watches it, removes the game or the launcher, follows
// the language of the selector and of the game, re-checks the server while
// idle, and passes every check through the launcher update gate.
//
// Widgets are reached only through View (view.hpp), always by posting to
// the event loop; timers and threads come from Loop. The controller's shared
// fields are guarded by one mutex that is never held across network, file,
// dialog, process-start or posting calls. Every failure it gets over is
// handed to Backend::log_failure (the failure log in the real window).
#pragma once

#include <atomic>
#include <exception>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/app/view.hpp"
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/speed.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/updater.hpp"

namespace vintaro_launcher::app {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr const char* BRAND = "Vintaro";
inline constexpr const char* BG = "#15131a";
inline constexpr const char* BG_BAR = "#1c1a22";
inline constexpr const char* ACCENT = "#e0a23f";
inline constexpr const char* ACCENT_DK = "#b07d24";
inline constexpr const char* TEXT = "#e8e6ea";
inline constexpr const char* MUTED = "#8a8690";
inline constexpr const char* BTN_OFF = "#2a2730";

inline constexpr int FIRST_CHECK_MS = 250;
inline constexpr int GAME_WATCH_MS = 1500;
inline constexpr int LANG_SYNC_MS = 5000;
inline constexpr int FAST_POLL_MS = 5000;
inline constexpr double FOCUS_DEBOUNCE_S = 3.0;

// The launcher's collaborators. real() wires the launcher's own modules;
// tests replace the few that would touch the machine (self-update, removal).
struct Backend {
  std::function<release::Release(const config::Config&)> fetch_manifest;
  // The manifest's signature file alone (empty without a key); may be left
  // unset, and the re-check then always fetches the manifest.
  std::function<std::string(const config::Config&)> fetch_signature;
  // The marker; `expected` as for updater::load_installed (may be null).
  std::function<std::optional<updater::Installed>(const fs::path&, const release::Game* expected)> load_installed;
  std::function<updater::UpdatePlan(const release::Release&, const fs::path&, const std::optional<updater::Installed>&)>
      compute_plan;
  // Brings the install directory to the release under its lock: waits for
  // another application of the same directory, then plans anew and applies.
  std::function<void(const config::Config&, const release::Release&, const updater::ProgressCb&,
                     const updater::ApplyControl&)>
      apply_locked;
  std::function<std::vector<std::string>(const release::Release&, const fs::path&)> launch_cmd;
  std::function<void(const fs::path&)> uninstall_game;
  // What unfinished downloads into the install directory hold, in bytes, for
  // the release's files (may be null) and the installed ones; and their
  // removal. Either may be left unset: then none are counted or removed.
  std::function<std::uint64_t(const fs::path&, const release::Release*)> partial_bytes;
  std::function<void(const fs::path&, const release::Release*)> remove_partial;
  std::function<void()> ensure_shortcut;
  std::function<bool()> can_uninstall;
  std::function<bool()> uninstall_launcher;
  std::function<std::string(const release::Release&)> launcher_state;  // "ok", "soft" or "hard"
  std::function<bool(const release::Release&, const config::Config&)> can_self_update;
  std::function<std::string(const release::Release&)> site_url;
  std::function<bool(const config::Config&, const release::Release&, const net::DownloadProgress&)> try_self_update;
  std::function<std::string()> get_lang;
  std::function<void(const std::string&)> set_lang;
  std::function<std::string()> get_game_lang;
  std::function<bool(const std::string&)> open_url;
  std::function<std::unique_ptr<proc::Child>(const std::vector<std::string>&, const fs::path&,
                                             const std::map<std::string, std::string>&)>
      spawn;
  std::function<std::map<std::string, std::string>()> environment;
  // Records a failure the window got over (`where`: what was being done).
  // Never throws; empty or a no-op where nothing is recorded.
  std::function<void(std::string_view where, const std::exception&)> log_failure;
  // Records what the window got around without failing (failure_log::note);
  // the same rules.
  std::function<void(std::string_view where, std::string_view text)> log_note;
  bool dev = true;  // development mode (not the packaged executable)

  static Backend real();
};

// The controller's states.
// "paused": a download the player paused; its ".part" files wait for Resume.
enum class State { init, checking, ready, update, downloading, offline, error, blocked, selfupdate, paused };
// Lower-case name of a state ("ready", "selfupdate", ...), for diagnostics.
std::string_view state_name(State state);
std::ostream& operator<<(std::ostream& out, State state);
// States in which nothing runs and the window waits for the player; the
// background re-check runs only in these.
bool is_idle_state(State state);

// Pure pieces of the window's rules.
// Progress bar value 0..1000 for done over total.
int progress_value(double done, double total);
// Download percentage with two decimals; a decimal comma except in "en".
std::string percent_text(double done, double total, const std::string& lang);
// The status line of a download: the catalogue's percentage, then, once a
// speed is known, " — " and the bytes done and total, the speed and the time
// left (speed::detail_text).
std::string downloading_text(std::uint64_t done, std::uint64_t total, std::optional<double> rate,
                             std::optional<double> seconds_left, const std::string& lang);
// Upper case of a label (ASCII and Latin-1 letters).
std::string upper(const std::string& text);
// New wrap length of the status line for a label `width` pixels wide whose
// wrap length is `current`, or nullopt to leave it.
std::optional<int> wrap_length_for(int width, int current);
// Selector label to language code ("" for an unknown label).
std::string lang_from_label(const std::string& label);

class LauncherApp : public std::enable_shared_from_this<LauncherApp> {
 public:
  static std::shared_ptr<LauncherApp> create(config::Config cfg, Backend backend, std::shared_ptr<View> view,
                                             std::shared_ptr<Loop> loop);

  // Arms the first check, the first re-check tick and the first game
  // language synchronisation (event-loop thread).
  void start();

  // Events of the window (event-loop thread).
  void _on_focus_in(bool is_toplevel);
  void _on_lang_change(const std::string& label);

  // Read-only views of the shared fields.
  State state() const;
  std::string lang() const;
  std::optional<std::vector<std::string>> launch_argv() const;
  bool selfupdate_offered() const;
  bool poll_inflight() const { return _poll_inflight; }
  int poll_ms() const { return _poll_ms; }
  bool _game_running();

  // Operations of the state machine (public so the window and tests reach them).
  void _start_check();
  void _on_update();
  void _on_pause();
  void _on_resume();
  void _on_play();
  void _watch_game();
  void _watch_dev_clients();
  void _on_uninstall();
  void _on_uninstall_launcher();
  void _on_verify();
  void _sync_game_lang();
  void _refresh_ui_texts();
  void _poll_tick();
  void _on_self_update();
  void _open_site();
  void _quit_for_update();
  void _apply_poll_result(std::shared_ptr<const release::Release> result);

 private:
  LauncherApp(config::Config cfg, Backend backend, std::shared_ptr<View> view, std::shared_ptr<Loop> loop);

  // Workers.
  void _worker_check();
  void _evaluate_game();
  void _offline();
  void _worker_download();
  void _on_progress(std::uint64_t done, std::uint64_t total);
  void _poll_worker();
  bool _handle_launcher_update();
  void _offer_self_update(bool mandatory);
  void _worker_self_update();

  // The screens, one per state. A screen is painted on entering its state,
  // or repainted in place after a change of language (texts only: the caller
  // refreshes the uninstall link).
  enum class Paint { enter, texts };
  struct ReadyScreen {
    Paint paint = Paint::enter;
    bool game_locks = false;      // a running game shows "game running" with Play off
    bool hide_secondary = false;  // entered from a screen that shows Retry
  };
  enum class UpdateCause {
    check,             // a full check found a plan: "ready to install" when nothing is installed
    poll,              // a re-check found a new release: Retry goes away
    launcher_pending,  // a re-check found a launcher update while the game runs
    download_failed,   // the download failed: Update again, or Retry the check
    no_space,          // the disk cannot hold the update: how much is needed and free
  };
  struct UpdateScreen {
    Paint paint = Paint::enter;
    UpdateCause cause = UpdateCause::check;
    bool installed = false;  // Update rather than Install on the main button
    std::uint64_t partial = 0;    // check, poll: bytes already downloaded by an unfinished download
    std::uint64_t needed = 0;     // no_space: bytes the update needs
    std::uint64_t available = 0;  // no_space: bytes free
  };
  enum class Blocked {
    dev_build,      // development build below the minimum: no self-update here
    site_only,      // packaged, cannot update itself: the official site's button
    update_needed,  // a mandatory self-update is offered
    update_failed,  // the self-update failed: Retry it
  };
  void _render_checking(Paint paint);
  void _render_ready(const ReadyScreen& screen);
  void _render_update(const UpdateScreen& screen);
  void _render_offline(Paint paint);
  void _render_error(Paint paint);
  void _render_downloading();
  void _render_finishing();
  void _render_paused(Paint paint);
  void _render_blocked(Blocked why);
  void _render_selfupdate(Paint paint);

  // Failures the window got over, to the failure log (never throws).
  void _log_failure(std::string_view where, const std::exception& e) const;

  // State and setters (any thread; widget changes are posted).
  void _set_state(State state);
  void _refresh_uninstall();
  std::string _tr(const std::string& key, std::initializer_list<i18n::Arg> values = {}) const;
  void _ui(Action action);
  // A text of the window, rendered in the language current when it is shown,
  // so that a change of language shows the same text in the new one.
  using TextFn = std::function<std::string(const std::string& lang)>;
  // The catalogue's text for `key` with `values`.
  static TextFn _text(std::string key, std::vector<i18n::Arg> values = {});
  // The status line shows `text` (remembered for a change of language).
  void _status(TextFn text);
  void _version(const std::string& ver);
  void _set_progress(double done, double total);
  // The main button: the catalogue's `key` in upper case (remembered for a
  // change of language), its action, on or off.
  void _primary_set(const std::string& key, Action command, bool enabled);
  void _post_status(TextFn text);
  void _post_primary(const std::string& key, Action action, bool on);
  // The secondary button: the catalogue's `key` (remembered, so that a
  // change of language shows it in the new one) and its action.
  void _secondary_show(const std::string& key, Action command);
  void _secondary_hide();
  void _set_uninstall(const std::string& text, Action command);  // event-loop thread

  // Counts what unfinished downloads hold (_partial); never throws.
  std::uint64_t _count_partial(const release::Release* release);
  Action _cmd(void (LauncherApp::*method)());
  void _spawn(void (LauncherApp::*method)());
  std::shared_ptr<const release::Release> _manifest() const;
  bool _installed_nonempty(const std::optional<updater::Installed>& installed) const;
  static std::string _game_version(const std::optional<std::string>& version);

  const config::Config cfg;
  Backend be;
  std::shared_ptr<View> view;
  std::shared_ptr<Loop> loop;
  const bool _dev;
  const int _poll_ms;

  mutable std::mutex mu_;  // guards the fields below
  State _state = State::init;
  std::string lang_;
  std::shared_ptr<const release::Release> manifest;
  std::optional<updater::UpdatePlan> plan;
  std::optional<std::vector<std::string>> launch_argv_;
  bool _selfupdate_offered = false;
  std::shared_ptr<proc::Child> _game_proc;
  TextFn _shown_status;  // what the status line shows
  struct ShownPrimary {
    std::string key;
    Action command;
    bool on = false;
  } _shown_primary;        // what the main button shows
  struct ShownSecondary {
    std::string key;
    Action command;
    bool shown = false;
  } _shown_secondary;           // what the secondary button shows
  std::uint64_t _partial = 0;   // bytes unfinished downloads hold, as the last check found
  speed::Estimate _speed;  // of the download in progress
  std::uint64_t _done = 0, _total = 0;  // its last progress report
  // Set to stop the download in progress (a pause); a new one per download.
  std::shared_ptr<std::atomic<bool>> _stop;
  bool _verifying = false;  // the download in progress reads every installed file first
  std::vector<std::shared_ptr<proc::Child>> _dev_procs;

  // Event-loop thread only.
  bool _poll_inflight = false;
  bool _dev_watch_armed = false;  // _watch_dev_clients is pending
  double _last_focus_check = 0.0;
};

}  // namespace vintaro_launcher::app
