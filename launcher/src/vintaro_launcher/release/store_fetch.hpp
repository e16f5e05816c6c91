// Installing one file from the release store (store.hpp) instead of from
// payload/: a whole object, or a chunked file assembled from the chunks the
// install directory already holds plus the missing ones, fetched as byte
// ranges of their packs. The caller falls back to payload/ on any failure
// but a stop, a full disk or its own progress call's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/net/rate.hpp"
#include "vintaro_launcher/release/release.hpp"
#include "vintaro_launcher/release/source.hpp"
#include "vintaro_launcher/release/store.hpp"

namespace vintaro_launcher::store {

namespace fs = std::filesystem;

// Stored bytes asked for in one request at most: a run of adjacent missing
// chunks is split there.
inline constexpr std::uint64_t MAX_RUN = 1u << 20;
// Range requests of one file in flight at once; runs fetched ahead of the
// writer are held in memory, so a file takes at most RUNS_AT_ONCE + 1 runs.
inline constexpr unsigned RUNS_AT_ONCE = 4;

struct Fetch {
  const net::Client& client;
  const release::Source& src;
  net::RateLimit* rate = nullptr;
  // Asked before every read: true ends the fetch with net::Interrupted.
  std::function<bool()> interrupted;
  // The file's bytes in place so far, as they grow (kept, copied and fetched).
  std::function<void(std::uint64_t)> progress;
  bool executable = false;
};

// What a chunked fetch took from where (for reports and tests).
struct Assembly {
  std::uint64_t kept = 0;     // bytes of an earlier attempt's ".part" kept
  std::uint64_t copied = 0;   // bytes copied from the file in place
  std::uint64_t fetched = 0;  // stored bytes received
  std::uint64_t requests = 0;
};

// Whether `entry` can come from a release store: it has a digest in the
// publisher's form and a size.
bool from_store(const release::FileEntry& entry);

// Puts the verified file at dest through dest + ".part", as net::download
// does: dest is replaced only by content of the entry's size and digest.
// Throws on any failure (NetError and others); net::Interrupted when asked
// to stop; a full disk as std::system_error (files::is_no_space).
void fetch_whole(const Fetch& f, const release::FileEntry& entry, const fs::path& dest);
Assembly fetch_chunked(const Fetch& f, const release::FileEntry& entry, const Layout::Chunked& chunked,
                       const fs::path& dest);

}  // namespace vintaro_launcher::store
