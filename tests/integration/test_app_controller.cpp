// The window controller driven through a recording view and a virtual-clock
// event loop, against a real release server on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "support/app_fakes.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/app/controller.hpp"
#include "vintaro_launcher/launcher/failure_log.hpp"
#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/selfupdate.hpp"
#include "vintaro_launcher/release/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vintaro_launcher;
using app::LauncherApp;
using app::State;
using vapptest::FakeLoop;
using vapptest::FakeView;
using vapptest::Release;

const char* const GAME_SH =
    "#!/bin/sh\n"
    "echo \"$VINTARO_LANG ${VINTARO_DEV:-none}\" >> clients.txt\n"
    "while [ ! -e stop ] && [ -e game.sh ]; do sleep 0.05; done\n";

Release game_release(const std::string& version) {
  Release r;
  r.game_version = version;
  r.files = {{"game.sh", GAME_SH}, {"data/level.txt", "level " + version}};
  r.executables = {"game.sh"};
  r.launch = "game.sh";
  return r;
}

std::string pt(const std::string& key) { return i18n::tr(key, "pt-BR"); }

// Children of this process that ended and were not reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    zombies += state == 'Z' && ppid == static_cast<long>(::getpid());
  }
  return zombies;
}
std::string PT(const std::string& key) { return app::upper(i18n::tr(key, "pt-BR")); }

class AppController : public ::testing::Test {
 protected:
  vtest::IsolatedHome home;
  vtest::TempDir tree;
  vtest::TempDir scratch;
  std::unique_ptr<vapptest::HttpServer> server;
  config::Config cfg;
  app::Backend be;
  std::shared_ptr<FakeView> view;
  std::shared_ptr<FakeLoop> loop;
  std::shared_ptr<LauncherApp> app;

  // Fakes of the collaborators that would touch the machine.
  std::string saved_lang = "pt-BR";
  std::string game_lang;
  std::vector<std::string> set_langs;
  std::vector<std::string> opened;
  std::atomic<int> fetches{0};
  bool self_update_result = false;
  std::atomic<int> self_update_calls{0};
  std::mutex log_mu;
  std::vector<std::string> logged;  // "<where> <kind>", one per failure recorded

  void SetUp() override {
    server = std::make_unique<vapptest::HttpServer>(tree.path());
    cfg = config::Config::make_default();
    cfg.base_url = server->base_url();
    cfg.channel = "dev";
    cfg.platform = "linux";
    cfg.install_dir = scratch.path() / "game";
    cfg.update_pubkey.clear();
    cfg.update_pubkey_next.clear();
    be = app::Backend::real();
    auto fetch = be.fetch_manifest;
    be.fetch_manifest = [this, fetch](const config::Config& c) {
      ++fetches;
      return fetch(c);
    };
    be.get_lang = [this] { return saved_lang; };
    be.set_lang = [this](const std::string& l) { set_langs.push_back(l); };
    be.get_game_lang = [this] { return game_lang; };
    be.ensure_shortcut = [] {};
    be.can_uninstall = [] { return false; };
    be.uninstall_launcher = [] { return false; };
    be.open_url = [this](const std::string& u) {
      opened.push_back(u);
      return true;
    };
    be.launcher_state = [](const release::Release& m) { return selfupdate::check(m.launcher, std::string("1.0.0")); };
    be.can_self_update = [](const release::Release&, const config::Config&) { return false; };
    be.try_self_update = [this](const config::Config&, const release::Release&, const net::DownloadProgress& progress) {
      ++self_update_calls;
      if (progress) progress(4096, std::nullopt);
      return self_update_result;
    };
    be.log_failure = [this](std::string_view where, const std::exception& e) {
      std::lock_guard lock(log_mu);
      logged.push_back(std::string(where) + " " + failure_log::kind_of(e));
    };
    be.dev = true;
  }

  std::vector<std::string> take_logged() {
    std::lock_guard lock(log_mu);
    return std::exchange(logged, {});
  }

  void TearDown() override {
    stop_games();
    if (loop) loop->join_all();
  }

  void publish(const Release& r) { vapptest::publish(tree.path(), "dev", "linux", r); }
  void unpublish() { fs::remove(tree.path() / "dev" / "linux" / "manifest.json"); }

  // Installs what the server publishes now, without the window.
  void install_published() {
    auto m = updater::fetch_manifest(cfg.source());
    auto plan = updater::compute_plan(m, cfg.install_dir, updater::load_installed(cfg.install_dir));
    updater::apply_plan(cfg.source(), m, plan);
  }

  void make_app() {
    if (loop) loop->join_all();
    view = std::make_shared<FakeView>();
    loop = std::make_shared<FakeLoop>();
    app = LauncherApp::create(cfg, be, view, loop);
    app->start();
  }

  // A new window and its first check, run to the end.
  void start_and_check() {
    make_app();
    loop->advance(app::FIRST_CHECK_MS);
    loop->settle();
  }

  const vapptest::Shown& shown() const { return view->shown; }

  void click_primary() {
    ASSERT_TRUE(shown().primary_on) << "main button is off";
    shown().primary_cmd();
    loop->settle();
  }
  void click_secondary() {
    ASSERT_TRUE(shown().secondary_shown) << "secondary button is hidden";
    shown().secondary_cmd();
    loop->settle();
  }
  // A background re-check tick (the first one comes after the poll period).
  void poll_tick() {
    loop->advance(app->poll_ms());
    loop->settle();
  }

  void stop_games() {
    if (fs::exists(cfg.install_dir)) vtest::write_file(cfg.install_dir / "stop", "");
    if (app && loop) loop->pump_until([&] { return !app->_game_running(); });
  }
  std::vector<std::string> clients() {
    std::vector<std::string> out;
    fs::path p = cfg.install_dir / "clients.txt";
    if (!fs::exists(p)) return out;
    std::istringstream in(vtest::read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool wait_clients(std::size_t n) {
    return loop->pump_until([&] { return clients().size() >= n; });
  }

  void expect_window(State state, const std::string& status, const std::string& primary, bool on,
                     const std::optional<std::string>& secondary, int progress) {
    EXPECT_EQ(app->state(), state);
    EXPECT_EQ(shown().status, status);
    EXPECT_EQ(shown().primary_label, primary);
    EXPECT_EQ(shown().primary_on, on);
    EXPECT_EQ(shown().secondary_shown, secondary.has_value());
    if (secondary && shown().secondary_shown) {
      EXPECT_EQ(shown().secondary_label, *secondary);
    }
    EXPECT_EQ(shown().progress, progress);
  }
};

// --- the main road ----------------------------------------------------------

TEST_F(AppController, FreshWindowInstallsThenPlaysWithLanguageInTheEnvironment) {
  publish(game_release("1.0.0"));
  make_app();
  // Before the first check: the timers of run() are armed in order.
  EXPECT_EQ(app->state(), State::init);
  EXPECT_EQ(loop->pending_delays(), (std::vector<int>{250, 60000, 5000}));

  loop->advance(app::FIRST_CHECK_MS);
  loop->settle();
  expect_window(State::update, pt("ready_install"), PT("install"), true, std::nullopt, 0);
  EXPECT_EQ(shown().version, "v1.0.0");
  EXPECT_EQ(shown().uninstall_text, "") << "nothing installed, development mode: no link";
  EXPECT_FALSE(app->launch_argv());

  click_primary();
  EXPECT_NE(std::find(shown().status_history.begin(), shown().status_history.end(), pt("preparing")),
            shown().status_history.end());
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);
  EXPECT_EQ(shown().uninstall_text, pt("uninstall_game"));
  EXPECT_TRUE(fs::exists(cfg.install_dir / ".vintaro_installed.json"));
  ASSERT_TRUE(app->launch_argv());
  EXPECT_EQ(fs::path(app->launch_argv()->front()).filename(), "game.sh");

  // Development mode: every press starts another client, the button stays on.
  for (int n = 1; n <= 3; ++n) {
    click_primary();
    ASSERT_TRUE(wait_clients(n));
    EXPECT_EQ(shown().status, i18n::tr("dev_clients", "pt-BR", {{"n", n}}));
    EXPECT_TRUE(shown().primary_on);
  }
  EXPECT_EQ(clients(), (std::vector<std::string>(3, "pt-BR 1")));
  EXPECT_TRUE(app->_game_running());
  EXPECT_EQ(shown().uninstall_text, pt("uninstall_game")) << "the link is refreshed only on state changes";
}

TEST_F(AppController, PackagedPlayLocksTheButtonAndTheWatchChecksAgainWhenTheGameEnds) {
  be.dev = false;
  be.can_uninstall = [] { return true; };
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);

  click_primary();
  ASSERT_TRUE(wait_clients(1));
  EXPECT_EQ(clients().front(), "pt-BR none") << "VINTARO_DEV only in development mode";
  expect_window(State::ready, pt("game_running"), "JOGAR", false, std::nullopt, 1000);
  EXPECT_EQ(shown().uninstall_text, "");
  shown().primary_cmd();  // a disabled button's action does nothing
  loop->settle();
  EXPECT_EQ(clients().size(), 1u);

  // Update and the uninstall link are refused while the game runs.
  app->_on_update();
  loop->settle();
  EXPECT_EQ(shown().status, pt("close_to_update"));
  EXPECT_EQ(app->state(), State::ready);

  // The watch re-arms while the game runs, then starts a check.
  loop->advance(app::GAME_WATCH_MS);
  loop->settle();
  EXPECT_EQ(app->state(), State::ready);
  int before = fetches;
  vtest::write_file(cfg.install_dir / "stop", "");
  ASSERT_TRUE(loop->pump_until([&] {
    loop->advance(app::GAME_WATCH_MS);
    loop->settle();
    return fetches > before;
  }));
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);
  EXPECT_EQ(shown().uninstall_text, pt("uninstall_game"));
}

// --- failures of a check or a download --------------------------------------

TEST_F(AppController, CheckAndDownloadFailuresShowTheirStates) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    State state;
    const char* status;
    const char* logged;  // the one failure recorded
  };
  const std::vector<Case> cases = {
      {"no manifest on the server", [&] { unpublish(); }, State::offline, "server_down", "check http_status"},
      {"manifest is not JSON",
       [&] { vtest::write_file(tree.path() / "dev" / "linux" / "manifest.json", "{not json"); }, State::offline,
       "server_down", "check bad_manifest"},
      {"a file path leaves the install directory",
       [&] {
         auto text = vtest::read_file(tree.path() / "dev" / "linux" / "manifest.json");
         auto at = text.find("\"data/level.txt\"");
         text.replace(at, 16, "\"../escape.txt\"");
         vtest::write_file(tree.path() / "dev" / "linux" / "manifest.json", text);
       },
       State::error, "check_failed", "check unsafe_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(game_release("1.0.0"));
    c.arrange();
    start_and_check();
    expect_window(c.state, pt(c.status), "JOGAR", false, pt("retry"), 0);
    EXPECT_FALSE(app->launch_argv());
    EXPECT_EQ(take_logged(), std::vector<std::string>{c.logged});
    // retry starts a new check, which succeeds once the release is sound.
    publish(game_release("1.0.0"));
    click_secondary();
    expect_window(State::update, pt("ready_install"), PT("install"), true, std::nullopt, 0);
    EXPECT_EQ(take_logged(), std::vector<std::string>{}) << "a sound check records nothing";
  }
}

TEST_F(AppController, FailedDownloadOffersUpdateAndRetry) {
  publish(game_release("1.0.0"));
  fs::remove(tree.path() / "dev" / "linux" / "payload" / "game.sh");
  start_and_check();
  expect_window(State::update, pt("ready_install"), PT("install"), true, std::nullopt, 0);
  click_primary();
  expect_window(State::update, pt("download_failed"), PT("update"), true, pt("retry"), 0);
  EXPECT_FALSE(fs::exists(cfg.install_dir / ".vintaro_installed.json"));
  EXPECT_EQ(take_logged(), std::vector<std::string>{"download http_status"});
}

// A disk without room says how much the update needs and how much is free,
// in the window's language, and offers the update again on the main button
// alone (a Retry beside it would do the same).
TEST_F(AppController, ADiskWithoutRoomSaysWhatIsNeededAndFree) {
  be.apply_locked = [](const config::Config&, const release::Release&, const updater::ProgressCb&,
                       const updater::ApplyControl&) {
    throw net::NoSpace(209715200, 1048576, "sem espaço");
  };
  publish(game_release("1.0.0"));
  saved_lang = "en";
  start_and_check();
  click_primary();
  expect_window(State::update, "Not enough disk space: 210 MB needed, 1.0 MB free.", "UPDATE", true, std::nullopt,
                0);
  EXPECT_EQ(take_logged(), std::vector<std::string>{"download no_space"});
}

// The secondary button pauses a download: its transfers stop, what it has
// stays, the window says so (also after a change of language) and offers
// Resume, which goes on from there.
TEST_F(AppController, PauseStopsTheDownloadAndResumeGoesOn) {
  auto apply = be.apply_locked;
  std::atomic<int> runs{0};
  be.apply_locked = [&runs, apply](const config::Config& c, const release::Release& m, const updater::ProgressCb& cb,
                                   const updater::ApplyControl& control) {
    if (runs++ > 0) return apply(c, m, cb, control);
    cb(1, 3, "game.sh");  // the first run has a byte of three when the pause comes
    while (!control.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw net::Interrupted();
  };
  publish(game_release("1.0.0"));
  start_and_check();
  shown().primary_cmd();
  const std::string third = i18n::tr("downloading", "pt-BR", {{"pct", "33,33"}});
  ASSERT_TRUE(loop->pump_until([&] { return shown().status == third; }));
  expect_window(State::downloading, third, PT("update"), false, pt("pause"), 333);

  click_secondary();
  expect_window(State::paused, pt("paused") + " \u2014 1 B de 3 B", PT("update"), false, pt("resume"), 333);
  EXPECT_FALSE(fs::exists(cfg.install_dir / ".vintaro_installed.json"));
  app->_poll_tick();  // no re-check while paused
  EXPECT_EQ(loop->workers_started(), 2);
  app->_on_lang_change("EN");
  loop->settle();
  EXPECT_EQ(shown().status, "Download paused. \u2014 1 B of 3 B");
  EXPECT_EQ(app->state(), State::paused);

  click_secondary();
  expect_window(State::ready, i18n::tr("ready", "en"), "PLAY", true, std::nullopt, 1000);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(vtest::read_file(cfg.install_dir / "data" / "level.txt"), "level 1.0.0");
}

// "Verify files" beside the uninstall link, while the game is ready: every
// installed file is read, a same-size corruption is fetched again, and the
// window says how many files it repaired.
TEST_F(AppController, VerifyFilesRepairsWhatTheMarkerVouchedFor) {
  publish(game_release("1.0.0"));
  install_published();
  vtest::write_file(cfg.install_dir / "data" / "level.txt", "LEVEL 1.0.0");
  start_and_check();
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);
  EXPECT_EQ(shown().verify_text, pt("verify_files"));

  shown().verify_cmd();
  loop->settle();
  expect_window(State::ready, i18n::tr("verified", "pt-BR", {{"n", 1}}), "JOGAR", true, std::nullopt, 1000);
  EXPECT_NE(std::find(shown().status_history.begin(), shown().status_history.end(), pt("verifying")),
            shown().status_history.end());
  EXPECT_EQ(vtest::read_file(cfg.install_dir / "data" / "level.txt"), "level 1.0.0");
  EXPECT_EQ(shown().verify_text, pt("verify_files"));

  // Not while an update is on offer.
  publish(game_release("1.1.0"));
  poll_tick();
  ASSERT_EQ(app->state(), State::update);
  EXPECT_EQ(shown().verify_text, "");
}

TEST_F(AppController, OfflineWithAGameInstalledShowsItsVersionAndRecoversOnATick) {
  publish(game_release("1.2.3"));
  install_published();
  unpublish();
  start_and_check();
  expect_window(State::offline, pt("server_down"), "JOGAR", false, pt("retry"), 0);
  EXPECT_EQ(shown().version, "v1.2.3");
  EXPECT_EQ(shown().uninstall_text, pt("uninstall_game"));

  // The first tick comes after the poll period, then every 5 s while offline.
  poll_tick();
  EXPECT_EQ(app->state(), State::offline);
  loop->advance(app::FAST_POLL_MS);
  loop->settle();
  EXPECT_EQ(fetches, 3);

  publish(game_release("1.2.3"));
  loop->advance(app::FAST_POLL_MS);
  loop->settle();
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);
  EXPECT_TRUE(app->launch_argv());
  EXPECT_FALSE(app->poll_inflight());
  // The tick that found "offline" armed the fast interval; the next one,
  // in "ready", goes back to the poll period.
  EXPECT_EQ(loop->pending_delays().back(), app::FAST_POLL_MS);
  loop->advance(app::FAST_POLL_MS);
  loop->settle();
  auto delays = loop->pending_delays();
  EXPECT_NE(std::find(delays.begin(), delays.end(), app->poll_ms()), delays.end());
}

// --- background re-check ------------------------------------------------------

// The first tick is armed after the configured period, kept between 15 s and
// one day whatever the configuration says.
TEST_F(AppController, PollPeriodIsClampedBetween15SecondsAndOneDay) {
  const std::pair<long long, int> cases[] = {
      {0, 15000},        {-1000, 15000},       {14, 15000},           {15, 15000},
      {60, 60000},       {86400, 86400000},    {86401, 86400000},     {1LL << 40, 86400000},
      {LLONG_MAX, 86400000},
  };
  for (const auto& [seconds, ms] : cases) {
    cfg.poll_seconds = seconds;
    make_app();
    const auto delays = loop->pending_delays();
    EXPECT_EQ(std::count(delays.begin(), delays.end(), ms), 1) << "poll_seconds " << seconds;
    EXPECT_EQ(app->poll_ms(), ms) << "poll_seconds " << seconds;
  }
}

TEST_F(AppController, PollNoticesANewReleaseAndTheServerGoingAway) {
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  ASSERT_EQ(app->state(), State::ready);

  poll_tick();  // same release: nothing changes
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);

  publish(game_release("1.1.0"));
  poll_tick();
  expect_window(State::update, pt("update_available"), PT("update"), true, std::nullopt, 0);
  EXPECT_EQ(shown().version, "v1.1.0");

  poll_tick();  // "update" and the plan still not empty: same picture
  EXPECT_EQ(app->state(), State::update);

  unpublish();
  poll_tick();
  expect_window(State::offline, pt("server_down"), "JOGAR", false, pt("retry"), 0);
}

TEST_F(AppController, RecheckOfASignedReleaseAsksForItsSignatureFirst) {
  // A stand-in for the signature: a text that changes with the published manifest.
  const fs::path served = tree.path() / "dev" / "linux" / "manifest.json";
  auto signature_of_served = [served] { return "sig " + vtest::read_file(served); };
  std::atomic<int> signature_fetches{0};
  auto fetch = be.fetch_manifest;
  be.fetch_manifest = [fetch, signature_of_served](const config::Config& c) {
    release::Release r = fetch(c);
    r.signature = signature_of_served();
    return r;
  };
  be.fetch_signature = [&signature_fetches, served, signature_of_served](const config::Config&) {
    ++signature_fetches;
    if (!fs::exists(served)) throw net::NetError(net::ErrorKind::http_status, "HTTP 404");
    return signature_of_served();
  };
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  ASSERT_EQ(app->state(), State::ready);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(signature_fetches, 0);  // the first check keeps its own order

  poll_tick();  // unchanged: the signature alone, the accepted manifest kept
  EXPECT_EQ(signature_fetches, 1);
  EXPECT_EQ(fetches, 1);
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);

  publish(game_release("1.1.0"));  // changed: the manifest is fetched and accepted
  poll_tick();
  EXPECT_EQ(signature_fetches, 2);
  EXPECT_EQ(fetches, 2);
  expect_window(State::update, pt("update_available"), PT("update"), true, std::nullopt, 0);
  EXPECT_EQ(shown().version, "v1.1.0");

  unpublish();
  poll_tick();
  expect_window(State::offline, pt("server_down"), "JOGAR", false, pt("retry"), 0);
}

TEST_F(AppController, PollWhileTheGameRunsTurnsUpdateWithTheButtonOff) {
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  click_primary();
  ASSERT_TRUE(wait_clients(1));

  // A focus-in never polls while the game runs; the tick does.
  app->_on_focus_in(true);
  EXPECT_FALSE(app->poll_inflight());
  publish(game_release("1.1.0"));
  poll_tick();
  expect_window(State::update, pt("update_available_close"), PT("update"), false, std::nullopt, 0);

  app->_on_update();
  loop->settle();
  EXPECT_EQ(shown().status, pt("close_to_update"));
  EXPECT_EQ(app->state(), State::update);

  // The server going away while the game runs changes nothing.
  unpublish();
  loop->advance(app->poll_ms());
  loop->settle();
  EXPECT_EQ(app->state(), State::update);
  EXPECT_EQ(shown().status, pt("close_to_update"));
}

TEST_F(AppController, PollResultArrivingDuringADownloadIsDropped) {
  // The download waits until the test lets it go on.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto apply = be.apply_locked;
  be.apply_locked = [gate, apply](const config::Config& c, const release::Release& m, const updater::ProgressCb& cb,
                                  const updater::ApplyControl& control) {
    gate.wait();
    apply(c, m, cb, control);
  };
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  publish(game_release("1.1.0"));
  poll_tick();
  ASSERT_EQ(app->state(), State::update);

  // A tick starts a poll; Update is pressed before its result is applied.
  unpublish();
  loop->advance(app->poll_ms());
  ASSERT_TRUE(app->poll_inflight());
  loop->join_all();  // the poll's result (server gone) is queued, not yet applied
  publish(game_release("1.1.0"));
  shown().primary_cmd();
  EXPECT_EQ(app->state(), State::downloading);
  loop->pump();  // the poll's result: dropped
  EXPECT_FALSE(app->poll_inflight());
  EXPECT_EQ(app->state(), State::downloading);
  go.set_value();
  loop->settle();
  expect_window(State::ready, pt("ready"), "JOGAR", true, std::nullopt, 1000);
  EXPECT_EQ(vtest::read_file(cfg.install_dir / "data" / "level.txt"), "level 1.1.0");
}

TEST_F(AppController, FocusInIsDebouncedAndOnlyTheTopLevelCounts) {
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  int base = fetches;
  app->_on_focus_in(false);  // a child widget's focus
  EXPECT_FALSE(app->poll_inflight());

  struct Step {
    long long after_ms;
    bool polls;
  };
  // First accepted (clock far past 0.0), 2 s later ignored, 3 s after the
  // accepted one accepted again.
  for (const Step& s : {Step{0, true}, Step{2000, false}, Step{1000, true}}) {
    loop->advance(s.after_ms);
    int before = fetches;
    app->_on_focus_in(true);
    EXPECT_EQ(app->poll_inflight(), s.polls);
    loop->settle();
    EXPECT_EQ(fetches - before, s.polls ? 1 : 0);
  }
  // While a poll is in flight, an accepted focus-in moves the timestamp only.
  loop->advance(3000);
  app->_on_focus_in(true);
  ASSERT_TRUE(app->poll_inflight());
  loop->advance(3000);
  app->_on_focus_in(true);
  loop->settle();
  EXPECT_EQ(fetches - base, 3);
  loop->advance(2999);
  app->_on_focus_in(true);
  EXPECT_FALSE(app->poll_inflight()) << "the in-flight focus-in moved the timestamp";
}

// --- the launcher gate --------------------------------------------------------

TEST_F(AppController, LauncherGateTable) {
  struct Row {
    const char* name;
    const char* newest;
    const char* min;
    bool can_self_update;
    bool dev;
    State state;
    const char* status;
    bool play_on;
    const char* secondary;  // nullptr: hidden
  };
  // The running launcher is 1.0.0.
  const Row rows[] = {
      {"current", "1.0.0", "1.0.0", true, false, State::ready, "ready", true, nullptr},
      {"soft, can self-update", "1.1.0", "0.9.0", true, false, State::ready, "ready", true, "download_launcher"},
      {"hard, can self-update", "1.1.0", "1.1.0", true, false, State::blocked, "launcher_update_needed", false,
       "download_launcher"},
      {"soft, development", "1.1.0", "0.9.0", false, true, State::ready, "ready", true, nullptr},
      {"hard, development", "1.1.0", "1.1.0", false, true, State::blocked, "dev_self_update", false, nullptr},
      {"soft, packaged, cannot", "1.1.0", "0.9.0", false, false, State::ready, "ready", true, nullptr},
      {"hard, packaged, cannot", "1.1.0", "1.1.0", false, false, State::blocked, "site_required", false,
       "site_download"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Release r = game_release("1.0.0");
    r.launcher_version = row.newest;
    r.launcher_min_supported = row.min;
    r.site_url = "https://vintaro.example/download";
    publish(r);
    install_published();
    bool can = row.can_self_update;
    be.can_self_update = [can](const release::Release&, const config::Config&) { return can; };
    be.dev = row.dev;
    start_and_check();
    expect_window(row.state, pt(row.status), "JOGAR", row.play_on,
                  row.secondary ? std::optional<std::string>(pt(row.secondary)) : std::nullopt,
                  row.state == State::ready ? 1000 : 0);
    EXPECT_EQ(app->selfupdate_offered(), std::string(row.name) != "current");
  }
  // The last row: the official-site button opens the manifest's page.
  click_secondary();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://vintaro.example/download"}));
  EXPECT_EQ(app->state(), State::blocked);
}

TEST_F(AppController, SelfUpdateFailureBlocksWithRetryAndSuccessCloses) {
  Release r = game_release("1.0.0");
  r.launcher_version = "1.1.0";
  r.launcher_min_supported = "0.9.0";
  publish(r);
  install_published();
  be.can_self_update = [](const release::Release&, const config::Config&) { return true; };
  be.dev = false;
  start_and_check();
  expect_window(State::ready, pt("ready"), "JOGAR", true, pt("download_launcher"), 1000);

  click_secondary();  // optional update, it fails
  EXPECT_EQ(self_update_calls, 1);
  expect_window(State::blocked, pt("check_failed"), "JOGAR", false, pt("retry"), 1000);
  EXPECT_NE(std::find(shown().status_history.begin(), shown().status_history.end(), pt("downloading_launcher")),
            shown().status_history.end());

  // Re-checks leave "blocked" alone.
  int before = fetches;
  poll_tick();
  EXPECT_EQ(fetches, before);
  EXPECT_EQ(app->state(), State::blocked);

  self_update_result = true;
  click_secondary();  // retry
  EXPECT_EQ(shown().status, pt("reopening"));
  EXPECT_TRUE(shown().destroyed);
}

TEST_F(AppController, PollHandsALauncherUpdateToAFullCheckOnce) {
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  ASSERT_EQ(app->state(), State::ready);

  Release r = game_release("1.0.0");
  r.launcher_version = "1.1.0";
  r.launcher_min_supported = "0.9.0";
  publish(r);
  int checks = loop->workers_started();
  poll_tick();  // poll worker, then a full check worker
  EXPECT_EQ(loop->workers_started() - checks, 2);
  EXPECT_TRUE(app->selfupdate_offered());
  EXPECT_EQ(app->state(), State::ready);

  // Already handled: a new game release is not noticed by polls.
  r.game_version = "1.2.0";
  publish(r);
  poll_tick();
  EXPECT_EQ(app->state(), State::ready);
}

// --- languages and removal ------------------------------------------------------

TEST_F(AppController, DownloadPercentageFollowsTheLanguage) {
  for (const char* lang : {"pt-BR", "es", "en"}) {
    SCOPED_TRACE(lang);
    fs::remove_all(cfg.install_dir);
    Release r;
    r.files = {{"a.bin", std::string(100, 'a')}, {"b.bin", std::string(100, 'b')}, {"c.bin", std::string(100, 'c')}};
    r.launch = "a.bin";
    publish(r);
    saved_lang = lang;
    start_and_check();
    click_primary();
    std::string third = i18n::tr("downloading", lang, {{"pct", std::string(lang) == "en" ? "33.33" : "33,33"}});
    const auto& said = shown().status_history;
    EXPECT_NE(std::find(said.begin(), said.end(), third), said.end());
    // After the last byte the window says that the update is being finished.
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], i18n::tr("finishing", lang));
    EXPECT_EQ(shown().status, i18n::tr("ready", lang));
  }
}

TEST_F(AppController, LanguageFromSelectorAndFromTheGame) {
  unpublish();
  start_and_check();
  ASSERT_EQ(app->state(), State::offline);
  EXPECT_EQ(shown().secondary_label, pt("retry"));

  app->_on_lang_change("EN");
  loop->settle();
  EXPECT_EQ(app->lang(), "en");
  EXPECT_EQ(shown().status, i18n::tr("server_down", "en"));
  EXPECT_EQ(shown().secondary_label, i18n::tr("retry", "en")) << "the secondary button follows the language";
  EXPECT_EQ(set_langs, (std::vector<std::string>{"en"}));

  app->_on_lang_change("EN");  // same language: nothing saved
  EXPECT_EQ(set_langs.size(), 1u);

  // The game's own setting wins at the next synchronisation.
  game_lang = "es";
  loop->advance(app::LANG_SYNC_MS);
  loop->settle();
  EXPECT_EQ(app->lang(), "es");
  EXPECT_EQ(shown().lang_label, "ES");
  EXPECT_EQ(shown().status, i18n::tr("server_down", "es"));
  EXPECT_EQ(set_langs.back(), "es");
  auto delays = loop->pending_delays();
  EXPECT_NE(std::find(delays.begin(), delays.end(), app::LANG_SYNC_MS), delays.end());
}

// A change of language shows what the window said, in the new language,
// and changes nothing else: "ready to install" stays, a failure stays a
// failure, the main button keeps its label, action and state.
TEST_F(AppController, LanguageChangeKeepsWhatTheStateSaid) {
  publish(game_release("1.0.0"));
  start_and_check();
  expect_window(State::update, pt("ready_install"), PT("install"), true, std::nullopt, 0);
  app->_on_lang_change("EN");
  loop->settle();
  expect_window(State::update, i18n::tr("ready_install", "en"), "INSTALL", true, std::nullopt, 0);

  fs::remove(tree.path() / "dev" / "linux" / "payload" / "game.sh");
  click_primary();
  expect_window(State::update, i18n::tr("download_failed", "en"), "UPDATE", true, i18n::tr("retry", "en"), 0);
  app->_on_lang_change("ES");
  loop->settle();
  expect_window(State::update, i18n::tr("download_failed", "es"), "ACTUALIZAR", true, i18n::tr("retry", "es"), 0);
  app->_on_update();  // the action stays Update
  loop->settle();
  EXPECT_EQ(shown().status, i18n::tr("download_failed", "es"));
}

// Development mode: the clients Play started are reaped when they end, and
// the note about open clients goes with the last of them.
TEST_F(AppController, DevelopmentClientsAreReapedAndTheirNoteGoes) {
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  for (int n = 1; n <= 2; ++n) {
    click_primary();
    ASSERT_TRUE(wait_clients(n));
  }
  EXPECT_EQ(shown().status, i18n::tr("dev_clients", "pt-BR", {{"n", 2}}));
  vtest::write_file(cfg.install_dir / "stop", "");
  ASSERT_TRUE(loop->pump_until([&] {
    loop->advance(app::GAME_WATCH_MS);
    loop->settle();
    return shown().status == pt("ready");
  }));
  EXPECT_EQ(zombie_children(), 0) << "every client that ended was reaped";
  const auto delays = loop->pending_delays();
  EXPECT_EQ(std::count(delays.begin(), delays.end(), app::GAME_WATCH_MS), 0) << "the watch ends with the clients";
}

TEST_F(AppController, RemovingTheGameAsksThenChecksAgain) {
  publish(game_release("1.0.0"));
  install_published();
  start_and_check();
  ASSERT_EQ(shown().uninstall_text, pt("uninstall_game"));

  view->answer_yes = false;
  shown().uninstall_cmd();
  loop->settle();
  EXPECT_TRUE(fs::exists(cfg.install_dir / "game.sh"));
  ASSERT_EQ(shown().questions.size(), 1u);
  EXPECT_EQ(shown().questions[0], std::make_pair(pt("uninstall_game"), pt("uninstall_game_confirm")));

  view->answer_yes = true;
  shown().uninstall_cmd();
  loop->settle();
  EXPECT_FALSE(fs::exists(cfg.install_dir / "game.sh"));
  expect_window(State::update, pt("ready_install"), PT("install"), true, std::nullopt, 0);
  EXPECT_EQ(shown().uninstall_text, "") << "development mode offers no launcher removal";
}

TEST_F(AppController, LauncherRemovalClosesOnlyWhenItWorked) {
  be.dev = false;
  be.can_uninstall = [] { return true; };
  bool removal_works = false;
  be.uninstall_launcher = [&] { return removal_works; };
  unpublish();
  start_and_check();
  ASSERT_EQ(shown().uninstall_text, pt("uninstall_launcher"));

  shown().uninstall_cmd();
  loop->settle();
  EXPECT_EQ(shown().status, pt("uninstall_failed"));
  EXPECT_FALSE(shown().destroyed);

  removal_works = true;
  shown().uninstall_cmd();
  loop->settle();
  EXPECT_TRUE(shown().destroyed);
}

// A download that stopped in an earlier run (the launcher closed while it was
// paused): the next check says how much is already there beside Install,
// the link removes it as a game, and a launcher removal takes it first.
TEST_F(AppController, AnUnfinishedInstallShowsWhatItHasAndGoesWithTheGame) {
  publish(game_release("1.0.0"));
  const fs::path level_part = cfg.install_dir / "data" / "level.txt.part";
  const fs::path game_part = cfg.install_dir / "game.sh.part";
  vtest::write_file(level_part, std::string(1000, 'x'));
  vtest::write_file(game_part, std::string(500, 'x'));
  vtest::write_file(cfg.install_dir / "notes.part", "not a download of the release");
  start_and_check();
  expect_window(State::update, pt("ready_install") + " 1,5 kB j\u00e1 baixados.", PT("install"), true, std::nullopt, 0);
  EXPECT_EQ(shown().uninstall_text, pt("uninstall_game")) << "the download goes as a game does";
  EXPECT_EQ(shown().verify_text, "");
  app->_on_lang_change("EN");
  loop->settle();
  EXPECT_EQ(shown().status, "Ready to install. 1.5 kB already downloaded.");

  shown().uninstall_cmd();
  loop->settle();
  EXPECT_FALSE(fs::exists(level_part));
  EXPECT_FALSE(fs::exists(game_part));
  EXPECT_FALSE(fs::exists(cfg.install_dir / "data")) << "the folder the download made goes with it";
  EXPECT_TRUE(fs::exists(cfg.install_dir / "notes.part")) << "only downloads of the release's files are removed";
  expect_window(State::update, i18n::tr("ready_install", "en"), "INSTALL", true, std::nullopt, 0);

  // A packaged launcher that counts none offers its own removal; the
  // downloads it still knows of go before it does.
  vtest::write_file(level_part, "x");
  be.dev = false;
  be.can_uninstall = [] { return true; };
  be.partial_bytes = [](const fs::path&, const release::Release*) { return std::uint64_t{0}; };
  bool part_left = true;
  be.uninstall_launcher = [&] {
    part_left = fs::exists(level_part);
    return true;
  };
  start_and_check();
  ASSERT_EQ(shown().uninstall_text, i18n::tr("uninstall_launcher", "pt-BR"));
  shown().uninstall_cmd();
  loop->settle();
  EXPECT_TRUE(shown().destroyed);
  EXPECT_FALSE(part_left);
}

}  // namespace
