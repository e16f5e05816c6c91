// Stand-ins for the desktop programs the launcher runs (gsettings,
// update-desktop-database, powershell), placed first on PATH for the
// lifetime of the object. They record their arguments and read their
// behaviour from files in dir().
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vselftest {

class FakeDesktop {
 public:
  FakeDesktop();
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Lines each program was called with ("<args joined by blanks>").
  std::vector<std::string> calls(const std::string& program) const;
  // What "gsettings get org.gnome.shell favorite-apps" prints.
  void set_favorites(const std::string& text) const;
  // "gsettings get" exits with status 1.
  void fail_get() const;
  // "gsettings get" records its pid in dir()/hang.pid and sleeps for 60 s.
  void hang_get() const;
  // The list "gsettings set" was given, or "" when it did not run.
  std::string favorites_written() const;

 private:
  vtest::TempDir dir_;
  vtest::ScopedEnv env_;
};

}  // namespace vselftest
