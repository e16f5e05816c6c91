// The update plan: what must change so that the install directory matches
// an accepted release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vintaro_launcher/release/gate.hpp"
#include "vintaro_launcher/release/marker.hpp"
#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::updater {

// Subtrees of item data that are never pruned, in this order.
inline constexpr const char* PRESERVAR[] = {"data/items/", "data/images/items/"};

// True when rel (backslashes read as "/") lies in a preserved subtree.
bool _preservar(std::string_view rel);

struct UpdatePlan {
  // The entries to fetch, as indices into the game files of the release the
  // plan was computed for (or one accepted from the same manifest), in
  // manifest order.
  std::vector<std::size_t> to_download;
  std::vector<std::string> to_delete;           // marker paths, in marker order
  std::uint64_t total_bytes = 0;

  bool up_to_date() const { return to_download.empty() && to_delete.empty(); }
};

// Compares the release with install_dir. installed is what load_installed
// gave for that directory. Throws NetError (unsafe_path) for an unsafe
// release path, and NetError (bad_manifest), naming both paths, for a
// release in which two entries resolve to one file, an entry is another's
// temporary name (its path and ".part"), or an entry names one of the
// launcher's own files there (the installed marker, the install lock and
// their temporaries); file-system errors pass through unchanged.
UpdatePlan compute_plan(const release::Release& rel, const fs::path& install_dir,
                        const std::optional<Installed>& installed);
bool is_ready(const release::Release& rel, const fs::path& install_dir, const std::optional<Installed>& installed);

}  // namespace vintaro_launcher::updater
