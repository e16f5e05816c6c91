// Room on disk for an update: what it must still write, against what the
// disk of the install directory has free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vintaro_launcher::updater {

// Kept free beyond the files' own bytes: a fixed part for the directories
// and the marker's temporary copy, the last block of every file written, and
// one marker line per file of the release.
inline constexpr std::uint64_t SPACE_MARGIN = std::uint64_t{1} << 20;
inline constexpr std::uint64_t SPACE_PER_DOWNLOAD = 4096;
inline constexpr std::uint64_t SPACE_PER_MARKER_ENTRY = 256;

// One planned download as the free-space rule sees it.
struct PlannedBytes {
  std::optional<std::uint64_t> size;  // the manifest's size; absent counts as nothing
  bool resumable = false;             // a digest can verify a resumed file
  std::uint64_t part = 0;             // bytes its ".part" holds now
};

// Bytes an update still needs on disk: every planned file's size, less what
// its ".part" already holds where the download will continue it (a digest to
// verify it with, and fewer bytes than the file has), plus the margin.
std::uint64_t space_needed(const std::vector<PlannedBytes>& files, std::size_t release_files);

// It fits when what is needed is at most what is free.
inline bool space_fits(std::uint64_t needed, std::uint64_t available) { return needed <= available; }

}  // namespace vintaro_launcher::updater
