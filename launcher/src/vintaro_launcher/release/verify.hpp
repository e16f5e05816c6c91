// Verification of an install: a plan that trusts none of the marker's
// digests, so that a file of the right size with other bytes is found.
#pragma once

#include <filesystem>
#include <optional>

#include "vintaro_launcher/release/marker.hpp"
#include "vintaro_launcher/release/plan.hpp"
#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::updater {

// The marker with every entry's digest left out: the paths it lists stay (so
// that files which left the release are still deleted), but it vouches for
// no file's content.
std::optional<Installed> without_digests(const std::optional<Installed>& installed);

// The plan that repairs the install: every installed file whose size matches
// is hashed (on the plan's own pool of threads, as a check without a marker
// is), and what differs or is missing is fetched; deletions as usual.
UpdatePlan compute_verify_plan(const release::Release& rel, const fs::path& install_dir,
                               const std::optional<Installed>& installed);

}  // namespace vintaro_launcher::updater
