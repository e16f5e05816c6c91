// Update-check costs against baselines measured in the same run:
//   - compute_plan with a current marker vs `find DIR -type f -printf '%s\n'`
//     (goal: at most 2x), and its growth from 10 000 to 100 000 files;
//   - compute_plan without a marker (every file hashed) vs sha256sum over the
//     same files (goal: speed at least 0.9 of sha256sum's);
//   - a 100 000-entry manifest: fetch + acceptance from a loopback server,
//     time and peak memory, in a freshly executed process of its own (this
//     process already holds the synthetic install's manifests).
//
//   bench_updater [FILES=100000]
//   bench_updater --fetch-only BASE_URL CHANNEL PLATFORM ENTRIES   (the child)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/os/proc.hpp"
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

// The peak resident set of this process's address space (VmHWM). Unlike
// ru_maxrss it starts afresh at execve: Linux carries the pre-exec peak of a
// forked child, a copy of its parent, over into ru_maxrss.
long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Child: fetch and accept the manifest once, print "seconds vmhwm_kib".
int fetch_only(char** argv) {
  vintaro_launcher::config::Config cfg;
  cfg.base_url = argv[2];
  cfg.channel = argv[3];
  cfg.platform = argv[4];
  cfg.install_dir = "/nonexistent";
  const std::size_t expected = std::strtoull(argv[5], nullptr, 10);
  const long before = vm_hwm_kib();
  auto t0 = std::chrono::steady_clock::now();
  const release::Release got = u::fetch_manifest(cfg.source());
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f %ld %ld\n", t, before, vm_hwm_kib());
  return got.game.files.size() == expected ? 0 : 1;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--fetch-only") {
    try {
      return fetch_only(argv);
    } catch (const std::exception& e) {
      std::cerr << "bench_updater --fetch-only: " << e.what() << "\n";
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

  // Manifest of `big` entries fetched and accepted from a loopback server.
  const fs::path www = work / "www";
  fs::create_directories(www / "dev" / "linux");
  man::dump(m, www / "dev" / "linux" / "manifest.json");
  const auto man_size = fs::file_size(www / "dev" / "linux" / "manifest.json");
  const int port = free_port();
  auto server = vintaro_launcher::proc::spawn(
      {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", www.string()}, work,
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});
  vintaro_launcher::config::Config cfg;
  cfg.base_url = "http://127.0.0.1:" + std::to_string(port);
  cfg.channel = "dev";
  cfg.platform = "linux";
  cfg.install_dir = work / "none";
  for (int i = 0; i < 100; ++i) {
    try {
      u::fetch_manifest(cfg.source());
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::string text;
  {
    std::ifstream in(www / "dev" / "linux" / "manifest.json", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const double t_parse_only = seconds_of([&] { man::parse_text(text); });
  // The fetch runs in a new process image (this program re-executed), whose
  // memory holds nothing but what the fetch itself needs.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const std::string base = cfg.base_url, count = std::to_string(big);
  std::vector<char*> child_argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>("--fetch-only"),
                                const_cast<char*>(base.c_str()),     const_cast<char*>("dev"),
                                const_cast<char*>("linux"),          const_cast<char*>(count.c_str()),
                                nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, child_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 1;
  rusage child{};
  if (rc == 0) ::wait4(pid, &status, 0, &child);
  double t = 0, hwm_before = 0, hwm_after = 0;
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %lf %lf", &t, &hwm_before, &hwm_after) != 3) {
    std::fprintf(stderr, "the fetch-only child failed\n");
  }
  std::printf("manifest of %d entries (%.1f MB): fetch + acceptance %.3f s (parse alone %.3f s); peak RSS of a "
              "fresh process %.1f MB (%.1f MB before the fetch; ru_maxrss %.1f MB)\n",
              big, man_size / 1e6, t, t_parse_only, hwm_after / 1024, hwm_before / 1024, child.ru_maxrss / 1024.0);
  ::kill(static_cast<pid_t>(server->pid()), SIGTERM);
  ::waitpid(static_cast<pid_t>(server->pid()), nullptr, 0);
  fs::remove_all(work);
  return 0;
}
