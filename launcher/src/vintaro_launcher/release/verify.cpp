/*
 * Builds a repair plan: the installed marker is copied with its version, member flag and paths but
 * no digests, so compute_plan cannot take any file's content on the marker's word.
 */
#include "vintaro_launcher/release/verify.hpp"

namespace vintaro_launcher::updater {

std::optional<Installed> without_digests(const std::optional<Installed>& installed) {
  // A missing marker stays missing, so the plan matches the one made with no marker at all.
  if (!installed) return std::nullopt;
  Installed bare;
  bare.version = installed->version;
  bare.has_members = installed->has_members;
  bare.files.reserve(installed->files.size());
  for (const MarkerEntry& e : installed->files.entries()) bare.files.add(e.path, std::nullopt);
  return bare;
}

UpdatePlan compute_verify_plan(const release::Release& rel, const fs::path& install_dir,
                               const std::optional<Installed>& installed) {
  return compute_plan(rel, install_dir, without_digests(installed));
}

}  // namespace vintaro_launcher::updater
