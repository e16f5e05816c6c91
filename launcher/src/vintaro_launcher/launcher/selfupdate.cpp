#include "vintaro_launcher/launcher/selfupdate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/os/args.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/version.hpp"

namespace vintaro_launcher::selfupdate {

namespace {

// The download path for the configured platform, or "" when there is none.
std::string download_rel(const LauncherInfo& info, const std::string& platform) {
  auto it = info.download.find(_dl_key(platform));
  return it == info.download.end() ? "" : it->second;
}

// A new directory "vintaro-launcher-<random>" in the system's temporary
// directory that only this user can enter.
fs::path make_private_tmpdir() { return platform::make_private_dir(fs::temp_directory_path(), TMP_PREFIX); }

// Where the new executable `name` is downloaded: the private directory in
// which an earlier download broke off, leaving its ".part" to be resumed,
// else a new one.
fs::path download_dir(const fs::path& name) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (platform::path_to_utf8(dir.filename()).rfind(TMP_PREFIX, 0) != 0 || !platform::is_private_dir(dir)) continue;
    fs::path part = dir / name;
    part += ".part";
    std::error_code part_ec;
    if (fs::is_regular_file(fs::symlink_status(part, part_ec))) return dir;
  }
  return make_private_tmpdir();
}

}  // namespace

// ---------------------------------------------------------------- policy

std::string _dl_key(const std::string& platform) { return platform == "windows" ? "windows" : "linux"; }

std::string check(const LauncherInfo& info, const std::optional<std::string>& current) {
  const std::string cur = current ? *current : LAUNCHER_VERSION;
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  if (manifest::semver_lt(cur, view(info.min_supported))) return "hard";
  if (manifest::semver_lt(cur, view(info.version))) return "soft";
  return "ok";
}

std::string site_url(const LauncherInfo& info) { return info.site_url.value_or(""); }

bool can_self_update(const LauncherInfo& info, const config::Config& cfg) {
  if (!runmode::is_packaged()) return false;
  if (!cfg.allow_self_update) return false;
  if (!info.self_update) return false;
  if (download_rel(info, cfg.platform).empty()) return false;
  if (!cfg.update_pubkey.empty() && info.binary_sha256.value_or("").empty()) return false;
  return true;
}

// ---------------------------------------------------------------- execution

int _current_hops() {
  auto v = platform::environment();
  auto it = v.find(HOPS_ENV);
  if (it == v.end() || it->second.empty() || it->second.size() > 4) return 0;
  int n = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::map<std::string, std::string> _relaunch_env() {
  std::map<std::string, std::string> env;
  const auto& prefixes = runmode::reserved_env_prefixes();
  for (auto& [name, value] : platform::environment()) {
    bool reserved = false;
    for (const auto& p : prefixes)
      if (name.rfind(p, 0) == 0) reserved = true;
    if (!reserved) env.emplace(name, value);
  }
  env[HOPS_ENV] = std::to_string(_current_hops() + 1);
  return env;
}

std::vector<std::string> _relaunch_argv(const fs::path& current, const std::vector<std::string>& args) {
  std::vector<std::string> argv{platform::path_to_utf8(current)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string _script_name(long pid, const std::string& uuid_hex) {
  return std::string(SCRIPT_PREFIX) + std::to_string(pid) + "_" + uuid_hex.substr(0, 8) + ".bat";
}

std::string _swap_script() {
  const std::string newbin = std::string("%") + SWAP_NEW_ENV + "%", current = std::string("%") + SWAP_TARGET_ENV + "%";
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      "set TRIES=0",
      ":retry",
      "ping 127.0.0.1 -n 2 > nul",
      "move /Y \"" + newbin + "\" \"" + current + "\" > nul 2>&1",
      "if not errorlevel 1 goto ok",
      "set /a TRIES+=1",
      "if %TRIES% LSS 30 goto retry",
      "echo Nao foi possivel substituir o launcher. Feche o Vintaro e rode o instalador do site.",
      "echo O launcher novo esta em: \"" + newbin + "\"",
      "pause",
      "goto fim",
      ":ok",
      "start \"\" \"" + current + "\"",
      ":fim",
      "del \"%~f0\"",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::map<std::string, std::string> _swap_env(const std::string& newbin, const std::string& current) {
  auto env = _relaunch_env();
  env[SWAP_NEW_ENV] = newbin;
  env[SWAP_TARGET_ENV] = current;
  return env;
}

std::vector<std::string> _swap_command(const std::string& script_path) { return {"cmd", "/c", script_path}; }

bool _swap_unix(const fs::path& current, const fs::path& newbin) {
  // Windows cannot replace a running executable: it swaps through its script.
  if (platform::is_windows()) return false;
  // Placement: the verified file sits in the private temporary directory,
  // which is often on another file system than the executable (a tmpfs), and
  // a rename cannot cross file systems. So the file is renamed over the
  // executable directly when that works; when the rename fails with EXDEV it
  // is first copied into a file created exclusively (mkstemp) in the
  // executable's own directory, and that copy is renamed over the
  // executable. Either way the executable's path switches from the complete
  // old file to the complete new one in a single rename.
  if (!platform::set_executable(newbin)) return false;
  // The new file, its mode included, is on disk before it takes the
  // executable's name, and the name is on disk before the new process runs:
  // a power cut never leaves an empty launcher behind.
  if (!files::sync_path(newbin)) return false;
  std::error_code ec;
  fs::rename(newbin, current, ec);
  if (ec) {
    if (ec != std::errc::cross_device_link) return false;
    auto staged =
        platform::stage_copy_beside(current.parent_path(), newbin, platform::path_to_utf8(current.filename()));
    if (!staged) return false;
    fs::rename(*staged, current, ec);
    if (ec) {
      fs::remove(*staged, ec);  // best effort: a hidden ".new-" file is all that could stay
      return false;
    }
    // The copy is in place; the original left in the private directory is
    // only litter there.
    fs::remove(newbin, ec);
  }
  files::sync_dir(current.parent_path());  // nothing left to undo: the start that follows runs the new file
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  proc::exec_replace(current, _relaunch_argv(current, args::process_args()), _relaunch_env());
  return false;  // the new executable is in place and is what the next start runs
}

bool _swap_windows(const fs::path& current, const fs::path& newbin) {
  try {
    fs::path cur = current, nb = newbin;
    cur.make_preferred();
    nb.make_preferred();
    const fs::path script =
        fs::temp_directory_path() / _script_name(platform::current_pid(), platform::random_uuid_hex());
    {
      std::ofstream out(script, std::ios::binary | std::ios::trunc);
      const std::string text = _swap_script();
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) return false;
    }
    auto argv = _swap_command(platform::path_to_utf8(script));
    argv[0] = platform::system_program("cmd.exe");  // never a cmd.exe beside the download
    return proc::spawn_detached(argv, _swap_env(platform::path_to_utf8(nb), platform::path_to_utf8(cur)));
  } catch (const std::exception&) {
    return false;
  }
}

bool try_self_update(const config::Config& cfg, const LauncherInfo& info, const net::DownloadProgress& progress) {
  if (!can_self_update(info, cfg)) return false;
  try {
    const std::string rel = download_rel(info, cfg.platform);
    net::DownloadOptions opts;
    if (info.binary_sha256 && !info.binary_sha256->empty()) opts.expected_sha256 = info.binary_sha256;
    if (info.binary_size_negative) return false;  // no file has that size
    opts.expected_size = info.binary_size;
    opts.progress = progress;
    const fs::path current = runmode::executable_path();
    const fs::path tmp = download_dir(current.filename());
    const fs::path newbin = tmp / current.filename();
    // From the servers that gave the release, in order: a server that fails
    // the download, or serves other bytes than the manifest's, passes it on
    // to the next.
    std::vector<std::string> hosts = info.hosts;
    if (hosts.empty()) hosts.push_back(cfg.base_url);
    for (std::size_t i = 0;; ++i) {
      try {
        release::Source src = cfg.source();
        src.base_url = hosts[i];
        net::download(src.launcher_download_url(rel), newbin, opts);
        break;
      } catch (const std::exception&) {
        if (i + 1 >= hosts.size()) throw;
      }
    }
    if (platform::is_windows()) return _swap_windows(current, newbin);
    return _swap_unix(current, newbin);
  } catch (const std::exception&) {
    // NetError, a body cut short, file-system failures: the running launcher
    // stays as it is.
    return false;
  }
}

}  // namespace vintaro_launcher::selfupdate
