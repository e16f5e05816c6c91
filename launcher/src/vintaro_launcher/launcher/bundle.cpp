#include "vintaro_launcher/launcher/bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::bundle {

namespace {

constexpr std::size_t TRAILER = 16;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// An entry up to its data: u32 name length, name, u64 data length.
std::string entry_head(const File& f) {
  std::string head;
  put_u32(head, static_cast<std::uint32_t>(f.name.size()));
  head += f.name;
  put_u64(head, f.data.size());
  return head;
}

// What follows the entries: u64 payload length, magic.
std::string trailer(std::uint64_t payload) {
  std::string out;
  put_u64(out, payload);
  out.append(MAGIC, 8);
  return out;
}

std::string random_suffix() {
  std::random_device rd;
  std::string s;
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 10; ++i) s.push_back(chars[rd() % 36]);
  return s;
}

// The name as it may appear in a message: control bytes escaped.
std::string printable(std::string_view name) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Refuses the whole bundle before anything is read or written under a name.
void check_names(const std::vector<File>& files) {
  std::set<std::string_view> seen;
  for (const auto& f : files) {
    if (!valid_name(f.name)) throw std::runtime_error("damaged bundle: bad entry name \"" + printable(f.name) + "\"");
    if (!seen.insert(f.name).second)
      throw std::runtime_error("damaged bundle: entry \"" + printable(f.name) + "\" appears twice");
  }
}

// Creates the directories between `root` and the file `rel` names, private
// to the user like the bundle directory itself. `made` remembers those
// already there.
void make_parents(const fs::path& root, const fs::path& rel, std::set<fs::path>& made) {
  fs::path dir = root;
  for (const auto& part : rel.parent_path()) {
    dir /= part;
    if (made.count(dir)) continue;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    else if (ec) throw fs::filesystem_error("cannot create directory", dir, ec);
    made.insert(dir);
  }
}

// Written and synced: the directory that holds it is renamed into place only
// once everything in it is on disk.
void write_file(const fs::path& p, const std::string& data) { files::write_synced(p, data); }

// True when `dir` holds every file of the bundle with the bundle's own size
// and bytes. Anything else (a truncated or altered file, a missing one, a
// read error) means the cache cannot be trusted.
bool cache_matches(const fs::path& dir, const std::vector<File>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    const fs::path p = dir / platform::path_from_utf8(f.name);
    if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) != f.data.size() || ec) return false;
    std::ifstream in(p, std::ios::binary);
    std::string got(f.data.size(), '\0');
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(got.size())) return false;
    if (got != f.data) return false;  // the very bytes: stronger than equal digests, and cheaper
  }
  return true;
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || !textutil::is_valid_utf8(name)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ') return false;
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

std::string encode(const std::vector<File>& files) {
  std::string out;
  for (const auto& f : files) {
    out += entry_head(f);
    out += f.data;
  }
  out += trailer(out.size());
  return out;
}

bool has_bundle(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(in.tellg());
  if (size < TRAILER) return false;
  in.seekg(static_cast<std::streamoff>(size - 8));
  char magic[8];
  in.read(magic, 8);
  return in && std::memcmp(magic, MAGIC, 8) == 0;
}

std::optional<std::vector<File>> read(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(in.tellg());
  if (size < TRAILER) return std::nullopt;
  char trailer[TRAILER];
  in.seekg(static_cast<std::streamoff>(size - TRAILER));
  in.read(trailer, TRAILER);
  if (!in || std::memcmp(trailer + 8, MAGIC, 8) != 0) return std::nullopt;
  std::uint64_t plen = get_le(trailer, 8);
  if (plen > size - TRAILER) throw std::runtime_error("damaged bundle trailer");
  std::string payload(plen, '\0');
  in.seekg(static_cast<std::streamoff>(size - TRAILER - plen));
  in.read(payload.data(), static_cast<std::streamsize>(plen));
  if (!in) throw std::runtime_error("cannot read bundle");

  std::vector<File> files;
  std::size_t pos = 0;
  auto need = [&](std::uint64_t n) {
    if (n > payload.size() - pos) throw std::runtime_error("damaged bundle entry");
  };
  while (pos < payload.size()) {
    need(4);
    auto nlen = get_le(payload.data() + pos, 4);
    pos += 4;
    need(nlen);
    std::string name = payload.substr(pos, nlen);
    pos += nlen;
    need(8);
    auto dlen = get_le(payload.data() + pos, 8);
    pos += 8;
    need(dlen);
    files.push_back({std::move(name), payload.substr(pos, dlen)});
    pos += dlen;
  }
  return files;
}

fs::path cache_root() {
  if (platform::is_windows()) return paths::app_data_dir() / "cache";
  auto xdg = paths::getenv_opt("XDG_CACHE_HOME");
  fs::path base = (xdg && !xdg->empty()) ? platform::path_from_utf8(*xdg) : paths::home_dir() / ".cache";
  return base / "vintaro";
}

fs::path materialize(const std::vector<File>& files, const fs::path& root) {
  check_names(files);
  // Named by the digest of the bundle's encoding, hashed entry by entry
  // rather than encoded again: a Tcl/Tk runtime makes that megabytes.
  sha256::Hasher digest;
  std::uint64_t payload = 0;
  for (const auto& f : files) {
    const std::string head = entry_head(f);
    digest.update(head.data(), head.size());
    digest.update(f.data.data(), f.data.size());
    payload += head.size() + f.data.size();
  }
  const std::string tail = trailer(payload);
  digest.update(tail.data(), tail.size());
  fs::path parent = root / "bundle";
  fs::path dir = parent / digest.hex().substr(0, 16);
  std::error_code ec;
  if (fs::exists(dir / ".complete", ec)) {
    if (cache_matches(dir, files)) return dir;
    // Damaged since it was written: unpack again over it.
    fs::remove_all(dir, ec);
    if (ec) throw std::runtime_error("cannot replace damaged bundle cache " + platform::path_to_utf8(dir));
  }

  fs::create_directories(parent);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::path tmp = parent / (".tmp-" + random_suffix());
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
  try {
    std::set<fs::path> made;
    for (const auto& f : files) {
      const fs::path rel = platform::path_from_utf8(f.name);
      make_parents(tmp, rel, made);
      write_file(tmp / rel, f.data);
      fs::permissions(tmp / rel, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    write_file(tmp / ".complete", "");
    if (!files::sync_dir(tmp)) files::throw_error("cannot sync directory", tmp, errno);
    // A scanner may still read the files just written: the rename waits for it.
    files::rename(tmp, dir, ec);
    if (ec) {
      // Another launcher won the race, or a damaged directory is in the way.
      if (!fs::exists(dir / ".complete")) {
        fs::remove_all(dir, ec);
        files::rename(tmp, dir, ec);
        if (ec) throw fs::filesystem_error("cannot rename", tmp, dir, ec);
      } else {
        fs::remove_all(tmp, ec);
      }
    }
    files::sync_dir(parent);  // the name, too: a cache that vanishes is only written again
  } catch (...) {
    fs::remove_all(tmp, ec);
    throw;
  }
  // Drop the directories of other bundles (earlier versions) and stale temporaries.
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path() == dir) continue;
    std::error_code ec2;
    if (platform::path_to_utf8(it->path().filename()).rfind(".tmp-", 0) == 0) {
      // A temporary may belong to a launcher extracting right now: only old ones go.
      auto age = fs::file_time_type::clock::now() - fs::last_write_time(it->path(), ec2);
      if (ec2 || age < std::chrono::hours(1)) continue;
    }
    fs::remove_all(it->path(), ec2);
  }
  return dir;
}

}  // namespace vintaro_launcher::bundle
