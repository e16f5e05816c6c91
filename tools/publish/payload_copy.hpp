// The payload's copy into a build's staged folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "workers.hpp"

namespace vintaro_publish {

namespace fs = std::filesystem;

// Copies the files the manifest will list (regular files, links to files as
// their target; links to directories not entered) with their permission bits
// from src to the same place below dst, on the workers, and returns each
// one's SHA-256 by its path relative to dst. A file that the live release in
// `tree` already holds with the same bytes and permission bits (both copies
// read and compared) is linked from there instead of copied: a release that
// changes a little of a large game writes little. Each file is written under
// a temporary name beside its own, then all of them are synced and renamed
// into place together (DurableBatch); every new folder is synced in its
// parent too.
// Throws std::filesystem::filesystem_error (or what a worker threw).
std::map<std::string, std::string> copy_payload(const fs::path& src, const fs::path& dst, const fs::path& tree,
                                                Workers& workers);

}  // namespace vintaro_publish
