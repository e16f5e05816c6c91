// Pure rules of the launcher window: progress value, percentage text, button
// labels, status-line wrapping, selector labels, state names and idle states.
#include <gtest/gtest.h>

#include "vintaro_launcher/app/tk.hpp"
#include "vintaro_launcher/app/controller.hpp"

namespace {

using namespace vintaro_launcher::app;

TEST(AppRules, ProgressValue) {
  struct Case {
    double done, total;
    int want;
  };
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
  for (const Case& c : {Case{1, 3, "pt-BR", "33,33"}, Case{1, 3, "es", "33,33"}, Case{1, 3, "en", "33.33"},
                        Case{5, 0, "pt-BR", "0,00"}, Case{5, 0, "en", "0.00"}, Case{7, 2, "en", "100.00"},
                        Case{2, 3, "en", "66.67"}}) {
    EXPECT_EQ(percent_text(c.done, c.total, c.lang), c.want) << c.done << "/" << c.total << " " << c.lang;
  }
}

TEST(AppRules, UpperCaseLabelsAndWrapLength) {
  EXPECT_EQ(upper("Jogar"), "JOGAR");
  EXPECT_EQ(upper("Atualização"), "ATUALIZAÇÃO");
  EXPECT_EQ(upper("añadir ÷ ü"), "AÑADIR ÷ Ü");
  EXPECT_EQ(wrap_length_for(300, 0), 298);
  EXPECT_EQ(wrap_length_for(300, 298), std::nullopt);
  EXPECT_EQ(wrap_length_for(3, 0), std::nullopt);
  EXPECT_EQ(wrap_length_for(4, 0), 2);
}

TEST(AppRules, SelectorLabelsAndIdleStates) {
  EXPECT_EQ(lang_from_label("PT"), "pt-BR");
  EXPECT_EQ(lang_from_label("EN"), "en");
  EXPECT_EQ(lang_from_label("ES"), "es");
  EXPECT_EQ(lang_from_label("FR"), "");
  struct Case {
    State state;
    const char* name;
    bool idle;
  };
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

TEST(TkLoader, SearchOrderIsBundleThenBesideTheExecutableByFullPathOnWindows) {
  namespace tk = vintaro_launcher::app_tk;
  const std::filesystem::path bundle = "C:/Users/Jo\u00e3o/AppData/Local/Vintaro/bundle/ab12";
  const std::filesystem::path exe_dir = "C:/Games/Vintaro";
  auto preferred = [](std::filesystem::path p) { return p.make_preferred().string(); };
  EXPECT_EQ(tk::library_candidates("tk86t.dll", true, bundle, exe_dir),
            (std::vector<std::string>{preferred(bundle / "tk86t.dll"), preferred(exe_dir / "tk86t.dll")}));
  // Development mode has no bundle: beside the executable only, never a bare name.
  EXPECT_EQ(tk::library_candidates("tcl86t.dll", true, std::nullopt, exe_dir),
            (std::vector<std::string>{preferred(exe_dir / "tcl86t.dll")}));
  // Elsewhere the system loader finds the library by its name.
  EXPECT_EQ(tk::library_candidates("libtk8.6.so", false, bundle, exe_dir), (std::vector<std::string>{"libtk8.6.so"}));
}
