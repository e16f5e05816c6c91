// The window's failure log: line format, secrets cut from URLs, where the
// file lives, and rotation at its size cap.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/failure_log.hpp"
#include "vintaro_launcher/net/errors.hpp"

namespace {

namespace fs = std::filesystem;
namespace flog = vintaro_launcher::failure_log;
namespace net = vintaro_launcher::net;

TEST(FailureLog, LineHasUtcTimeKindPlaceAndOneLineDetail) {
  auto when = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(flog::format_line(when, "unreachable", "check", "no route\nto host"),
            "2023-11-14T22:13:20Z unreachable check: no route to host\n");

  struct Case {
    std::exception_ptr failure;
    const char* kind;
  };
  const Case cases[] = {
      {std::make_exception_ptr(net::NetError(net::ErrorKind::digest_mismatch, "x")), "digest_mismatch"},
      {std::make_exception_ptr(net::BodyError("x")), "body_broken"},
      {std::make_exception_ptr(net::ProtocolError("x")), "protocol"},
      {std::make_exception_ptr(fs::filesystem_error("x", std::make_error_code(std::errc::io_error))), "io"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied))), "io"},
      {std::make_exception_ptr(std::runtime_error("x")), "error"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(flog::kind_of(e), c.kind) << e.what();
    }
  }
}

TEST(FailureLog, UrlsLoseUserInformationQueryAndFragment) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"GET https://ana:s3cret@cdn.example/dev/linux/manifest.json?token=abc#x failed",
       "GET https://cdn.example/dev/linux/manifest.json failed"},
      {"\"http://tok@127.0.0.1:8080\" refused", "\"http://127.0.0.1:8080\" refused"},
      {"two: https://a.example/?k=1 and ftp://u:p@b.example/f#frag.", "two: https://a.example/ and ftp://b.example/f"},
      {"malformed http://user:pa?ss@host/x", "malformed http://host/x"},
      {"no url here, only :// and text", "no url here, only :// and text"},
      // Control characters from a server are shown, never obeyed.
      {"tab\tline\nnext\r", "tab line next "},
      {"bad \x1b[2J http://h/x?\x1b]0;t\x07 \x9b \xc2\x85 \x7f \x01 end \xc3\xa7",
       "bad \\x1b[2J http://h/x]0;t\\x07 \\x9b \\u0085 \\x7f \\x01 end \xc3\xa7"},
  };
  for (const auto& c : cases) EXPECT_EQ(flog::scrub(c.text), c.want) << c.text;
}

TEST(FailureLog, FileFollowsStateHomeOrItsDefault) {
  auto env_with = [](std::optional<std::string> state) {
    return [state](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_STATE_HOME") return state;
      if (name == "LOCALAPPDATA") return std::string("C:\\Users\\ana\\AppData\\Local");
      return std::nullopt;
    };
  };
  EXPECT_EQ(flog::log_path_for(vintaro_launcher::platform::Os::linux, env_with("/xdg/state"), "/home/ana"), "/xdg/state/vintaro/launcher.log");
  EXPECT_EQ(flog::log_path_for(vintaro_launcher::platform::Os::linux, env_with(""), "/home/ana"), "/home/ana/.local/state/vintaro/launcher.log");
  EXPECT_EQ(flog::log_path_for(vintaro_launcher::platform::Os::linux, env_with(std::nullopt), "/home/ana"),
            "/home/ana/.local/state/vintaro/launcher.log");
  EXPECT_EQ(flog::log_path_for(vintaro_launcher::platform::Os::windows, env_with(std::nullopt), "C:\\Users\\ana").string(),
            "C:\\Users\\ana\\AppData\\Local\\Vintaro\\launcher.log");
}

TEST(FailureLog, RecordCreatesTheDirectoryAndAppendsScrubbedLines) {
  vtest::IsolatedHome home;
  vtest::TempDir state;
#ifdef _WIN32
  // Beside the other per-user data.
  vtest::ScopedEnv env("LOCALAPPDATA", (state.path() / "deep" / "state").string());
  const fs::path file = state.path() / "deep" / "state" / "Vintaro" / "launcher.log";
#else
  vtest::ScopedEnv env("XDG_STATE_HOME", (state.path() / "deep" / "state").string());
  const fs::path file = state.path() / "deep" / "state" / "vintaro" / "launcher.log";
#endif
  ASSERT_EQ(flog::log_path(), file);

  flog::record("check", net::NetError(net::ErrorKind::http_status,
                                      "HTTP 404 em https://u:pw@cdn.example/manifest.json?sig=k"));
  flog::record("download", std::runtime_error("nothing to apply"));
  const std::string text = vtest::read_file(file);
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = text.substr(0, nl + 1), second = text.substr(nl + 1);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  EXPECT_TRUE(std::regex_match(first.substr(0, 21), stamp)) << first;
  EXPECT_EQ(first.substr(21), "http_status check: HTTP 404 em https://cdn.example/manifest.json\n");
  EXPECT_EQ(second.substr(21), "error download: nothing to apply\n");
  EXPECT_EQ(first.find("pw"), std::string::npos);
}

TEST(FailureLog, RotatesOnceAtTheCapAndNeverThrows) {
  vtest::TempDir dir;
  const fs::path file = dir.path() / "vintaro" / "launcher.log";
  const fs::path older = dir.path() / "vintaro" / "launcher.log.1";
  vtest::write_file(older, "the oldest lines");
  vtest::write_file(file, std::string(flog::MAX_BYTES - 10, 'a'));
  flog::append(file, "123456789\n");  // exactly at the cap: kept in place
  EXPECT_EQ(fs::file_size(file), flog::MAX_BYTES);
  EXPECT_EQ(vtest::read_file(older), "the oldest lines");

  flog::append(file, "z\n");  // past the cap: the full file replaces the older one
  EXPECT_EQ(vtest::read_file(file), "z\n");
  EXPECT_EQ(fs::file_size(older), flog::MAX_BYTES);

  // A directory that cannot be made: nothing written, nothing thrown.
  vtest::write_file(dir.path() / "plain", "x");
  flog::append(dir.path() / "plain" / "launcher.log", "lost\n");
  EXPECT_FALSE(fs::exists(dir.path() / "plain" / "launcher.log"));
}

}  // namespace
