#include "vintaro_launcher/os/files.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::files {

namespace {

[[noreturn]] void throw_fs(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

std::string read_all(const fs::path& p) {
  std::unique_ptr<std::FILE, FileCloser> f(platform::fopen_path(p, "rb"));
  if (!f) throw_fs("cannot open file", p, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) throw_fs("cannot read file", p, errno ? errno : EIO);
      break;
    }
  }
  return data;
}

std::optional<std::string> read_if_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot examine", p, ec);
    return std::nullopt;
  }
  if (fs::is_directory(st)) throw_fs("is a directory", p, EISDIR);
  return read_all(p);
}

std::optional<std::string> try_read(const fs::path& p) {
  try {
    return read_all(p);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;  // the caller's rule: unreadable reads as missing
  }
}

}  // namespace vintaro_launcher::files
