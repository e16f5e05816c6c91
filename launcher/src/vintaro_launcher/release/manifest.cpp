#include "vintaro_launcher/release/manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::manifest {

namespace {

using files::FilePtr;
using files::throw_error;


unsigned char fold(unsigned char c, bool fold_case) {
  if (c == '/') return 0;  // the separator sorts before every character of a name
  if (fold_case && c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  return c;
}

}  // namespace

std::string sha256_file(const fs::path& path) {
  FilePtr f = files::open(path, "rb");
  sha256::Hasher digest;
  // One buffer per thread: hashing many small files allocates nothing.
  thread_local std::vector<unsigned char> buf(CHUNK);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    digest.update(buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(f.get())) throw_error("cannot read file", path, errno ? errno : EIO);
      if (std::feof(f.get())) break;
    }
  }
  return digest.hex();
}

std::string sha256_hex(std::string_view data) { return sha256::hex(data); }

// Comparing component by component is the same as comparing the whole texts
// with the separator ranked below every other character: at the first
// difference either both are inside the same component, or one component
// ended there and is a prefix of the other.
bool _path_order_less(std::string_view a, std::string_view b, bool fold_case) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char ca = fold(static_cast<unsigned char>(a[i]), fold_case);
    unsigned char cb = fold(static_cast<unsigned char>(b[i]), fold_case);
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

std::optional<std::string> unportable_name(std::string_view rel, std::string_view target) {
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7f) return std::string("control character in the name");
  if (target != "windows") return std::nullopt;
  static const std::vector<std::string> devices = [] {
    std::vector<std::string> d{"CON", "PRN", "AUX", "NUL"};
    for (const char* stem : {"COM", "LPT"}) {
      for (char n = '0'; n <= '9'; ++n) d.push_back(std::string(stem) + n);
      for (const char* sup : {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"}) d.push_back(std::string(stem) + sup);
    }
    return d;
  }();
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view component = rel.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (std::size_t bad = component.find_first_of("<>:\"|?*\\"); bad != std::string_view::npos)
      return std::string("character '") + component[bad] + "' is not allowed in a windows name";
    if (component.back() == '.' || component.back() == ' ') return std::string("a windows name cannot end in a dot or a space");
    // The device names are reserved whatever follows the first dot, in any
    // case, and with spaces before that dot.
    std::string stem(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(devices.begin(), devices.end(), stem) != devices.end())
      return "'" + stem + "' is a reserved device name on windows";
  }
  return std::nullopt;
}

namespace {

// Components of a path; nullopt when it is absolute, holds a ".." or (windows)
// a colon, or is not UTF-8.
std::optional<std::vector<std::string_view>> launch_components(std::string_view path, bool windows) {
  if (path.empty() || path.front() == '/' || (windows && path.front() == '\\')) return std::nullopt;
  if (!textutil::is_valid_utf8(path)) return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = windows ? path.find_first_of("/\\", start) : path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || (windows && part.find(':') != std::string_view::npos)) return std::nullopt;
    out.push_back(part);
  }
  return out;
}

bool same_windows_name(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    const std::size_t na = textutil::utf8_sequence(a, i, &ca), nb = textutil::utf8_sequence(b, j, &cb);
    if (na == 0 || nb == 0) return false;
    if (textutil::windows_case_fold(ca) != textutil::windows_case_fold(cb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool same_payload_path(std::string_view launch, std::string_view rel, std::string_view target) {
  const bool windows = target == "windows";
  const auto a = launch_components(launch, windows);
  const auto b = launch_components(rel, windows);
  if (!a || !b || a->empty() || a->size() != b->size()) return false;
  for (std::size_t k = 0; k < a->size(); ++k)
    if (windows ? !same_windows_name((*a)[k], (*b)[k]) : (*a)[k] != (*b)[k]) return false;
  return true;
}

json scan_payload(const fs::path& payload_dir, const HashFiles& hash_files) {
  std::vector<std::string> rels;
  // Symbolic links to directories are listed but not entered (the iterator
  // does not follow them by default).
  for (auto it = fs::recursive_directory_iterator(payload_dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::u8string rel = it->path().lexically_relative(payload_dir).generic_u8string();
    rels.emplace_back(rel.begin(), rel.end());  // UTF-8 with "/" on every system
  }
  // Windows file names compare without regard to case.
  constexpr bool fold_case = platform::is_windows();
  std::sort(rels.begin(), rels.end(),
            [](const std::string& a, const std::string& b) { return _path_order_less(a, b, fold_case); });

  struct Found {
    const std::string* rel;
    fs::path full;
    fs::file_status st;
  };
  std::vector<Found> found;
  for (const auto& rel : rels) {
    fs::path full = payload_dir / platform::path_from_utf8(rel);
    fs::file_status st = fs::status(full);  // follows symbolic links
    if (fs::is_regular_file(st)) found.push_back({&rel, std::move(full), st});
  }
  std::vector<std::string> digests;
  if (hash_files) {
    std::vector<fs::path> paths;
    for (const auto& f : found) paths.push_back(f.full);
    digests = hash_files(paths);
  }
  json files = json::array();
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    json entry = json::object();
    entry["path"] = *f.rel;
    entry["sha256"] = hash_files ? digests.at(i) : sha256_file(f.full);
    entry["size"] = static_cast<std::uint64_t>(fs::file_size(f.full));
    constexpr auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((f.st.permissions() & exec_bits) != fs::perms::none) entry["mode"] = "0755";
    files.push_back(std::move(entry));
  }
  return files;
}

json build_manifest(const BuildOptions& o) {
  json game = json::object();
  game["version"] = o.game_version;
  game["channel"] = o.channel;
  game["platform"] = o.platform;
  game["launch"] = o.launch;
  game["launch_args"] = o.launch_args;
  game["files"] = scan_payload(o.payload_dir, o.hash_files);

  json launcher = json::object();
  launcher["version"] = o.launcher_version;
  launcher["min_supported"] = o.launcher_min_supported;
  launcher["self_update"] = o.launcher_self_update;
  json download = json::object();
  for (const auto& [key, rel] : o.launcher_download) download[key] = rel;
  launcher["download"] = std::move(download);
  launcher["site_url"] = o.launcher_site_url;
  if (!o.launcher_binary_sha256.empty()) {
    json binary = json::object();
    binary["sha256"] = o.launcher_binary_sha256;
    binary["size"] = o.launcher_binary_size;
    launcher["binary"] = std::move(binary);
  }

  json m = json::object();
  m["schema"] = SCHEMA;
  m["generated_at"] = o.generated_at;
  m["game"] = std::move(game);
  m["launcher"] = std::move(launcher);
  m["min_protocol_version"] = o.min_protocol_version;
  return m;
}

std::string dump_text(const json& manifest, bool crlf) {
  // Two-space indentation, ": " and "," separators, "[]"/"{}" for empty
  // containers, UTF-8 written as is; only quote, backslash and control
  // characters are escaped.
  std::string text = manifest.dump(2, ' ', false) + "\n";
  if (!crlf) return text;
  // Line feeds occur only between tokens (inside strings they are escaped).
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void dump(const json& manifest, const fs::path& path) {
  // Published beside the files it vouches for: whole or not at all, on disk
  // before its name is.
  files::replace_atomically(path, dump_text(manifest, platform::is_windows()));
}

json parse_text(std::string_view text) {
  if (!textutil::is_valid_utf8(text)) throw std::runtime_error("not valid UTF-8");
  // The JSON parser would skip a byte-order mark; a manifest must not have one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    throw std::runtime_error("unexpected UTF-8 byte-order mark at the start");
  try {
    return json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

json load(const fs::path& path) { return parse_text(files::read_all(path)); }

Semver parse_semver(std::optional<std::string_view> v) {
  if (!v || v->empty()) return {0, 0, 0};
  std::string s = textutil::strip(*v);
  s = s.substr(0, s.find('-'));
  s = s.substr(0, s.find('+'));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  parts.resize(std::max<std::size_t>(parts.size(), 3), "0");
  Semver out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::string p = textutil::strip(parts[i]);
    if (p.empty()) return {0, 0, 0};
    std::uint64_t value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return {0, 0, 0};
      unsigned d = static_cast<unsigned>(c - '0');
      // A part too large for 64 bits makes the version malformed (0.0.0)
      // rather than wrapping or saturating into a plausible-looking number.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {0, 0, 0};
      value = value * 10 + d;
    }
    out[i] = value;
  }
  return out;
}

bool semver_lt(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  return parse_semver(a) < parse_semver(b);
}

}  // namespace vintaro_launcher::manifest
