// Plan application: downloads, modes, deletions, then the installed marker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/net/retry.hpp"
#include "vintaro_launcher/release/plan.hpp"
#include "vintaro_launcher/release/release.hpp"
#include "vintaro_launcher/release/source.hpp"

namespace vintaro_launcher::updater {

// Progress of apply_plan: bytes done over the whole plan, total (>= 1), path.
using ProgressCb = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& label)>;

// How a plan application runs, beyond what it applies.
struct ApplyControl {
  // Retries of a transfer that met a failure that heals by itself: by
  // default twice, 1 s and then 4 s after the failure.
  net::RetryPolicy retry;
  // The transport's options (its time limits); the launcher's own by default.
  net::ClientOptions client;
  // Called once the last byte is in, before the files that left the release
  // are deleted and the marker is written (not for a plan with nothing to do):
  // the seconds that take are not a download at 100 %.
  std::function<void()> on_finishing;
  // Asked between blocks, before each file and during waits: true stops
  // the downloads (a pause). Transfers end at their next read, each keeping
  // its ".part" to be continued, and the application ends with
  // net::Interrupted before anything is deleted or the marker written.
  std::function<bool()> stopped;
  // apply_locked only: plan with compute_verify_plan, reading every
  // installed file instead of trusting the marker's digests.
  bool verify = false;
  // apply_locked only: called with the plan once it is computed under the
  // lock, before anything is fetched.
  std::function<void(const UpdatePlan&)> on_planned;
  // Told, for the log, what took another road than planned: each file that
  // came from payload/ because the release store failed it, and why (one
  // line of text). Called from the download threads, never two at once nor
  // at once with the progress call.
  std::function<void(const std::string&)> on_note;
};

// Downloads every planned file (verified), sets modes, deletes what left the
// release, and writes the installed marker last. Before the first byte, the
// bytes still to fetch are compared with the free space of the install
// directory's disk: net::NoSpace when they do not fit, and nothing is
// fetched. A disk that fills up midway fails with net::NoSpace too, after the
// ".part" files of the plan were removed. With the source's
// max_download_rate, all transfers together take at most that many bytes
// per second.
void apply_plan(const release::Source& src, const release::Release& rel, const UpdatePlan& plan,
                const ProgressCb& progress = nullptr, const ApplyControl& control = {});

// The lock file that lets one plan application at a time work on an install
// directory. It lives there while held and is never part of a release.
inline constexpr const char* INSTALL_LOCK = ".vintaro_install.lock";
fs::path install_lock_path(const fs::path& install_dir);

// Takes the install directory's lock (calling on_wait once when another
// application holds it, then waiting), computes the plan anew from what is
// there now, applies it and lets the lock go. Returns the plan it applied.
UpdatePlan apply_locked(const release::Source& src, const release::Release& rel, const ProgressCb& progress = nullptr,
                        const std::function<void()>& on_wait = nullptr, const ApplyControl& control = {});

namespace detail {
// True when a downloaded file gets the permission bits 0755: its entry says
// "0755" and the host keeps execute bits (windows_host: it does not).
bool wants_exec_bits(const release::FileEntry& entry, bool windows_host);
}  // namespace detail

}  // namespace vintaro_launcher::updater
