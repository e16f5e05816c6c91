// The release publisher run as a program: refusals that leave no release tree.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(PublishBuild, RefusesANameTheTargetPlatformCannotHold) {
  const fs::path publish = vtest::build_dir() / "vintaro-publish";
  vtest::TempDir tmp;
  vtest::write_file(tmp / "payload/vintaro.exe", "game");
  vtest::write_file(tmp / "payload/data/aux.dat", "device");
  auto build = [&](const std::string& platform) {
    return vintaro_launcher::proc::run_capture(
        {publish.string(), "build", "--payload", (tmp / "payload").string(), "--out", (tmp / "out").string(),
         "--channel", "dev", "--platform", platform, "--game-version", "1.0.0", "--launch", "vintaro.exe",
         "--unsigned"},
        60s);
  };
  auto refused = build("windows");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("vintaro-publish: payload name not allowed for platform windows"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(": data/aux.dat\n"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(tmp / "out"));

  auto built = build("linux");  // the same name is an ordinary file there
  EXPECT_EQ(built.exit_code, 0) << built.err;
  EXPECT_TRUE(fs::is_regular_file(tmp / "out/dev/linux/payload/data/aux.dat"));
}

}  // namespace
