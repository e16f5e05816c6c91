// Update-check costs against baselines measured in the same run:
//   - compute_plan with a current marker vs `find DIR -type f -printf '%s\n'`
//     (goal: at most 2x), and its growth from 10 000 to 100 000 files;
//   - compute_plan without a marker (every file hashed) vs sha256sum over the
//     same files (goal: speed at least 0.9 of sha256sum's);
//   (fetch and acceptance of a signed manifest are measured as whole
//   processes by scripts/bench-check.sh).
//
//   bench_updater [FILES=100000]
//   bench_updater --poll BASE_URL CHANNEL PLATFORM PUBKEY
//       accepts the signed manifest, then asks what a window's re-check asks
//       (the signature alone) and prints "unchanged" when it matches
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/updater.hpp"

namespace fs = std::filesystem;
namespace man = vintaro_launcher::manifest;
namespace u = vintaro_launcher::updater;
namespace release = vintaro_launcher::release;
using json = nlohmann::ordered_json;

namespace {

double seconds_of(const std::function<void()>& f, int reps = 3) {
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::cerr << "command failed: " << cmd << "\n";
}

// n files of 64..575 bytes in directories of 1000, and the manifest listing them.
json make_install(const fs::path& dir, int n) {
  fs::remove_all(dir);
  json files = json::array();
  std::string data;
  for (int i = 0; i < n; ++i) {
    const std::string rel = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".dat";
    const fs::path p = dir / rel;
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    data.assign(64 + (i * 37) % 512, static_cast<char>('a' + i % 26));
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    files.push_back({{"path", rel}, {"sha256", man::sha256_file(p)}, {"size", data.size()}});
  }
  json game = {{"version", "1.0.0"}, {"channel", "dev"}, {"platform", "linux"}, {"launch", "d0/f0.dat"},
               {"launch_args", json::array()}, {"files", files}};
  return {{"schema", 1}, {"generated_at", "now"}, {"game", game}, {"launcher", json::object()},
          {"min_protocol_version", 1}};
}

// Accept once, then re-check as the window's background poll does.
int poll_once(char** argv) {
  vintaro_launcher::config::Config cfg;
  cfg.base_url = argv[2];
  cfg.channel = argv[3];
  cfg.platform = argv[4];
  cfg.update_pubkey = argv[5];
  cfg.install_dir = "/nonexistent";
  const release::Release accepted = u::fetch_manifest(cfg.source());
  const bool same = !accepted.signature.empty() && u::fetch_signature(cfg.source()) == accepted.signature;
  std::printf("%s\n", same ? "unchanged" : "changed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--poll") {
    try {
      return poll_once(argv);
    } catch (const std::exception& e) {
      std::cerr << "bench_updater --poll: " << e.what() << "\n";
      return 1;
    }
  }
  const int big = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int small = big / 10;
  const fs::path work = fs::temp_directory_path() / ("vintaro-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path inst = work / "inst";

  std::printf("building a synthetic install of %d files...\n", small);
  json m_small = make_install(inst, small);
  const release::Release r_small = release::accept(m_small);
  const auto marker_small = u::installed_from_json(m_small["game"]);
  const double plan_small = seconds_of([&] { u::compute_plan(r_small, inst, marker_small); });

  std::printf("building a synthetic install of %d files...\n", big);
  json m = make_install(inst, big);
  const release::Release r = release::accept(m);
  const auto marker = u::installed_from_json(m["game"]);
  const std::string q = "'" + inst.string() + "'";
  sh("find " + q + " -type f -printf '%s\\n' > /dev/null");  // warm the cache
  const double t_find = seconds_of([&] { sh("find " + q + " -type f -printf '%s\\n' > /dev/null"); });
  const double t_plan = seconds_of([&] {
    auto p = u::compute_plan(r, inst, marker);
    if (!p.up_to_date()) std::cerr << "unexpected: plan not empty\n";
  });
  const double t_sha = seconds_of([&] { sh("cd " + q + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null"); });
  const double t_hash = seconds_of([&] { u::compute_plan(r, inst, std::nullopt); });

  std::printf("\ncompute_plan, current marker, %d files: %.3f s; find -printf %%s: %.3f s; ratio %.2fx (goal <= 2x)\n",
              big, t_plan, t_find, t_plan / t_find);
  std::printf("growth %d -> %d files: %.3f s -> %.3f s, x%.1f for x10 files\n", small, big, plan_small, t_plan,
              t_plan / plan_small);
  std::printf("compute_plan, no marker (all hashed): %.3f s; sha256sum: %.3f s; relative speed %.2f (goal >= 0.9)\n",
              t_hash, t_sha, t_sha / t_hash);

  fs::remove_all(work);
  return 0;
}
