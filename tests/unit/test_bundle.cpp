#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/bundle.hpp"

namespace bundle = vintaro_launcher::bundle;
namespace fs = std::filesystem;

namespace {

// Every name a bundle carries ends up as a path below the bundle directory;
// the rule must leave no way out of it on either system.
TEST(BundleNames, OnlyStrictRelativePathsAreAccepted) {
  for (const std::string name : {"VERSION", "icon.png", ".hidden", "tcltk/tcl86t.dll", "tcltk/tcl8.6/init.tcl",
                                 "tcltk/tcl8.6/encoding/cp1252.enc", "tcltk/tk8.6/ttk/ttk.tcl", "a b/c d.txt",
                                 "a..b/c", "..a", "a/.b", "a\xc3\xa7\xc3\xa3o/\xc3\xa9.txt"})
    EXPECT_TRUE(bundle::valid_name(name)) << name;

  for (const std::string& name : std::vector<std::string>{
           "", "/", "/etc/passwd", "a/", "/a", "a//b", ".", "./a", "a/./b", "a/.",  // empty and "." parts
           "..", "../x", "a/../../x", "tcltk/..", "tcltk/../../x",                  // parent parts
           "a\\b", "..\\x", "tcltk\\..\\..\\x", "\\\\server\\share\\x",               // backslash
           "C:x", "C:/Windows/x", "c:", "a/b:stream", "tcl86t.dll::$DATA",          // drive or stream
           "a/b.", "...", "a/b ", " ", ". /x", ".. /x", "a/.. ",                   // Windows drops these
           "a\nb", "a\tb", std::string("a\0b", 3), std::string("..\0/x", 5), "\x7f",  // control characters
           "a\xff.txt", "\xc0\xae\xc0\xae/x", "a/\xe0\x80\xaf",                          // not UTF-8
       })
    EXPECT_FALSE(bundle::valid_name(name)) << '"' << name << '"';
}

TEST(BundleMaterialize, NestedNamesAreUnpackedIntoPrivateDirectories) {
  const std::vector<bundle::File> files{
      {"VERSION", "3.1\n"},
      {"tcltk/tcl86t.dll", "MZ tcl"},
      {"tcltk/tcl8.6/init.tcl", "# init\n"},
      {"tcltk/tcl8.6/encoding/cp1252.enc", std::string("enc\0bytes", 9)},
      {"tcltk/tk8.6/ttk/ttk.tcl", ""},
  };
  vtest::TempDir cache;
  const fs::path dir = bundle::materialize(files, cache.path()).dir;
  for (const auto& f : files) EXPECT_EQ(vtest::read_file(dir / f.name), f.data) << f.name;
#ifndef _WIN32
  for (const char* sub : {"tcltk", "tcltk/tcl8.6", "tcltk/tcl8.6/encoding", "tcltk/tk8.6/ttk"})
    EXPECT_EQ(fs::status(dir / sub).permissions(), fs::perms::owner_all) << sub;
#endif
  // The cache holding nested files is recognised and reused, and a damaged
  // nested file is written again.
  EXPECT_EQ(bundle::materialize(files, cache.path()).dir, dir);
  fs::remove(dir / "tcltk/tcl8.6/encoding/cp1252.enc");
  EXPECT_EQ(bundle::materialize(files, cache.path()).dir, dir);
  EXPECT_EQ(vtest::read_file(dir / "tcltk/tcl8.6/encoding/cp1252.enc"), files[3].data);
}

// A bundle with one bad name is damaged as a whole: the failure says so and
// nothing is written, neither inside the cache nor beside it.
TEST(BundleMaterialize, HostileNamesWriteNothing) {
  const std::vector<std::vector<bundle::File>> bundles{
      {{"VERSION", "1"}, {"../escaped", "x"}},
      {{"tcltk/../../escaped", "x"}},
      {{"tcltk\\..\\..\\escaped", "x"}},
      {{"/tmp/escaped", "x"}},
      {{"C:escaped", "x"}},
      {{"tcltk/tcl86t.dll", "a"}, {"tcltk/tcl86t.dll", "b"}},
      {{"", "x"}},
      {{"VERSION", "1"}, {".lock", "x"}},  // the names the directory keeps for itself
      {{".complete", ""}},
  };
  for (const auto& files : bundles) {
    SCOPED_TRACE(files.back().name);
    vtest::TempDir outer;
    try {
      bundle::materialize(files, outer / "cache");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("damaged bundle"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(outer.path()));
  }
}

// Builds of other versions share the cache: each drops the directories of
// the others, but never one that a running launcher holds.
TEST(BundleMaterialize, DirectoriesInUseAreNeverRemoved) {
  const std::vector<bundle::File> old_build{{"config.example.toml", "[update]\npubkey = \"A\"\n"}, {"VERSION", "1.0"}};
  const std::vector<bundle::File> new_build{{"config.example.toml", "[update]\npubkey = \"B\"\n"}, {"VERSION", "2.0"}};
  vtest::TempDir cache;
  bundle::Unpacked running = bundle::materialize(old_build, cache.path());

  // Unpacked beside it while it runs: both stay whole.
  const fs::path other = bundle::materialize(new_build, cache.path()).dir;
  ASSERT_NE(other, running.dir);
  for (const auto& f : old_build) EXPECT_EQ(vtest::read_file(running.dir / f.name), f.data) << f.name;
  EXPECT_TRUE(fs::exists(running.dir / bundle::COMPLETE_FILE));

  // Once it ended, the next start of another build removes it.
  running.in_use.reset();
  EXPECT_EQ(bundle::materialize(new_build, cache.path()).dir, other);
  EXPECT_FALSE(fs::exists(running.dir));
  for (const auto& f : new_build) EXPECT_EQ(vtest::read_file(other / f.name), f.data) << f.name;
}

}  // namespace
