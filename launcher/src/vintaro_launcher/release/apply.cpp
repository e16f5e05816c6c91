#include "vintaro_launcher/release/apply.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/os/filelock.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/fsprobe.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/marker.hpp"
#include "vintaro_launcher/release/space.hpp"
#include "vintaro_launcher/release/store_fetch.hpp"
#include "vintaro_launcher/release/verify.hpp"

namespace vintaro_launcher::updater {

namespace {

// Removes a file that left the release; a directory in its place stays.
void remove_dropped_file(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || fs::is_directory(st)) return;  // gone already, or unreachable: nothing to remove
  fs::remove(p, ec);  // not removable: the file stays and the next plan lists it again
}

net::DownloadOptions download_options(const release::FileEntry& e) {
  net::DownloadOptions opts;
  opts.expected_sha256 = e.sha256.optional();
  opts.expected_size = e.size;
  opts.executable = detail::wants_exec_bits(e, platform::is_windows());
  return opts;
}

fs::path part_of(const fs::path& dest) {
  fs::path part = dest;
  part += ".part";
  return part;
}

// What the planned downloads still need on the install directory's disk,
// counting what their ".part" files already hold. Every path passes the gate.
std::uint64_t bytes_needed(const std::vector<const release::FileEntry*>& entries, PathGate& gate,
                           std::size_t release_files) {
  std::vector<PlannedBytes> planned;
  planned.reserve(entries.size());
  for (const release::FileEntry* e : entries) {
    const fsprobe::Entry part = fsprobe::probe(part_of(gate.resolve(e->path)));
    planned.push_back({e->size, e->sha256.has_value() && !e->sha256.text().empty(),
                       part.kind == fsprobe::Kind::regular ? part.size : 0});
  }
  return space_needed(planned, release_files);
}

net::NoSpace no_space(std::uint64_t needed, std::uint64_t available, std::exception_ptr cause = nullptr) {
  return net::NoSpace(needed, available,
                      "sem espaço em disco para a atualização: são necessários " + std::to_string(needed) +
                          " bytes, há " + std::to_string(available) + " livres",
                      std::move(cause));
}

// Whether a failure says that the disk is full.
bool is_no_space(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::NoSpace&) {
    return true;
  } catch (const std::system_error& e) {
    return files::is_no_space(e.code());
  } catch (...) {
    return false;
  }
}

// Thrown from a transfer's progress call to stop it once another file failed.
struct Abandoned {};

// The runs in which the plan's small files come from the release's
// small-file packs (store::plan_runs; keys are places in `entries`).
struct PackedPlan {
  std::vector<store::Digest> packs;
  std::vector<store::PackedRunPlan> runs;
};

// The packed plan of `entries`, or none where packs do not pay: fewer small
// files than two rounds of whole-object requests, fewer bytes than the pack
// index, or a pack index that cannot be had (said through `note`).
PackedPlan plan_packed(const release::Release& rel, const std::vector<const release::FileEntry*>& entries,
                       std::size_t workers, const store::Fetch& fetch,
                       const std::function<void(const std::string&)>& note) {
  if (!rel.store || !rel.store->packed) return {};
  std::vector<std::size_t> small;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const release::FileEntry& e = *entries[i];
    if (!store::from_store(e) || *e.size == 0 || *e.size >= store::CHUNKED_FROM || rel.store->chunked.count(e.path))
      continue;
    small.push_back(i);
    bytes += *e.size;
  }
  if (small.size() < 2 * workers || bytes < rel.store->packed->size) return {};
  store::PackIndex index;
  try {
    index = store::fetch_pack_index(fetch, *rel.store->packed);
  } catch (const net::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    note(std::string("arquivos pequenos pedidos um a um, sem o índice de pacotes: ") + e.what());
    return {};
  }
  std::vector<store::PackedWant> wanted;
  wanted.reserve(small.size());
  const release::FileEntry* first = rel.game.files.data();
  for (const std::size_t i : small) {
    const auto number = static_cast<std::uint64_t>(entries[i] - first);
    const auto at = std::lower_bound(index.files.begin(), index.files.end(), number,
                                     [](const store::PackedRef& r, std::uint64_t n) { return r.file < n; });
    if (at == index.files.end() || at->file != number || at->stored > *entries[i]->size) continue;
    wanted.push_back({i, at->pack, at->offset, at->stored});
  }
  return {std::move(index.packs), store::plan_runs(std::move(wanted), workers)};
}

// The downloads of a plan, up to `workers` at once (one: in plan order on
// the calling thread). Files are taken in plan order. A transfer that meets
// a failure that heals by itself (net/retry.hpp) is tried again after each
// of the policy's delays, continuing its ".part" where a digest can verify
// it; only when those retries fail too does the file fail. The first failure
// stops new transfers, cuts short the retry waits, ends transfers in flight
// at their next block (each leaves its ".part" to be resumed; one whose last
// block arrived is finished) and is what reaches the caller. Progress is one
// sum, reported under a lock so that the receiver sees it rise: the sizes of
// the finished files plus what arrived of each file in flight (at most its
// size), never above the total, never below what was reported before (a
// retry that starts a file over is not seen until it passes that).
//
// A file the release store holds (store.hpp) is taken from there first:
// chunks the install directory already has are reused and only the missing
// ones fetched. Small files that lie near each other in a small-file pack
// come in runs, one range request each, taken in the place of the run's
// first file; a file its run could not place is handed out again on its own,
// from its whole object. Any failure of the store's route but a stop, a full
// disk or another file's failure sends the file the usual way, from
// payload/, and is told to control.on_note. A server that answers a range
// request with a whole body is asked for no more ranges. A store that
// failed as a whole (store::route_failure: a stall, a refused range, a
// server error, no reply) is asked nothing more during the update: every
// file still to come goes straight to payload/, so that a slow store costs
// one stall per parallel download, not one per file.
void download_files(const release::Source& src, const release::Release& rel,
                    const std::vector<const release::FileEntry*>& entries, PathGate& gate, std::uint64_t total,
                    std::size_t workers, const ProgressCb& progress, const ApplyControl& control) {
  // At most `workers` connections to the server, reused from file to file.
  net::ClientOptions options = control.client;
  options.max_connections = std::max<std::size_t>(workers, 1);
  options.http2 = src.http2;
  workers = std::min(workers, entries.size());
  if (workers == 0) return;
  const std::optional<store::Layout>& layout = rel.store;
  const net::Client client(options);
  std::optional<net::RateLimit> cap;
  if (src.max_download_rate > 0) cap.emplace(src.max_download_rate);
  const auto stopped = [&control] { return control.stopped && control.stopped(); };

  // The servers the release's objects come from, in order, each with its
  // own view of its store route. A file that fails on one (after the
  // retries) or whose bytes are not the manifest's is fetched from the next;
  // a server that failed twice is not asked again during the update.
  struct Host {
    release::Source src;
    std::atomic<bool> ranges_refused{false};
    std::atomic<bool> store_off{false};  // the store's route is out of this update
    std::atomic<int> failures{0};
    bool store_off_noted = false;  // guarded by m
  };
  std::vector<std::unique_ptr<Host>> hosts;
  for (const std::string& url : rel.hosts) {
    hosts.push_back(std::make_unique<Host>());
    hosts.back()->src = src.on(url);
  }
  if (hosts.empty()) {
    hosts.push_back(std::make_unique<Host>());
    hosts.back()->src = src;
  }
  std::exception_ptr dropped_for;  // guarded by m: what made the last server leave the update
  // The first server from `from` on that is still in the update.
  const auto next_host = [&hosts](std::size_t from) {
    while (from < hosts.size() && hosts[from]->failures.load() >= 2) ++from;
    return from;
  };
  const auto lead = [&]() -> Host& {
    const std::size_t h = next_host(0);
    return *hosts[h < hosts.size() ? h : 0];
  };

  std::mutex m;  // guards everything below, the gate, and the progress and note calls
  std::condition_variable failed;  // wakes the retry waits once a failure is set
  std::condition_variable handed;  // wakes workers waiting for what a run hands back
  std::exception_ptr failure;
  std::uint64_t finished = 0;                     // sizes of the files done
  std::vector<std::uint64_t> in_flight(workers);  // bytes of each worker's current file or run
  std::uint64_t in_flight_sum = 0;
  std::uint64_t reported = 0;
  bool refusal_noted = false;

  const auto note = [&](const std::string& text) {
    // Caller holds m (but not while the packed plan is made, before the workers).
    if (control.on_note) control.on_note(text);
  };
  const auto report = [&](std::size_t slot, std::uint64_t bytes, const std::string& label) {
    // Caller holds m.
    in_flight_sum = in_flight_sum - in_flight[slot] + bytes;
    in_flight[slot] = bytes;
    const std::uint64_t now = std::min(total, finished + in_flight_sum);
    if (now < reported) return;
    reported = now;
    if (progress) progress(now, total, label);
  };
  const auto fail = [&](std::exception_ptr error) {
    std::lock_guard lk(m);
    if (!failure) failure = std::move(error);
    failed.notify_all();
    handed.notify_all();
  };
  // Waits before a retry; false when another file failed meanwhile, or the
  // downloads are to stop (asked every 50 ms).
  const auto wait_to_retry = [&](std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lk(m);
    for (;;) {
      if (failure || stopped()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      failed.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  };

  // The work, in plan order: a file, or a run of packed files. A file a run
  // hands back carries why its pack did not serve it.
  struct Job {
    const release::FileEntry* entry = nullptr;
    std::size_t run = SIZE_MAX;
    std::string unpacked;
  };
  Host& packs_host = lead();  // small-file runs come from the first server
  const PackedPlan packed = plan_packed(rel, entries, workers,
                                        store::Fetch{client, packs_host.src, cap ? &*cap : nullptr, stopped, nullptr,
                                                     false, &packs_host.ranges_refused, &packs_host.store_off},
                                        note);
  std::atomic<bool>& ranges_refused = packs_host.ranges_refused;
  std::atomic<bool>& store_off = packs_host.store_off;
  std::deque<Job> jobs;
  {
    std::vector<std::size_t> run_of(entries.size(), SIZE_MAX);
    for (std::size_t r = 0; r < packed.runs.size(); ++r)
      for (const auto& w : packed.runs[r].files) run_of[w.key] = r;
    std::vector<bool> queued(packed.runs.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t r = run_of[i];
      if (r == SIZE_MAX) {
        jobs.push_back({entries[i], SIZE_MAX, {}});
      } else if (!queued[r]) {
        queued[r] = true;
        jobs.push_back({nullptr, r, {}});
      }
    }
  }
  std::size_t runs_busy = 0;  // runs in flight, which may hand files back

  // One file from one server: from the store when it has it (whole object
  // or chunks), else or then from payload/. Returns true once it is in
  // place; false when the update ends (a stop, a full disk, another file's
  // failure: fail() was called or will be), and sets `error` when this
  // server failed the file.
  const auto fetch_from_host = [&](Host& host, const release::FileEntry* e, const fs::path& dest,
                                   const std::string& unpacked, net::DownloadOptions& opts,
                                   std::exception_ptr& error) {
    const std::uint64_t size = e->size.value_or(0);
    bool placed = false;
    if (layout && store::from_store(*e) && !host.store_off) {
      store::Fetch from_store{client,          host.src,
                              opts.rate,       opts.interrupted,
                              [&](std::uint64_t got) { opts.progress(got, size); },
                              opts.executable, &host.ranges_refused,
                              &host.store_off};
      std::string why;
      try {
        const auto chunked = layout->chunked.find(e->path);
        if (chunked != layout->chunked.end()) {
          store::fetch_chunked(from_store, *e, chunked->second, dest);
        } else {
          store::fetch_whole(from_store, *e, dest);
        }
        placed = true;
      } catch (const Abandoned&) {
        return false;
      } catch (const net::Interrupted&) {
        fail(std::current_exception());
        return false;
      } catch (const std::exception& err) {
        if (is_no_space(std::current_exception())) {
          fail(std::current_exception());
          return false;
        }
        why = err.what();
      } catch (...) {
        if (is_no_space(std::current_exception())) {
          fail(std::current_exception());
          return false;
        }
        why = "falha desconhecida";
      }
      if (!placed) {
        // The file comes from payload/ below.
        std::lock_guard lk(m);
        note(e->path + ": baixado de payload/, não do repositório (" +
             (unpacked.empty() ? why : "pacote: " + unpacked + "; objeto: " + why) + ")");
        if (host.store_off && !host.store_off_noted) {
          host.store_off_noted = true;
          note("o repositório falhou por inteiro (" + why + "): os demais arquivos vêm de payload/");
        }
      }
    }
    for (std::size_t attempt = 0; !placed; ++attempt) {
      try {
        net::download(client, host.src.payload_url(e->path), dest, opts);
        placed = true;
      } catch (const Abandoned&) {
        return false;
      } catch (const std::exception& err) {
        if (attempt < control.retry.delays.size() && net::is_retryable(err)) {
          if (wait_to_retry(control.retry.delays[attempt])) continue;
          // Cut short: by another file's failure, which is the one that
          // counts, or by a stop, which is what ended this transfer.
          fail(stopped() ? std::make_exception_ptr(net::Interrupted()) : std::current_exception());
          return false;
        }
        if (dynamic_cast<const net::Interrupted*>(&err) || is_no_space(std::current_exception()) || stopped()) {
          fail(std::current_exception());
          return false;
        }
        error = std::current_exception();
        return false;
      } catch (...) {
        fail(std::current_exception());
        return false;
      }
    }
    return true;
  };

  // One file, from the first server still in the update that serves it.
  const auto fetch_file = [&](std::size_t slot, const release::FileEntry* e, const fs::path& dest,
                              const std::string& unpacked) {
    const std::uint64_t size = e->size.value_or(0);
    net::DownloadOptions opts = download_options(*e);
    opts.progress = [&, slot, size, e](std::uint64_t got, std::optional<std::uint64_t>) {
      std::lock_guard lk(m);
      // A file whose last byte arrived is let finish: kept whole in its
      // ".part", it could not be resumed, only fetched again.
      if (failure && !(e->size && got >= size)) throw Abandoned{};
      report(slot, e->size ? std::min(got, size) : got, e->path);
    };
    opts.rate = cap ? &*cap : nullptr;
    if (control.stopped) opts.interrupted = stopped;
    std::exception_ptr first_error;
    for (std::size_t h = next_host(0);; h = next_host(h + 1)) {
      if (h >= hosts.size()) {
        if (!first_error) {
          std::lock_guard lk(m);
          first_error = dropped_for;
        }
        fail(first_error ? first_error
                         : std::make_exception_ptr(NetError(net::ErrorKind::unreachable, "nenhum servidor disponível")));
        return;
      }
      std::exception_ptr error;
      if (fetch_from_host(*hosts[h], e, dest, unpacked, opts, error)) break;
      if (!error) return;
      if (hosts.size() == 1) {
        fail(error);
        return;
      }
      if (!first_error) first_error = error;
      const int failures = ++hosts[h]->failures;
      std::string why;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& err) {
        why = err.what();
      } catch (...) {
        why = "falha desconhecida";
      }
      std::lock_guard lk(m);
      if (failures == 2) dropped_for = error;
      note(e->path + ": servidor " + hosts[h]->src.base_url + " falhou (" + why + ")" +
           (failures == 2 ? "; deixado de lado nesta atualização" : ""));
    }
    std::lock_guard lk(m);
    finished += size;
    in_flight_sum -= in_flight[slot];
    in_flight[slot] = 0;
  };

  // One run: the files it places are done; the others go back to the front
  // of the work, each on its own.
  const auto fetch_packed = [&](std::size_t slot, store::PackedRun run) {
    const std::string label = run.files.front().entry->path;
    const store::Fetch from_pack{client,
                                 packs_host.src,
                                 cap ? &*cap : nullptr,
                                 control.stopped ? std::function<bool()>(stopped) : nullptr,
                                 [&, slot](std::uint64_t got) {
                                   std::lock_guard lk(m);
                                   if (failure) throw Abandoned{};
                                   report(slot, got, label);
                                 },
                                 false,
                                 &ranges_refused,
                                 &store_off};
    std::vector<std::pair<std::size_t, std::string>> unplaced;
    bool ended = false;
    try {
      unplaced = store::fetch_run(from_pack, run);
    } catch (const Abandoned&) {
      ended = true;
    } catch (...) {
      fail(std::current_exception());
      ended = true;
    }
    std::lock_guard lk(m);
    --runs_busy;
    handed.notify_all();
    in_flight_sum -= in_flight[slot];
    in_flight[slot] = 0;
    if (ended) return;
    std::vector<bool> back(run.files.size(), false);
    for (const auto& [i, why] : unplaced) back[i] = true;
    for (std::size_t i = 0; i < run.files.size(); ++i)
      if (!back[i]) finished += *run.files[i].entry->size;
    for (auto it = unplaced.rbegin(); it != unplaced.rend(); ++it)
      jobs.push_front({run.files[it->first].entry, SIZE_MAX, it->second});
    if (ranges_refused && !refusal_noted) {
      refusal_noted = true;
      note("o servidor não atende pedidos de intervalo: os arquivos pequenos vêm um a um");
    }
  };

  const auto work = [&](std::size_t slot) {
    for (;;) {
      Job job;
      fs::path dest;
      store::PackedRun run;
      {
        std::unique_lock lk(m);
        // A run in flight may hand files back: wait for them rather than end.
        handed.wait(lk, [&] { return failure || !jobs.empty() || runs_busy == 0; });
        if (failure || jobs.empty()) return;
        if (stopped()) {
          failure = std::make_exception_ptr(net::Interrupted());
          failed.notify_all();
          handed.notify_all();
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
        try {
          if (job.run == SIZE_MAX) {
            dest = gate.resolve(job.entry->path);
          } else if (ranges_refused || store_off || packs_host.failures.load() >= 2) {
            // Its files are handed out on their own.
            const auto& files = packed.runs[job.run].files;
            const char* why = store_off ? "repositório deixado de lado" : "o servidor não atende pedidos de intervalo";
            for (auto w = files.rbegin(); w != files.rend(); ++w) jobs.push_front({entries[w->key], SIZE_MAX, why});
            continue;
          } else {
            const store::PackedRunPlan& plan = packed.runs[job.run];
            run.pack = packed.packs.at(plan.pack);
            run.offset = plan.offset;
            run.bytes = plan.bytes;
            for (const auto& w : plan.files) {
              const release::FileEntry* e = entries[w.key];
              run.files.push_back(
                  {e, gate.resolve(e->path), detail::wants_exec_bits(*e, platform::is_windows()), w.offset, w.stored});
            }
            ++runs_busy;
          }
        } catch (...) {
          failure = std::current_exception();
          failed.notify_all();
          handed.notify_all();
          return;
        }
      }
      if (job.run == SIZE_MAX)
        fetch_file(slot, job.entry, dest, job.unpacked);
      else
        fetch_packed(slot, std::move(run));
    }
  };

  if (workers == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
      for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work, i);
    } catch (...) {
      // No thread for this one: the others finish the plan, or, with none
      // started, the failure is the caller's.
      std::lock_guard lk(m);
      if (threads.empty()) failure = std::current_exception();
    }
    for (auto& t : threads) t.join();
  }
  if (failure) std::rethrow_exception(failure);
}

// The downloads, deletions and marker of a plan whose space was checked.
void apply_checked(const release::Source& src, const release::Release& rel, const UpdatePlan& plan,
                   const std::vector<const release::FileEntry*>& entries, PathGate& gate, const ProgressCb& progress,
                   const ApplyControl& control) {
  const fs::path& install_dir = src.install_dir;

  const std::uint64_t total = std::max<std::uint64_t>(plan.total_bytes, 1);
  const int parallel = std::clamp(src.parallel_downloads, 1, release::MAX_PARALLEL_DOWNLOADS);
  download_files(src, rel, entries, gate, total, static_cast<std::size_t>(parallel), progress, control);
  if (control.on_finishing && !plan.up_to_date()) control.on_finishing();

  // Each deletion's resolved path, by key. A release file that resolves to
  // the same key keeps it (a deletion spelled another way never takes one of
  // the release's files). Held for the deletions only, however large the
  // release.
  std::vector<std::optional<fs::path>> targets(plan.to_delete.size());
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < plan.to_delete.size(); ++i) {
    try {
      targets[i] = gate.resolve(plan.to_delete[i]);
      by_key[_path_key(*targets[i], platform::is_windows())].push_back(i);
    } catch (const NetError&) {
      // A refused path is never touched; a file that stays is planned again next time.
    }
  }
  for (std::size_t i = 0; i < rel.game.files.size() && !by_key.empty(); ++i) {
    const auto kept = by_key.find(_path_key(gate.resolve(rel.game.files[i].path), platform::is_windows()));
    if (kept == by_key.end()) continue;
    for (const std::size_t d : kept->second) targets[d].reset();
    by_key.erase(kept);
  }
  std::set<fs::path> emptied;  // directories a deletion changed
  for (const auto& p : targets) {
    if (!p) continue;
    remove_dropped_file(*p);
    emptied.insert(p->parent_path());
  }
  // The deletions reach the disk before the marker stops listing the files:
  // a file that came back after a power cut would be listed nowhere.
  for (const auto& dir : emptied) files::sync_dir(dir);

  write_installed(install_dir, rel.game);
}

}  // namespace

bool detail::wants_exec_bits(const release::FileEntry& entry, bool windows_host) {
  return !windows_host && entry.mode == "0755";
}

void apply_plan(const release::Source& src, const release::Release& rel, const UpdatePlan& plan,
                const ProgressCb& progress, const ApplyControl& control) {
  const fs::path& install_dir = src.install_dir;
  // The plan names the release's entries by their place.
  std::vector<const release::FileEntry*> entries;
  entries.reserve(plan.to_download.size());
  for (const std::size_t i : plan.to_download) {
    if (i >= rel.game.files.size()) throw std::out_of_range("apply_plan: the plan names no entry of this release");
    entries.push_back(&rel.game.files[i]);
  }

  files::create_directories_synced(install_dir);
  PathGate gate(install_dir);
  // Nothing is fetched when the disk cannot hold what is left to fetch; the
  // ".part" files of earlier attempts stay, to be continued once it can.
  const std::uint64_t needed = bytes_needed(entries, gate, rel.game.files.size());
  if (const auto available = files::free_space(install_dir); available && !space_fits(needed, *available)) {
    throw no_space(needed, *available);
  }
  try {
    apply_checked(src, rel, plan, entries, gate, progress, control);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!is_no_space(error)) throw;
    // A disk that filled up midway gets back what this run wrote into
    // ".part" files; the files already in place are verified and stay.
    for (const release::FileEntry* e : entries) {
      try {
        std::error_code ec;
        fs::remove(part_of(gate.resolve(e->path)), ec);
      } catch (const std::exception&) {
        // A path the gate refuses now was never written through.
      }
    }
    try {
      std::rethrow_exception(error);
    } catch (const net::NoSpace&) {
      throw;
    } catch (...) {
      throw no_space(needed, files::free_space(install_dir).value_or(0), error);
    }
  }
}

fs::path install_lock_path(const fs::path& install_dir) { return install_dir / INSTALL_LOCK; }

UpdatePlan apply_locked(const release::Source& src, const release::Release& rel, const ProgressCb& progress,
                        const std::function<void()>& on_wait, const ApplyControl& control) {
  files::create_directories_synced(src.install_dir);
  filelock::FileLock lock(install_lock_path(src.install_dir), on_wait);
  const std::optional<Installed> installed = load_installed(src.install_dir, &rel.game);
  UpdatePlan plan = control.verify ? compute_verify_plan(rel, src.install_dir, installed)
                                   : compute_plan(rel, src.install_dir, installed);
  if (control.on_planned) control.on_planned(plan);
  apply_plan(src, rel, plan, progress, control);
  return plan;
}

}  // namespace vintaro_launcher::updater
