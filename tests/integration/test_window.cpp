// The real Tk window under a private X server: class, title, widgets read
// back through Tcl, an install through the main button, posting order, the
// game's removal through the uninstall link, its question box in the
// window's language with No as the default, every control fitting its label
// in every language and answering Tab, Enter and Space, and the demo release
// opened through scripts/run.sh (the launcher packaged with the demo
// release's key), clicked with xdotool and photographed for the README; and
// a system without Tk, where the launcher tells a player who started it from
// a menu what to install.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <map>
#include <thread>

#include "support/app_fakes.hpp"
#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"
#include "vintaro_launcher/app/tk.hpp"
#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vintaro_launcher;
using namespace std::chrono_literals;

// Publishes for dev/linux below `tree` a release of the game `vintaro` (a
// script that exits at once) and `more` files.
void publish_game(const fs::path& tree, const std::map<std::string, std::string>& more = {}) {
  vapptest::Release r;
  r.files = more;
  r.files["vintaro"] = "#!/bin/sh\nexit 0\n";
  r.executables = {"vintaro"};
  r.launch = "vintaro";
  vapptest::publish(tree, "dev", "linux", r);
}

// A launcher's configuration that installs dev/linux from `base_url` into
// `install_dir`.
config::Config window_config(const std::string& base_url, const fs::path& install_dir) {
  config::Config cfg = config::Config::make_default();
  cfg.base_url = base_url;
  cfg.channel = "dev";
  cfg.platform = "linux";
  cfg.install_dir = install_dir;
  return cfg;
}

std::string tcl(const std::string& script) { return app_tk::eval_on_loop(script).value_or("<no window>"); }

// Evaluates `script` until it gives `want` (the window works in the background).
bool tcl_until(const std::string& script, const std::string& want) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (app_tk::eval_on_loop(script) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Window, OpensShowsItsWidgetsInstallsAndKeepsPostingOrder) {
  if (auto failure = app_tk::load_tk()) GTEST_SKIP() << "Tk is not loadable: " << *failure;
  vapptest::Xvfb x;
  if (!x.available()) GTEST_SKIP() << x.why();
  vtest::IsolatedHome home;
  vtest::ScopedEnv display("DISPLAY", x.display());
  vtest::TempDir tree, scratch;
  publish_game(tree.path(), {{"data/world.txt", "demo"}});
  vapptest::HttpServer server(tree.path());

  config::Config cfg = window_config(server.base_url(), scratch.path() / "game");
  app::Backend be = app::Backend::real();
  // The first check waits until the test has looked at the fresh window.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto fetch = be.fetch_manifest;
  be.fetch_manifest = [gate, fetch](const config::Config& c) {
    gate.wait();
    return fetch(c);
  };

  int rc = -1;
  // Yes/no questions are answered yes without a dialog.
  std::thread ui([&] { rc = app_tk::run_window(cfg, be, {.dialog_answer = true}); });
  ASSERT_TRUE(tcl_until("winfo exists .", "1"));

  EXPECT_EQ(tcl("winfo class ."), "Vintarolauncher");
  EXPECT_EQ(tcl("wm title ."), "Vintaro Launcher");
  EXPECT_EQ(tcl("ttk::style theme use"), "clam");
  EXPECT_EQ(tcl("wm minsize ."), "560 380");
  EXPECT_EQ(tcl("image type vl_icon"), "photo") << "the window icon is loaded";
  EXPECT_EQ(tcl(".title.brand cget -text"), "VINTARO");
  EXPECT_EQ(tcl(".bar.in.row.lang get"), "PT");
  EXPECT_EQ(tcl(".bar.in.row.primary cget -text"), "JOGAR");
  EXPECT_EQ(tcl(".bar.in.row.primary cget -state"), "disabled");
  EXPECT_EQ(tcl(".bar.in.row.primary cget -background"), "#2a2730");
  // Tk hands the focus over once the button is on screen.
  EXPECT_TRUE(tcl_until("focus -lastfor .", ".bar.in.row.primary")) << "the main button has the keyboard from the start";
  EXPECT_EQ(tcl(".bar.in.progress cget -value"), "0");
  EXPECT_EQ(tcl("winfo ismapped .bar.in.row.secondary"), "0");
  EXPECT_EQ(tcl("winfo ismapped .bar.in.row.uninstall"), "0");
  EXPECT_EQ(tcl("set ::vl_version"), "");
  std::string status = tcl("set ::vl_status");
  EXPECT_TRUE(status == "Iniciando..." || status == "Verificando atualizações...") << status;

  // The status line wraps at its width less 2 pixels.
  tcl("update");
  int width = std::stoi(tcl("winfo width .bar.in.status"));
  EXPECT_EQ(tcl(".bar.in.status cget -wraplength"), std::to_string(width - 2));

  go.set_value();
  ASSERT_TRUE(tcl_until(".bar.in.row.primary cget -text", "INSTALAR"));
  ASSERT_TRUE(tcl_until(".bar.in.row.primary cget -state", "normal"));
  EXPECT_EQ(tcl("set ::vl_status"), "Pronto para instalar.");
  EXPECT_EQ(tcl(".bar.in.row.primary cget -background"), "#e0a23f");
  EXPECT_EQ(tcl("set ::vl_version"), "v1.0.0");

  tcl(".bar.in.row.primary invoke");
  ASSERT_TRUE(tcl_until("set ::vl_status", "Pronto para jogar."));
  // The worker posts the status before the button: wait for the button too.
  EXPECT_TRUE(tcl_until(".bar.in.row.primary cget -text", "JOGAR"));
  EXPECT_TRUE(tcl_until(".bar.in.row.primary cget -state", "normal"));
  EXPECT_EQ(tcl(".bar.in.progress cget -value"), "1000");
  EXPECT_TRUE(fs::exists(cfg.install_dir / ".vintaro_installed.json"));
  // Tk maps a newly packed widget when it next gets idle.
  EXPECT_TRUE(tcl_until("winfo ismapped .bar.in.row.uninstall", "1"));
  EXPECT_EQ(tcl(".bar.in.row.uninstall cget -text"), "Desinstalar o jogo");
  EXPECT_TRUE(tcl_until("winfo ismapped .bar.in.row.verify", "1"));
  EXPECT_EQ(tcl(".bar.in.row.verify cget -text"), "Verificar arquivos");
  EXPECT_EQ(tcl("expr {[winfo x .bar.in.row.verify] > [winfo x .bar.in.row.uninstall]}"), "1")
      << "verify files stands right of the uninstall link";

  // Language selector: a selection re-renders the texts.
  tcl(".bar.in.row.lang current 1; event generate .bar.in.row.lang <<ComboboxSelected>>");
  EXPECT_TRUE(tcl_until("set ::vl_status", "Ready to play."));
  EXPECT_TRUE(tcl_until(".bar.in.row.primary cget -text", "PLAY"));

  // Posts from a worker thread arrive, all and in order.
  std::vector<int> seen;  // touched on the event-loop thread only
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) app_tk::post_to_loop([&seen, i] { seen.push_back(i); });
  });
  worker.join();
  tcl("update idletasks");  // runs after every earlier post
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);

  // Verify files reads every installed file and here repairs nothing.
  EXPECT_EQ(tcl(".bar.in.row.verify cget -text"), "Verify files");
  tcl("event generate .bar.in.row.verify <Button-1>");
  EXPECT_TRUE(tcl_until("set ::vl_status", "Files verified: 0 repaired. Ready to play."));
  EXPECT_TRUE(tcl_until(".bar.in.row.primary cget -state", "normal"));

  // The uninstall link asks, gets its yes, removes the game and checks again.
  tcl("event generate .bar.in.row.uninstall <Button-1>");
  EXPECT_TRUE(tcl_until("set ::vl_status", i18n::tr("ready_install", "en")));
  EXPECT_FALSE(fs::exists(cfg.install_dir / ".vintaro_installed.json"));

  tcl("destroy .");
  ui.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(app_tk::eval_on_loop("winfo exists .", 1s)) << "no window after it closed";
  EXPECT_FALSE(app_tk::post_to_loop([] {}));
}

// The question before a removal is the box Tk draws itself: title and
// question from the catalogue, Yes and No from Tk's own catalogues, all in
// the language chosen in the window, whatever the system's is (German here,
// which Tk also speaks). No is the default: Enter keeps the game.
TEST(Window, QuestionBoxesSpeakTheWindowsLanguageNotTheSystems) {
  if (auto failure = app_tk::load_tk()) GTEST_SKIP() << "Tk is not loadable: " << *failure;
  vapptest::Xvfb x;
  if (!x.available()) GTEST_SKIP() << x.why();
  vtest::IsolatedHome home;
  vtest::ScopedEnv display("DISPLAY", x.display());
  vtest::ScopedEnv lc_all("LC_ALL", "de_DE.UTF-8"), lang_env("LANG", "de_DE.UTF-8");
  vtest::TempDir tree, scratch;
  publish_game(tree.path());
  vapptest::HttpServer server(tree.path());
  const config::Config cfg = window_config(server.base_url(), scratch.path() / "game");

  int rc = -1;
  std::thread ui([&] { rc = app_tk::run_window(cfg, app::Backend::real()); });
  ASSERT_TRUE(tcl_until(".bar.in.row.primary cget -text", "INSTALAR"));
  ASSERT_TRUE(tcl_until(".bar.in.row.primary cget -state", "normal"));
  tcl(".bar.in.row.primary invoke");
  ASSERT_TRUE(tcl_until("winfo ismapped .bar.in.row.uninstall", "1"));

  struct Case {
    int index;
    const char* lang;
    const char* yes;
    const char* no;
  };
  const Case cases[] = {{1, "en", "Yes", "No"}, {2, "es", "Sí", "No"}, {0, "pt-BR", "Sim", "Não"}};
  const std::string box = ".__tk__messagebox";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    tcl(".bar.in.row.lang current " + std::to_string(c.index) +
        "; event generate .bar.in.row.lang <<ComboboxSelected>>");
    ASSERT_TRUE(tcl_until(".bar.in.row.uninstall cget -text", i18n::tr("uninstall_game", c.lang)));
    // The click waits in the box until it is answered: it runs after this script.
    tcl("after 0 {event generate .bar.in.row.uninstall <Button-1>}");
    ASSERT_TRUE(tcl_until("winfo ismapped " + box, "1"));
    EXPECT_EQ(tcl("wm title " + box), i18n::tr("uninstall_game", c.lang));
    EXPECT_EQ(tcl(box + ".msg cget -text"), i18n::tr("uninstall_game_confirm", c.lang));
    EXPECT_EQ(tcl(box + ".yes cget -text"), c.yes);
    EXPECT_EQ(tcl(box + ".no cget -text"), c.no);
    // No is the default and has the focus: Enter removes nothing.
    EXPECT_EQ(tcl(box + ".no cget -default"), "active");
    EXPECT_EQ(tcl(box + ".yes cget -default"), "normal");
    EXPECT_TRUE(tcl_until("focus -lastfor " + box, box + ".no")) << "once the box is on screen";
    tcl("event generate " + box + ".no <Return>");
    EXPECT_TRUE(tcl_until("winfo exists " + box, "0"));
    EXPECT_TRUE(fs::exists(cfg.install_dir / ".vintaro_installed.json")) << "no keeps the game";
  }

  tcl("destroy .");
  ui.join();
  EXPECT_EQ(rc, 0);
}

// The secondary button of the real window pauses a download held to a rate
// cap: the transfer stops with its ".part" kept, and Resume continues it with
// a Range.
TEST(Window, PauseKeepsThePartAndResumeContinuesIt) {
  if (auto failure = app_tk::load_tk()) GTEST_SKIP() << "Tk is not loadable: " << *failure;
  vapptest::Xvfb x;
  if (!x.available()) GTEST_SKIP() << x.why();
  vtest::IsolatedHome home;
  vtest::ScopedEnv display("DISPLAY", x.display());
  vtest::TempDir tree, scratch;
  std::string big(600000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  publish_game(tree.path(), {{"data/big.bin", big}});
  vselftest::ReleaseServer server(tree.path(), {"--ranges"});

  config::Config cfg = window_config(server.base_url(), scratch.path() / "game");
  cfg.max_download_rate = 200000;  // three seconds for the large file
  int rc = -1;
  std::thread ui([&] { rc = app_tk::run_window(cfg, app::Backend::real()); });
  ASSERT_TRUE(tcl_until(".bar.in.row.primary cget -text", "INSTALAR"));
  ASSERT_TRUE(tcl_until(".bar.in.row.primary cget -state", "normal"));

  tcl(".bar.in.row.primary invoke");
  ASSERT_TRUE(tcl_until(".bar.in.row.secondary cget -text", "Pausar"));
  ASSERT_TRUE(tcl_until("expr {[.bar.in.progress cget -value] > 200}", "1"));
  tcl(".bar.in.row.secondary invoke");
  ASSERT_TRUE(tcl_until("string match {Download pausado.*} $::vl_status", "1")) << tcl("set ::vl_status");
  EXPECT_TRUE(tcl_until(".bar.in.row.secondary cget -text", "Continuar"));
  const fs::path part = cfg.install_dir / "data" / "big.bin.part";
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, big.size());
  EXPECT_FALSE(fs::exists(cfg.install_dir / ".vintaro_installed.json"));

  tcl(".bar.in.row.secondary invoke");
  EXPECT_TRUE(tcl_until("set ::vl_status", "Pronto para jogar."));
  EXPECT_EQ(vtest::read_file(cfg.install_dir / "data" / "big.bin"), big);
  bool continued = false;
  for (const auto& line : server.requests())
    continued |= line.find("big.bin") != std::string::npos && line.find(" Range: bytes=") != std::string::npos;
  EXPECT_TRUE(continued) << "the resumed transfer asked for the rest only";

  tcl("destroy .");
  ui.join();
  EXPECT_EQ(rc, 0);
}

// Tcl: "ok" when widget `w` is on screen, inside the window, and wide enough
// for its text in its font (with its padding, border and focus ring);
// otherwise what is wrong.
const char* const FITS_PROC = R"tcl(
proc ::vl_fits {w} {
  if {![winfo ismapped $w]} { return "$w is not shown" }
  set text [$w cget -text]
  set need [font measure [$w cget -font] $text]
  foreach opt {-padx -highlightthickness -borderwidth} {
    set need [expr {$need + 2 * [winfo pixels $w [$w cget $opt]]}]
  }
  set have [winfo width $w]
  set left [expr {[winfo rootx $w] - [winfo rootx .]}]
  if {$need > $have} { return "$w: \"$text\" needs $need px, has $have" }
  if {$left < 0 || $left + $have > [winfo width .]} { return "$w: \"$text\" is cut by the window's edge" }
  return ok
}
)tcl";

// Every control of the window fits its label in every language, at the
// smallest size the window takes; the secondary button follows a change of
// language like the rest; Tab walks every control left to right, and Enter
// or Space acts on the one that has the focus.
TEST(Window, EveryControlFitsItsLabelAndAnswersTheKeyboard) {
  if (auto failure = app_tk::load_tk()) GTEST_SKIP() << "Tk is not loadable: " << *failure;
  vapptest::Xvfb x;
  if (!x.available()) GTEST_SKIP() << x.why();
  vtest::IsolatedHome home;
  vtest::ScopedEnv display("DISPLAY", x.display());
  vtest::TempDir tree, scratch;
  publish_game(tree.path());
  vapptest::HttpServer server(tree.path());
  const config::Config cfg = window_config(server.base_url(), scratch.path() / "game");

  // Installed, with an optional launcher update on offer: every control of
  // the bottom bar is shown at once, the longest secondary label among them.
  app::Backend be = app::Backend::real();
  be.apply_locked(cfg, be.fetch_manifest(cfg), [](std::uint64_t, std::uint64_t, const std::string&) {}, {});
  be.launcher_state = [](const release::Release&) { return std::string("soft"); };
  be.can_self_update = [](const release::Release&, const config::Config&) { return true; };
  std::atomic<int> self_updates{0};
  be.try_self_update = [&](const config::Config&, const release::Release&, const net::DownloadProgress&) {
    ++self_updates;
    return false;
  };

  int rc = -1;
  std::thread ui([&] { rc = app_tk::run_window(cfg, be); });
  const std::string primary = ".bar.in.row.primary", secondary = ".bar.in.row.secondary",
                    lang = ".bar.in.row.lang", uninstall = ".bar.in.row.uninstall", verify = ".bar.in.row.verify";
  ASSERT_TRUE(tcl_until("set ::vl_status", i18n::tr("ready", "pt-BR")));
  ASSERT_TRUE(tcl_until(secondary + " cget -text", i18n::tr("download_launcher", "pt-BR")));
  ASSERT_TRUE(tcl_until("winfo ismapped " + verify, "1"));
  ASSERT_EQ(tcl(FITS_PROC), "");
  tcl("wm geometry . 560x380");  // the smallest the window takes
  ASSERT_TRUE(tcl_until("winfo width .", "560"));

  const std::vector<std::string> primary_keys{"play", "install", "update"};
  const std::vector<std::string> secondary_keys{"retry", "download_launcher", "site_download", "pause", "resume"};
  const struct {
    int index;
    const char* code;
  } langs[] = {{1, "en"}, {2, "es"}, {0, "pt-BR"}};
  for (const auto& l : langs) {
    SCOPED_TRACE(l.code);
    tcl(lang + " current " + std::to_string(l.index) + "; event generate " + lang + " <<ComboboxSelected>>");
    // The secondary button is shown in the new language too.
    ASSERT_TRUE(tcl_until(secondary + " cget -text", i18n::tr("download_launcher", l.code)));
    ASSERT_TRUE(tcl_until(uninstall + " cget -text", i18n::tr("uninstall_game", l.code)));
    tcl("update");
    for (const auto& w : {primary, secondary, uninstall, verify}) EXPECT_EQ(tcl("::vl_fits " + w), "ok");
    EXPECT_EQ(tcl("expr {[winfo rootx " + lang + "] + [winfo width " + lang + "] <= [winfo rootx .] + [winfo width .]" +
                  " && [winfo rootx " + verify + "] + [winfo width " + verify + "] <= [winfo rootx " + lang + "]}"),
              "1")
        << "the language selector stands whole, right of the links";
    // Every label either button can carry in this language.
    const std::string shown_primary = tcl(primary + " cget -text"), shown_secondary = tcl(secondary + " cget -text");
    for (const auto& key : primary_keys) {
      tcl(primary + " configure -text {" + app::upper(i18n::tr(key, l.code)) + "}; update");
      EXPECT_EQ(tcl("::vl_fits " + primary), "ok");
    }
    for (const auto& key : secondary_keys) {
      tcl(secondary + " configure -text {" + i18n::tr(key, l.code) + "}; update");
      EXPECT_EQ(tcl("::vl_fits " + secondary), "ok");
    }
    tcl(primary + " configure -text {" + shown_primary + "}; " + secondary + " configure -text {" + shown_secondary +
        "}; update");
  }

  // Every control shows where the focus is.
  for (const auto& w : {primary, secondary, uninstall, verify}) {
    EXPECT_GT(std::stoi(tcl(w + " cget -highlightthickness")), 0) << w;
    EXPECT_NE(tcl(w + " cget -highlightcolor"), tcl(w + " cget -highlightbackground")) << w;
  }
  // Tab walks the controls left to right, line by line, and comes back to
  // the main button.
  tcl("focus -force " + primary + "; update");
  std::vector<std::string> walked;
  for (int i = 0; i < 5; ++i) {
    tcl("event generate [focus] <Tab>; update");
    walked.push_back(tcl("focus"));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{uninstall, verify, lang, secondary, primary}));

  // Enter on the language selector opens its list.
  tcl("focus -force " + lang + "; update; event generate " + lang + " <Return>; update");
  EXPECT_TRUE(tcl_until("winfo ismapped [ttk::combobox::PopdownWindow " + lang + "]", "1"));
  tcl("ttk::combobox::Unpost " + lang + "; update");
  // Space on the uninstall link asks; Enter answers the default, No.
  tcl("after 0 {focus -force " + uninstall + "; event generate " + uninstall + " <space>}");
  ASSERT_TRUE(tcl_until("focus -lastfor .__tk__messagebox", ".__tk__messagebox.no"));
  tcl("event generate .__tk__messagebox.no <Return>");
  EXPECT_TRUE(tcl_until("winfo exists .__tk__messagebox", "0"));
  EXPECT_TRUE(fs::exists(cfg.install_dir / ".vintaro_installed.json"));
  // Enter on the secondary button starts the launcher's update.
  tcl("focus -force " + secondary + "; update; event generate " + secondary + " <Return>");
  EXPECT_TRUE(tcl_until("set ::vl_status", i18n::tr("check_failed", "pt-BR")));
  EXPECT_EQ(self_updates.load(), 1);
  EXPECT_EQ(tcl("focus -lastfor ."), primary) << "a control that hides hands the focus to the main button";

  tcl("destroy .");
  ui.join();
  EXPECT_EQ(rc, 0);
}

TEST(Window, WithoutADisplayEndsWithOneLineAndAFailureStatus) {
  if (auto failure = app_tk::load_tk()) GTEST_SKIP() << "Tk is not loadable: " << *failure;
  vtest::IsolatedHome home;
  vtest::ScopedEnv display("DISPLAY", std::nullopt);
  config::Config cfg = config::Config::make_default();
  cfg.base_url = "http://127.0.0.1:9";
  testing::internal::CaptureStderr();
  int rc = app_tk::run_window(cfg, app::Backend::real());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find("display"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// --- scripts/run.sh end to end ------------------------------------------------

bool port_in_use(int port) {
  auto r = proc::run_capture({"python3", "-c",
                              "import socket,sys; s=socket.socket(); s.settimeout(0.5); "
                              "sys.exit(0 if s.connect_ex(('127.0.0.1'," +
                                  std::to_string(port) + "))==0 else 1)"},
                             5s);
  return r.exit_code == 0;
}

// Width and height of a PNG file, from its header; (0, 0) when unreadable.
std::pair<int, int> png_size(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {0, 0};
  const std::string head = vtest::read_file(file).substr(0, 24);
  if (head.size() < 24 || head.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return static_cast<int>((static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
                            (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]));
  };
  return {be32(16), be32(20)};
}

std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) return it->path();
  return std::nullopt;
}

TEST(Window, RunScriptInstallsAndPlaysTheDemoRelease) {
  fs::path build = vtest::build_dir();
  for (const char* exe : {"vintaro-launcher", "vintaro-publish", "vintaro-package", "vintaro-demo-game"})
    if (!fs::exists(build / exe)) GTEST_SKIP() << exe << " is not built in " << build;
  if (port_in_use(8091)) GTEST_SKIP() << "port 8091 (the demo server's) is in use";
  vapptest::Xvfb x;
  if (!x.available()) GTEST_SKIP() << x.why();
  vtest::IsolatedHome home;
  vtest::ScopedEnv display("DISPLAY", x.display());

  auto demo = proc::run_capture({(vtest::source_dir() / "scripts" / "demo-release.sh").string(), build.string()}, 120s);
  ASSERT_EQ(demo.exit_code, 0) << demo.err;

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    std::string script = (vtest::source_dir() / "scripts" / "run.sh").string();
    execl(script.c_str(), script.c_str(), build.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto xdo = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run_capture(argv, 30s);
  };
  auto found = xdo({"search", "--sync", "--class", "Vintarolauncher"});
  std::string wid = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(wid.empty()) << "the launcher window did not appear";

  // The main button sits at the right of the bottom bar; a click on it while
  // it is off does nothing, so the test clicks until each step shows.
  auto click_until = [&](const std::string& name) -> std::optional<fs::path> {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto p = find_file(home.home(), name)) return p;
      xdo({"mousemove", "--window", wid, "527", "387", "click", "1"});
      std::this_thread::sleep_for(700ms);
    }
    return find_file(home.home(), name);
  };
  auto marker = click_until(".vintaro_installed.json");
  ASSERT_TRUE(marker) << "Install did not complete";

  // The README's picture of the window, ready to play: this run renews it
  // in the build tree (make window-picture copies it to docs/). Fonts differ
  // between machines, so the picture in docs/ is compared by size only.
  xdo({"mousemove", "5", "5"});  // the pointer off the button
  std::this_thread::sleep_for(1500ms);  // the ready screen drawn, links and all
  const fs::path shot = build / "window-shots" / "window-ready.png";
  fs::create_directories(shot.parent_path());
  auto taken = proc::run_capture({"import", "-window", wid, shot.string()}, 30s);
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_EQ(png_size(shot), std::make_pair(640, 420));
  EXPECT_EQ(png_size(vtest::source_dir() / "docs" / "window-ready.png"), png_size(shot))
      << "docs/window-ready.png is not a picture of this window: make window-picture renews it";
  auto started = click_until("demo-started.txt");
  ASSERT_TRUE(started) << "Play did not start the demo game";
  EXPECT_EQ(started->parent_path(), marker->parent_path()) << "the game runs in the install directory";
  // Only a packaged launcher keeps a menu entry for itself.
  EXPECT_TRUE(find_file(home.home(), "vintaro-launcher.desktop")) << "run.sh did not open the packaged launcher";
  EXPECT_NE(vtest::read_file(*started).find("VINTARO_LANG=pt-BR"), std::string::npos);

  xdo({"windowkill", wid});  // closes the window's connection: the launcher ends
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "run.sh did not end after the window closed";
  }
  EXPECT_FALSE(port_in_use(8091)) << "the demo server outlived the window";
}

// --- without Tk ---------------------------------------------------------------

// The file the system loads for Tk, or "" when Tk is not installed.
std::string tk_library_file() {
  void* lib = dlopen("libtk8.6.so", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return "";
  Dl_info info{};
  void* sym = dlsym(lib, "Tk_Init");
  std::string file = sym && dladdr(sym, &info) && info.dli_fname ? info.dli_fname : "";
  dlclose(lib);
  return file;
}

struct NoTkCase {
  std::string name;
  int zenity_status;  // -1: not installed
  int notify_status;
  bool graphical;  // DISPLAY set
  std::string lang;
  std::vector<std::string> called;  // the desktop programs run, in order
};

void PrintTo(const NoTkCase& c, std::ostream* os) { *os << c.name; }

class WithoutTk : public ::testing::TestWithParam<NoTkCase> {};

// The launcher runs in a private mount namespace in which Tk's library is
// the empty file; the desktop programs are scripts that record their
// arguments. Standard error is a pipe, as for a launcher started from a menu.
TEST_P(WithoutTk, TheLauncherSaysWhatToInstallBesidesItsOneLine) {
  const NoTkCase& c = GetParam();
  const std::string tk = tk_library_file();
  if (tk.empty()) GTEST_SKIP() << "Tk is not installed here: nothing to hide";
  const std::string hide = "mount --bind /dev/null \"$0\" && exec \"$@\"";
  const auto probe = proc::run_capture({"unshare", "-m", "--propagation", "private", "sh", "-c", hide, tk, "true"}, 30s);
  if (probe.exit_code != 0)
    GTEST_SKIP() << "no private mount namespace here (needs root)";

  vtest::IsolatedHome home;
  if (c.lang != "pt-BR")
    vtest::write_file(home.config_dir() / "launcher_prefs.json", "{\"lang\": \"" + c.lang + "\"}");
  vtest::TempDir bin;
  const fs::path log = bin / "calls.log";
  auto fake = [&](const std::string& name, int status) {
    if (status < 0) return;
    vtest::write_file(bin / name, "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\" \"$@\" >> '" + log.string() +
                                       "'\nexit " + std::to_string(status) + "\n");
    ::chmod((bin / name).c_str(), 0755);
  };
  fake("zenity", c.zenity_status);
  fake("notify-send", c.notify_status);
  fake("xmessage", 1);  // shadows a real one, which would try the display

  std::vector<std::string> argv{"unshare", "-m", "--propagation", "private", "sh", "-c", hide, tk,
                                "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                "PATH=" + bin.path().string() + ":/usr/bin:/bin"};
  if (c.graphical) argv.push_back("DISPLAY=:99");
  argv.push_back((vtest::build_dir() / "vintaro-launcher").string());
  const auto r = proc::run_capture(argv, 60s);

  // Standard error and the status are what they always were.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("GUI indispon\xc3\xadvel (", 0), 0u) << r.err;
  const std::string tail = "). Use --check para o modo headless.\n";
  EXPECT_TRUE(r.err.size() > tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // Each call is the program's name and then its arguments, a line each.
  const std::string calls = fs::exists(log) ? vtest::read_file(log) : "";
  std::vector<std::string> called;
  std::istringstream in(calls);
  for (std::string line; std::getline(in, line);)
    if (line == "zenity" || line == "notify-send" || line == "xmessage") called.push_back(line);
  EXPECT_EQ(called, c.called) << calls;
  if (!c.called.empty()) {
    // The last program run got the title and the text in the player's language.
    const std::string title = i18n::tr("tk_missing_title", c.lang), text = i18n::tr("tk_missing", c.lang);
    EXPECT_NE(calls.find(title), std::string::npos) << calls;
    EXPECT_NE(calls.find(text), std::string::npos) << calls;
    EXPECT_NE(text.find("libtk8.6"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WithoutTk,
    ::testing::Values(NoTkCase{"ADialog", 0, 0, true, "en", {"zenity"}},
                      NoTkCase{"ANotificationWhenTheDialogFails", 1, 0, true, "es", {"zenity", "notify-send"}},
                      NoTkCase{"ANotificationWithoutADialogProgram", -1, 0, true, "pt-BR", {"notify-send"}},
                      NoTkCase{"EveryProgramTriedInTurn", 1, 1, true, "en", {"zenity", "notify-send", "xmessage"}},
                      NoTkCase{"NothingWithoutAGraphicalSession", 0, 0, false, "en", {}}),
    [](const ::testing::TestParamInfo<NoTkCase>& info) { return info.param.name; });

}  // namespace
