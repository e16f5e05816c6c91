// The operating-system layer's own rules: platform identity, the user's
// home, private directories and staged copies, Windows command lines.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace platform = vintaro_launcher::platform;
using platform::Os;
namespace fs = std::filesystem;

TEST(Platform, OsNamesRoundTripAndNothingElseParses) {
  for (Os os : {Os::windows, Os::linux, Os::mac}) {
    EXPECT_EQ(platform::parse_os(platform::os_name(os)), os) << platform::os_name(os);
  }
  for (const char* other : {"", "Windows", "LINUX", "darwin", "macos", "win32", "linux "}) {
    EXPECT_EQ(platform::parse_os(other), std::nullopt) << other;
  }
#ifdef _WIN32
  EXPECT_EQ(platform::host_os(), Os::windows);
#else
  EXPECT_EQ(platform::host_os(), Os::linux);
#endif
  EXPECT_EQ(vintaro_launcher::paths::detect_platform(), vtest::kHostPlatform);
}

// Free space is asked of the disk itself (statvfs, GetDiskFreeSpaceExW): a
// directory not made yet counts with the disk of its nearest ancestor; and
// only the codes of a full disk read as one.
TEST(Platform, FreeSpaceAndFullDiskCodes) {
  namespace files = vintaro_launcher::files;
  vtest::TempDir dir;
  const auto here = files::free_space(dir.path());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  const auto later = files::free_space(dir / "not" / "made" / "yet");
  ASSERT_TRUE(later.has_value());
  // Other programs write meanwhile; the two answers are of the same disk.
  EXPECT_LT(*later > *here ? *later - *here : *here - *later, std::uint64_t{64} << 20);

  EXPECT_TRUE(files::is_no_space(std::error_code(ENOSPC, std::generic_category())));
  EXPECT_FALSE(files::is_no_space(std::error_code(EACCES, std::generic_category())));
  EXPECT_FALSE(files::is_no_space(std::error_code(EIO, std::generic_category())));
#ifdef _WIN32
  EXPECT_TRUE(files::is_no_space(std::error_code(112, std::system_category())));  // ERROR_DISK_FULL
  EXPECT_TRUE(files::is_no_space(std::error_code(39, std::system_category())));   // ERROR_HANDLE_DISK_FULL
  EXPECT_FALSE(files::is_no_space(std::error_code(5, std::system_category())));   // ERROR_ACCESS_DENIED
#else
  EXPECT_TRUE(files::is_no_space(std::error_code(EDQUOT, std::generic_category())));
#endif
}

TEST(Platform, HomeComesFromTheEnvironmentElseFromTheUserDatabase) {
#ifdef _WIN32
  const std::string var = "USERPROFILE", elsewhere = "C:\\somewhere\\else";
#else
  const std::string var = "HOME", elsewhere = "/somewhere/else";
#endif
  vtest::ScopedEnv env(var, elsewhere);
  EXPECT_EQ(platform::home_dir(), fs::path(elsewhere));
  for (const std::optional<std::string>& unusable : {std::optional<std::string>(""), std::optional<std::string>()}) {
    env.set(var, unusable);
    const fs::path home = platform::home_dir();
    EXPECT_FALSE(home.empty());
    EXPECT_TRUE(home.is_absolute()) << home;
  }
}

TEST(Platform, PrivateDirectoriesAreNewAndOnlyTheUsers) {
  vtest::TempDir base;
  std::set<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    const fs::path dir = platform::make_private_dir(base.path(), "vintaro-x-");
    EXPECT_EQ(dir.parent_path(), base.path());
    EXPECT_EQ(dir.filename().string().rfind("vintaro-x-", 0), 0u) << dir;
#ifndef _WIN32
    // Windows has no permission bits to narrow; its temporary directory is
    // the user's own.
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
#endif
    made.insert(dir);
  }
  EXPECT_EQ(made.size(), 3u);
  EXPECT_THROW(platform::make_private_dir(base / "missing", "x-"), std::system_error);
}

TEST(Platform, StagedCopyIsAnExecutableHiddenFileBesideTheTarget) {
  vtest::TempDir dir;
  vtest::write_file(dir / "src.bin", "new launcher");
  const auto staged = platform::stage_copy_beside(dir.path(), dir / "src.bin", "vintaro");
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->parent_path(), dir.path());
  EXPECT_EQ(staged->filename().string().rfind(".vintaro.new-", 0), 0u) << *staged;
  EXPECT_EQ(vtest::read_file(*staged), "new launcher");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
#endif

  // A source that cannot be read leaves nothing behind.
  const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_EQ(platform::stage_copy_beside(dir.path(), dir / "missing", "vintaro"), std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);
}

// Windows programs split their command line back into arguments by the C
// runtime's rules: an argument with a space, a tab or a quote goes in double
// quotes; a quote inside is \"; backslashes are literal except in front of a
// quote, where each is doubled (also in front of the closing quote). Nothing
// else is special to CreateProcess: % & ^ $ reach the program as they are.
TEST(WindowsCommandLine, QuotedByTheCRuntimeRules) {
  namespace proc = vintaro_launcher::proc;
  using Argv = std::vector<std::string>;
  const std::pair<Argv, std::string> cases[] = {
      {{R"(C:\Program Files\Vintaro\vl.exe)", "--config", R"(C:\Users\Zé Silva\a b.toml)"},
       R"("C:\Program Files\Vintaro\vl.exe" --config "C:\Users\Zé Silva\a b.toml")"},
      {{"prog", ""}, R"(prog "")"},
      {{"prog", R"(C:\Dir With Space\)"}, R"(prog "C:\Dir With Space\\")"},
      {{"prog", R"(C:\NoSpace\)"}, R"(prog C:\NoSpace\)"},
      {{"prog", R"(\\server\share\a b\\)"}, R"(prog "\\server\share\a b\\\\")"},
      {{"prog", R"(say "hi")"}, R"(prog "say \"hi\"")"},
      {{"prog", R"(a\"b)"}, R"(prog "a\\\"b")"},
      {{"prog", R"(a\\b c)"}, R"(prog "a\\b c")"},
      {{"prog", "tab\there"}, "prog \"tab\there\""},
      {{"prog", "100%", "a&b", "x^y", "$HOME", "(1)"}, "prog 100% a&b x^y $HOME (1)"},
      {{"prog", "\xe2\x80\x9cq\xe2\x80\x9d"}, "prog \xe2\x80\x9cq\xe2\x80\x9d"},
  };
  for (const auto& [argv, line] : cases) EXPECT_EQ(proc::windows_command_line(argv), line) << line;
}

// cmd /c reads the rest of its line as a command, not by the C runtime's
// rules: when the line starts with a quote it drops the first and the last
// quote, so a quoted path comes through only as ""path"", and only the
// inner quotes keep & ^ ( ) and spaces from being read as cmd syntax.
TEST(WindowsCommandLine, CmdRunsTheScriptPathAsOneQuotedPath) {
  namespace proc = vintaro_launcher::proc;
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Temp\vintaro_launcher_update_7_0123abcd.bat)", R"(cmd /c C:\Temp\vintaro_launcher_update_7_0123abcd.bat)"},
      {R"(C:\Users\Zé Silva\Temp\x.bat)", R"(cmd /c ""C:\Users\Zé Silva\Temp\x.bat"")"},
      {R"(C:\Users\Ana&Zé\Temp\x.bat)", R"(cmd /c ""C:\Users\Ana&Zé\Temp\x.bat"")"},
      {R"(C:\Users\A^B (2)\Temp\x.bat)", R"(cmd /c ""C:\Users\A^B (2)\Temp\x.bat"")"},
      {R"(C:\Dir With Space\)", R"(cmd /c ""C:\Dir With Space\"")"},
      {R"(C:\Users\Zoë\Temp\x.bat)", R"(cmd /c C:\Users\Zoë\Temp\x.bat)"},
  };
  for (const auto& [script, line] : cases) EXPECT_EQ(proc::windows_command_line({"cmd", "/c", script}), line) << script;
  // cmd named by its full path (as the self-update starts it) is read the same way.
  EXPECT_EQ(proc::windows_command_line({R"(C:\Windows\system32\cmd.exe)", "/c", R"(C:\Users\Ana&Zé\x.bat)"}),
            R"(C:\Windows\system32\cmd.exe /c ""C:\Users\Ana&Zé\x.bat"")");
  EXPECT_EQ(proc::windows_command_line({R"(D:\Win Dir\System32\CMD.EXE)", "/c", R"(C:\a b\x.bat)"}),
            R"("D:\Win Dir\System32\CMD.EXE" /c ""C:\a b\x.bat"")");
  // Only cmd's own /c form is read that way.
  EXPECT_EQ(proc::windows_command_line({"cmd", "/k", "a&b c"}), R"(cmd /k "a&b c")");
  EXPECT_EQ(proc::windows_command_line({"other", "/c", "a&b c"}), R"(other /c "a&b c")");
}

#ifdef _WIN32
// A scanner that opens a freshly written file without FILE_SHARE_DELETE
// holds back every rename of it or over it until it closes the file. The
// replacement waits for that instead of failing with "access denied".
namespace {

// Opens p the way a scanner does (read, sharing read and write, not delete)
// and closes it after `hold`.
std::thread hold_open(const fs::path& p, std::chrono::milliseconds hold) {
  const HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << p;
  return std::thread([h, hold] {
    std::this_thread::sleep_for(hold);
    CloseHandle(h);
  });
}

}  // namespace

TEST(HeldFiles, AReplacementWaitsUntilTheHolderLetsGo) {
  using namespace std::chrono;
  namespace files = vintaro_launcher::files;
  vtest::TempDir dir;
  // The file replaced is held, and the temporary file renamed over it.
  for (const char* held : {"target", "temporary"}) {
    SCOPED_TRACE(held);
    const fs::path target = dir / "prefs.json";
    const fs::path tmp = dir / "prefs.json.tmp";
    vtest::write_file(target, "old");
    vtest::write_file(tmp, "new");
    // The file really is held: a plain rename over it is refused meanwhile.
    std::thread holder = hold_open(std::string(held) == "target" ? target : tmp, milliseconds(1500));
    EXPECT_FALSE(MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(platform::is_held_error(GetLastError())) << GetLastError();
    const auto start = steady_clock::now();
    EXPECT_NO_THROW(files::rename_durable(tmp, target));
    const auto waited = steady_clock::now() - start;
    holder.join();
    EXPECT_EQ(vtest::read_file(target), "new");
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_GE(waited, milliseconds(1000));
    EXPECT_LT(waited, seconds(5));
  }

  // A directory whose file is held (an unpacked bundle being scanned) is
  // renamed once it is let go.
  fs::create_directory(dir / "unpacked");
  vtest::write_file(dir / "unpacked" / "tk86t.dll", "dll");
  std::thread holder = hold_open(dir / "unpacked" / "tk86t.dll", milliseconds(1000));
  std::error_code ec;
  files::rename(dir / "unpacked", dir / "bundle", ec);
  holder.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(vtest::read_file(dir / "bundle" / "tk86t.dll"), "dll");
}

TEST(HeldFiles, OnlyAHolderIsWaitedForAndOnlyUntilTheLimit) {
  using namespace std::chrono;
  struct Case {
    const char* what;
    DWORD error;
    milliseconds limit;
    int expected_attempts_at_least, expected_attempts_at_most;
  };
  const Case cases[] = {
      {"a missing file fails at once", ERROR_FILE_NOT_FOUND, seconds(10), 1, 1},
      {"a full disk fails at once", ERROR_DISK_FULL, seconds(10), 1, 1},
      {"a sharing violation is tried until the limit", ERROR_SHARING_VIOLATION, milliseconds(300), 4, 12},
      {"access denied is tried until the limit", ERROR_ACCESS_DENIED, milliseconds(300), 4, 12},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    const auto start = steady_clock::now();
    const bool ok = platform::retry_while_held(
        [&] {
          ++attempts;
          SetLastError(c.error);
          return false;
        },
        c.limit);
    const auto took = steady_clock::now() - start;
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what << ": the caller sees the last error";
    EXPECT_GE(attempts, c.expected_attempts_at_least) << c.what;
    EXPECT_LE(attempts, c.expected_attempts_at_most) << c.what;
    EXPECT_LT(took, c.limit + milliseconds(300)) << c.what;
  }
  // Success on a later attempt ends the waiting.
  int attempts = 0;
  EXPECT_TRUE(platform::retry_while_held([&] {
    SetLastError(ERROR_SHARING_VIOLATION);
    return ++attempts == 3;
  }));
  EXPECT_EQ(attempts, 3);
}
#endif
