// vintaro-package: turns a built launcher executable into the single-file
// packaged launcher by appending its data bundle (baked version, VERSION,
// configuration, icon).
//
//   vintaro-package --launcher BIN --config TOML --out OUT [--icon PNG]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/launcher/bundle.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/version.hpp"

namespace fs = std::filesystem;
namespace vl = vintaro_launcher;

namespace {

constexpr const char* USAGE = "usage: vintaro-package --launcher BIN --config TOML --out OUT [--icon PNG]\n";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& p, const char* what) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) throw Failure(std::string(what) + " not found: " + p.string());
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure(std::string("cannot read ") + what + ": " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw Failure(std::string("cannot read ") + what + ": " + p.string());
  return ss.str();
}

// Writes OUT through a temporary file in the same directory, so OUT is
// either absent/unchanged or complete.
void write_executable(const fs::path& out, const std::string& exe, const std::string& bundle) {
  fs::path dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Failure("output directory does not exist: " + dir.string());
  std::string tmpl = (dir / ("." + out.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw Failure("cannot write " + out.string() + ": " + std::strerror(errno));
  fs::path tmp(name.data());
  auto fail = [&](const std::string& why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw Failure("cannot write " + out.string() + ": " + why);
  };
  for (const std::string* part : {&exe, &bundle}) {
    const char* p = part->data();
    std::size_t left = part->size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(std::strerror(errno));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) fail(std::strerror(errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw Failure("cannot write " + out.string() + ": " + std::strerror(errno));
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Failure("cannot write " + out.string() + ": " + std::strerror(e));
  }
  if (!vintaro_launcher::files::sync_dir(out.parent_path()))  // the name is on disk too
    throw Failure("cannot write " + out.string() + ": " + std::strerror(errno));
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    }
    std::string value;
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw Failure("option " + a + " needs a value");
    }
    if (a != "--launcher" && a != "--config" && a != "--out" && a != "--icon") throw Failure("unknown option " + a);
    opts[a.substr(2)] = value;
  }
  for (const char* required : {"launcher", "config", "out"})
    if (!opts.count(required) || opts[required].empty()) throw Failure(std::string("missing --") + required);

  fs::path launcher = opts["launcher"];
  fs::path out = opts["out"];
  fs::path icon = opts.count("icon") ? fs::path(opts["icon"]) : vl::runmode::launcher_root() / "assets" / "icon.png";

  std::string exe = read_file(launcher, "launcher executable");
  if (vl::bundle::has_bundle(launcher)) throw Failure("launcher executable is already packaged: " + launcher.string());
  std::error_code ec;
  if (fs::exists(out, ec) && fs::equivalent(out, launcher, ec)) throw Failure("--out must differ from --launcher");

  std::vector<vl::bundle::File> files{
      {"launcher_version.txt", vl::version::compute_version() + "\n"},
      {"VERSION", read_file(vl::runmode::launcher_root() / "VERSION", "VERSION")},
      {"config.example.toml", read_file(opts["config"], "configuration")},
      {"icon.png", read_file(icon, "icon")},
  };
  write_executable(out, exe, vl::bundle::encode(files));
  std::cout << "packaged " << out.string() << " (version " << vl::version::trim(files[0].data) << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vintaro-package: " << e.what() << "\n" << USAGE;
    return 2;
  }
}
