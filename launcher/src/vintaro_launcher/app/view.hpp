// What the window controller needs from a window and from an event loop.
//
// The controller (controller.hpp) decides what the window shows; the Tk
// window (tk.cpp) only carries it out. Keeping the two apart lets the
// state machine run without a display, driven by a fake view and fake timers.
#pragma once

#include <functional>
#include <string>

namespace vintaro_launcher::app {

using Action = std::function<void()>;

// The widgets of the launcher window. Every method runs on the event-loop
// thread only: the controller's setters post to the loop before calling them.
class View {
 public:
  virtual ~View() = default;
  virtual void set_status(const std::string& text) = 0;
  virtual void set_version(const std::string& text) = 0;  // shown as is ("" clears)
  virtual void set_progress(int value) = 0;                // 0 .. 1000
  // Main button: label (already upper case), action, on/off.
  virtual void set_primary(const std::string& label, Action command, bool on) = 0;
  virtual void show_secondary(const std::string& label, Action command) = 0;
  virtual void hide_secondary() = 0;
  // Uninstall link: shown with `text` when it is not empty, hidden otherwise.
  virtual void set_uninstall(const std::string& text, Action command) = 0;
  // The verify-files link beside it, the same way.
  virtual void set_verify(const std::string& text, Action command) = 0;
  // Programmatic change of the language selector (not a selection).
  virtual void set_lang_label(const std::string& label) = 0;
  // Modal yes/no question; true for yes.
  virtual bool ask_yes_no(const std::string& title, const std::string& message) = 0;
  // Destroys the window; the event loop then ends.
  virtual void destroy() = 0;
};

// The event loop and the clock the controller runs on.
class Loop {
 public:
  virtual ~Loop() = default;
  // Runs `action` on the event-loop thread, after everything posted before
  // it. Safe from any thread; does nothing once the window is gone.
  virtual void post(Action action) = 0;
  // Runs `action` on the event-loop thread after `ms` milliseconds. Called on
  // the event-loop thread only.
  virtual void after(int ms, Action action) = 0;
  // Monotonic clock in seconds.
  virtual double now() = 0;
  // Runs `job` on a new background thread that nobody waits for.
  virtual void spawn_worker(Action job) = 0;
};

}  // namespace vintaro_launcher::app
