// Crash safety of plan application: a child process applies a real plan and
// is killed with SIGKILL at chosen moments; after every kill the install
// directory holds only verified bytes, the marker names the new release only
// once every file is in place, and a fresh check + apply completes it.
//
// VINTARO_CRASH_EXTRA=N adds N kills at pseudo-random delays after the last
// byte arrived. `make soak` (scripts/crash-soak.py) is the long version, on
// the launcher executable.
#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/release/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "support/net_servers.hpp"
#include "support/release_tree.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace fs = std::filesystem;
namespace u = vintaro_launcher::updater;
namespace man = vintaro_launcher::manifest;
namespace release = vintaro_launcher::release;
using json = nlohmann::ordered_json;
using vintaro_launcher::config::Config;
using vtest::read_file;
using vupd::blob;
using vupd::ReleaseTree;

namespace {

constexpr int KEEP = 1500;     // unchanged files: make the marker big
constexpr int DROPPED = 1500;  // files v2 drops: a long deletion pass
const std::vector<std::string> CHANGED = {"a.bin", "b.bin", "sub/c.bin"};

std::string v1_content(const std::string& rel) { return rel == "sub/c.bin" ? std::string() : "v1:" + rel; }
std::string v2_content(const std::string& rel) {
  return blob(rel == "a.bin" ? 700000 : rel == "b.bin" ? 400000 : 300001, static_cast<unsigned>(rel.size()));
}
std::string keep_name(int i) { return "keep/k" + std::to_string(i); }
std::string drop_name(int i) { return "old/d" + std::to_string(i); }

enum class Stop { MidFirstFile, StartSecondFile, LastBlock, AfterBytes };

struct KillPoint {
  Stop stop;
  int delay_us;  // AfterBytes only
  std::string name() const {
    switch (stop) {
      case Stop::MidFirstFile: return "while streaming the first file";
      case Stop::StartSecondFile: return "between files";
      case Stop::LastBlock: return "at the last block";
      default: return "after the last byte +" + std::to_string(delay_us) + "us";
    }
  }
};

class CrashSafety : public ::testing::Test {
 protected:
  vtest::TempDir tmp;
  ReleaseTree tree{tmp / "www"};
  std::unique_ptr<vintaro_nettest::StaticServer> server;
  fs::path inst = tmp / "inst";
  json v1, v2;

  void SetUp() override {
    json f1 = json::array(), f2 = json::array();
    for (const auto& rel : CHANGED) {
      if (rel != "sub/c.bin") f1.push_back(entry(rel, v1_content(rel)));
      f2.push_back(tree.add_file(rel, v2_content(rel)));
    }
    for (int i = 0; i < KEEP; ++i) {
      json e = tree.add_file(keep_name(i), "keep " + std::to_string(i));
      f1.push_back(e);
      f2.push_back(e);
    }
    for (int i = 0; i < DROPPED; ++i) f1.push_back(entry(drop_name(i), "drop " + std::to_string(i)));
    v1 = ReleaseTree::manifest("1.0.0", f1);
    v2 = ReleaseTree::manifest("2.0.0", f2);
    tree.publish(v2);
    server = std::make_unique<vintaro_nettest::StaticServer>(tree.root());
  }

  static json entry(const std::string& rel, const std::string& data) {
    return {{"path", rel}, {"sha256", sha(data)}, {"size", data.size()}};
  }
  static std::string sha(const std::string& data) {
    static vtest::TempDir scratch;
    vtest::write_file(scratch / "x", data);
    return man::sha256_file(scratch / "x");
  }

  Config cfg() const {
    Config c;
    c.base_url = "http://127.0.0.1:" + std::to_string(server->port());
    c.channel = "dev";
    c.platform = "linux";
    c.install_dir = inst;
    return c;
  }

  void install_v1() {
    fs::remove_all(inst);
    for (const auto& rel : CHANGED)
      if (rel != "sub/c.bin") vtest::write_file(inst / rel, v1_content(rel));
    for (int i = 0; i < KEEP; ++i) vtest::write_file(inst / keep_name(i), "keep " + std::to_string(i));
    for (int i = 0; i < DROPPED; ++i) vtest::write_file(inst / drop_name(i), "drop " + std::to_string(i));
    man::dump(v1["game"], u::installed_path(inst));
  }

  // Runs the apply in a child and kills it at `kp`. Returns true when the
  // child was killed (false: it finished first).
  bool apply_and_kill(const KillPoint& kp) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // The child starts threads of its own: the parent forks with none
    // running but this one (the connection pools' stop while idle).
    vintaro_launcher::net::stop_idle_threads();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const int out = fds[1];
      try {
        auto plan = u::compute_plan(release::accept(v2), inst, u::load_installed(inst));
        bool signalled = false;
        u::apply_plan(cfg().source(), release::accept(v2), plan, [&](std::uint64_t done, std::uint64_t total, const std::string& label) {
          if (signalled) return;
          bool hit = false;
          switch (kp.stop) {
            case Stop::MidFirstFile: hit = label == "a.bin" && done >= 262144 && done < 700000; break;
            case Stop::StartSecondFile: hit = label == "b.bin"; break;
            case Stop::LastBlock:
            case Stop::AfterBytes: hit = done == total; break;
          }
          if (!hit) return;
          signalled = true;
          char c = 'x';
          (void)!::write(out, &c, 1);
          if (kp.stop != Stop::AfterBytes)
            for (;;) ::pause();
        });
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    char c;
    const bool reached = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    if (reached && kp.delay_us > 0) ::usleep(static_cast<useconds_t>(kp.delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "apply failed in the child";
    }
    return WIFSIGNALED(status);
  }

  // What must hold at any moment of an apply.
  void check_invariants(const std::string& when) {
    SCOPED_TRACE(when);
    bool all_new = true;
    for (const auto& rel : CHANGED) {
      const fs::path p = inst / rel;
      if (!fs::exists(p)) {
        EXPECT_EQ(rel, "sub/c.bin") << "an installed file disappeared";
        all_new = false;
        continue;
      }
      const std::string got = read_file(p);
      const bool is_new = got == v2_content(rel);
      EXPECT_TRUE(is_new || got == v1_content(rel)) << rel << " holds unverified bytes";
      all_new = all_new && is_new;
    }
    for (int i = 0; i < KEEP; i += 97) EXPECT_EQ(read_file(inst / keep_name(i)), "keep " + std::to_string(i));
    ASSERT_TRUE(u::load_installed(inst).has_value()) << "the marker was lost or left half-written";
    const std::string marker = read_file(u::installed_path(inst));
    ASSERT_TRUE(marker == man::dump_text(v1["game"], false) || marker == man::dump_text(v2["game"], false))
        << "the marker names neither release";
    if (marker == man::dump_text(v2["game"], false)) {
      EXPECT_TRUE(all_new) << "the marker names the new release too early";
    }
  }

  void check_completes() {
    auto plan = u::compute_plan(release::accept(v2), inst, u::load_installed(inst));
    u::apply_plan(cfg().source(), release::accept(v2), plan);
    for (const auto& rel : CHANGED) EXPECT_EQ(read_file(inst / rel), v2_content(rel)) << rel;
    for (int i = 0; i < DROPPED; i += 101) EXPECT_FALSE(fs::exists(inst / drop_name(i)));
    EXPECT_EQ(read_file(u::installed_path(inst)), man::dump_text(v2["game"], false));
    EXPECT_TRUE(u::compute_plan(release::accept(v2), inst, u::load_installed(inst)).up_to_date());
  }
};

}  // namespace

TEST_F(CrashSafety, KilledApplyLeavesVerifiedStateAndResumes) {
  std::vector<KillPoint> points = {
      {Stop::MidFirstFile, 0}, {Stop::StartSecondFile, 0}, {Stop::LastBlock, 0},
      {Stop::AfterBytes, 500}, {Stop::AfterBytes, 3000},   {Stop::AfterBytes, 15000},
  };
  if (const char* extra = std::getenv("VINTARO_CRASH_EXTRA")) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay(0, 60000);
    for (int i = 0, n = std::atoi(extra); i < n; ++i) points.push_back({Stop::AfterBytes, delay(rng)});
  }
  int killed = 0;
  for (const auto& kp : points) {
    install_v1();
    if (apply_and_kill(kp)) ++killed;
    check_invariants("after a kill " + kp.name());
    // A second interrupted attempt on top of the first one.
    if (kp.stop == Stop::StartSecondFile) {
      apply_and_kill({Stop::LastBlock, 0});
      check_invariants("after a second kill");
    }
    check_completes();
    if (HasFailure()) break;
  }
  EXPECT_GE(killed, 3);  // the blocking kill points always hit a running apply
  std::printf("kill points: %zu, apply killed in %d\n", points.size(), killed);
}
