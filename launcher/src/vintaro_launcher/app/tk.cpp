// The launcher window on Tk 8.6: the widgets, posting from any thread to the
// event loop, timers, and the hooks tests drive the real window with. The
// toolkit itself is opened at run time (tk_api.cpp).
#include "vintaro_launcher/app/tk.hpp"
#include "vintaro_launcher/app/tk_api.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vintaro_launcher/app/display_scale.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/app/window.hpp"

namespace vintaro_launcher::app_tk {

namespace {

namespace fs = std::filesystem;
using app::Action;

// Widget paths.
constexpr const char* W_STATUS = ".bar.in.status";
constexpr const char* W_PROGRESS = ".bar.in.progress";
constexpr const char* W_PRIMARY = ".bar.in.row.primary";
constexpr const char* W_SECONDARY = ".bar.in.row.secondary";
constexpr const char* W_UNINSTALL = ".bar.in.row.uninstall";
constexpr const char* W_VERIFY = ".bar.in.row.verify";
constexpr const char* W_LANG = ".bar.in.row.lang";
constexpr const char* W_VERSION = ".bar.in.row.version";
// The control row holds two lines: the version, the links and the language
// selector above, the buttons below, so that the longest label of any
// language fits its button even in the narrowest window. The widgets stay
// children of the row, packed into these.
constexpr const char* F_LINKS = ".bar.in.row.links";
constexpr const char* F_BUTTONS = ".bar.in.row.buttons";
constexpr const char* V_STATUS = "::vl_status";
constexpr const char* V_VERSION = "::vl_version";
constexpr const char* V_LANG = "::vl_lang";

class TkWindow;

// The window whose loop currently runs, for posting and the test hooks.
std::mutex g_current_mu;
std::shared_ptr<TkWindow> g_current;

class TkWindow : public app::View, public app::Loop, public std::enable_shared_from_this<TkWindow> {
 public:
  // Creates the interpreter and starts Tk. On failure returns false with a
  // one-line reason.
  bool init(std::string& err) {
    static std::once_flag found;
    std::call_once(found, [] { g_api.FindExecutable(platform::path_to_utf8(runmode::executable_path()).c_str()); });
    interp_ = g_api.CreateInterp();
    if (!interp_) {
      err = "cannot create a Tcl interpreter";
      return false;
    }
    g_api.SetVar2(interp_, "argv0", nullptr, "vintaro-launcher", TCL_GLOBAL_ONLY);
    g_api.SetVar2(interp_, "argv", nullptr, "-name vintarolauncher", TCL_GLOBAL_ONLY);
    g_api.SetVar2(interp_, "argc", nullptr, "2", TCL_GLOBAL_ONLY);
    // Script libraries that came with the DLLs are searched first by
    // Tcl_Init and Tk_Init; otherwise each finds its own.
    const auto& libs = g_api.libraries;
    if (libs.tcl) g_api.SetVar2(interp_, "tcl_library", nullptr, libs.tcl->c_str(), TCL_GLOBAL_ONLY);
    if (libs.tk) g_api.SetVar2(interp_, "tk_library", nullptr, libs.tk->c_str(), TCL_GLOBAL_ONLY);
    if (g_api.Init(interp_) != TCL_OK || g_api.TkInit(interp_) != TCL_OK) {
      err = first_line(g_api.GetStringResult(interp_));
      g_api.DeleteInterp(interp_);
      interp_ = nullptr;
      return false;
    }
    ui_thread_ = g_api.GetCurrentThread();
    g_api.CreateObjCommand(interp_, "::vl_call", &TkWindow::call_proc, this, nullptr);
    follow_display_scale();
    return true;
  }

  explicit TkWindow(WindowOptions options) : options_(std::move(options)) {}

  void build(const std::shared_ptr<app::LauncherApp>& controller) {
    app_ = controller;
    const std::string lang = controller->lang();
    using namespace app;
    run({"wm", "title", ".", std::string(BRAND) + " Launcher"});
    run({"wm", "geometry", ".", px(640) + "x" + px(420)});
    run({"wm", "minsize", ".", px(560), px(380)});
    run({".", "configure", "-background", BG});
    run({"bind", ".", "<FocusIn>", "::vl_call focus %W"});
    load_icon();

    script("catch {ttk::style theme use clam}");
    run({"ttk::style", "configure", "Vintaro.Horizontal.TProgressbar", "-troughcolor", "#2a2730", "-background",
         ACCENT, "-bordercolor", BG_BAR, "-lightcolor", ACCENT, "-darkcolor", ACCENT_DK, "-thickness", px(10)});
    // The theme's bar and arrow sizes are pixels (14 in clam): scaled with the rest.
    run({"ttk::style", "configure", "Vintaro.Horizontal.TProgressbar", "-arrowsize", px(14)});
    run({"ttk::style", "configure", "TCombobox", "-arrowsize", px(14)});

    run({"frame", ".title", "-background", BG, "-highlightthickness", "0", "-borderwidth", "0"});
    run({"pack", ".title", "-fill", "both", "-expand", "1"});
    run({"label", ".title.brand", "-text", upper(BRAND), "-foreground", ACCENT, "-background", BG, "-font",
         "TkDefaultFont 36 bold"});
    run({"pack", ".title.brand", "-expand", "1"});

    run({"frame", ".bar", "-background", BG_BAR});
    run({"pack", ".bar", "-side", "bottom", "-fill", "x"});
    run({"frame", ".bar.in", "-background", BG_BAR});
    run({"pack", ".bar.in", "-fill", "x", "-padx", px(18), "-pady", px(14)});

    g_api.SetVar2(interp_, V_STATUS, nullptr, i18n::tr("starting", lang).c_str(), TCL_GLOBAL_ONLY);
    run({"label", W_STATUS, "-textvariable", V_STATUS, "-foreground", TEXT, "-background", BG_BAR, "-anchor", "w",
         "-justify", "left", "-font", "TkDefaultFont 12"});
    run({"pack", W_STATUS, "-fill", "x"});
    run({"bind", W_STATUS, "<Configure>", "::vl_call resize %w"});

    run({"ttk::progressbar", W_PROGRESS, "-mode", "determinate", "-maximum", "1000", "-style",
         "Vintaro.Horizontal.TProgressbar", "-value", "0"});
    run({"pack", W_PROGRESS, "-fill", "x", "-pady", px(8) + " " + px(12)});

    run({"frame", ".bar.in.row", "-background", BG_BAR});
    run({"pack", ".bar.in.row", "-fill", "x"});

    // Created in the order Tab walks them, left to right and line by line:
    // the links, the language selector, the secondary button, the main
    // button.
    run({"frame", F_LINKS, "-background", BG_BAR});
    run({"pack", F_LINKS, "-fill", "x", "-pady", "0 " + px(8)});
    run({"frame", F_BUTTONS, "-background", BG_BAR});
    run({"pack", F_BUTTONS, "-fill", "x"});

    g_api.SetVar2(interp_, V_VERSION, nullptr, "", TCL_GLOBAL_ONLY);
    run({"label", W_VERSION, "-textvariable", V_VERSION, "-foreground", MUTED, "-background", BG_BAR, "-font",
         "TkDefaultFont 9"});
    run({"pack", W_VERSION, "-in", F_LINKS, "-side", "left"});

    // The links take the focus like buttons: a ring shows it, Enter or Space
    // follows them.
    for (const auto& [link, what] : {std::pair{W_UNINSTALL, "uninstall"}, std::pair{W_VERIFY, "verify"}}) {
      run({"label", link, "-text", "", "-foreground", MUTED, "-background", BG_BAR, "-font",
           "TkDefaultFont 8 underline", "-cursor", "hand2", "-takefocus", "1", "-highlightthickness", "1",
           "-highlightcolor", TEXT, "-highlightbackground", BG_BAR});
      const std::string call = std::string("::vl_call ") + what;
      for (const char* event : {"<Button-1>", "<Return>", "<KP_Enter>", "<space>"}) run({"bind", link, event, call});
    }

    g_api.SetVar2(interp_, V_LANG, nullptr, i18n::lang_label(lang).c_str(), TCL_GLOBAL_ONLY);
    run({"ttk::combobox", W_LANG, "-textvariable", V_LANG, "-values", "PT EN ES", "-width", "4", "-state",
         "readonly"});
    run({"bind", W_LANG, "<<ComboboxSelected>>", "::vl_call lang"});
    // Enter or Space opens the list, as Down does; Enter in it chooses.
    for (const char* event : {"<Return>", "<KP_Enter>", "<space>"})
      run({"bind", W_LANG, event, "ttk::combobox::Post %W"});

    run({"button", W_SECONDARY, "-text", "", "-relief", "flat", "-borderwidth", "0", "-highlightthickness", "2",
         "-highlightcolor", TEXT, "-highlightbackground", BG_BAR, "-padx", px(8), "-pady", px(6), "-background", BG_BAR,
         "-foreground", MUTED, "-activebackground", BG_BAR, "-activeforeground", TEXT, "-cursor", "hand2",
         "-command", "::vl_call secondary"});

    run({"button", W_PRIMARY, "-text", upper(i18n::tr("play", lang)), "-state", "disabled", "-width", "14", "-font",
         "TkDefaultFont 12 bold", "-background", BTN_OFF, "-foreground", "#1a1a1a", "-activebackground", ACCENT_DK,
         "-activeforeground", "#1a1a1a", "-relief", "flat", "-disabledforeground", MUTED, "-borderwidth", "0",
         "-highlightthickness", "2", "-highlightcolor", TEXT, "-highlightbackground", BG_BAR, "-padx", px(10), "-pady",
         px(6), "-cursor", "hand2", "-command", "::vl_call primary"});
    // Space presses a button (Tk's own binding); Enter does too.
    for (const char* button : {W_PRIMARY, W_SECONDARY})
      for (const char* event : {"<Return>", "<KP_Enter>"}) run({"bind", button, event, "%W invoke"});

    run({"pack", W_PRIMARY, "-in", F_BUTTONS, "-side", "right"});
    run({"pack", W_LANG, "-in", F_LINKS, "-side", "right"});
    // The main button has the focus from the start: Enter or Space plays,
    // installs or updates once it is on.
    run({"focus", W_PRIMARY});

    {
      std::lock_guard lock(post_mu_);
      alive_ = true;
    }
    std::lock_guard lock(g_current_mu);
    g_current = shared_from_this();
  }

  void loop_until_destroyed() {
    while (!destroyed_ && g_api.TkGetNumMainWindows() > 0) g_api.DoOneEvent(TCL_ALL_EVENTS);
  }

  void shutdown() {
    std::deque<Action> dropped;
    {
      std::lock_guard lock(post_mu_);
      alive_ = false;
      dropped.swap(queue_);
    }
    {
      std::lock_guard lock(g_current_mu);
      if (g_current.get() == this) g_current.reset();
    }
    dropped.clear();
    // Timers that never fired: Tcl forgets them with the thread's data
    // without calling them, so their actions are dropped here.
    for (auto& [key, data] : timers_) g_api.DeleteTimerHandler(data->token);
    timers_.clear();
    slots_.clear();
    app_.reset();
    if (interp_) g_api.DeleteInterp(interp_);
    interp_ = nullptr;
  }

  // --- Loop ---------------------------------------------------------------

  void post(Action action) override {
    std::lock_guard lock(post_mu_);
    if (!alive_) return;
    queue_.push_back(std::move(action));
    if (event_pending_) return;
    event_pending_ = true;
    auto* ev = reinterpret_cast<PostEvent*>(g_api.Alloc(sizeof(PostEvent)));
    ev->header.proc = &TkWindow::drain_proc;
    ev->header.nextPtr = nullptr;
    g_api.ThreadQueueEvent(ui_thread_, &ev->header, TCL_QUEUE_TAIL);
    g_api.ThreadAlert(ui_thread_);
  }

  void after(int ms, Action action) override {
    if (destroyed_) return;
    auto data = std::make_unique<TimerData>(TimerData{weak_from_this(), std::move(action), nullptr});
    data->token = g_api.CreateTimerHandler(ms, &TkWindow::timer_proc, data.get());
    TimerData* key = data.get();
    timers_.emplace(key, std::move(data));
  }

  double now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }

  void spawn_worker(Action job) override {
    std::thread([job = std::move(job)] {
      try {
        job();
      } catch (...) {
        // Workers report their own failures through the window.
      }
      g_api.FinalizeThread();
    }).detach();
  }

  // --- View -----------------------------------------------------------------

  void set_status(const std::string& text) override {
    g_api.SetVar2(interp_, V_STATUS, nullptr, text.c_str(), TCL_GLOBAL_ONLY);
  }
  void set_version(const std::string& text) override {
    g_api.SetVar2(interp_, V_VERSION, nullptr, text.c_str(), TCL_GLOBAL_ONLY);
  }
  void set_progress(int value) override { run({W_PROGRESS, "configure", "-value", std::to_string(value)}); }
  void set_primary(const std::string& label, Action command, bool on) override {
    slots_["primary"] = std::move(command);
    run({W_PRIMARY, "configure", "-text", label, "-state", on ? "normal" : "disabled", "-background",
         on ? app::ACCENT : app::BTN_OFF});
  }
  void show_secondary(const std::string& label, Action command) override {
    slots_["secondary"] = std::move(command);
    run({W_SECONDARY, "configure", "-text", label});
    run({"pack", W_SECONDARY, "-in", F_BUTTONS, "-side", "right", "-padx", "0 " + px(10)});
  }
  void hide_secondary() override {
    focus_away_from(W_SECONDARY);
    run({"pack", "forget", W_SECONDARY});
  }
  void set_uninstall(const std::string& text, Action command) override {
    slots_["uninstall"] = std::move(command);
    if (!text.empty()) {
      run({W_UNINSTALL, "configure", "-text", text});
      run({"pack", W_UNINSTALL, "-side", "left", "-padx", px(12) + " 0", "-after", W_VERSION});
    } else {
      focus_away_from(W_UNINSTALL);
      run({"pack", "forget", W_UNINSTALL});
    }
  }
  void set_verify(const std::string& text, Action command) override {
    slots_["verify"] = std::move(command);
    if (!text.empty()) {
      // Right of the uninstall link when that is shown.
      const bool beside = run({"winfo", "manager", W_UNINSTALL}) == "pack";
      run({W_VERIFY, "configure", "-text", text});
      run({"pack", W_VERIFY, "-side", "left", "-padx", px(12) + " 0", "-after", beside ? W_UNINSTALL : W_VERSION});
    } else {
      focus_away_from(W_VERIFY);
      run({"pack", "forget", W_VERIFY});
    }
  }
  void set_lang_label(const std::string& label) override {
    g_api.SetVar2(interp_, V_LANG, nullptr, label.c_str(), TCL_GLOBAL_ONLY);
  }
  bool ask_yes_no(const std::string& title, const std::string& message) override {
    if (options_.dialog_answer) return *options_.dialog_answer;
    // The question box Tk draws itself, on every platform: its Yes and No
    // come from Tk's own catalogues in the launcher's language. The native
    // box of Windows would word them in the system's language instead.
    auto controller = app_.lock();
    const std::string lang = controller ? controller->lang() : i18n::DEFAULT;
    run({"::msgcat::mclocale", msgcat_locale(lang)});
    int code = TCL_OK;
    // Every question asks before something is removed: No is the default,
    // so Enter alone removes nothing.
    std::string answer = run({"::tk::MessageBox", "-type", "yesno", "-default", "no", "-icon", "question", "-title",
                              title, "-message", message, "-parent", "."},
                             &code);
    return code == TCL_OK && answer == "yes";
  }
  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    script("catch {destroy .}");
  }

  // Evaluates a script (event-loop thread); "error: ..." on a Tcl error.
  std::string eval_for_tests(const std::string& s) {
    int code = TCL_OK;
    std::string out = script(s, &code);
    return code == TCL_OK ? out : "error: " + out;
  }

 private:
  struct PostEvent {
    Tcl_Event header;
  };
  struct TimerData {
    std::weak_ptr<TkWindow> window;
    Action action;
    Tcl_TimerToken token;
  };

  static std::string first_line(const char* text) {
    std::string s = text ? text : "";
    auto nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    return s.empty() ? "Tk could not be started" : s;
  }

  static std::string upper(const std::string& s) { return app::upper(s); }

  // The display's resolution decides the window's scale (display_scale.hpp):
  // on X11 the desktop's Xft.dpi when it sets one (fonts follow it too),
  // otherwise the screen's own resolution, which on Windows is the
  // monitor's, the executable being aware of it (its manifest). Tk's point
  // unit follows the same scale.
  void follow_display_scale() {
    double dpi = std::atof(script("winfo fpixels . 1i").c_str());
    if (!platform::is_windows() && script("tk windowingsystem") == "x11") {
      if (auto resources = x_resources(script("winfo screen .").c_str()))
        if (auto xft = app::xft_dpi(*resources)) dpi = *xft;
    }
    scale_ = app::window_scale(dpi);
    run({"tk", "scaling", std::to_string(scale_ * 96.0 / 72.0)});
  }

  // `n` pixels of the standard window at the display's scale.
  std::string px(int n) const { return std::to_string(app::scaled(n, scale_)); }


  // A control about to be hidden hands the focus to the main button, so
  // that the keys keep acting on something the player sees.
  void focus_away_from(const char* widget) {
    if (run({"focus", "-lastfor", "."}) == widget) run({"focus", W_PRIMARY});
  }

  // Tcl's name of a language: "pt-BR" is "pt_br" (Tk's catalogues fall
  // back from it to "pt").
  static std::string msgcat_locale(std::string lang) {
    for (char& c : lang) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lang;
  }

  // Runs one command given as words (quoted as a Tcl list), result text.
  std::string run(std::initializer_list<std::string> words, int* code = nullptr) {
    std::vector<const char*> argv;
    argv.reserve(words.size());
    for (const auto& w : words) argv.push_back(w.c_str());
    char* cmd = g_api.Merge(static_cast<int>(argv.size()), argv.data());
    std::string out = script(cmd, code);
    g_api.Free(cmd);
    return out;
  }

  std::string script(const std::string& s, int* code = nullptr) {
    if (!interp_) {
      if (code) *code = TCL_ERROR;
      return "no interpreter";
    }
    int rc = g_api.EvalEx(interp_, s.c_str(), -1, TCL_EVAL_GLOBAL);
    if (code) *code = rc;
    return g_api.GetStringResult(interp_);
  }

  void load_icon() {
    std::vector<fs::path> candidates;
    if (runmode::is_packaged()) {
      if (auto dir = runmode::bundle_resource_dir()) candidates.push_back(*dir / "icon.png");
    }
    candidates.push_back(runmode::launcher_root() / "assets" / "icon.png");
    for (const auto& c : candidates) {
      std::error_code ec;
      if (!fs::is_regular_file(c, ec)) continue;
      int code = TCL_OK;
      run({"image", "create", "photo", "vl_icon", "-file", platform::path_to_utf8(c)}, &code);
      if (code == TCL_OK) run({"wm", "iconphoto", ".", "-default", "vl_icon"});
      return;
    }
  }

  static int drain_proc(Tcl_Event*, int) {
    std::shared_ptr<TkWindow> self;
    {
      std::lock_guard lock(g_current_mu);
      self = g_current;
    }
    if (!self) return 1;
    std::deque<Action> batch;
    {
      std::lock_guard lock(self->post_mu_);
      batch.swap(self->queue_);
      self->event_pending_ = false;
    }
    for (auto& action : batch) {
      if (self->destroyed_) break;
      try {
        action();
      } catch (const std::exception&) {
        // A failed widget change must not end the event loop.
      }
    }
    return 1;
  }

  static void timer_proc(ClientData data) {
    auto* key = static_cast<TimerData*>(data);
    auto self = key->window.lock();
    if (!self) return;  // not reached: shutdown() deletes every pending timer
    auto node = self->timers_.extract(key);
    if (node.empty()) return;
    std::unique_ptr<TimerData> t = std::move(node.mapped());
    if (self->destroyed_) return;
    try {
      t->action();
    } catch (const std::exception&) {
      // Timed actions report their own failures; a stray one must not end the event loop.
    }
  }

  static int call_proc(ClientData data, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
    auto* self = static_cast<TkWindow*>(data);
    if (objc < 2 || self->destroyed_) return TCL_OK;
    std::string what = g_api.GetString(objv[1]);
    std::string arg = objc > 2 ? g_api.GetString(objv[2]) : "";
    try {
      self->dispatch(what, arg);
    } catch (const std::exception&) {
      // The controller reports its own failures; a click must not end the event loop.
    }
    return TCL_OK;
  }

  void dispatch(const std::string& what, const std::string& arg) {
    auto controller = app_.lock();
    if (what == "primary" || what == "secondary" || what == "uninstall" || what == "verify") {
      auto it = slots_.find(what);
      if (it == slots_.end() || !it->second) return;
      Action action = it->second;  // the action may replace its own slot
      action();
    } else if (what == "focus") {
      if (controller) controller->_on_focus_in(arg == ".");
    } else if (what == "lang") {
      const char* v = g_api.GetVar2(interp_, V_LANG, nullptr, TCL_GLOBAL_ONLY);
      if (controller) controller->_on_lang_change(v ? v : "");
    } else if (what == "resize") {
      int width = std::atoi(arg.c_str());
      int current = std::atoi(run({W_STATUS, "cget", "-wraplength"}).c_str());
      if (auto w = app::wrap_length_for(width, current)) run({W_STATUS, "configure", "-wraplength", std::to_string(*w)});
    }
  }

  const WindowOptions options_;
  Tcl_Interp* interp_ = nullptr;
  double scale_ = 1.0;  // of the standard window's pixel sizes (follow_display_scale)
  Tcl_ThreadId ui_thread_{};
  std::weak_ptr<app::LauncherApp> app_;
  std::map<std::string, Action> slots_;
  std::map<TimerData*, std::unique_ptr<TimerData>> timers_;  // pending, event-loop thread only
  bool destroyed_ = false;  // event-loop thread only

  std::mutex post_mu_;
  bool alive_ = false;
  bool event_pending_ = false;
  std::deque<Action> queue_;
};

}  // namespace

int run_window(const config::Config& cfg, app::Backend backend, const WindowOptions& options) {
  if (auto failure = load_tk()) {
    std::cerr << "vintaro-launcher: " << *failure << std::endl;
    return 1;
  }
  auto window = std::make_shared<TkWindow>(options);
  std::string err;
  if (!window->init(err)) {
    g_api.FinalizeThread();
    std::cerr << "vintaro-launcher: " << err << std::endl;
    return 1;
  }
  auto controller = app::LauncherApp::create(cfg, std::move(backend), window, window);
  window->build(controller);
  controller->start();
  window->loop_until_destroyed();
  window->shutdown();
  // The thread that ran the interpreter hands back Tcl's per-thread data, as
  // the workers do; the window may run on a thread that ends afterwards.
  g_api.FinalizeThread();
  return 0;
}

std::optional<std::string> eval_on_loop(const std::string& s, std::chrono::milliseconds limit) {
  std::shared_ptr<TkWindow> window;
  {
    std::lock_guard lock(g_current_mu);
    window = g_current;
  }
  if (!window) return std::nullopt;
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  window->post([w = std::weak_ptr<TkWindow>(window), s, result] {
    if (auto self = w.lock()) result->set_value(self->eval_for_tests(s));
  });
  window.reset();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the window went away first
  }
}

bool post_to_loop(std::function<void()> action) {
  std::shared_ptr<TkWindow> window;
  {
    std::lock_guard lock(g_current_mu);
    window = g_current;
  }
  if (!window) return false;
  window->post(std::move(action));
  return true;
}

}  // namespace vintaro_launcher::app_tk

namespace vintaro_launcher::window {

std::optional<std::string> load() { return app_tk::load_tk(); }

int run(const config::Config& cfg) { return app_tk::run_window(cfg, app::Backend::real()); }

}  // namespace vintaro_launcher::window
