/*
 * Adds up what an update still writes, on top of the margin and one marker line per release file.
 */
#include "vintaro_launcher/release/space.hpp"

namespace vintaro_launcher::updater {

std::uint64_t space_needed(const std::vector<PlannedBytes>& files, std::size_t release_files) {
  std::uint64_t need = SPACE_MARGIN + SPACE_PER_MARKER_ENTRY * release_files;
  for (const PlannedBytes& f : files) {
    need += SPACE_PER_DOWNLOAD;
    if (!f.size) continue;
    // For example, size 10000 with a resumable part of 4000 adds 6000 more.
    const bool continued = f.resumable && f.part > 0 && f.part < *f.size;
    need += continued ? *f.size - f.part : *f.size;
  }
  return need;
}

}  // namespace vintaro_launcher::updater
