// Test doubles for the launcher window: a release tree served over loopback,
// a view that records what the window would show, and an event loop whose
// timers run on a virtual clock.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/local_server.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/app/view.hpp"

namespace vapptest {

namespace fs = std::filesystem;

// One release of the game (and the launcher section of its manifest).
struct Release {
  std::string game_version = "1.0.0";
  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> executables;         // paths published with mode 0755
  std::string launch;
  std::vector<std::string> launch_args;
  std::string launcher_version;        // "" leaves it out
  std::string launcher_min_supported;  // "" leaves it out
  std::string site_url;
};

// Writes <root>/<channel>/<platform>/{manifest.json, payload/...}, replacing
// any earlier release there. Returns the manifest text.
std::string publish(const fs::path& root, const std::string& channel, const std::string& platform,
                    const Release& release);

// `python3 -m http.server` on 127.0.0.1 with a port the OS picks, serving
// `root`; stopped when the object goes away.
class HttpServer {
 public:
  explicit HttpServer(const fs::path& root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  int port() const { return server_->port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  vtest::TempDir work_;  // the server's output
  std::unique_ptr<vtest::LocalServer> server_;
};

// What the window shows, as the view was told.
struct Shown {
  std::string status;
  std::vector<std::string> status_history;
  std::string version;
  int progress = 0;
  std::string primary_label;
  bool primary_on = false;
  vintaro_launcher::app::Action primary_cmd;
  bool secondary_shown = false;
  std::string secondary_label;
  vintaro_launcher::app::Action secondary_cmd;
  std::string uninstall_text;
  vintaro_launcher::app::Action uninstall_cmd;
  std::string verify_text;
  vintaro_launcher::app::Action verify_cmd;
  std::string lang_label;
  std::vector<std::pair<std::string, std::string>> questions;
  bool destroyed = false;
};

class FakeView : public vintaro_launcher::app::View {
 public:
  Shown shown;             // event-loop (test) thread only
  bool answer_yes = true;  // answer to every yes/no question

  void set_status(const std::string& text) override;
  void set_version(const std::string& text) override;
  void set_progress(int value) override;
  void set_primary(const std::string& label, vintaro_launcher::app::Action command, bool on) override;
  void show_secondary(const std::string& label, vintaro_launcher::app::Action command) override;
  void hide_secondary() override;
  void set_uninstall(const std::string& text, vintaro_launcher::app::Action command) override;
  void set_verify(const std::string& text, vintaro_launcher::app::Action command) override;
  void set_lang_label(const std::string& label) override;
  bool ask_yes_no(const std::string& title, const std::string& message) override;
  void destroy() override;
};

// The test thread plays the event-loop thread: it runs posted actions and
// due timers when it pumps. Workers are real threads, joined by join_all().
class FakeLoop : public vintaro_launcher::app::Loop {
 public:
  ~FakeLoop() override;
  void post(vintaro_launcher::app::Action action) override;
  void after(int ms, vintaro_launcher::app::Action action) override;
  double now() override;
  void spawn_worker(vintaro_launcher::app::Action job) override;

  // Runs every posted action queued so far (and those they post).
  void pump();
  // Pumps until pred() holds; false when it did not within a generous limit.
  bool pump_until(const std::function<bool()>& pred);
  // Waits for every worker started so far, then pumps.
  void settle();
  // Moves the virtual clock on by ms, firing due timers in order.
  void advance(long long ms);
  // Timers armed and not fired yet: their delays as armed.
  std::vector<int> pending_delays() const;
  void join_all();
  int workers_started() const { return workers_started_; }

 private:
  struct Timer {
    long long due;
    long long seq;
    int delay;
    vintaro_launcher::app::Action action;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<vintaro_launcher::app::Action> queue_;
  std::vector<std::thread> workers_;
  std::vector<Timer> timers_;
  long long now_ms_ = 1000000;
  long long seq_ = 0;
  int workers_started_ = 0;
};

}  // namespace vapptest
