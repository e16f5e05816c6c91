#include "vintaro_launcher/launcher/selfupdate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/os/args.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/version.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vintaro_launcher::selfupdate {

namespace {

// The download path for the configured platform, or "" when there is none.
std::string download_rel(const LauncherInfo& info, const std::string& platform) {
  auto it = info.download.find(_dl_key(platform));
  return it == info.download.end() ? "" : it->second;
}

// A new directory "vintaro-launcher-<random>" in the system's temporary
// directory that only this user can enter.
fs::path make_private_tmpdir() {
  const fs::path base = fs::temp_directory_path();
#ifndef _WIN32
  std::string tmpl = (base / (std::string(TMP_PREFIX) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return fs::path(buf.data());  // mkdtemp creates it with mode 0700
#else
  // The Windows temporary directory is already private to the user.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / (std::string(TMP_PREFIX) + platform::random_uuid_hex().substr(0, 12));
    if (fs::create_directory(dir)) return dir;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "temporary directory");
#endif
}

#ifndef _WIN32
// Copies `src` into a new file created exclusively (mkstemp) in `dir`, with
// mode 0755 and flushed to disk. Returns its path, or nullopt (nothing left
// behind) on failure.
std::optional<fs::path> stage_beside(const fs::path& dir, const fs::path& src, const std::string& name) {
  std::string tmpl = (dir / ("." + name + ".new-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int out = mkstemp(buf.data());
  if (out < 0) return std::nullopt;
  fs::path staged(buf.data());
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  char block[65536];
  while (ok) {
    ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, block + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ok = false;
      else done += w;
    }
  }
  if (in >= 0) ::close(in);
  if (ok && (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) ok = false;
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(staged.c_str());
    return std::nullopt;
  }
  return staged;
}
#endif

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
  std::vector<std::string> argv{current.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string _script_name(long pid, const std::string& uuid_hex) {
  return std::string(SCRIPT_PREFIX) + std::to_string(pid) + "_" + uuid_hex.substr(0, 8) + ".bat";
}

std::string _swap_script(const std::string& newbin, const std::string& current) {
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

std::vector<std::string> _swap_command(const std::string& script_path) { return {"cmd", "/c", script_path}; }

bool _swap_unix(const fs::path& current, const fs::path& newbin) {
#ifndef _WIN32
  // Placement: the verified file sits in the private temporary directory,
  // which is often on another file system than the executable (a tmpfs), and
  // a rename cannot cross file systems. So the file is renamed over the
  // executable directly when that works; when the rename fails with EXDEV it
  // is first copied into a file created exclusively (mkstemp) in the
  // executable's own directory, and that copy is renamed over the
  // executable. Either way the executable's path switches from the complete
  // old file to the complete new one in a single rename.
  if (::chmod(newbin.c_str(), 0755) != 0) return false;
  if (std::rename(newbin.c_str(), current.c_str()) != 0) {
    if (errno != EXDEV) return false;
    auto staged = stage_beside(current.parent_path(), newbin, current.filename().string());
    if (!staged) return false;
    if (std::rename(staged->c_str(), current.c_str()) != 0) {
      ::unlink(staged->c_str());
      return false;
    }
    ::unlink(newbin.c_str());
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  proc::exec_replace(current, _relaunch_argv(current, args::process_args()), _relaunch_env());
  return false;  // the new executable is in place and is what the next start runs
#else
  (void)current;
  (void)newbin;
  return false;
#endif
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
      const std::string text = _swap_script(nb.string(), cur.string());
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) return false;
    }
    return proc::spawn_detached(_swap_command(script.string()), _relaunch_env());
  } catch (const std::exception&) {
    return false;
  }
}

bool try_self_update(const config::Config& cfg, const LauncherInfo& info, const net::DownloadProgress& progress) {
  if (!can_self_update(info, cfg)) return false;
  try {
    const std::string url = cfg.launcher_download_url(download_rel(info, cfg.platform));
    net::DownloadOptions opts;
    if (info.binary_sha256 && !info.binary_sha256->empty()) opts.expected_sha256 = info.binary_sha256;
    if (info.binary_size_negative) return false;  // no file has that size
    opts.expected_size = info.binary_size;
    opts.progress = progress;
    const fs::path current = runmode::executable_path();
    const fs::path tmp = make_private_tmpdir();
    const fs::path newbin = tmp / current.filename();
    net::download(url, newbin, opts);
    if (cfg.platform == "windows") return _swap_windows(current, newbin);
    return _swap_unix(current, newbin);
  } catch (const std::exception&) {
    // NetError, a body cut short, file-system failures: the running launcher
    // stays as it is.
    return false;
  }
}

}  // namespace vintaro_launcher::selfupdate
