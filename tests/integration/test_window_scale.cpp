// The real window on a standard display and on one of twice its resolution
// (Xvfb at 96 and 192 DPI): twice the size with the same layout, every
// control inside the window and no text cut.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <thread>

#include "support/app_fakes.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"
#include "vintaro_launcher/app/tk.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vintaro_launcher;
using namespace std::chrono_literals;

std::string tcl(const std::string& script) { return app_tk::eval_on_loop(script).value_or("<no window>"); }

struct Box {
  int x, y, w, h;      // in the window
  int req_w, req_h;    // what the widget asks for
};

// Every mapped widget of the window by path, with its place in the window
// and the size it asks for, once the window has settled.
std::map<std::string, Box> layout() {
  const std::string script = R"(
    update
    set out {}
    set todo [winfo children .]
    while {[llength $todo]} {
      set w [lindex $todo 0]; set todo [lrange $todo 1 end]
      lappend todo {*}[winfo children $w]
      if {![winfo ismapped $w] || [winfo toplevel $w] ne "."} continue
      lappend out $w [expr {[winfo rootx $w] - [winfo rootx .]}] [expr {[winfo rooty $w] - [winfo rooty .]}] \
        [winfo width $w] [winfo height $w] [winfo reqwidth $w] [winfo reqheight $w]
    }
    list [winfo width .] [winfo height .] {*}$out
  )";
  std::istringstream in(tcl(script));
  std::map<std::string, Box> boxes;
  Box win{0, 0, 0, 0, 0, 0};
  in >> win.w >> win.h;
  boxes["."] = win;
  std::string path;
  while (in >> path) {
    Box b{};
    in >> b.x >> b.y >> b.w >> b.h >> b.req_w >> b.req_h;
    boxes[path] = b;
  }
  return boxes;
}

// The window's layout on a display of `dpi` (Xvfb's resolution), with
// `xft_dpi` set as a desktop sets it when not empty.
std::map<std::string, Box> layout_at(int dpi, const std::string& xft_dpi) {
  vapptest::Xvfb x(dpi);
  if (!x.available()) return {};
  vtest::ScopedEnv display("DISPLAY", x.display());
  if (!xft_dpi.empty()) {
    auto r = proc::run_capture({"xprop", "-display", x.display(), "-root", "-f", "RESOURCE_MANAGER", "8s", "-set",
                                "RESOURCE_MANAGER", "Xft.dpi:\t" + xft_dpi + "\n"},
                               30s);
    if (r.exit_code != 0) return {};
  }
  vtest::IsolatedHome home;
  vtest::TempDir scratch;
  config::Config cfg = config::Config::make_default();
  cfg.base_url = "http://127.0.0.1:9";  // never answers: the window stays as it opened
  cfg.install_dir = scratch.path() / "game";
  app::Backend be = app::Backend::real();
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto fetch = be.fetch_manifest;
  be.fetch_manifest = [gate, fetch](const config::Config& c) {
    gate.wait();
    return fetch(c);
  };
  std::thread ui([&] { app_tk::run_window(cfg, be, {.dialog_answer = false}); });
  std::map<std::string, Box> boxes;
  for (int i = 0; i < 500 && tcl("winfo ismapped .") != "1"; ++i) std::this_thread::sleep_for(20ms);
  boxes = layout();
  go.set_value();
  tcl("destroy .");
  ui.join();
  return boxes;
}

TEST(WindowScale, TwiceTheResolutionIsTwiceTheSizeWithTheSameLayout) {
  if (auto failure = app_tk::load_tk()) GTEST_SKIP() << "Tk is not loadable: " << *failure;
  const auto standard = layout_at(96, "");
  if (standard.empty()) GTEST_SKIP() << "Xvfb did not start";
  struct Case {
    const char* what;
    int dpi;
    std::string xft;
  };
  for (const Case& c : {Case{"a 192 DPI screen", 192, ""}}) {
    SCOPED_TRACE(c.what);
    const auto big = layout_at(c.dpi, c.xft);
    ASSERT_FALSE(big.empty()) << "the display did not start";
    ASSERT_EQ(big.size(), standard.size());
    for (const auto& [path, b] : big) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(standard.count(path));
      const Box& s = standard.at(path);
      // Every control inside the window, drawn at least as large as it asks.
      EXPECT_GE(b.x, 0);
      EXPECT_GE(b.y, 0);
      EXPECT_LE(b.x + b.w, big.at(".").w);
      EXPECT_LE(b.y + b.h, big.at(".").h);
      if (path != ".") {
        EXPECT_GE(b.w, b.req_w) << "cut horizontally";
        EXPECT_GE(b.h, b.req_h) << "cut vertically";
      }
      // Twice the place and the size, give or take what whole pixels and
      // font hinting round (a few pixels, and a tenth for text).
      auto near_twice = [](int big_v, int std_v) { return std::abs(big_v - 2 * std_v) <= 4 + std_v / 5; };
      EXPECT_TRUE(near_twice(b.x, s.x)) << "x " << b.x << " at 192 DPI, " << s.x << " at 96";
      EXPECT_TRUE(near_twice(b.y, s.y)) << "y " << b.y << " at 192 DPI, " << s.y << " at 96";
      EXPECT_TRUE(near_twice(b.w, s.w)) << "width " << b.w << " at 192 DPI, " << s.w << " at 96";
      EXPECT_TRUE(near_twice(b.h, s.h)) << "height " << b.h << " at 192 DPI, " << s.h << " at 96";
    }
  }
  // The standard window keeps its size, with every control in it.
  EXPECT_EQ(standard.at(".").w, 640);
  EXPECT_EQ(standard.at(".").h, 420);
  for (const auto& [path, s] : standard) {
    if (path == ".") continue;
    EXPECT_GE(s.w, s.req_w) << path;
    EXPECT_LE(s.x + s.w, 640) << path;
    EXPECT_LE(s.y + s.h, 420) << path;
  }
}

}  // namespace
