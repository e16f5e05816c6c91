// Plan application: downloads, modes, deletions, then the installed marker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vintaro_launcher/release/plan.hpp"
#include "vintaro_launcher/release/release.hpp"
#include "vintaro_launcher/release/source.hpp"

namespace vintaro_launcher::updater {

// Progress of apply_plan: bytes done over the whole plan, total (>= 1), path.
using ProgressCb = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& label)>;

// Downloads every planned file (verified), sets modes, deletes what left the
// release, and writes the installed marker last.
void apply_plan(const release::Source& src, const release::Release& rel, const UpdatePlan& plan,
                const ProgressCb& progress = nullptr);

// The lock file that lets one plan application at a time work on an install
// directory. It lives there while held and is never part of a release.
inline constexpr const char* INSTALL_LOCK = ".vintaro_install.lock";
fs::path install_lock_path(const fs::path& install_dir);

// Takes the install directory's lock (calling on_wait once when another
// application holds it, then waiting), computes the plan anew from what is
// there now, applies it and lets the lock go. Returns the plan it applied.
UpdatePlan apply_locked(const release::Source& src, const release::Release& rel, const ProgressCb& progress = nullptr,
                        const std::function<void()>& on_wait = nullptr);

namespace detail {
// True when a downloaded file gets the permission bits 0755: its entry says
// "0755" and the host keeps execute bits (windows_host: it does not).
bool wants_exec_bits(const release::FileEntry& entry, bool windows_host);
}  // namespace detail

}  // namespace vintaro_launcher::updater
