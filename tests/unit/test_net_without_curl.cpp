// A system where libcurl cannot be opened: the transport opens it on the
// first request, so the failure comes then, as a NetError the modes report
// as offline, never as a crash or a failed start. The transport tests here
// run with a library name that does not exist; the last one checks that the
// launcher itself does not link libcurl.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vintaro_launcher/cli/cli.hpp"
#include "vintaro_launcher/launcher/version.hpp"
#include "vintaro_launcher/net/curl_api.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace net = vintaro_launcher::net;
namespace cli = vintaro_launcher::cli;
namespace config = vintaro_launcher::config;

namespace {

constexpr const char* MISSING = "libvintaro-no-such-curl.so.4";

class WithoutCurl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net::detail::use_curl_library(MISSING)); }
};

TEST_F(WithoutCurl, EveryUseOfTheTransportFailsAsIoNamingTheLoaderFailure) {
  const std::vector<std::pair<std::string, std::function<void()>>> uses{
      {"local request", [] { net::get_bytes("http://127.0.0.1:9/manifest.json"); }},
      {"remote request", [] { net::get_bytes("https://releases.example/manifest.json"); }},
      {"locality of a local-looking URL", [] { net::host_is_local("http://localhost:8091/"); }},
      // Asked again: the library is opened once, its failure stays the same.
      {"second request", [] { net::get_bytes("http://127.0.0.1:9/manifest.json"); }},
  };
  for (const auto& [what, use] : uses) {
    SCOPED_TRACE(what);
    try {
      use();
      ADD_FAILURE() << "no failure";
    } catch (const net::NetError& e) {
      EXPECT_EQ(e.kind(), net::ErrorKind::io);
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("cliente HTTP indisponível: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(MISSING), std::string::npos) << msg;
    }
  }
}

TEST_F(WithoutCurl, RulesThatNeedNoParserStillDecide) {
  // Refused by the splitter before the transport's parser is asked.
  try {
    net::get_bytes("http://releases.example/manifest.json");
    ADD_FAILURE() << "no failure";
  } catch (const net::NetError& e) {
    EXPECT_EQ(e.kind(), net::ErrorKind::insecure_url) << e.what();
  }
  EXPECT_TRUE(net::is_remote("https://releases.example/"));
  EXPECT_TRUE(net::is_remote("http://user@localhost/"));
}

TEST_F(WithoutCurl, CheckReportsOffline) {
  vtest::IsolatedHome home;
  vtest::TempDir dir;
  config::Config cfg = config::Config::make_default();
  cfg.base_url = "http://127.0.0.1:9";
  cfg.channel = "dev";
  cfg.install_dir = dir.path() / "game";
  cfg.update_pubkey.clear();
  cfg.update_pubkey_next.clear();
  std::ostringstream out;
  auto* saved = std::cout.rdbuf(out.rdbuf());
  const int status = cli::_check(cfg);
  std::cout.rdbuf(saved);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "{\n  \"launcher_version\": \"" + LAUNCHER_VERSION + "\",\n  \"online\": false\n}\n");
}

// Linking libcurl again (directly or through a target that carries it)
// would bring back its two dozen libraries into every start.
TEST(LauncherExecutable, NeedsNoLibcurlToStart) {
  const auto launcher = vtest::build_dir() / "vintaro-launcher";
  if (!std::filesystem::exists(launcher)) GTEST_SKIP() << "build vintaro-launcher first";
  const auto r = vintaro_launcher::proc::run_capture({"readelf", "-d", launcher.string()}, std::chrono::seconds(30));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libcurl"), std::string::npos) << r.out;
}

}  // namespace
