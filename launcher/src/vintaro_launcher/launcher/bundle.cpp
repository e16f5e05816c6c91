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
#include <thread>
#include <utility>

#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::bundle {

namespace {

constexpr std::size_t TRAILER = 16;

// Rounds of "unpack, then hold" before giving up: a round is lost only when
// another build removed the directory between the two, or held it while it
// was being replaced.
constexpr int HOLD_ATTEMPTS = 50;
constexpr auto HOLD_RETRY = std::chrono::milliseconds(20);
// A temporary directory younger than this may belong to a launcher unpacking right now.
constexpr auto TEMPORARY_AGE = std::chrono::hours(1);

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
    if (f.name == COMPLETE_FILE || f.name == IN_USE_FILE)
      throw std::runtime_error("damaged bundle: entry \"" + f.name + "\" takes a name the directory keeps");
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

// True when the file at p holds exactly `data`. Anything else (a truncated
// or altered file, a missing one, a read error) means it cannot be trusted.
bool holds(const fs::path& p, const std::string& data) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) != data.size() || ec) return false;
  std::ifstream in(p, std::ios::binary);
  std::string got(data.size(), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  if (!in || in.gcount() != static_cast<std::streamsize>(got.size())) return false;
  return got == data;  // the very bytes: stronger than equal digests, and cheaper
}

// Writes again, each through a temporary file renamed over it, every file of
// a held bundle directory that no longer holds the bundle's bytes. Other
// processes may be reading the directory: it is never emptied.
void repair(const fs::path& dir, const std::vector<File>& files) {
  std::set<fs::path> made;
  for (const auto& f : files) {
    const fs::path rel = platform::path_from_utf8(f.name);
    const fs::path p = dir / rel;
    if (holds(p, f.data)) continue;
    make_parents(dir, rel, made);
    const fs::path tmp = p.parent_path() / (".repair-" + random_suffix());
    files::replace_atomically(p, f.data, tmp);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
}

// Unpacks the files into a fresh temporary directory under `parent`, whole
// and synced, COMPLETE_FILE last.
fs::path unpack_temporary(const std::vector<File>& files, const fs::path& parent) {
  std::error_code ec;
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
    write_file(tmp / COMPLETE_FILE, "");
    if (!files::sync_dir(tmp)) files::throw_error("cannot sync directory", tmp, errno);
  } catch (...) {
    fs::remove_all(tmp, ec);
    throw;
  }
  return tmp;
}

// Removes a bundle directory unless a process holds it in use; true when
// it was removed (or was gone). COMPLETE_FILE goes first, under the
// exclusive lock: whoever holds the directory next sees it is no longer
// whole and unpacks again.
bool remove_unused(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) return true;
  if (!fs::is_directory(st)) return fs::remove(dir, ec);  // not ours to hold: a stray file
  std::unique_ptr<filelock::FileLock> claim;
  try {
    claim = filelock::FileLock::try_lock(dir / IN_USE_FILE);
  } catch (const std::exception&) {
    return false;  // gone meanwhile, or not lockable: left alone
  }
  if (!claim) return false;
  fs::remove(dir / COMPLETE_FILE, ec);
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != IN_USE_FILE) entries.push_back(it->path());
  for (const auto& e : entries) fs::remove_all(e, ec);
  claim.reset();  // removes the lock file
  // Only the empty directory: a launcher may have moved a new one in meanwhile.
  fs::remove(dir, ec);
  return !ec;
}

// Removes the directories of other bundles that nobody uses, and stale temporaries.
void remove_others(const fs::path& parent, const fs::path& keep) {
  std::error_code ec;
  std::vector<fs::path> others;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path() != keep) others.push_back(it->path());
  for (const auto& p : others) {
    std::error_code ec2;
    if (platform::path_to_utf8(p.filename()).rfind(".tmp-", 0) == 0) {
      auto age = fs::file_time_type::clock::now() - fs::last_write_time(p, ec2);
      if (!ec2 && age >= TEMPORARY_AGE) fs::remove_all(p, ec2);
      continue;
    }
    remove_unused(p);
  }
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

std::optional<std::uint64_t> _signature_start(std::string_view head, std::uint64_t size) {
  auto u16 = [&](std::size_t at) { return at + 2 <= head.size() ? get_le(head.data() + at, 2) : ~0ULL; };
  auto u32 = [&](std::size_t at) { return at + 4 <= head.size() ? get_le(head.data() + at, 4) : ~0ULL; };
  if (head.substr(0, 2) != "MZ") return std::nullopt;
  const std::uint64_t pe = u32(0x3C);
  if (pe > head.size() || head.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  const std::size_t optional_header = pe + 24;
  // The data directories follow the optional header's fixed fields, whose
  // size depends on its kind: PE32 or PE32+.
  std::size_t count_at = 0, directories = 0;
  switch (u16(optional_header)) {
    case 0x10b: count_at = optional_header + 92; directories = optional_header + 96; break;
    case 0x20b: count_at = optional_header + 108; directories = optional_header + 112; break;
    default: return std::nullopt;
  }
  constexpr std::size_t SECURITY = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY: a file offset, not an address
  if (u32(count_at) == ~0ULL || u32(count_at) <= SECURITY) return std::nullopt;
  const std::uint64_t offset = u32(directories + 8 * SECURITY), length = u32(directories + 8 * SECURITY + 4);
  if (offset == ~0ULL || length == ~0ULL || length == 0 || offset > size || size - offset != length)
    return std::nullopt;
  return offset;
}

namespace {

// Where the bundle's trailer ends in a file of `size` bytes: the end of the
// file, or, in a Windows executable signed after it was packaged, the start
// of its Authenticode signature (the certificate table, which signing
// appends as the last thing in the file) less the zero bytes (at most 7)
// that pad the file to 8 bytes before it. The trailer's last byte is never 0.
std::uint64_t content_end(std::istream& in, std::uint64_t size) {
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 4096)), '\0');
  in.seekg(0);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (!in) return size;
  const auto signature = _signature_start(head, size);
  if (!signature) return size;
  std::uint64_t end = *signature;
  char pad[8];
  const std::uint64_t n = std::min<std::uint64_t>(end, 7);
  in.seekg(static_cast<std::streamoff>(end - n));
  in.read(pad, static_cast<std::streamsize>(n));
  if (!in) return size;
  for (std::uint64_t i = n; i > 0 && pad[i - 1] == 0; --i) --end;
  return end;
}

}  // namespace

bool has_bundle(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = content_end(in, static_cast<std::uint64_t>(in.tellg()));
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
  auto size = content_end(in, static_cast<std::uint64_t>(in.tellg()));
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

Unpacked materialize(const std::vector<File>& files, const fs::path& root) {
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
  const fs::path parent = root / "bundle";
  const fs::path dir = parent / digest.hex().substr(0, 16);

  std::error_code ec;
  fs::create_directories(parent);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);

  // The directory is used only once held, and held only while whole: a
  // build that removes it takes it exclusively and drops COMPLETE_FILE first.
  bool fresh = false;  // moved into place by the round before
  for (int attempt = 0; attempt < HOLD_ATTEMPTS; ++attempt) {
    const bool written_now = std::exchange(fresh, false);
    if (fs::exists(dir / COMPLETE_FILE, ec)) {
      std::unique_ptr<filelock::SharedLock> hold = filelock::SharedLock::try_hold(dir / IN_USE_FILE);
      if (!hold) {
        std::this_thread::sleep_for(HOLD_RETRY);  // being removed: unpack again once it is gone
        continue;
      }
      if (fs::exists(dir / COMPLETE_FILE, ec)) {
        if (!written_now) repair(dir, files);
        remove_others(parent, dir);
        return {dir, std::move(hold)};
      }
      continue;  // removed before it was held
    }
    const fs::path tmp = unpack_temporary(files, parent);
    files::rename(tmp, dir, ec);  // a scanner may still read the files just written: it waits
    if (ec) {
      // Another launcher of this build won the race, or a leftover that is
      // not whole stands in the way.
      fs::remove_all(tmp, ec);
      if (!fs::exists(dir / COMPLETE_FILE, ec)) remove_unused(dir);
    } else {
      fresh = true;
      files::sync_dir(parent);  // the name, too: a cache that vanishes is only written again
    }
  }
  throw std::runtime_error("cannot hold the bundle directory " + platform::path_to_utf8(dir) +
                           ": other launchers keep removing or replacing it");
}

}  // namespace vintaro_launcher::bundle
