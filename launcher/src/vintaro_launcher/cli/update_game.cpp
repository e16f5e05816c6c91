// The headless game update: --update-game brings the install directory to
// the published release, as the window's Install/Update button does.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/cli/cli.hpp"
#include "vintaro_launcher/launcher/failure_log.hpp"
#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"
#include "vintaro_launcher/launcher/selfupdate.hpp"
#include "vintaro_launcher/launcher/speed.hpp"
#include "vintaro_launcher/launcher/version.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/updater.hpp"

namespace vintaro_launcher::cli {

namespace {

constexpr int BAR_WIDTH = 30;
constexpr auto LINE_EVERY = std::chrono::seconds(1);
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(500);

// Progress on standard error, in `lang`: on a terminal a bar redrawn in
// place with the bytes, the speed and the time left; else a plain line at
// most once a second ("baixando 42% (1,2 GB de 2,9 GB, 12,3 MB/s, cerca de
// 2 min)").
class ProgressReport {
 public:
  ProgressReport(bool terminal, std::string lang) : terminal_(terminal), lang_(std::move(lang)) {}
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  void update(std::uint64_t done, std::uint64_t total) {
    done_ = done;
    total_ = total;
    const auto now = std::chrono::steady_clock::now();
    speed_.add(done, std::chrono::duration<double>(now.time_since_epoch()).count());
    if (terminal_) {
      const int pct = percent();
      if (pct == last_pct_ && now - last_line_ < REDRAW_EVERY) return;
      last_pct_ = pct;
      last_line_ = now;
      const int filled = pct * BAR_WIDTH / 100;
      std::string line = "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, ' ') + "] " +
                         std::to_string(pct) + "% " + detail();
      // What a longer line before left on screen is blanked out.
      const std::size_t width = line.size();
      if (line.size() < drawn_) line.append(drawn_ - line.size(), ' ');
      drawn_ = width;
      std::cerr << "\r" << line << std::flush;
      return;
    }
    if (last_pct_ >= 0 && now - last_line_ < LINE_EVERY) return;
    print_line();
    last_line_ = now;
  }

  // A line of its own between the progress lines (a terminal's bar is
  // drawn again below it at the next update).
  void note(const std::string& text) {
    if (terminal_ && last_pct_ >= 0) {
      std::cerr << "\r" << std::string(drawn_, ' ') << "\r";
      last_pct_ = -1;
      drawn_ = 0;
    }
    std::cerr << failure_log::scrub(text) << std::endl;
  }

  // Ends the bar's line, so that what follows starts on a line of its own;
  // without a terminal, says where the transfer ended when the last line
  // said otherwise.
  void finish() {
    if (terminal_ && last_pct_ >= 0) std::cerr << std::endl;
    if (!terminal_ && last_pct_ >= 0 && (done_ != printed_done_)) print_line();
    last_pct_ = -1;
    drawn_ = 0;
  }

 private:
  int percent() const { return total_ ? static_cast<int>(std::min(done_, total_) * 100 / total_) : 100; }

  std::string detail() const {
    return speed::detail_text(done_, total_, speed_.rate(), speed_.seconds_left(done_, total_), lang_);
  }

  void print_line() {
    last_pct_ = percent();
    printed_done_ = done_;
    std::cerr << i18n::tr("cli_downloading", lang_, {{"pct", last_pct_}}) << " (" << detail() << ")" << std::endl;
  }

  bool terminal_;
  std::string lang_;
  speed::Estimate speed_;
  int last_pct_ = -1;
  std::size_t drawn_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t printed_done_ = 0;
  std::chrono::steady_clock::time_point last_line_{};
};

// The failure's kind, why in `lang`, and the failure's own words (URLs
// scrubbed) for whoever looks into it.
int update_failed(const std::exception& e, const std::string& lang) {
  const std::string kind = failure_log::kind_of(e);
  if (const auto* full = dynamic_cast<const net::NoSpace*>(&e)) {
    // What the window says, for a person to act on.
    std::cerr << kind << ": "
              << i18n::tr("no_space", lang,
                          {{"needed", i18n::format_size(full->needed(), lang, true)},
                           {"free", i18n::format_size(full->available(), lang, true)}})
              << "\n";
  } else {
    std::cerr << kind << ": " << i18n::tr("cli_reason_" + kind, lang) << " (" << failure_log::scrub(e.what())
              << ")\n";
  }
  std::cerr << "update-failed" << std::endl;
  return 3;
}

}  // namespace

namespace {

// --update-game, and with `verify` --verify: the same road, the plan of the
// latter reading every installed file.
int bring_game_up_to_date(const config::Config& cfg, bool verify) {
  const std::string lang = prefs::console_lang();
  release::Source src = cfg.source();
  // A server left out is named on standard error too, as a file that took
  // another road is.
  src.note = [log = src.note](const std::string& text) {
    if (log) log(text);
    std::cerr << failure_log::scrub(text) << std::endl;
  };
  release::Release manifest;
  try {
    manifest = updater::fetch_manifest(src);
  } catch (const net::NetError&) {
    std::cerr << "offline" << std::endl;
    return 1;
  } catch (const std::exception& e) {
    return update_failed(e, lang);
  }
  const std::string state = selfupdate::check(manifest.launcher);
  if (state == "hard") {
    std::cerr << "cannot-update-game state=" << state << " version=" << LAUNCHER_VERSION << std::endl;
    return 2;
  }
  ProgressReport progress(platform::stderr_is_terminal(), lang);
  updater::ApplyControl control;
  control.verify = verify;
  control.on_note = [&progress](const std::string& text) { progress.note(text); };
  control.on_finishing = [&progress, &lang] {
    progress.finish();
    std::cerr << i18n::tr("cli_finishing", lang) << std::endl;
  };
  updater::UpdatePlan plan;
  try {
    plan = updater::apply_locked(
        src, manifest,
        [&progress](std::uint64_t done, std::uint64_t total, const std::string&) { progress.update(done, total); },
        [&lang] { std::cerr << i18n::tr("cli_waiting", lang) << std::endl; }, control);
  } catch (const std::exception& e) {
    progress.finish();
    return update_failed(e, lang);
  }
  progress.finish();
  if (manifest.held_back)
    std::cerr << i18n::tr("cli_held_back", lang, {{"version", textutil::visible(*manifest.held_back)}}) << std::endl;
  const std::string version = manifest.game.version.value_or("");
  std::cout << "ok" << (version.empty() ? "" : " " + textutil::visible(version));
  if (verify) std::cout << " repaired=" << plan.to_download.size();
  std::cout << std::endl;
  return 0;
}

}  // namespace

// Outcomes: "ok <game version>" on standard output and status 0 (installed
// now or already current); "offline" and status 1 when the manifest cannot
// be had; "cannot-update-game ..." and status 2 while the launcher is too old
// for the release (the rule that locks the window's Play); and, for a
// manifest body that broke off, a download, verification or write that
// failed, one line naming the reason (kind and message, URLs scrubbed) and
// then "update-failed", status 3. A file that came from payload/ because the
// release store failed it is named, with why, on a line of standard error of
// its own. Nothing is written to the failure log.
int _update_game(const config::Config& cfg) { return bring_game_up_to_date(cfg, false); }

// The same outcomes, with every installed file read against the release:
// what differs or is missing is fetched, and the ok line ends with
// " repaired=<files fetched>".
int _verify_game(const config::Config& cfg) { return bring_game_up_to_date(cfg, true); }

}  // namespace vintaro_launcher::cli
