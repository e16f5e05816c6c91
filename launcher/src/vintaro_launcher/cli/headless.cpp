// The headless modes: --check prints the update state as JSON, and
// --self-update-now replaces the launcher when a newer one is published.
#include <cstdio>
#include <iostream>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/cli/cli.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"
#include "vintaro_launcher/launcher/selfupdate.hpp"
#include "vintaro_launcher/release/updater.hpp"
#include "vintaro_launcher/launcher/version.hpp"

namespace vintaro_launcher::cli {

namespace {

using json = nlohmann::ordered_json;

// Two-space indented JSON, non-ASCII characters written as they are, one
// final line feed. DEL and the C1 controls (which a terminal may obey) are
// escaped like the C0 ones: the report quotes the server's version text.
std::string report_text(const json& report) {
  const std::string text = report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::string out;
  out.reserve(text.size());
  char escape[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c == 0x7f ? 0x7fu : static_cast<unsigned>(next));
      out += escape;
      if (c == 0xc2) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

json game_version_of(const release::Release& rel) {
  if (!rel.game.version) return nullptr;
  return *rel.game.version;
}

}  // namespace

// Failures that are not a refusal of the manifest: a reply whose body broke
// off mid-transfer (the server was reachable, so this is not "offline"), and
// a manifest path that the path gate refuses while the plan is computed. The
// report would misstate either of them, so the check prints no report, says
// what went wrong in one line on standard error (no URL, no path; the
// reason after "check-failed: " in the launcher's language) and ends with
// status 1.
int _check(const config::Config& cfg) {
  // Standard error names the configuration file first, so that a report
  // that is not what the player expected can be followed to its cause.
  for (const auto& line : config_source_lines(cfg, prefs::console_lang())) std::cerr << line << '\n';
  std::cerr << std::flush;
  json report = json::object();
  report["launcher_version"] = LAUNCHER_VERSION;
  release::Release manifest;
  // Read once: by the downgrade rule when a key is set, then by the plan.
  updater::MarkerOnce marker(cfg.install_dir);
  try {
    manifest = updater::fetch_manifest(cfg.source(), &marker);
  } catch (const net::NetError&) {
    report["online"] = false;
    std::cout << report_text(report) << std::flush;
    return 1;
  } catch (const net::BodyError&) {
    std::cerr << "check-failed: " << i18n::tr("cli_check_cut", prefs::console_lang()) << std::endl;
    return 1;
  } catch (const std::exception&) {
    std::cerr << "check-failed: " << i18n::tr("cli_check_manifest", prefs::console_lang()) << std::endl;
    return 1;
  }
  try {
    const auto& installed = marker.get(&manifest.game);
    const updater::UpdatePlan plan = updater::compute_plan(manifest, cfg.install_dir, installed);
    report["online"] = true;
    report["game_version"] = game_version_of(manifest);
    report["launcher_state"] = selfupdate::check(manifest.launcher);
    report["update_pending"] = !plan.up_to_date();
    report["up_to_date"] = plan.up_to_date();
    report["installed"] = installed.has_value();
  } catch (const net::NetError&) {
    std::cerr << "check-failed: " << i18n::tr("cli_check_path", prefs::console_lang()) << std::endl;
    return 1;
  } catch (const std::exception&) {
    std::cerr << "check-failed: " << i18n::tr("cli_check_install", prefs::console_lang()) << std::endl;
    return 1;
  }
  std::cout << report_text(report) << std::flush;
  return 0;
}

// Outcomes beyond the four fixed lines:
// - a manifest body that broke off mid-transfer is a failed attempt, not
//   "offline": "self-update-failed", status 3;
// - a run that was itself started by a self-update and still finds itself
//   outdated (the served executable does not carry the version the manifest
//   names) retries once; after that it stops with "self-update-failed" and
//   status 3 instead of swapping forever;
// - when the Windows swap script has been started, the line
//   "restarting <new version>" on standard output and status 0 right away,
//   so this process ends and the script can move the new file into place.
int _self_update_now(const config::Config& cfg) {
  release::Release manifest;
  try {
    manifest = updater::fetch_manifest(cfg.source());
  } catch (const net::NetError&) {
    std::cerr << "offline" << std::endl;
    return 1;
  } catch (const std::exception&) {
    std::cerr << "self-update-failed" << std::endl;
    return 3;
  }
  const release::LauncherInfo& info = manifest.launcher;
  const std::string state = selfupdate::check(info);
  if (state == "ok") {
    std::cout << "ok " << LAUNCHER_VERSION << std::endl;
    return 0;
  }
  if (!selfupdate::can_self_update(info, cfg)) {
    std::cerr << "cannot-self-update state=" << state << " version=" << LAUNCHER_VERSION << std::endl;
    return 2;
  }
  if (selfupdate::_current_hops() >= selfupdate::MAX_HOPS) {
    std::cerr << "self-update-failed" << std::endl;
    return 3;
  }
  if (!selfupdate::try_self_update(cfg, info)) {
    std::cerr << "self-update-failed" << std::endl;
    return 3;
  }
  std::cout << "restarting " << textutil::visible(info.version.value_or("0.0.0")) << std::endl;
  return 0;
}

}  // namespace vintaro_launcher::cli
