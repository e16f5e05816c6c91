#include "vintaro_launcher/launcher/config.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/gate.hpp"

namespace vintaro_launcher::config {

namespace {

bool truthy(const toml::node& n) {
  if (auto b = n.as_boolean()) return b->get();
  if (auto i = n.as_integer()) return i->get() != 0;
  if (auto f = n.as_floating_point()) return f->get() != 0.0;
  if (auto s = n.as_string()) return !s->get().empty();
  if (auto a = n.as_array()) return !a->empty();
  if (auto t = n.as_table()) return !t->empty();
  return true;  // dates and times
}

// The text form of a value: strings unchanged, integers in decimal. Other
// types have no text form here and leave the field alone.
std::optional<std::string> text_form(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return std::to_string(i->get());
  return std::nullopt;
}

// A decimal integer as Python's int() reads a string: surrounding white
// space, an optional sign, digits with single underscores between them.
std::optional<long long> parse_int_text(const std::string& raw) {
  std::string s = textutil::strip(raw);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  long long v = 0;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prev_digit || i + 1 >= s.size() || s[i + 1] == '_') return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (std::numeric_limits<long long>::max() - d) / 10) return std::nullopt;  // beyond range
    v = v * 10 + d;
    prev_digit = true;
  }
  if (!prev_digit) return std::nullopt;
  return neg ? -v : v;
}

std::optional<long long> to_whole_number(const toml::node& n) {
  if (auto i = n.as_integer()) return i->get();
  if (auto b = n.as_boolean()) return b->get() ? 1 : 0;
  if (auto f = n.as_floating_point()) {
    double d = f->get();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (auto s = n.as_string()) return parse_int_text(s->get());
  return std::nullopt;
}

bool is_file_candidate(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

constexpr const char* PACKED_CONFIG = "config.example.toml";

// A candidate file, or the configuration packed into this executable, which
// is read from memory and named by where it is unpacked.
struct Candidate {
  fs::path path;
  bool packed = false;
};

// The name the packed configuration goes by: its unpacked copy, or the
// executable itself when the bundle could not be unpacked.
fs::path packed_config_name() {
  if (auto res = runmode::bundle_resource_dir()) return *res / PACKED_CONFIG;
  return runmode::executable_path();
}

Config walk(const std::vector<Candidate>& candidates) {
  Config cfg = Config::make_default();
  for (const auto& c : candidates) {
    if (c.packed) {
      const auto text = runmode::packed_file(PACKED_CONFIG);
      if (!text) continue;
      _apply_toml_text(cfg, *text, c.path);
    } else {
      if (!is_file_candidate(c.path)) continue;
      _apply_toml(cfg, c.path);
    }
    cfg.source_path = c.path;
    break;
  }
  return cfg;
}

}  // namespace

Config Config::make_default() {
  Config c;
  c.install_dir = paths::default_install_dir();
  c.platform = paths::detect_platform();
  return c;
}

release::Source Config::source() const {
  release::Source src;
  src.base_url = base_url;
  src.channel = channel;
  src.platform = platform;
  src.pubkey = update_pubkey;
  src.pubkey_next = update_pubkey_next;
  src.install_dir = install_dir;
  src.refuse_reason = refuse_reason;
  src.parallel_downloads = parallel_downloads;
  src.max_download_rate = max_download_rate;
  src.http2 = http2;
  src.mirrors = mirrors;
  src.rollout_draw = [] { return prefs::rollout_draw(); };
  return src;
}

std::vector<std::string> Config::update_pubkeys() const { return source().pubkeys(); }
std::string Config::manifest_url() const { return source().manifest_url(); }
std::string Config::manifest_sig_url() const { return source().manifest_sig_url(); }
std::string Config::payload_url(const std::string& rel) const { return source().payload_url(rel); }
std::string Config::launcher_download_url(const std::string& rel) const {
  return source().launcher_download_url(rel);
}

fs::path _bundle_root() {
  if (runmode::is_packaged()) return runmode::executable_path().parent_path();
  return runmode::launcher_root();
}

bool _beside_executable_trusted(bool packaged, bool windows, const std::string& exe_dir,
                                const std::optional<std::string>& downloads, bool marked_from_internet) {
  if (!packaged || !windows) return true;
  if (marked_from_internet) return false;
  return !(downloads && !downloads->empty() && updater::_is_within(*downloads, exe_dir, true));
}

namespace {

bool beside_executable_trusted() {
  if (!runmode::is_packaged() || !platform::is_windows()) return true;
  const fs::path exe = runmode::executable_path();
  return _beside_executable_trusted(true, true, platform::path_to_utf8(exe.parent_path()),
                                    platform::known_folder(platform::KnownFolder::downloads),
                                    platform::marked_from_internet(exe));
}

}  // namespace

namespace {

std::vector<Candidate> candidates(const std::optional<std::string>& explicit_path) {
  std::vector<Candidate> c;
  if (explicit_path && !explicit_path->empty()) c.push_back({paths::expand_user(*explicit_path)});
  c.push_back({paths::config_dir() / "launcher.toml"});
  fs::path root = _bundle_root();
  if (beside_executable_trusted()) {
    c.push_back({root / "launcher.toml"});
    c.push_back({root / PACKED_CONFIG});
  }
  if (runmode::is_packaged()) c.push_back({packed_config_name(), true});
  return c;
}

// Why a packaged launcher cannot trust what it was packed with, or "".
std::string packed_config_failure() {
  if (auto failure = runmode::bundle_failure()) return "pacote do lançador ilegível: " + *failure;
  const auto text = runmode::packed_file(PACKED_CONFIG);
  if (!text) return std::string("pacote do lançador sem a configuração empacotada (") + PACKED_CONFIG + ")";
  if (auto why = _toml_problem(*text)) return std::string("configuração empacotada ilegível: ") + *why;
  return "";
}

}  // namespace

std::vector<fs::path> _candidate_paths(const std::optional<std::string>& explicit_path) {
  std::vector<fs::path> out;
  for (auto& c : candidates(explicit_path)) out.push_back(std::move(c.path));
  return out;
}

Config load(const std::optional<std::string>& explicit_path) {
  Config cfg = walk(candidates(explicit_path));
  // A packaged launcher that cannot read what it was packed with has lost its
  // key: it fetches nothing, whatever the files on the user's side say.
  if (runmode::is_packaged()) cfg.refuse_reason = packed_config_failure();
  // A packaged launcher trusts the keys it was packed with. A user file may
  // name other keys, but one that names none (or an empty `pubkey`) does not
  // take them away: that would leave the loopback default unsigned.
  if (runmode::is_packaged() && cfg.update_pubkey.empty()) {
    const Config packed = load_baked();
    if (!packed.update_pubkeys().empty()) {
      cfg.update_pubkey = packed.update_pubkey;
      cfg.update_pubkey_next = packed.update_pubkey_next;
    }
  }
  return cfg;
}

std::vector<std::string> source_lines(const Config& used, const Config* packed, const std::string& lang) {
  std::vector<std::string> out;
  if (!used.source_path) {
    out.push_back(i18n::tr("cli_config_none", lang));
    return out;
  }
  const std::string file = platform::path_to_utf8(*used.source_path);
  out.push_back(i18n::tr("cli_config_file", lang, {{"file", file}}));
  if (packed && packed->source_path && *packed->source_path != *used.source_path &&
      (packed->base_url != used.base_url || packed->channel != used.channel))
    out.push_back(i18n::tr("cli_config_packed_left", lang, {{"url", packed->base_url}, {"file", file}}));
  return out;
}

Config load_baked() {
  std::vector<Candidate> c;
  if (runmode::is_packaged()) c.push_back({packed_config_name(), true});
  if (beside_executable_trusted()) c.push_back({_bundle_root() / PACKED_CONFIG});
  return walk(c);
}

std::optional<std::string> _toml_problem(const std::string& text) {
  if (!textutil::is_valid_utf8(text)) return "não é UTF-8";
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::string("não é TOML (") + std::string(e.description()) + ")";
  }
  return std::nullopt;
}

void _apply_toml(Config& cfg, const fs::path& path) {
  auto read = files::try_read(path);
  if (!read) return;  // an unreadable file leaves the defaults, like a missing one
  _apply_toml_text(cfg, *read, path);
}

void _apply_toml_text(Config& cfg, const std::string& text, const fs::path& name) {
  if (!textutil::is_valid_utf8(text)) return;
  toml::table doc;
  try {
    doc = toml::parse(text, platform::path_to_utf8(name));
  } catch (const std::exception&) {
    return;  // a file that is not TOML leaves the defaults, like a missing one
  }

  if (auto update = doc["update"].as_table()) {
    auto take_text = [&](const char* key, std::string& field) {
      const toml::node* n = update->get(key);
      if (n && truthy(*n))
        if (auto t = text_form(*n)) field = *t;
    };
    take_text("base_url", cfg.base_url);
    take_text("channel", cfg.channel);
    take_text("pubkey", cfg.update_pubkey);
    if (const toml::node* n = update->get("pubkey_next"))
      if (auto s = n->as_string()) cfg.update_pubkey_next = s->get();
    if (const toml::node* n = update->get("allow_self_update")) cfg.allow_self_update = truthy(*n);
    if (const toml::node* n = update->get("poll_seconds"))
      if (auto v = to_whole_number(*n)) cfg.poll_seconds = *v;
    // Like any unusable value, a count outside 1..16 (or one that is no whole
    // number) is skipped and the default stays.
    if (const toml::node* n = update->get("parallel_downloads"))
      if (auto v = to_whole_number(*n); v && *v >= 1 && *v <= release::MAX_PARALLEL_DOWNLOADS)
        cfg.parallel_downloads = static_cast<int>(*v);
    // A rate that is no usable number of bytes per second is skipped too.
    if (const toml::node* n = update->get("max_download_rate")) {
      std::optional<std::uint64_t> rate;
      if (auto i = n->as_integer(); i && i->get() >= 0) rate = static_cast<std::uint64_t>(i->get());
      if (auto f = n->as_floating_point(); f && std::isfinite(f->get()) && f->get() >= 0 && f->get() < 9.2e18)
        rate = static_cast<std::uint64_t>(f->get());
      if (auto t = n->as_string()) rate = _parse_rate(t->get());
      if (rate) cfg.max_download_rate = *rate;
    }
    if (const toml::node* n = update->get("http2"))
      if (auto b = n->as_boolean()) cfg.http2 = b->get();
    // A list of server URLs; entries that are no text, or empty, are skipped.
    if (const toml::node* n = update->get("mirrors"))
      if (auto list = n->as_array()) {
        cfg.mirrors.clear();
        for (const toml::node& entry : *list)
          if (auto t = entry.as_string(); t && !t->get().empty()) cfg.mirrors.push_back(t->get());
      }
  }
  if (auto p = doc["paths"].as_table()) {
    const toml::node* n = p->get("install_dir");
    if (n && truthy(*n))
      if (auto t = text_form(*n)) cfg.install_dir = paths::expand_user(*t);
  }
}

std::optional<std::uint64_t> _parse_rate(const std::string& text) {
  const std::string s = textutil::strip(text);
  std::size_t i = 0;
  long double value = 0;
  std::size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) value = value * 10 + (s[i] - '0');
  if (i < s.size() && s[i] == '.') {
    long double place = 0.1L;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits, place /= 10) value += place * (s[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::string unit = s.substr(i);
  for (char& c : unit)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const std::pair<const char*, long double> UNITS[] = {
      {"", 1},          {"B", 1},           {"K", 1024.0L},      {"KB", 1024.0L},
      {"KIB", 1024.0L}, {"M", 1048576.0L},  {"MB", 1048576.0L},  {"MIB", 1048576.0L},
      {"G", 1073741824.0L}, {"GB", 1073741824.0L}, {"GIB", 1073741824.0L},
  };
  for (const auto& [name, factor] : UNITS) {
    if (unit != name) continue;
    const long double bytes = value * factor;
    if (bytes >= 9.2e18L) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
  }
  return std::nullopt;
}

}  // namespace vintaro_launcher::config
