/*
 * publish lays a release out on disk for HttpServer to serve, FakeView copies each call into its
 * Shown fields, and FakeLoop holds posted actions and timers until the test thread runs them.
 * FakeLoop keeps all its state under one mutex and releases it before running an action or joining
 * a thread, so actions may post, arm timers or spawn workers without deadlock. Posted actions run
 * only in pump and timers only in advance.
 */
#include "support/app_fakes.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace vapptest {

using vintaro_launcher::app::Action;

std::string publish(const fs::path& root, const std::string& channel, const std::string& platform,
                    const Release& release) {
  namespace mf = vintaro_launcher::manifest;
  fs::path dir = root / channel / platform;
  // Only the payload is cleared, so files dropped from a release vanish, while manifest.json is
  // simply overwritten below.
  fs::remove_all(dir / "payload");
  fs::create_directories(dir / "payload");
  for (const auto& [path, content] : release.files) {
    fs::path p = dir / "payload" / path;
    vtest::write_file(p, content);
    if (release.executables.count(path))
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  mf::BuildOptions opts;
  opts.payload_dir = dir / "payload";
  opts.game_version = release.game_version;
  opts.channel = channel;
  opts.platform = platform;
  opts.launch = release.launch;
  opts.launch_args = release.launch_args;
  opts.launcher_version = release.launcher_version;
  opts.launcher_min_supported = release.launcher_min_supported;
  opts.launcher_site_url = release.site_url;
  opts.generated_at = "2024-01-01T00:00:00Z";
  auto m = mf::build_manifest(opts);
  std::string text = mf::dump_text(m, false);
  vtest::write_file(dir / "manifest.json", text);
  return text;
}

// work_ is declared before server_, so it already exists when the output path is formed; port 0
// makes the OS pick the port.
HttpServer::HttpServer(const fs::path& root)
    : server_(std::make_unique<vtest::LocalServer>(vtest::ServerLaunch{
          .argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.string()},
          .output = work_ / "server.out",
          .port_file = std::nullopt})) {}

HttpServer::~HttpServer() = default;

// --- FakeView ----------------------------------------------------------------

void FakeView::set_status(const std::string& text) {
  shown.status = text;
  // Every status is kept in order, so a test can check messages that a later one replaced.
  shown.status_history.push_back(text);
}
void FakeView::set_version(const std::string& text) { shown.version = text; }
void FakeView::set_progress(int value) { shown.progress = value; }
void FakeView::set_primary(const std::string& label, Action command, bool on) {
  shown.primary_label = label;
  shown.primary_cmd = std::move(command);
  shown.primary_on = on;
}
void FakeView::show_secondary(const std::string& label, Action command) {
  shown.secondary_shown = true;
  shown.secondary_label = label;
  shown.secondary_cmd = std::move(command);
}
void FakeView::hide_secondary() { shown.secondary_shown = false; }
void FakeView::set_uninstall(const std::string& text, Action command) {
  shown.uninstall_text = text;
  shown.uninstall_cmd = std::move(command);
}
void FakeView::set_verify(const std::string& text, Action command) {
  shown.verify_text = text;
  shown.verify_cmd = std::move(command);
}
void FakeView::set_lang_label(const std::string& label) { shown.lang_label = label; }
bool FakeView::ask_yes_no(const std::string& title, const std::string& message) {
  shown.questions.emplace_back(title, message);
  return answer_yes;
}
void FakeView::destroy() { shown.destroyed = true; }

// --- FakeLoop ----------------------------------------------------------------

FakeLoop::~FakeLoop() { join_all(); }

void FakeLoop::post(Action action) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(action));
  }
  // Notified after unlocking; this wakes a pump_until that is waiting for a post.
  cv_.notify_all();
}

void FakeLoop::after(int ms, Action action) {
  std::lock_guard lock(mu_);
  // Timers run only from advance, so nothing is notified; seq orders timers that fall due at the
  // same time.
  timers_.push_back({now_ms_ + ms, seq_++, ms, std::move(action)});
}

double FakeLoop::now() {
  std::lock_guard lock(mu_);
  return static_cast<double>(now_ms_) / 1000.0;
}

void FakeLoop::spawn_worker(Action job) {
  std::lock_guard lock(mu_);
  // Counts every worker ever started; join_all does not reset it.
  ++workers_started_;
  workers_.emplace_back(std::move(job));
}

void FakeLoop::pump() {
  for (;;) {
    Action next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      // Taken one at a time with the lock released while it runs, so an action may post more,
      // which this same pump then runs.
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

bool FakeLoop::pump_until(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock lock(mu_);
    // Checked after pred, so a condition met at the 30-second limit still counts; the wait below
    // wakes early on a post.
    if (std::chrono::steady_clock::now() > deadline) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !queue_.empty(); });
  }
}

void FakeLoop::join_all() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      // Joined outside the lock, and repeated, because a worker may spawn further workers while
      // the batch is joined.
      batch.swap(workers_);
    }
    if (batch.empty()) return;
    for (auto& t : batch)
      if (t.joinable()) t.join();
  }
}

void FakeLoop::settle() {
  // Pumped actions may spawn workers and workers may post, so both steps repeat until neither has
  // work.
  for (;;) {
    join_all();
    pump();
    std::lock_guard lock(mu_);
    if (workers_.empty() && queue_.empty()) return;
  }
}

void FakeLoop::advance(long long ms) {
  long long target;
  {
    std::lock_guard lock(mu_);
    // The target is fixed up front: from 1000000, advance(500) fires timers due at 1000100 and
    // 1000300 in that order, plus any a fired action arms up to 1000500; one due at 1000600 stays
    // pending.
    target = now_ms_ + ms;
  }
  for (;;) {
    Action action;
    {
      std::lock_guard lock(mu_);
      auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (it == timers_.end() || it->due > target) {
        now_ms_ = target;
        return;
      }
      // max keeps the clock from going back for a timer armed with a negative delay.
      now_ms_ = std::max(now_ms_, it->due);
      action = std::move(it->action);
      timers_.erase(it);
    }
    action();
  }
}

std::vector<int> FakeLoop::pending_delays() const {
  auto& self = const_cast<FakeLoop&>(*this);
  std::lock_guard lock(self.mu_);
  std::vector<int> out;
  for (const auto& t : timers_) out.push_back(t.delay);
  return out;
}

}  // namespace vapptest
