/*
 * Reads whole files under an optional size cap and writes files durably. write_synced creates its
 * file through open_fresh, hands the Producer a Sink that writes into it, then syncs and closes
 * it. replace_with writes a temporary file that way and renames it over the target, removing the
 * temporary on any failure. create_directories_synced and free_space climb a path to its nearest
 * existing ancestor.
 */
#include "vintaro_launcher/os/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::files {

void throw_error(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

FilePtr open(const fs::path& p, const char* mode) {
  FilePtr f(platform::fopen_path(p, mode));
  if (!f) throw_error("cannot open file", p, errno);
  return f;
}

std::string read_all(const fs::path& p, std::optional<std::size_t> max_bytes) {
  FilePtr f = open(p, "rb");
  std::string data;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    // Asks for at most one byte past the cap: with max_bytes 10, want is 11. An 11-byte file
    // reaches size 11 and throws EFBIG; a 10-byte one reads 10 < 11 and ends.
    if (max_bytes) want = std::min(want, *max_bytes + 1 - data.size());
    const std::size_t n = std::fread(buf, 1, want, f.get());
    data.append(buf, n);
    if (max_bytes && data.size() > *max_bytes) throw_error("file too large", p, EFBIG);
    // A short read is either end of file or an error, and ferror tells the two apart.
    if (n < want) {
      if (std::ferror(f.get())) throw_error("cannot read file", p, errno ? errno : EIO);
      break;
    }
  }
  return data;
}

std::optional<std::string> read_if_exists(const fs::path& p, std::optional<std::size_t> max_bytes) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot examine", p, ec);
    return std::nullopt;
  }
  if (fs::is_directory(st)) throw_error("is a directory", p, EISDIR);
  return read_all(p, max_bytes);
}

std::optional<std::string> try_read(const fs::path& p) {
  try {
    return read_all(p);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;  // the caller's rule: unreadable reads as missing
  }
}

std::FILE* open_fresh(const fs::path& p) {
  // A few rounds: something that reappears at p as fast as it is removed is
  // an attack, and the exclusive creation refuses it.
  for (int round = 0; round < 4; ++round) {
    std::error_code ec;
    // What cannot be removed makes the creation below fail, which reports it.
    fs::remove(p, ec);
    std::FILE* f = detail::create_new(p);
    // Only EEXIST, meaning a name appeared at p between the removal and the creation, earns
    // another round.
    if (f || errno != EEXIST) return f;
  }
  errno = EEXIST;
  return nullptr;
}

void create_directories_synced(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects the missing levels deepest first: for a/b/c where only a exists, that is a/b/c and
  // a/b. A root is its own parent, which ends the walk.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) return;
  fs::create_directories(dir);
  // A new directory's name lives in its parent, so a/b and then a are synced.
  for (const auto& p : missing) {
    if (!sync_dir(p.parent_path())) throw_error("cannot sync directory", p.parent_path(), errno);
  }
}

void write_synced(const fs::path& p, const Producer& produce) {
  FilePtr f(open_fresh(p));
  if (!f) throw_error("cannot write file", p, errno);
  const Sink put = [&](std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
      throw_error("cannot write file", p, errno ? errno : EIO);
  };
  produce(put);
  // The file is synced before it is closed. release lets fclose's failure be seen without FilePtr
  // closing the file again.
  if (!sync(f.get())) throw_error("cannot sync file", p, errno ? errno : EIO);
  if (std::fclose(f.release()) != 0) throw_error("cannot write file", p, errno ? errno : EIO);
}

void write_synced(const fs::path& p, std::string_view data) {
  write_synced(p, [data](const Sink& put) { put(data); });
}

namespace {

void replace_with(const fs::path& p, const Producer& produce, const fs::path& tmp) {
  try {
    write_synced(tmp, produce);
    rename_durable(tmp, p);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);  // gone already when only the directory sync failed
    throw;
  }
}

}  // namespace

fs::path tmp_beside(const fs::path& p) {
  fs::path tmp = p;
  tmp += ".tmp";
  return tmp;
}

void replace_atomically(const fs::path& p, std::string_view data, const fs::path& tmp) {
  replace_with(p, [data](const Sink& put) { put(data); }, tmp);
}

void replace_atomically(const fs::path& p, std::string_view data) { replace_atomically(p, data, tmp_beside(p)); }

void replace_atomically(const fs::path& p, const Producer& produce) { replace_with(p, produce, tmp_beside(p)); }

std::optional<std::uint64_t> free_space(const fs::path& p) {
  // A directory an update is about to create counts with the disk it will be on.
  fs::path at = p.empty() ? fs::path(".") : p;
  std::error_code ec;
  // For example, downloads/new climbs to downloads and then to the current directory. A root that
  // does not exist is its own parent and gives nullopt.
  while (!fs::exists(at, ec)) {
    fs::path up = at.parent_path();
    if (up.empty()) up = ".";
    if (up == at) return std::nullopt;
    at = std::move(up);
  }
  return detail::free_space_of(at);
}

}  // namespace vintaro_launcher::files
