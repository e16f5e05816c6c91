// Pure rules of the launcher window: progress value, percentage text, button
// labels, status-line wrapping, selector labels, state names and idle states,
// and where the Tcl/Tk libraries are loaded from.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "vintaro_launcher/app/tk.hpp"
#include "vintaro_launcher/app/controller.hpp"
#include "vintaro_launcher/app/display_scale.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace {

using namespace vintaro_launcher::app;

TEST(AppRules, ProgressValue) {
  struct Case {
    double done, total;
    int want;
  };
  // The result is done/total on a 0 to 1000 scale, clamped at both ends: 3/2 gives 1000, 1/3 gives
  // 333, and a negative done or a total of zero or less gives 0.
  for (const Case& c : {Case{5, 0, 0}, Case{5, -1, 0}, Case{3, 2, 1000}, Case{1, 3, 333}, Case{0, 1, 0},
                        Case{1, 1, 1000}, Case{-4, 10, 0}}) {
    EXPECT_EQ(progress_value(c.done, c.total), c.want) << c.done << "/" << c.total;
  }
}

TEST(AppRules, PercentTextUsesADecimalCommaExceptInEnglish) {
  struct Case {
    double done, total;
    const char* lang;
    const char* want;
  };
  // Two decimals, rounded (2/3 gives 66.67) and clamped at 100; only "en" uses a decimal point,
  // and a total of zero reads as 0.
  for (const Case& c : {Case{1, 3, "pt-BR", "33,33"}, Case{1, 3, "es", "33,33"}, Case{1, 3, "en", "33.33"},
                        Case{5, 0, "pt-BR", "0,00"}, Case{5, 0, "en", "0.00"}, Case{7, 2, "en", "100.00"},
                        Case{2, 3, "en", "66.67"}}) {
    EXPECT_EQ(percent_text(c.done, c.total, c.lang), c.want) << c.done << "/" << c.total << " " << c.lang;
  }
}

// The status line of a download keeps the catalogue's percentage and adds
// the bytes, the speed and the time left once a speed is known.
TEST(AppRules, DownloadingTextAddsBytesSpeedAndTimeLeft) {
  // Without a speed only the percentage appears: 1.2e9 of 2.9e9 bytes is 41.379 percent, shown as
  // 41,38.
  EXPECT_EQ(downloading_text(1200000000, 2900000000, std::nullopt, std::nullopt, "pt-BR"),
            "Baixando atualização... 41,38%");
  // Sizes are decimal units with one decimal place, 12300000 B/s reads as 12,3 MB/s, and 138
  // seconds left reads as about 2 minutes.
  EXPECT_EQ(downloading_text(1200000000, 2900000000, 12300000.0, 138.0, "pt-BR"),
            "Baixando atualização... 41,38% \u2014 1,2 GB de 2,9 GB, 12,3 MB/s, cerca de 2 min");
  EXPECT_EQ(downloading_text(1200000000, 2900000000, 12300000.0, 138.0, "en"),
            "Downloading update... 41.38% \u2014 1.2 GB of 2.9 GB, 12.3 MB/s, about 2 min left");
  // A speed of zero with no time left still adds bytes and speed, but the time part is dropped.
  EXPECT_EQ(downloading_text(1200000000, 2900000000, 0.0, std::nullopt, "es"),
            "Descargando actualización... 41,38% \u2014 1,2 GB de 2,9 GB, 0 B/s");
}

TEST(AppRules, UpperCaseLabelsAndWrapLength) {
  EXPECT_EQ(upper("Jogar"), "JOGAR");
  EXPECT_EQ(upper("Atualização"), "ATUALIZAÇÃO");
  // Upper-casing covers accented UTF-8 letters and leaves a non-letter such as the division sign
  // unchanged.
  EXPECT_EQ(upper("añadir ÷ ü"), "AÑADIR ÷ Ü");
  // The wrap length is the width less two pixels.
  EXPECT_EQ(wrap_length_for(300, 0), 298);
  // No new value when the result equals the second argument.
  EXPECT_EQ(wrap_length_for(300, 298), std::nullopt);
  // A width of 3 yields no wrap length while a width of 4 yields 2.
  EXPECT_EQ(wrap_length_for(3, 0), std::nullopt);
  EXPECT_EQ(wrap_length_for(4, 0), 2);
}

TEST(AppRules, SelectorLabelsAndIdleStates) {
  EXPECT_EQ(lang_from_label("PT"), "pt-BR");
  EXPECT_EQ(lang_from_label("EN"), "en");
  EXPECT_EQ(lang_from_label("ES"), "es");
  // An unknown label maps to an empty language rather than a default one.
  EXPECT_EQ(lang_from_label("FR"), "");
  struct Case {
    State state;
    const char* name;
    bool idle;
  };
  // Only ready, update, offline and error count as idle; every busy state and blocked do not.
  for (const Case& c : {Case{State::init, "init", false}, Case{State::checking, "checking", false},
                        Case{State::ready, "ready", true}, Case{State::update, "update", true},
                        Case{State::downloading, "downloading", false}, Case{State::offline, "offline", true},
                        Case{State::error, "error", true}, Case{State::blocked, "blocked", false},
                        Case{State::selfupdate, "selfupdate", false}}) {
    EXPECT_EQ(state_name(c.state), c.name);
    EXPECT_EQ(is_idle_state(c.state), c.idle) << c.name;
  }
}

}  // namespace

TEST(TkLoader, RuntimeDirectoriesAreTheBundlesThenTheExecutablesOnWindows) {
  namespace tk = vintaro_launcher::app_tk;
  using Dirs = std::vector<std::filesystem::path>;
  // A non-ASCII directory name checks that the paths survive conversion unchanged.
  const std::filesystem::path bundle = "C:/Users/Jo\u00e3o/AppData/Local/Vintaro/cache/bundle/ab12";
  const std::filesystem::path exe_dir = "C:/Games/Vintaro";
  struct Case {
    const char* what;
    bool windows;
    std::optional<std::filesystem::path> bundle_dir;
    bool carries;
    Dirs want;
  };
  for (const Case& c : {
           // On Windows the executable's directory is always searched, after the bundle's own
           // runtime when the bundle carries one and was unpacked.
           Case{"bundle with a runtime", true, bundle, true, Dirs{bundle / "tcltk", exe_dir}},
           Case{"bundle without one", true, bundle, false, Dirs{exe_dir}},
           Case{"development mode, or a bundle that did not unpack", true, std::nullopt, true, Dirs{exe_dir}},
           Case{"a Linux bundle with a runtime", false, bundle, true, Dirs{bundle / "tcltk"}},
           Case{"otherwise on Linux the system loader looks by name", false, bundle, false, Dirs{}},
           Case{"a Linux development build", false, std::nullopt, true, Dirs{}},
       })
    EXPECT_EQ(tk::runtime_dirs(c.windows, c.bundle_dir, c.carries, exe_dir), c.want) << c.what;
}

// Tcl reads tcl_library and tk_library as UTF-8 paths; `/` works on every system.
TEST(TkLoader, ScriptLibrariesAreNamedOnlyWhenTheyComeWithTheLibraries) {
  namespace tk = vintaro_launcher::app_tk;
  namespace fs = std::filesystem;
  vtest::TempDir dir;
  const fs::path both = dir.path() / vintaro_launcher::platform::path_from_utf8("Jo\u00e3o") / "both";
  fs::create_directories(both / "tcl8.6");
  fs::create_directories(both / "tk8.6");
  fs::create_directories(dir / "tcl only/tcl8.6");
  vtest::write_file(dir / "tcl only/tk8.6", "a file, not a library");
  // A library counts as named only when present, free of backslashes and resolving to the same
  // directory as expected.
  auto names = [](const std::optional<std::string>& lib, const fs::path& want) {
    return lib && lib->find('\\') == std::string::npos &&
           fs::equivalent(vintaro_launcher::platform::path_from_utf8(*lib), want);
  };
  auto found = tk::script_libraries(both);
  EXPECT_TRUE(names(found.tcl, both / "tcl8.6")) << found.tcl.value_or("none");
  EXPECT_TRUE(names(found.tk, both / "tk8.6")) << found.tk.value_or("none");
  found = tk::script_libraries(dir / "tcl only");
  EXPECT_TRUE(names(found.tcl, dir / "tcl only/tcl8.6")) << found.tcl.value_or("none");
  // A tk8.6 that is a plain file is not taken as a library, though tcl8.6 beside it still is.
  EXPECT_EQ(found.tk, std::nullopt);
  found = tk::script_libraries(dir / "missing");
  EXPECT_FALSE(found.tcl || found.tk);
}

// The window's scale: Xft.dpi as an X desktop sets it (the last definition
// wins, anything but a positive number is none), and quarter steps from 96 DPI.
TEST(DisplayScale, XftDpiIsReadAndTheScaleFollowsItInQuarterSteps) {
  using vintaro_launcher::app::xft_dpi;
  using vintaro_launcher::app::window_scale;
  struct Dpi {
    const char* resources;
    std::optional<double> want;
  };
  // The last Xft.dpi line wins even when it is invalid, so a trailing nan gives none despite an
  // earlier 192; other keys such as *dpi or Xft.dpiX are ignored.
  for (const Dpi& c : {Dpi{"Xft.dpi:\t192\n", 192.0}, Dpi{"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144.0},
                       Dpi{"Xft.dpi: 120", 120.0}, Dpi{"Xft.dpi:\t96\nXft.dpi:\t192\n", 192.0},
                       Dpi{"*dpi:\t192\nXft.dpiX:\t192\n", std::nullopt}, Dpi{"Xft.dpi:\t0\n", std::nullopt},
                       Dpi{"Xft.dpi:\t-96\n", std::nullopt}, Dpi{"Xft.dpi:\tlarge\n", std::nullopt},
                       Dpi{"Xft.dpi:\t192\nXft.dpi:\tnan\n", std::nullopt}, Dpi{"", std::nullopt}})
    EXPECT_EQ(xft_dpi(c.resources), c.want) << c.resources;
  struct Scale {
    double dpi, want;
  };
  // The scale is dpi/96 in quarter steps, never below 1 (72 and 0 give 1.0) and capped at 4 (2000
  // gives 4.0).
  for (const Scale& c : {Scale{96, 1.0}, Scale{100, 1.0}, Scale{72, 1.0}, Scale{0, 1.0}, Scale{120, 1.25},
                         Scale{144, 1.5}, Scale{168, 1.75}, Scale{192, 2.0}, Scale{288, 3.0}, Scale{2000, 4.0}})
    EXPECT_EQ(window_scale(c.dpi), c.want) << c.dpi;
  // 18 times 1.25 is 22.5, which rounds up to 23.
  EXPECT_EQ(vintaro_launcher::app::scaled(18, 1.25), 23);
  EXPECT_EQ(vintaro_launcher::app::scaled(640, 2.0), 1280);
}
