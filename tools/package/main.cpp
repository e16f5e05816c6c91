// vintaro-package: turns a built launcher executable into the single-file
// packaged launcher by appending its data bundle (baked version, VERSION,
// configuration, icon and the Tcl/Tk runtime the window uses).
//
//   vintaro-package --launcher BIN --config TOML --out OUT [--icon PNG] [--tcltk DIR] [--root DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/version.hpp"

namespace fs = std::filesystem;
namespace vl = vintaro_launcher;

namespace {

constexpr const char* USAGE =
    "usage: vintaro-package --launcher BIN --config TOML --out OUT [--icon PNG] [--tcltk DIR] [--root DIR]\n"
    "  --root DIR   the launcher project root whose VERSION, assets/icon.png and git history\n"
    "               give the packed version and icon (default: the tree this packager was\n"
    "               built from, else the checkout that holds this packager or the current\n"
    "               folder)\n"
    "  --tcltk DIR  carry a Tcl/Tk 8.6 runtime (64-bit, threaded) for the launcher's system:\n"
    "               for a Windows launcher DIR holds tcl86t.dll and tk86t.dll, for a Linux\n"
    "               one libtcl8.6.so and libtk8.6.so, and either way the script libraries\n"
    "               tcl8.6/ and tk8.6/; everything in DIR is carried\n";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The launcher project root ("launcher/" with its VERSION) of the checkout
// that holds this program or the current folder, looked for upwards.
std::optional<fs::path> find_checkout_root() {
  std::vector<fs::path> starts;
  std::error_code ec;
  if (fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) starts.push_back(self.parent_path());
  if (fs::path here = fs::current_path(ec); !ec) starts.push_back(here);
  for (fs::path dir : starts) {
    for (int up = 0; up < 8 && !dir.empty(); ++up) {
      if (fs::is_regular_file(dir / "launcher" / "VERSION", ec) &&
          fs::is_directory(dir / "launcher" / "src" / "vintaro_launcher", ec))
        return dir / "launcher";
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  return std::nullopt;
}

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

// Whether `bytes` is a Windows DLL built for x86-64: the PE signature the
// DOS header points at, the AMD64 machine and the DLL flag of the file
// header. A 32-bit Tcl/Tk would only fail on the player's machine, when the
// 64-bit launcher cannot load it.
bool is_x64_dll(const std::string& bytes) {
  auto le = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  if (bytes.size() < 0x40 || bytes.compare(0, 2, "MZ") != 0) return false;
  const std::uint32_t pe = le(0x3c, 4);
  if (pe > bytes.size() || bytes.size() - pe < 24 || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
  constexpr std::uint32_t AMD64 = 0x8664, DLL = 0x2000;
  return le(pe + 4, 2) == AMD64 && (le(pe + 22, 2) & DLL) != 0;
}

// Whether `bytes` is an ELF shared object for x86-64 (64-bit, little endian,
// ET_DYN, EM_X86_64).
bool is_x64_elf_library(const std::string& bytes) {
  if (bytes.size() < 20 || bytes.compare(0, 4, "\x7f" "ELF") != 0) return false;
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  constexpr unsigned ET_DYN = 3, EM_X86_64 = 62;
  return bytes[4] == 2 && bytes[5] == 1 && u16(16) == ET_DYN && u16(18) == EM_X86_64;
}

// Everything under `dir` as bundle entries below bundle::TCLTK_DIR, in name
// order, for a Windows launcher (`windows`) or a Linux one. The runtime must
// be complete (the two libraries and the two script
// libraries with their start-up scripts) and hold regular files and
// directories only: a link would carry whatever it points to today, and the
// launcher unpacks files only. Names must be ones the launcher unpacks
// (bundle::valid_name).
std::vector<vl::bundle::File> tcltk_files(const fs::path& dir, bool windows) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Failure("Tcl/Tk runtime directory not found: " + dir.string());
  std::vector<vl::bundle::File> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const auto type = it->symlink_status().type();
    if (type == fs::file_type::directory) continue;
    if (type == fs::file_type::symlink)
      throw Failure("Tcl/Tk runtime holds a link, which is not carried: " + p.string());
    if (type != fs::file_type::regular)
      throw Failure("Tcl/Tk runtime holds something that is neither a file nor a directory: " + p.string());
    const std::string name = std::string(vl::bundle::TCLTK_DIR) + "/" + p.lexically_relative(dir).generic_string();
    if (!vl::bundle::valid_name(name))
      throw Failure("Tcl/Tk runtime holds a file name a launcher cannot unpack: " + p.string());
    out.push_back({name, read_file(p, "Tcl/Tk runtime file")});
  }
  // The script libraries are known by the scripts Tcl_Init and Tk_Init run.
  const char* tcl_lib = windows ? "tcl86t.dll" : "libtcl8.6.so";
  const char* tk_lib = windows ? "tk86t.dll" : "libtk8.6.so";
  std::string missing;
  for (const char* need : {tcl_lib, tk_lib, "tcl8.6/init.tcl", "tk8.6/tk.tcl"}) {
    const std::string name = std::string(vl::bundle::TCLTK_DIR) + "/" + need;
    if (std::none_of(out.begin(), out.end(), [&](const vl::bundle::File& f) { return f.name == name; }))
      missing += (missing.empty() ? "" : ", ") + std::string(need);
  }
  if (!missing.empty()) throw Failure("Tcl/Tk runtime in " + dir.string() + " is incomplete: missing " + missing);
  for (const char* lib : {tcl_lib, tk_lib}) {
    const std::string name = std::string(vl::bundle::TCLTK_DIR) + "/" + lib;
    auto it = std::find_if(out.begin(), out.end(), [&](const vl::bundle::File& f) { return f.name == name; });
    if (windows && !is_x64_dll(it->data)) throw Failure("not a 64-bit (x86-64) Windows DLL: " + (dir / lib).string());
    if (!windows && !is_x64_elf_library(it->data))
      throw Failure("not a 64-bit (x86-64) Linux shared library: " + (dir / lib).string());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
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
    if (a != "--launcher" && a != "--config" && a != "--out" && a != "--icon" &&
        a != "--tcltk" && a != "--root") throw Failure("unknown option " + a);
    opts[a.substr(2)] = value;
  }
  for (const char* required : {"launcher", "config", "out"})
    if (!opts.count(required) || opts[required].empty()) throw Failure(std::string("missing --") + required);

  if (opts.count("root")) {
    std::error_code ec;
    const fs::path root = fs::absolute(opts["root"], ec);
    if (ec || !fs::is_regular_file(root / "VERSION", ec))
      throw Failure("--root is not a launcher project root (no VERSION in it): " + opts["root"]);
    vl::runmode::use_launcher_root(root);
  } else if (std::error_code ec; !fs::is_regular_file(vl::runmode::launcher_root() / "VERSION", ec)) {
    // A release build names its sources by a fixed path that need not exist
    // here: the checkout the packager lies in (or is run from) serves.
    const std::optional<fs::path> found = find_checkout_root();
    if (!found)
      throw Failure("VERSION not found: " + (vl::runmode::launcher_root() / "VERSION").string() +
                    " (give the launcher project root with --root DIR)");
    vl::runmode::use_launcher_root(*found);
  }
  fs::path launcher = opts["launcher"];
  fs::path out = opts["out"];
  fs::path icon = opts.count("icon") ? fs::path(opts["icon"]) : vl::runmode::launcher_root() / "assets" / "icon.png";

  std::string exe = read_file(launcher, "launcher executable");
  if (vl::bundle::has_bundle(launcher)) throw Failure("launcher executable is already packaged: " + launcher.string());
  std::error_code ec;
  if (fs::exists(out, ec) && fs::equivalent(out, launcher, ec)) throw Failure("--out must differ from --launcher");

  // A launcher that cannot read its packed configuration refuses every
  // update: such a build is never made.
  std::string config = read_file(opts["config"], "configuration");
  if (auto why = vl::config::_toml_problem(config))
    throw Failure("configuration is not UTF-8 TOML: " + opts["config"] + " (" + *why + ")");

  std::vector<vl::bundle::File> files{
      {"launcher_version.txt", vl::version::compute_version() + "\n"},
      {"VERSION", read_file(vl::runmode::launcher_root() / "VERSION", "VERSION")},
      {"config.example.toml", std::move(config)},
      {"icon.png", read_file(icon, "icon")},
  };
  if (opts.count("tcltk")) {
    // A runtime with a Linux Tcl or Tk library is one for Linux; any other
    // is taken for a Windows one, and checked as such.
    const fs::path rt = opts["tcltk"];
    std::error_code ec2;
    const bool linux_runtime = fs::exists(rt / "libtcl8.6.so", ec2) || fs::exists(rt / "libtk8.6.so", ec2);
    auto runtime = tcltk_files(rt, !linux_runtime);
    files.insert(files.end(), std::make_move_iterator(runtime.begin()), std::make_move_iterator(runtime.end()));
  }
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
