// The parts of the platform facts that are the same code everywhere.
#include "vintaro_launcher/os/platform.hpp"

#include <random>

#include "vintaro_launcher/base/textutil.hpp"

namespace vintaro_launcher::platform {

const char* os_name(Os os) {
  switch (os) {
    case Os::windows: return "windows";
    case Os::linux: return "linux";
    case Os::mac: return "mac";
  }
  // Reached only for a value outside the three enumerators; it falls back to the linux name, so
  // the result is never null.
  return "linux";
}

std::optional<Os> parse_os(std::string_view name) {
  // Tries each system against os_name, so only the exact strings os_name writes are accepted,
  // case-sensitively: "Windows" or "" give nullopt.
  for (Os os : {Os::windows, Os::linux, Os::mac}) {
    if (name == os_name(os)) return os;
  }
  return std::nullopt;
}

std::string random_uuid_hex() {
  unsigned char b[16];
  // The system generator comes first; std::random_device fills the bytes only when it fails,
  // keeping the low 8 bits of each call.
  if (!random_bytes(b, sizeof b)) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Version nibble: the high four bits of byte 6 become 0100, so the 13th hex digit is always 4
  // (0xa7 becomes 0x47).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Variant: the top two bits of byte 8 become 10, so the 17th hex digit is 8, 9, a or b (0x5c
  // becomes 0x9c).
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return textutil::to_hex(b, sizeof b);
}

std::optional<std::string> user_folder(const EnvLookup& env, const std::string& var, const KnownFolderLookup& known,
                                       KnownFolder folder) {
  // A variable set to "" counts as unset and falls through to the known folder.
  if (auto v = env(var); v && !v->empty()) return v;
  if (known) {
    if (auto k = known(folder); k && !k->empty()) return k;
  }
  return std::nullopt;
}

bool zone_is_untrusted(std::string_view text) {
  bool untrusted = false;
  // The callback returns true to go on to the next line and false to stop. It stops at the first
  // ZoneId line whatever its value.
  textutil::for_each_part(text, '\n', [&untrusted](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "ZoneId=";
    if (line.substr(0, key.size()) != key) return true;
    // The first ZoneId line decides.
    const std::string_view value = line.substr(key.size());
    // More than nine digits could overflow int. Such a value, an empty one or a non-digit ("3a")
    // stops the scan with untrusted still false.
    if (value.empty() || value.size() > 9) return false;
    int zone = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return false;
      zone = zone * 10 + (c - '0');
    }
    // "ZoneId=3\r" trims to "ZoneId=3" and gives zone 3, so untrusted; "ZoneId=2" gives false.
    untrusted = zone >= 3;
    return false;
  });
  return untrusted;
}

std::string windows_home_for(const EnvLookup& env, const KnownFolderLookup& known) {
  if (auto v = user_folder(env, "USERPROFILE", known, KnownFolder::profile)) return *v;
  // Here both values only need to be set, even to "": "C:" and "\\home" give "C:\\home".
  auto drive = env("HOMEDRIVE"), path = env("HOMEPATH");
  if (drive && path) return *drive + *path;
  return {};
}

fs::path path_from_utf8(const std::string& s) {
#ifdef _WIN32
  return fs::path(std::u8string(s.begin(), s.end()));
#else
  return fs::path(s);
#endif
}

std::string path_to_utf8(const fs::path& p) {
#ifdef _WIN32
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
#else
  return p.string();
#endif
}

const char* tcl_library_name() { return is_windows() ? "tcl86t.dll" : "libtcl8.6.so"; }

const char* tk_library_name() { return is_windows() ? "tk86t.dll" : "libtk8.6.so"; }

}  // namespace vintaro_launcher::platform
