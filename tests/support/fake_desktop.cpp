/*
 * Puts a private bin directory first on PATH, holding shell scripts named update-desktop-database,
 * powershell and gsettings; each appends its arguments to <name>.log in the fake directory.
 * gsettings get prints the favorites file, or fails or hangs when marker files exist, and
 * gsettings set saves its fourth argument to written, which favorites_written reads back.
 */
#include "support/fake_desktop.hpp"

#include <sys/stat.h>

#include <fstream>

namespace vselftest {

namespace fs = std::filesystem;

namespace {

void script(const fs::path& p, const std::string& body) {
  vtest::write_file(p, "#!/bin/sh\n" + body);
  // replace leaves mode 0750, with no access for others.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

}  // namespace

FakeDesktop::FakeDesktop() {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  // Quoted and expanded only when each script runs, so the scripts find the directory through the
  // environment set below.
  const std::string d = "\"$FAKE_DESKTOP_DIR\"";
  script(bin / "update-desktop-database", "echo \"$*\" >> " + d + "/update-desktop-database.log\n");
  script(bin / "powershell", "echo \"$*\" >> " + d + "/powershell.log\n");
  // Under hang, exec keeps the shell's pid, so hang.pid names the sleeping process itself.
  script(bin / "gsettings",
         "echo \"$*\" >> " + d + "/gsettings.log\n"
         "case \"$1\" in\n"
         "  get)\n"
         "    if [ -f " + d + "/hang ]; then echo $$ > " + d + "/hang.pid; exec sleep 60; fi\n"
         "    if [ -f " + d + "/fail ]; then exit 1; fi\n"
         "    cat " + d + "/favorites ;;\n"
         "  set) printf '%s' \"$4\" > " + d + "/written ;;\n"
         "esac\n");
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env_.set("FAKE_DESKTOP_DIR", dir_.path().string());
  set_favorites("@as []\n");
}

std::vector<std::string> FakeDesktop::calls(const std::string& program) const {
  std::vector<std::string> out;
  std::ifstream in(dir_.path() / (program + ".log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void FakeDesktop::set_favorites(const std::string& text) const { vtest::write_file(dir_.path() / "favorites", text); }
void FakeDesktop::fail_get() const { vtest::write_file(dir_.path() / "fail", ""); }
void FakeDesktop::hang_get() const { vtest::write_file(dir_.path() / "hang", ""); }

std::string FakeDesktop::favorites_written() const {
  std::error_code ec;
  // Returns an empty string both when nothing was set and when an empty value was.
  if (!fs::exists(dir_.path() / "written", ec)) return "";
  return vtest::read_file(dir_.path() / "written");
}

}  // namespace vselftest
