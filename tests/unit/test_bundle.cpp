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

namespace {

// A minimal PE file: the DOS header pointing at a PE header whose optional
// header (PE32 or PE32+) has `directories` data directories, the security one
// (index 4) naming the certificate table at `cert_offset`, `cert_size` bytes.
std::string pe_head(bool pe32_plus, std::uint32_t directories, std::uint32_t cert_offset, std::uint32_t cert_size) {
  std::string h(0x200, '\0');
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  h[0] = 'M';
  h[1] = 'Z';
  const std::size_t pe = 0x80;
  put(0x3C, pe, 4);
  h.replace(pe, 4, std::string("PE\0\0", 4));
  const std::size_t opt = pe + 24;
  put(opt, pe32_plus ? 0x20b : 0x10b, 2);
  const std::size_t count_at = opt + (pe32_plus ? 108 : 92), dirs = opt + (pe32_plus ? 112 : 96);
  put(count_at, directories, 4);
  put(dirs + 8 * 4, cert_offset, 4);
  put(dirs + 8 * 4 + 4, cert_size, 4);
  return h;
}

// A packaged Windows launcher signed afterwards, as Authenticode signing
// leaves it: the bundle, zero bytes up to a multiple of 8, then the
// certificate table that the security directory names. The bundle is found
// before the signature; a table that does not reach the end of the file (or
// no PE file at all) leaves the bundle where it always was, at the end.
TEST(BundleRead, FoundBeforeAnAuthenticodeSignature) {
  const std::vector<bundle::File> files{{"config.example.toml", "[update]\n"}, {"VERSION", "1.0.42\n"}};
  const std::string encoded = bundle::encode(files);
  const std::string table(1200, '\x30');
  struct Case {
    const char* what;
    bool pe32_plus;
    std::uint32_t directories;
    std::size_t image_extra;  // bytes of image between the headers and the bundle
    int cert;                 // 1: certificate table after the bundle, 0: none, -1: table before the bundle
    bool found;
  };
  const Case cases[] = {
      {"PE32+, signed, no padding needed", true, 16, 6, 1, true},
      {"PE32+, signed, padded", true, 16, 3, 1, true},
      {"PE32, signed, padded", false, 16, 5, 1, true},
      {"PE32+, unsigned", true, 16, 3, 0, true},
      {"signed, then packaged", true, 16, 0, -1, true},
      {"too few directories to have one for security", true, 4, 3, 1, false},
  };
  vtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = pe_head(c.pe32_plus, c.directories, 0, 0) + std::string(c.image_extra, '\x90');
    std::string file;
    if (c.cert == -1) {
      image = pe_head(c.pe32_plus, c.directories, static_cast<std::uint32_t>(image.size()),
                      static_cast<std::uint32_t>(table.size())) + std::string(c.image_extra, '\x90');
      file = image + table + encoded;
    } else {
      file = image + encoded;
      if (c.cert == 1) {
        file.append((8 - file.size() % 8) % 8, '\0');
        const std::string signed_head = pe_head(c.pe32_plus, c.directories, static_cast<std::uint32_t>(file.size()),
                                                static_cast<std::uint32_t>(table.size()));
        file.replace(0, signed_head.size(), signed_head);
        file += table;
      }
    }
    const fs::path exe = dir.path() / "VintaroLauncher.exe";
    vtest::write_file(exe, file);
    EXPECT_EQ(bundle::has_bundle(exe), c.found);
    const auto got = bundle::read(exe);
    ASSERT_EQ(got.has_value(), c.found);
    if (c.found) {
      ASSERT_EQ(got->size(), files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ((*got)[i].name, files[i].name);
        EXPECT_EQ((*got)[i].data, files[i].data);
      }
    }
  }
}

// Only a certificate table that runs exactly to the end of a PE file counts.
TEST(BundleRead, SignatureStartNeedsATableAtTheEnd) {
  const std::string head = pe_head(true, 16, 0x1000, 0x200);
  EXPECT_EQ(bundle::_signature_start(head, 0x1200), std::optional<std::uint64_t>(0x1000));
  EXPECT_EQ(bundle::_signature_start(head, 0x1201), std::nullopt);  // something follows the table
  EXPECT_EQ(bundle::_signature_start(head, 0x11ff), std::nullopt);  // cut short
  EXPECT_EQ(bundle::_signature_start(pe_head(true, 16, 0, 0), 0x1200), std::nullopt);
  EXPECT_EQ(bundle::_signature_start("MZ", 2), std::nullopt);
  EXPECT_EQ(bundle::_signature_start("\x7f" "ELF", 4), std::nullopt);
  std::string no_pe = head;
  no_pe[0x80] = 'X';
  EXPECT_EQ(bundle::_signature_start(no_pe, 0x1200), std::nullopt);
}

}  // namespace
