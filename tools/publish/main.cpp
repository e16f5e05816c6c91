// vintaro-publish: the release publisher. Turns a payload directory into a
// signed release tree that the launcher accepts, and checks such a tree.
//
//   vintaro-publish keygen --private KEY.pem [--public KEY.pub]
//   vintaro-publish pubkey --private KEY.pem
//   vintaro-publish build --payload DIR --out DIR --channel C --platform P
//                         --game-version V --launch REL [--launch-arg A]...
//                         [--key KEY.pem | --unsigned]
//                         [--launcher FILE [--launcher-path REL]]
//                         [--launcher-version V] [--launcher-min-supported V]
//                         [--launcher-self-update] [--site-url URL]
//                         [--min-protocol-version N] [--generated-at TEXT] [--threads N]
//   vintaro-publish verify --tree DIR [--channel C] [--platform P] --pubkey B64 [--pubkey B64]
//   vintaro-publish prune --tree DIR --keep N [--dry-run]
//
// Besides payload/, a build puts the release's files into the tree's store
// (store_writer.hpp) and records the manifest in the platform's history
// (store_tree.hpp), which prune reads.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>  // renameat2 and RENAME_NOREPLACE too
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/net/sig.hpp"
#include "vintaro_launcher/os/filelock.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/release/updater.hpp"
#include "payload_checks.hpp"
#include "payload_copy.hpp"
#include "store_tree.hpp"
#include "store_writer.hpp"

namespace fs = std::filesystem;
namespace manifest = vintaro_launcher::manifest;
namespace updater = vintaro_launcher::updater;
namespace files = vintaro_launcher::files;
namespace filelock = vintaro_launcher::filelock;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* USAGE =
    "usage:\n"
    "  vintaro-publish keygen --private KEY.pem [--public KEY.pub]\n"
    "  vintaro-publish pubkey --private KEY.pem\n"
    "  vintaro-publish build --payload DIR --out DIR --channel C --platform P --game-version V --launch REL\n"
    "                        [--launch-arg A]... (--key KEY.pem | --unsigned)\n"
    "                        [--launcher FILE [--launcher-path REL]] [--launcher-version V]\n"
    "                        [--launcher-min-supported V] [--launcher-self-update] [--site-url URL]\n"
    "                        [--min-protocol-version N] [--generated-at TEXT] [--threads N]\n"
    "                        [--mirror URL]... [--rollout PERCENT]\n"
    "  vintaro-publish verify --tree DIR [--channel C] [--platform P] --pubkey B64 [--pubkey B64]\n"
    "  vintaro-publish prune --tree DIR --keep N [--dry-run]\n"
    "\n"
    "build --out OUT writes OUT/<channel>/<platform>/ (manifest.json, .sig, payload/, history/<n>.json:\n"
    "each release published there) and the tree's store, OUT/store/<hh>/<digest>: write-once objects for\n"
    "every channel and platform, only those no release of the tree has yet. It refuses a --game-version\n"
    "lower than the one published there. Upload the store first, then manifest.json, then its .sig. Any\n"
    "static server with Range support will do; serve store objects with \"Cache-Control: public,\n"
    "max-age=31536000, immutable\", manifest.json and .sig with \"no-cache\". verify --tree OUT checks\n"
    "every release of the tree (--channel, --platform: only those), store objects included; a --tree that\n"
    "is one release's folder, OUT/<channel>/<platform>, checks that one. prune --tree OUT removes\n"
    "every store object that no current manifest and none of the N newest history records of each channel\n"
    "and platform needs, older records, and temporary files of an interrupted build, listing each path it\n"
    "removed (--dry-run: would remove) relative to OUT; it follows no link out of OUT, nor does verify.\n"
    "build and prune hold OUT/.publish.lock while they work: one waits up to 60 s for another.\n"
    "--mirror names another server with the tree's layout that launchers may fetch this release's files\n"
    "from, after their own servers (repeatable, in order). --rollout offers the release to that percent of\n"
    "installed games (0 to 100; 0 halts it); a player with nothing installed always gets it.\n";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --name value options; flags listed in `flags` take no value. Repeated
// options keep every value in order.
std::multimap<std::string, std::string> parse_options(int argc, char** argv, int first,
                                                      const std::vector<std::string>& flags) {
  std::multimap<std::string, std::string> out;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) throw Failure("unexpected argument: " + a);
    std::string name = a.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      value = "1";
    } else {
      if (i + 1 >= argc) throw Failure("option --" + name + " needs a value");
      value = argv[++i];
    }
    out.emplace(name, value);
  }
  return out;
}

std::optional<std::string> opt(const std::multimap<std::string, std::string>& o, const std::string& name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  return it->second;
}

std::string need(const std::multimap<std::string, std::string>& o, const std::string& name) {
  auto v = opt(o, name);
  if (!v || v->empty()) throw Failure("missing --" + name);
  return *v;
}

std::vector<std::string> all(const std::multimap<std::string, std::string>& o, const std::string& name) {
  std::vector<std::string> out;
  auto [b, e] = o.equal_range(name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void check_known(const std::multimap<std::string, std::string>& o, const std::vector<std::string>& known) {
  for (const auto& [k, v] : o)
    if (std::find(known.begin(), known.end(), k) == known.end()) throw Failure("unknown option --" + k);
}

// One build or prune at a time works on a release tree: each holds
// <out>/.publish.lock (flock; the file goes when it is let go, also when
// its holder dies). Another one waits up to LOCK_WAIT for its turn.
constexpr const char* LOCK_FILE = ".publish.lock";
constexpr auto LOCK_WAIT = std::chrono::seconds(60);

std::unique_ptr<filelock::FileLock> lock_tree(const fs::path& out) {
  const fs::path path = out / LOCK_FILE;
  const auto until = std::chrono::steady_clock::now() + LOCK_WAIT;
  bool told = false;
  for (;;) {
    std::unique_ptr<filelock::FileLock> lock;
    try {
      lock = filelock::FileLock::try_lock(path);
    } catch (const std::system_error& e) {
      throw Failure(std::string("cannot lock the release tree: ") + e.what());
    }
    if (lock) return lock;
    if (std::chrono::steady_clock::now() >= until)
      throw Failure("another build or prune has been working on " + out.string() + " for over " +
                    std::to_string(LOCK_WAIT.count()) + " s (it holds " + path.string() +
                    "); nothing written, try again once it is done");
    if (!told) std::cerr << "vintaro-publish: waiting for another build or prune of " << out.string() << "\n";
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure("cannot read " + p.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string b64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey load_private_key(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) throw Failure("cannot read private key " + p.string() + ": " + std::strerror(errno));
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) throw Failure("not a PEM private key: " + p.string());
  PKey key(k, &EVP_PKEY_free);
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) throw Failure("not an Ed25519 private key: " + p.string());
  return key;
}

std::string public_b64(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32) throw Failure("cannot extract the public key");
  return b64(raw, len);
}

std::string sign_b64(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw Failure("signing failed");
  return b64(sig, len);
}

// Creates `path` holding `data` with permission bits `mode`, never replacing
// anything: the bytes are written and synced under a temporary name beside
// it, which is then renamed to `path` only if that name is free, also when it
// appeared after the caller looked (RENAME_NOREPLACE; a hard link where the
// file system has no such rename). A crash leaves no file or a whole one
// under `path`, never a partial one.
void create_new_file(const fs::path& path, const std::string& data, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);  // left by a crash
  // Created with its final mode, so a private key is never readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw Failure("cannot create " + tmp.string() + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    fs::remove(tmp, ec);
    throw Failure("cannot write " + path.string());
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size() && files::sync(f);
  if (std::fclose(f) != 0 || !ok) {
    fs::remove(tmp, ec);
    throw Failure("cannot write " + path.string());
  }
  int placed = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  int err = errno;
  if (placed != 0 && (err == EINVAL || err == ENOSYS || err == ENOTSUP)) {
    placed = ::link(tmp.c_str(), path.c_str());
    err = errno;
  }
  fs::remove(tmp, ec);  // gone after a rename; after a link, the second name
  if (placed != 0) {
    if (err == EEXIST) throw Failure(path.string() + " already exists; keygen never replaces a key file");
    throw Failure("cannot write " + path.string() + ": " + std::strerror(err));
  }
  if (!files::sync_dir(path.has_parent_path() ? path.parent_path() : fs::path(".")))
    throw Failure("cannot sync the directory of " + path.string() + ": " + std::strerror(errno));
}

std::string private_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw Failure("cannot encode the private key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Makes a key pair. The private key goes to --private (mode 0600), the
// public key, in the form the configuration's pubkey takes, to standard
// output and, with --public, to that file too (mode 0644). An existing file
// under either name is refused before anything is written: a key that
// signed releases cannot be made again, and launchers in the field know
// only its public half.
// The git work tree `file` would lie in (the nearest folder above it that
// holds .git), if any.
std::optional<fs::path> git_work_tree_of(const fs::path& file) {
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(fs::absolute(file, ec), ec).parent_path();
  for (int up = 0; up < 64 && !dir.empty(); ++up) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dir;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

int cmd_keygen(const std::multimap<std::string, std::string>& o) {
  if (opt(o, "force"))
    throw Failure("keygen has no --force: it never replaces a key file (move the old one away first)");
  check_known(o, {"private", "public"});
  const fs::path out = need(o, "private");
  std::optional<fs::path> pub;
  if (opt(o, "public")) pub = need(o, "public");
  std::error_code ec;
  if (pub && pub->lexically_normal() == out.lexically_normal())
    throw Failure("--public must name another file than --private");
  for (const auto& p : {std::optional<fs::path>(out), pub}) {
    if (!p) continue;
    if (fs::exists(fs::symlink_status(*p, ec)))
      throw Failure(p->string() + " already exists; keygen never replaces a key file" +
                    (*p == out ? " (its public key: vintaro-publish pubkey --private " + out.string() + ")" : ""));
  }

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1)
    throw Failure("key generation failed");
  PKey key(raw, &EVP_PKEY_free);
  const std::string public_key = public_b64(key.get());

  for (const auto& p : {std::optional<fs::path>(out), pub})
    if (p && p->has_parent_path()) fs::create_directories(p->parent_path());
  create_new_file(out, private_key_pem(key.get()), 0600);
  if (pub) {
    try {
      create_new_file(*pub, public_key + "\n", 0644);
    } catch (...) {
      // The private key was made by this run and nothing has used it yet.
      fs::remove(out, ec);
      files::sync_dir(out.has_parent_path() ? out.parent_path() : fs::path("."));
      throw;
    }
  }
  std::cout << public_key << "\n";
  if (auto work_tree = git_work_tree_of(out))
    std::cerr << "vintaro-publish: warning: the private key " << out.string() << " lies in the git work tree "
              << work_tree->string() << ": one commit or copy of that tree carries it. Keep it outside any checkout"
              << " (for example ~/vintaro-keys/) and only on the machine that signs.\n";
  return 0;
}

// The public key of a private key file, in the form keygen prints.
int cmd_pubkey(const std::multimap<std::string, std::string>& o) {
  check_known(o, {"private"});
  PKey key = load_private_key(need(o, "private"));
  std::cout << public_b64(key.get()) << "\n";
  return 0;
}

std::string utc_now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The temporary names of one build in its platform folder (prune removes
// those a killed build left) and the step that makes the release live. A
// build that fails before that step leaves the published release as it
// was: whatever it staged is removed.
class Staged {
 public:
  explicit Staged(const fs::path& tree)
      : payload(vintaro_publish::temporary_name(tree / ".payload")),
        launcher(vintaro_publish::temporary_name(tree / ".launcher")),
        manifest(vintaro_publish::temporary_name(tree / "manifest.json")),
        sig(vintaro_publish::temporary_name(tree / "manifest.json.sig")),
        tree_(tree) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    std::error_code ec;
    for (const fs::path& p : {launcher, manifest, sig}) fs::remove(p, ec);
    if (fs::is_directory(fs::symlink_status(payload, ec))) fs::remove_all(payload, ec);
  }

  // Puts the staged release in place: the payload folder in one step where
  // the system can swap two names (else the old one is moved aside first),
  // the launcher at `launcher_to`, the manifest, then the signature (signed)
  // or no signature. The old payload is then removed.
  void go_live(const std::optional<fs::path>& launcher_to, bool signed_release) {
    const fs::path live = tree_ / "payload";
    if (!files::sync_dir(payload)) throw Failure("cannot sync " + payload.string() + ": " + std::strerror(errno));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(live, ec))) {
      files::rename_durable(payload, live);
    } else if (::renameat2(AT_FDCWD, payload.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
      if (!files::sync_dir(tree_)) throw Failure("cannot sync " + tree_.string() + ": " + std::strerror(errno));
    } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
      const fs::path aside = vintaro_publish::temporary_name(tree_ / ".payload-old");
      fs::rename(live, aside);
      files::rename_durable(payload, live);
      fs::rename(aside, payload);
    } else {
      throw Failure("cannot put " + live.string() + " in place: " + std::strerror(errno));
    }
    if (launcher_to) files::rename_durable(launcher, *launcher_to);
    files::rename_durable(manifest, tree_ / "manifest.json");
    if (signed_release) {
      files::rename_durable(sig, tree_ / "manifest.json.sig");
    } else if (fs::remove(tree_ / "manifest.json.sig", ec)) {
      files::sync_dir(tree_);
    }
  }

  const fs::path payload, launcher, manifest, sig;

 private:
  const fs::path tree_;
};

int cmd_build(const std::multimap<std::string, std::string>& o) {
  check_known(o, {"payload", "out", "channel", "platform", "game-version", "launch", "launch-arg", "key", "unsigned",
                  "launcher", "launcher-path", "launcher-version", "launcher-min-supported", "launcher-self-update",
                  "site-url", "min-protocol-version", "generated-at", "threads", "mirror",
                  "rollout"});
  // Refused before anything else: which of the two was meant cannot be told.
  if (opt(o, "key") && opt(o, "unsigned"))
    throw Failure("--key and --unsigned exclude each other: sign with --key, or leave the release unsigned with "
                  "--unsigned");
  const fs::path payload = need(o, "payload");
  const fs::path out = need(o, "out");
  const std::string channel = need(o, "channel");
  const std::string platform = need(o, "platform");
  for (const auto& part : {channel, platform})
    if (part.find('/') != std::string::npos || part == "." || part == "..")
      throw Failure("channel and platform must be plain names: " + part);
  if (channel == vintaro_publish::STORE_DIR) throw Failure("channel name store is taken by the release store");

  std::error_code ec;
  if (!fs::is_directory(payload, ec)) throw Failure("payload directory not found: " + payload.string());
  vintaro_publish::check_payload_links(payload);
  vintaro_publish::check_payload_names(payload, platform);
  vintaro_publish::check_payload_collisions(payload, platform);
  const std::string game_version = need(o, "game-version");
  const fs::path tree = out / channel / platform;
  const std::string launch = need(o, "launch");
  vintaro_publish::check_launch(payload, launch, platform);
  const bool unsigned_tree = opt(o, "unsigned").has_value();
  std::optional<PKey> key;
  if (!unsigned_tree) key.emplace(load_private_key(need(o, "key")));  // before anything is written

  std::int64_t min_protocol = 0;
  if (auto v = opt(o, "min-protocol-version")) {
    try {
      std::size_t used = 0;
      min_protocol = std::stoll(*v, &used);
      if (used != v->size()) throw std::invalid_argument(*v);
    } catch (const std::exception&) {
      throw Failure("--min-protocol-version must be an integer: " + *v);
    }
  }

  unsigned threads = 0;
  if (auto v = opt(o, "threads")) {
    try {
      std::size_t used = 0;
      const unsigned long n = std::stoul(*v, &used);
      if (used != v->size() || n == 0 || n > 256) throw std::invalid_argument(*v);
      threads = static_cast<unsigned>(n);
    } catch (const std::exception&) {
      throw Failure("--threads must be a number from 1 to 256: " + *v);
    }
  }

  const std::vector<std::string> mirrors = all(o, "mirror");
  for (const std::string& url : mirrors)
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
      throw Failure("--mirror must be an http:// or https:// URL: " + url);
  std::optional<int> rollout;
  if (auto v = opt(o, "rollout")) {
    if (v->empty() || v->size() > 3 || v->find_first_not_of("0123456789") != std::string::npos || std::stoi(*v) > 100)
      throw Failure("--rollout must be a whole number from 0 to 100: " + *v);
    rollout = std::stoi(*v);
  }

  // The launcher to offer, checked before anything is written.
  std::optional<fs::path> launcher_file;
  std::string launcher_rel;
  if (auto launcher = opt(o, "launcher")) {
    if (!fs::is_regular_file(*launcher, ec)) throw Failure("launcher executable not found: " + *launcher);
    launcher_file = *launcher;
    launcher_rel = opt(o, "launcher-path")
                       .value_or(platform == "windows" ? "launcher/vintaro-launcher.exe" : "launcher/vintaro-launcher");
    if (updater::_rel_refused(launcher_rel, false))
      throw Failure("--launcher-path must be a relative path inside the tree");
  }

  files::create_directories_synced(out);
  const auto lock = lock_tree(out);
  if (auto why = vintaro_publish::lower_than_published(tree, game_version)) throw Failure(*why);

  // What the tree's releases already keep in the store.
  vintaro_publish::StoreWriter store_writer(out / vintaro_publish::STORE_DIR, threads);
  vintaro_publish::learn_tree(store_writer, out);

  // The new release is put together under temporary names beside the one
  // published, which stays whole and live until the new one replaces it.
  files::create_directories_synced(tree);
  Staged staged(tree);
  files::create_directories_synced(staged.payload);
  const auto copied = vintaro_publish::copy_payload(payload, staged.payload, tree, store_writer.workers());

  manifest::BuildOptions b;
  b.payload_dir = staged.payload;
  b.game_version = game_version;
  b.channel = channel;
  b.platform = platform;
  b.launch = launch;
  b.launch_args = all(o, "launch-arg");
  b.launcher_version = opt(o, "launcher-version").value_or("");
  b.launcher_min_supported = opt(o, "launcher-min-supported").value_or("");
  b.launcher_site_url = opt(o, "site-url").value_or("");
  b.launcher_self_update = opt(o, "launcher-self-update").has_value();
  b.min_protocol_version = min_protocol;
  b.generated_at = opt(o, "generated-at").value_or(utc_now_iso());
  // The digests taken while copying, for the files copied (the staged
  // folder is this build's alone); any other file is read.
  b.hash_files = [&](const std::vector<fs::path>& paths) {
    std::vector<std::string> digests(paths.size());
    store_writer.workers().run(paths.size(), [&](std::size_t i) {
      auto it = copied.find(paths[i].lexically_relative(staged.payload).generic_string());
      digests[i] = it != copied.end() ? it->second : manifest::sha256_file(paths[i]);
    });
    return digests;
  };
  if (launcher_file) {
    fs::copy_file(*launcher_file, staged.launcher, fs::copy_options::overwrite_existing);
    fs::permissions(staged.launcher, fs::perms(0755), fs::perm_options::replace);
    if (!files::sync_path(staged.launcher))
      throw Failure("cannot sync " + staged.launcher.string() + ": " + std::strerror(errno));
    b.launcher_download = {{platform == "windows" ? "windows" : "linux", launcher_rel}};
    b.launcher_binary_sha256 = manifest::sha256_file(staged.launcher);
    b.launcher_binary_size = fs::file_size(staged.launcher);
    files::create_directories_synced((tree / launcher_rel).parent_path());
  }

  json m = manifest::build_manifest(b);
  for (const auto& f : m["game"]["files"])
    store_writer.add(staged.payload / f["path"].get<std::string>(), f["path"], f["sha256"], f["size"]);
  // 1. Every store object the manifest names is in place (finish() syncs
  // each before the next step).
  m["store"] = store_writer.finish();
  if (!mirrors.empty()) m["mirrors"] = mirrors;
  if (rollout) m["rollout"] = json{{"percent", *rollout}};
  try {
    files::write_synced(staged.manifest, manifest::dump_text(m, false));
  } catch (const fs::filesystem_error& e) {
    throw Failure("cannot write " + staged.manifest.string() + ": " + e.code().message());
  }
  // Signed over the bytes as written, read back from disk.
  const std::string written = read_bytes(staged.manifest);
  if (key) {
    try {
      files::write_synced(staged.sig, sign_b64(key->get(), written) + "\n");
    } catch (const fs::filesystem_error& e) {
      throw Failure("cannot write " + staged.sig.string() + ": " + e.code().message());
    }
  }
  // 2. The history record, before the release is live: prune then knows
  // every release that ever was (a record whose release never went live
  // costs a few kept objects, nothing more).
  vintaro_publish::record_history(tree, written);
  // 3. Live: the payload (the old one swapped out), the launcher, then the
  // manifest and last its signature. Between those two renames the
  // manifest is new and the signature old: a launcher that reads the pair
  // then refuses it as unsigned and asks again (as during an upload), while
  // one that only compares signatures (an open window) does not see the new
  // release until the signature is in place. A build stopped right there
  // leaves that pair until the next build.
  staged.go_live(launcher_file ? std::optional<fs::path>(tree / launcher_rel) : std::nullopt, key.has_value());

  std::cout << "release " << b.game_version << " (" << channel << "/" << platform << "): "
            << m["game"]["files"].size() << " files" << (key ? ", signed" : ", unsigned")
            << ", store: " << store_writer.new_objects() << " new objects, " << store_writer.new_bytes() << " bytes -> "
            << tree.string() << "\n";
  return 0;
}

// Checks the release in one channel's platform folder; `label` (empty, or
// "<channel>/<platform>: ") starts every line it prints.
int verify_release(const fs::path& tree, const std::vector<std::string>& keys, const std::string& label) {
  std::vector<std::string> problems;
  // What is checked is what the tree holds: no link out of it is followed.
  if (auto link = vintaro_publish::link_out_of(tree, tree))
    throw Failure(*link + " is a link out of the tree; verify follows none");

  const std::string body = read_bytes(tree / "manifest.json");
  std::string sig_ascii;
  std::error_code ec;
  if (!fs::exists(tree / "manifest.json.sig", ec)) throw Failure("no signature file beside the manifest");
  for (char c : read_bytes(tree / "manifest.json.sig"))
    if (static_cast<unsigned char>(c) < 0x80) sig_ascii += c;
  if (!vintaro_launcher::sig::verify_any(keys, body, vintaro_launcher::textutil::strip(sig_ascii)))
    throw Failure("signature does not verify with the given key(s)");

  json m;
  try {
    m = manifest::parse_text(body);
  } catch (const std::exception& e) {
    throw Failure(std::string("manifest is not JSON: ") + e.what());
  }
  if (!m.is_object() || !m.contains("game") || !m["game"].is_object()) throw Failure("manifest has no game section");
  if (m.value("schema", json()) != manifest::SCHEMA) throw Failure("manifest schema is not 1");
  const json& game = m["game"];
  const fs::path payload = tree / "payload";
  std::size_t count = 0;
  if (game.contains("files")) {
    if (!game["files"].is_array()) throw Failure("game files is not a list");
    for (const auto& e : game["files"]) {
      ++count;
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) {
        problems.push_back("entry without a text path");
        continue;
      }
      const std::string rel = e["path"];
      fs::path p;
      try {
        p = updater::_safe_rel(payload, rel);
      } catch (const std::exception& ex) {
        problems.push_back(ex.what());
        continue;
      }
      if (!fs::is_regular_file(p, ec)) {
        problems.push_back("missing: " + rel);
        continue;
      }
      if (!e.contains("size") || !e["size"].is_number_unsigned() || e["size"].get<std::uint64_t>() != fs::file_size(p))
        problems.push_back("size mismatch: " + rel);
      else if (!e.contains("sha256") || e["sha256"] != manifest::sha256_file(p))
        problems.push_back("digest mismatch: " + rel);
    }
  }
  if (m.contains("launcher") && m["launcher"].is_object() && m["launcher"].contains("binary")) {
    const json& l = m["launcher"];
    const std::string dl_key = game.value("platform", "") == "windows" ? "windows" : "linux";
    if (!l.contains("download") || !l["download"].is_object() || !l["download"].contains(dl_key) ||
        !l["download"][dl_key].is_string()) {
      problems.push_back("launcher binary without a download path for " + dl_key);
    } else {
      const std::string rel = l["download"][dl_key];
      try {
        const fs::path p = updater::_safe_rel(tree, rel);
        if (!fs::is_regular_file(p, ec))
          problems.push_back("launcher download missing: " + rel);
        else if (l["binary"].value("size", json()) != fs::file_size(p) ||
                 l["binary"].value("sha256", json()) != manifest::sha256_file(p))
          problems.push_back("launcher download does not match its digest: " + rel);
      } catch (const std::exception& ex) {
        problems.push_back(ex.what());
      }
    }
  }
  std::size_t objects = 0;
  if (m.contains("store")) {
    const fs::path store = vintaro_publish::store_of(tree);
    if (auto link = vintaro_publish::link_out_of(store.parent_path(), store))
      throw Failure(*link + " is a link out of the tree; verify follows none");
    objects = vintaro_publish::verify_store(store, m, problems);
  }
  for (const auto& p : problems) std::cerr << "vintaro-publish: " << label << p << "\n";
  if (!problems.empty()) return 1;
  std::cout << label << "OK: signature valid, " << count << " files verified";
  if (m.contains("store")) std::cout << ", " << objects << " store objects verified";
  std::cout << "\n";
  return 0;
}

// --tree is the tree's root (build's --out), as for prune: --channel and
// --platform pick a release, and without them every release in the tree is
// checked. A --tree that holds a manifest is taken as one release's folder,
// OUT/<channel>/<platform>, as it was given before.
int cmd_verify(const std::multimap<std::string, std::string>& o) {
  check_known(o, {"tree", "pubkey", "channel", "platform"});
  const fs::path tree = need(o, "tree");
  const std::vector<std::string> keys = all(o, "pubkey");
  if (keys.empty()) throw Failure("missing --pubkey");
  const std::optional<std::string> channel = opt(o, "channel"), platform = opt(o, "platform");
  std::error_code ec;
  if (fs::exists(tree / "manifest.json", ec)) {
    if (channel || platform)
      throw Failure(tree.string() + " is one release's folder; --channel and --platform go with the tree's root");
    return verify_release(tree, keys, "");
  }
  if (!fs::is_directory(tree, ec)) throw Failure("release tree not found: " + tree.string());
  if (auto link = vintaro_publish::link_out_of(tree, tree))
    throw Failure(*link + " is a link out of the tree; verify follows none");
  std::vector<std::pair<std::string, std::string>> releases;
  for (const auto& c : fs::directory_iterator(tree, ec)) {
    const std::string c_name = c.path().filename().string();
    if (c_name == "store" || c_name.front() == '.' || !c.is_directory(ec) || (channel && c_name != *channel)) continue;
    for (const auto& p : fs::directory_iterator(c.path(), ec)) {
      const std::string p_name = p.path().filename().string();
      if ((platform && p_name != *platform) || !fs::is_regular_file(p.path() / "manifest.json", ec)) continue;
      releases.emplace_back(c_name, p_name);
    }
  }
  if (releases.empty())
    throw Failure("no release " + (channel || platform ? "for " + channel.value_or("*") + "/" + platform.value_or("*") + " " : std::string()) +
                  "in " + tree.string());
  std::sort(releases.begin(), releases.end());
  int status = 0;
  for (const auto& [c, p] : releases) {
    const std::string label = c + "/" + p + ": ";
    try {
      if (verify_release(tree / c / p, keys, label) != 0) status = 1;
    } catch (const Failure& e) {
      std::cerr << "vintaro-publish: " << label << e.what() << "\n";
      status = 1;
    }
  }
  return status;
}

int cmd_prune(const std::multimap<std::string, std::string>& o) {
  check_known(o, {"tree", "keep", "dry-run"});
  const fs::path tree = need(o, "tree");
  const std::string keep_text = need(o, "keep");
  std::size_t keep = 0;
  if (keep_text.size() > 9 || keep_text.find_first_not_of("0123456789") != std::string::npos ||
      (keep = std::stoul(keep_text)) < 1)
    throw Failure("--keep must be a whole number of at least 1: " + keep_text);
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) throw Failure("release tree not found: " + tree.string());
  if (fs::exists(tree / "manifest.json", ec))
    throw Failure(tree.string() + " is one channel's platform folder; prune takes the whole tree (build's --out)");
  const auto lock = lock_tree(tree);
  const bool dry_run = opt(o, "dry-run").has_value();
  const auto r = vintaro_publish::prune(tree, keep, dry_run);
  // Standard output lists the paths alone, so that the server's copy can be
  // pruned the same way; the sums go to standard error.
  for (const auto& p : r.removed) std::cout << p << "\n";
  std::cerr << (dry_run ? "prune: would remove " : "prune: removed ") << r.objects << " objects (" << r.bytes << " bytes), " << r.records
            << " history records, " << r.temporaries << " temporary files; kept " << r.kept_objects << " objects ("
            << r.kept_bytes << " bytes) for " << r.releases << " releases\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::cout << USAGE;
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  try {
    if (cmd == "keygen") return cmd_keygen(parse_options(argc, argv, 2, {"force"}));
    if (cmd == "pubkey") return cmd_pubkey(parse_options(argc, argv, 2, {}));
    if (cmd == "build") return cmd_build(parse_options(argc, argv, 2, {"unsigned", "launcher-self-update"}));
    if (cmd == "verify") return cmd_verify(parse_options(argc, argv, 2, {}));
    if (cmd == "prune") return cmd_prune(parse_options(argc, argv, 2, {"dry-run"}));
    std::cerr << "vintaro-publish: unknown command " << cmd << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vintaro-publish: " << e.what() << "\n";
    return 1;
  }
}
