// Installing files from the release store (store.hpp) instead of from
// payload/: a whole object; a chunked file assembled from the chunks the
// install directory already holds plus the missing ones, fetched as byte
// ranges of their packs; or a run of small files that lie near each other
// in a small-file pack, fetched with one range request. The caller falls
// back (a packed file to its whole object, anything else to payload/) on
// any failure but a stop, a full disk or its own progress call's; once the
// whole route failed (route_failure), straight to payload/.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// Runs of packed files: stored bytes asked for in one request, aimed at the
// wanted bytes shared out over the parallel downloads within these bounds.
inline constexpr std::uint64_t PACKED_RUN_MIN = 1u << 20;
inline constexpr std::uint64_t PACKED_RUN_MAX = 4u << 20;
// Unwanted bytes between two wanted files that a run takes along rather
// than start another request: less than a round trip carries.
inline constexpr std::uint64_t PACKED_GAP = 64u << 10;

struct Fetch {
  const net::Client& client;
  const release::Source& src;
  net::RateLimit* rate = nullptr;
  // Asked before every read: true ends the fetch with net::Interrupted.
  std::function<bool()> interrupted;
  // The file's bytes in place so far, as they grow (kept, copied and fetched).
  std::function<void(std::uint64_t)> progress;
  bool executable = false;
  // Shared by the fetches of one update: set once a server answered a range
  // request with a whole body (200), after which no range is asked for.
  std::atomic<bool>* ranges_refused = nullptr;
  // Shared the same way: set once the store's server failed in a way that
  // the next request would meet too (route_failure), after which the store
  // is not asked again: every fetch fails at once. One update fetches from
  // one store, on one host.
  std::atomic<bool>* route_off = nullptr;
};

// Whether a failure of the store's route says its server fails every
// request for now: a transfer below the floor rate or a head too late
// (too_slow), a server error (5xx), no reply at all, or a range answered
// with anything but that range or a whole body. Such a failure sets
// Fetch::route_off; any other (an object missing or damaged) concerns one
// file.
bool route_failure(const std::exception& e);

// What a chunked fetch took from where (for reports and tests).
struct Assembly {
  std::uint64_t kept = 0;     // bytes of an earlier attempt's ".part" kept
  std::uint64_t copied = 0;   // bytes copied from the file in place, or from earlier in the file
  std::uint64_t fetched = 0;  // stored bytes received
  std::uint64_t index = 0;    // index bytes received: the whole index, or the top index and the pages fetched
  std::uint64_t requests = 0;
};

// Whether `entry` can come from a release store: it has a digest in the
// publisher's form and a size.
bool from_store(const release::FileEntry& entry);

// Puts the verified file at dest through dest + ".part", as net::download
// does: dest is replaced only by content of the entry's size and digest.
// Throws on any failure (NetError and others); net::Interrupted when asked
// to stop; a full disk as std::system_error (files::is_no_space).
// fetch_whole writes the content as it arrives (memory does not grow with
// the file); fetch_chunked fetches each distinct chunk of the file once at
// most, a chunk that occurs again being copied from its first place.
void fetch_whole(const Fetch& f, const release::FileEntry& entry, const fs::path& dest);
Assembly fetch_chunked(const Fetch& f, const release::FileEntry& entry, const Layout::Chunked& chunked,
                       const fs::path& dest);

// The pack index the manifest names, checked against its digest and size.
// Throws as fetch_whole does.
PackIndex fetch_pack_index(const Fetch& f, const Layout::Packed& packed);

// A wanted packed file, as plan_runs groups it: `key` is the caller's.
struct PackedWant {
  std::size_t key = 0;
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;
  std::uint32_t stored = 0;
};
// One range request: [offset, offset + bytes) of a pack and the wanted
// files in it, by offset.
struct PackedRunPlan {
  std::uint32_t pack = 0;
  std::uint64_t offset = 0, bytes = 0;
  std::vector<PackedWant> files;
};
// Groups the wanted files into runs: files of one pack in the order they lie
// there, gaps of at most PACKED_GAP between them, each run at most its share
// of the wanted bytes over `parallel` downloads (kept within PACKED_RUN_MIN
// and PACKED_RUN_MAX; a larger file alone is a run of its own).
std::vector<PackedRunPlan> plan_runs(std::vector<PackedWant> wanted, std::size_t parallel);

// A run to fetch: its pack, range and files.
struct PackedRun {
  struct File {
    const release::FileEntry* entry = nullptr;
    fs::path dest;
    bool executable = false;
    std::uint64_t offset = 0;  // in the pack, within the run's range
    std::uint32_t stored = 0;
  };
  Digest pack{};
  std::uint64_t offset = 0, bytes = 0;
  std::vector<File> files;  // by offset
};

// Fetches `run` with one range request and puts each of its files in place
// as its bytes arrive, as fetch_whole would: unpacked, checked against its
// entry's size and digest, through ".part" (f.executable is not used: each
// file says). f.progress gets the bytes of the run's files in place so far.
// Returns the files it could not place (their places in run.files) with
// why: one whose bytes were wrong, and every file not yet placed when the
// request failed or the server sent something else than the range (with a
// whole body, f.ranges_refused is set). Throws net::Interrupted when asked
// to stop and a full disk as std::system_error; what f.progress throws
// passes through.
std::vector<std::pair<std::size_t, std::string>> fetch_run(const Fetch& f, const PackedRun& run);

}  // namespace vintaro_launcher::store
