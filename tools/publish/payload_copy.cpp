#include "payload_copy.hpp"

#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "durable.hpp"
#include "store_writer.hpp"
#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace vintaro_publish {

namespace files = vintaro_launcher::files;
namespace manifest = vintaro_launcher::manifest;
namespace sha256 = vintaro_launcher::sha256;

namespace {

// What the live release of a tree lists: path -> (sha256, size). Empty when
// there is none or it cannot be read: every file is then copied.
std::map<std::string, std::pair<std::string, std::uint64_t>> published_files(const fs::path& tree) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  try {
    const manifest::json m = manifest::load(tree / "manifest.json");
    for (const auto& f : m.at("game").at("files"))
      out.emplace(f.at("path").get<std::string>(),
                  std::pair{f.at("sha256").get<std::string>(), f.at("size").get<std::uint64_t>()});
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// Copies `from` to the new file `to`, and returns the SHA-256 of the bytes
// written.
std::string copy_hashing(const fs::path& from, const fs::path& to) {
  files::FilePtr in = files::open(from, "rb");
  files::FilePtr out(files::open_fresh(to));
  if (!out) files::throw_error("cannot write file", to, errno);
  sha256::Hasher digest;
  thread_local std::string buf(1u << 20, '\0');  // one per worker, for the whole copy
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0) {
      digest.update(buf.data(), n);
      if (std::fwrite(buf.data(), 1, n, out.get()) != n) files::throw_error("cannot write file", to, errno ? errno : EIO);
    }
    if (n < buf.size()) {
      if (std::ferror(in.get())) files::throw_error("cannot read", from, errno ? errno : EIO);
      break;
    }
  }
  if (std::fclose(out.release()) != 0) files::throw_error("cannot write file", to, errno ? errno : EIO);
  return digest.hex();
}

}  // namespace

std::map<std::string, std::string> copy_payload(const fs::path& src, const fs::path& dst, const fs::path& tree,
                                                Workers& workers) {
  struct Item {
    fs::path from, to;
    std::string rel;
    fs::perms perms;
    std::uint64_t size;
  };
  std::vector<Item> items;
  std::set<fs::path> dirs{dst};
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    fs::file_status st = fs::status(it->path());
    if (!fs::is_regular_file(st)) continue;
    const fs::path rel = it->path().lexically_relative(src);
    Item item{it->path(), dst / rel, rel.generic_string(), st.permissions() & fs::perms::mask,
              fs::file_size(it->path())};
    for (fs::path p = item.to.parent_path(); p != dst && dirs.insert(p).second; p = p.parent_path()) {
    }
    items.push_back(std::move(item));
  }
  for (const auto& d : dirs) fs::create_directories(d);  // a folder sorts before what it holds
  const auto published = published_files(tree);
  const fs::path live = tree / "payload";
  // Only files of the live payload itself are linked: none reached through
  // a symbolic link, which could lead out of the tree.
  std::error_code live_ec;
  const fs::path real_tree = fs::canonical(tree, live_ec);
  const fs::path real_live = live_ec ? fs::path() : fs::canonical(live, live_ec);
  const bool may_link = !live_ec && real_live == real_tree / "payload";
  std::vector<std::string> digests(items.size());
  DurableBatch batch(items.size());
  workers.run(items.size(), [&](std::size_t i) {
    const Item& item = items[i];
    const fs::path tmp = temporary_name(item.to);
    try {
      // Linked when both copies hold what the live manifest lists; any doubt
      // (unreadable, changed, elsewhere) means a copy.
      const auto link_live = [&]() -> bool {
        auto p = published.find(item.rel);
        if (!may_link || p == published.end() || p->second.second != item.size) return false;
        const fs::path old = live / item.rel;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(old, ec);
        if (!fs::is_regular_file(st) || (st.permissions() & fs::perms::mask) != item.perms ||
            fs::file_size(old, ec) != item.size || fs::canonical(old, ec) != real_live / item.rel)
          return false;
        try {
          if (manifest::sha256_file(item.from) != p->second.first || manifest::sha256_file(old) != p->second.first)
            return false;
        } catch (const std::exception&) {
          return false;
        }
        fs::create_hard_link(old, tmp, ec);
        if (ec) return false;
        digests[i] = p->second.first;
        return true;
      };
      const bool linked = link_live();
      if (!linked) {
        digests[i] = copy_hashing(item.from, tmp);
        fs::permissions(tmp, item.perms, fs::perm_options::replace);
      }
    } catch (...) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw;
    }
    batch.set(i, tmp, item.to);
  });
  batch.put_in_place(workers);
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
    if (!files::sync_dir(*d)) files::throw_error("cannot sync", *d, errno ? errno : EIO);
  std::map<std::string, std::string> by_rel;
  for (std::size_t i = 0; i < items.size(); ++i) by_rel.emplace(items[i].rel, std::move(digests[i]));
  return by_rel;
}


}  // namespace vintaro_publish
