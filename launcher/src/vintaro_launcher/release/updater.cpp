/*
 * Works out, applies and undoes an installation from a manifest's game section. Every relative
 * path from a manifest or from the installed marker goes through Gate::resolve. It refuses
 * absolute paths and "..", then checks that the resolved path still lies under the canonical
 * install directory. The expected order is fetch_manifest (signature, schema, shape, downgrade),
 * then compute_plan, which compares files on disk with the manifest and the marker, then
 * apply_plan, which downloads, deletes and rewrites the marker. The marker holds the last applied
 * game section; compute_plan, fetch_manifest and uninstall_game read it back.
 */
#include "vintaro_launcher/release/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/net/sig.hpp"
#include "vintaro_launcher/base/textutil.hpp"

namespace vintaro_launcher::updater {

namespace {

#ifdef _WIN32
// Chooses the Windows path rules (backslash separators, drives, ASCII case folding) for
// _rel_refused and _is_within.
constexpr bool HOST_WINDOWS = true;
#else
constexpr bool HOST_WINDOWS = false;
#endif

// MSG_ESCAPES is for paths refused from their text alone; MSG_OUTSIDE is for paths whose resolved
// form lands outside the install directory.
const char* const MSG_ESCAPES = "caminho de manifest inválido (escapa da instalação): ";
const char* const MSG_OUTSIDE = "caminho de manifest fora da instalação: ";

// A backslash is a separator only under Windows rules, so on POSIX "a\\b" stays one component.
bool is_sep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Drive of a Windows path: "C:" or a UNC "\\server\share" prefix; empty when none.
std::string_view win_drive(std::string_view p) {
  // A letter then a colon is a drive, e.g. "C:foo" gives "C:" whether or not a root follows.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return p.substr(0, 2);
  // Trace "\\\\srv\\share\\x": i stops at 5 after "srv", j stops at 11, so the drive is
  // "\\\\srv\\share".
  if (p.size() >= 2 && is_sep(p[0], true) && is_sep(p[1], true)) {
    // \\server\share
    std::size_t i = 2;
    while (i < p.size() && !is_sep(p[i], true)) ++i;
    // An empty server name, or no separator after it, means there is no UNC drive.
    if (i >= p.size() || i == 2) return {};
    std::size_t j = i + 1;
    while (j < p.size() && !is_sep(p[j], true)) ++j;
    // An empty share name, as in "\\\\srv\\\\x", also means no drive.
    if (j == i + 1) return {};
    return p.substr(0, j);
  }
  return {};
}

// Folds ASCII letters only; any other byte must match exactly.
bool same_text_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// Canonical form of an absolute or relative directory: absolute, symbolic
// links resolved where the path exists, the rest normalised as written.
fs::path canonicalise(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// What a stat of the gate's result found, when the gate could tell cheaply.
struct Probe {
  // When known is false the caller has to stat the path itself; regular and size mean something
  // only when known is true.
  bool known = false;
  bool regular = false;
  std::uint64_t size = 0;
};

// The path gate with the canonical install directory computed once, and the
// canonical form of every parent directory cached, so that a check costs one
// status query per file (plus one canonicalisation per directory).
class Gate {
 public:
  // Canonicalising the base can throw, which is why uninstall_game builds its Gate inside a try.
  explicit Gate(const fs::path& install_dir) : base_(canonicalise(install_dir)), base_str_(base_.string()) {}

  const fs::path& base() const { return base_; }

  // Step one refuses paths by their text; step two compares the resolved result with the base
  // component by component.
  fs::path resolve(const std::string& rel, Probe* probe = nullptr) {
    if (_rel_refused(rel, HOST_WINDOWS)) throw NetError(ErrorKind::unsafe_path, MSG_ESCAPES + _quote_literal(rel));
    fs::path result;
#ifdef _WIN32
    // On Windows each call canonicalises the whole path, with no cache, and leaves the probe
    // untouched.
    result = canonicalise(base_ / fs::path(rel));
    (void)probe;
#else
    // Components as written, "." and empty ones dropped (".." was refused).
    std::vector<std::string_view> comps;
    std::string_view r(rel);
    std::size_t start = 0;
    // Using <= lets the last component through; trace "a//./b/": components "a" and "b", with "",
    // "." and the trailing "" dropped.
    while (start <= r.size()) {
      std::size_t slash = r.find('/', start);
      if (slash == std::string_view::npos) slash = r.size();
      std::string_view c = r.substr(start, slash - start);
      if (!c.empty() && c != ".") comps.push_back(c);
      start = slash + 1;
    }
    // A path with no components left, such as "./", resolves to the base itself.
    if (comps.empty()) {
      result = base_;
    } else {
      // The cache key is the parent's components joined by '/', so "a/./b/c" and "a/b/c" share the
      // entry "a/b".
      std::string parent_key;
      for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
        if (i) parent_key += '/';
        parent_key += comps[i];
      }
      auto it = parents_.find(parent_key);
      if (it == parents_.end()) {
        // Links inside the parent directory are resolved here once for each distinct key; later
        // files in the same directory reuse the result.
        fs::path parent = parent_key.empty() ? base_ : canonicalise(base_ / parent_key);
        it = parents_.emplace(parent_key, std::move(parent)).first;
      }
      // The leaf is not canonicalised unless it is a link, which keeps the cost at one lstat per
      // file.
      result = it->second / std::string(comps.back());
      struct stat st {};
      // lstat rather than stat, so that a link at the leaf is seen rather than silently followed.
      if (::lstat(result.c_str(), &st) == 0) {
        // The link's target is what the within-check must judge. The probe stays unknown, so
        // compute_plan stats through the link.
        if (S_ISLNK(st.st_mode)) {
          result = canonicalise(result);
        } else if (probe) {
          probe->known = true;
          probe->regular = S_ISREG(st.st_mode);
          probe->size = static_cast<std::uint64_t>(st.st_size);
        }
      } else if ((errno == ENOENT || errno == ENOTDIR) && probe) {
        probe->known = true;  // nothing stands there
      }
    }
#endif
    // This also catches leaf links that point outside the directory, and Windows forms like "\\x"
    // or "C:x" that step one lets through.
    if (!_is_within(base_str_, result.string(), HOST_WINDOWS)) throw NetError(ErrorKind::unsafe_path, MSG_OUTSIDE + _quote_literal(rel));
    return result;
  }

 private:
  fs::path base_;
  std::string base_str_;
  // Keyed by the parent's text relative to base_, mapped to its canonical path.
  std::unordered_map<std::string, fs::path> parents_;
};

// Always throws bad_manifest; the what text goes in parentheses.
[[noreturn]] void malformed(const std::string& what) { throw NetError(ErrorKind::bad_manifest, "manifest inválido (" + what + ")"); }

// The game section of a manifest, checked for the shape the writer gives it,
// so that no later step meets a JSON type it does not expect.
const json& checked_game(const json& manifest) {
  // Each check below guards a later get<> or get_ref<> call, so a bad type fails here as
  // bad_manifest rather than as a JSON type error.
  if (!manifest.is_object() || !manifest.contains("game")) throw NetError(ErrorKind::bad_manifest, "manifest inválido (sem seção 'game')");
  const json& game = manifest["game"];
  if (!game.is_object()) malformed("seção 'game' não é um objeto");
  if (game.contains("version") && !game["version"].is_string()) malformed("'version' não é texto");
  if (game.contains("launch") && !game["launch"].is_string()) malformed("'launch' não é texto");
  if (game.contains("launch_args")) {
    const json& args = game["launch_args"];
    if (!args.is_array()) malformed("'launch_args' não é uma lista");
    for (const auto& a : args)
      if (!a.is_string()) malformed("elemento de 'launch_args' não é texto");
  }
  if (game.contains("files")) {
    const json& files = game["files"];
    if (!files.is_array()) malformed("'files' não é uma lista");
    for (const auto& e : files) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) malformed("entrada de 'files' sem 'path' de texto");
      if (e.contains("sha256") && !e["sha256"].is_string()) malformed("'sha256' não é texto");
      // Accepts unsigned integers or signed integers of at least 0; a float such as 3.0 is
      // refused.
      if (e.contains("size") && !e["size"].is_number_unsigned() &&
          !(e["size"].is_number_integer() && e["size"].get<std::int64_t>() >= 0))
        malformed("'size' não é um inteiro não negativo");
      if (e.contains("mode") && !e["mode"].is_string()) malformed("'mode' não é texto");
    }
  }
  return game;
}

// A static empty array stands in for a missing "files", so the returned reference stays valid and
// loops run zero times.
const json& files_of(const json& game) {
  static const json empty = json::array();
  auto it = game.find("files");
  return it == game.end() ? empty : *it;
}

// Relies on checked_game having already vetted "size"; with no "size", the fallback is returned.
std::uint64_t size_or(const json& entry, std::uint64_t fallback) {
  auto it = entry.find("size");
  return it == entry.end() ? fallback : it->get<std::uint64_t>();
}

// Returns a pointer into the JSON entry, valid only while that entry lives; null when there is no
// string sha256.
const std::string* sha_of(const json& entry) {
  auto it = entry.find("sha256");
  return (it != entry.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
}

// Removes a file (never a directory); errors are reported through ec.
void remove_file(const fs::path& p, std::error_code& ec) {
  // A path that is already gone is not an error. A link is removed itself, because the status is
  // read without following it.
  ec.clear();
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return;
  }
  if (fs::is_directory(st)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return;
  }
  fs::remove(p, ec);
}

// Removes p only when it is a real (not symbolic-link) empty directory.
void remove_empty_dir(const fs::path& p) {
  std::error_code ec;
  // fs::remove fails on a directory that is not empty, and that error is dropped, so only empty
  // directories go.
  if (fs::is_directory(fs::symlink_status(p, ec)) && !ec) fs::remove(p, ec);
}

// Gives error messages a readable form: strings quoted, any other value as its JSON text.
std::string literal_of(const json& v) {
  if (v.is_string()) return _quote_literal(v.get_ref<const std::string&>());
  return v.dump();
}

}  // namespace

fs::path installed_path(const fs::path& install_dir) { return install_dir / INSTALLED_MARKER; }

std::optional<json> load_installed(const fs::path& install_dir) {
  const fs::path p = installed_path(install_dir);
  std::error_code ec;
  // A missing marker, one that is not a regular file, and one that fails to parse all count as no
  // installation.
  if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
  try {
    json v = manifest::load(p);
    // A marker that is not an object is not one the launcher wrote.
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Entries that are not objects, or have no string path, are skipped. A repeated path keeps its
// first place in order but takes the later entry's data.
InstalledIndex _installed_index(const std::optional<json>& installed) {
  InstalledIndex idx;
  if (!installed || !installed->is_object()) return idx;
  auto files = installed->find("files");
  if (files == installed->end() || !files->is_array()) return idx;
  for (const auto& e : *files) {
    if (!e.is_object()) continue;
    auto p = e.find("path");
    if (p == e.end() || !p->is_string()) continue;
    const std::string& path = p->get_ref<const std::string&>();
    auto [it, inserted] = idx.entries.insert_or_assign(path, e);
    if (inserted) idx.order.push_back(path);
  }
  return idx;
}

// The rfind at 0 is a prefix test. Backslashes become slashes, so a prefix written with '/' also
// matches a path written with '\\'. Matching paths are never planned for deletion.
bool _preservar(std::string_view rel) {
  std::string norm(rel);
  std::replace(norm.begin(), norm.end(), '\\', '/');
  for (const char* prefix : _PRESERVAR)
    if (norm.rfind(prefix, 0) == 0) return true;
  return false;
}

// Empty components are dropped, e.g. "a//b/" gives "a" and "b".
std::vector<std::string> _split_rel(std::string_view rel, bool windows) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : rel) {
    if (is_sep(c, windows)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// An empty or whitespace-only path is refused, which also makes rel.front() below safe.
bool _rel_refused(std::string_view rel, bool windows) {
  if (textutil::strip(rel).empty()) return true;
  bool absolute;
  if (windows) {
    // Absolute on Windows: a drive followed by a root ("C:\x", "C:/x"), or a
    // UNC share. "\x" and "C:x" are not absolute; step two of the gate
    // catches where they land.
    std::string_view drive = win_drive(rel);
    // Trace: "C:\\x" has drive "C:" and a separator at index 2, so it is absolute. "C:x" is not.
    // "\\\\srv\\sh" has a drive longer than 2, so it is absolute.
    absolute = !drive.empty() && (drive.size() > 2 || (rel.size() > 2 && is_sep(rel[2], true)));
  } else {
    absolute = rel.front() == '/';
  }
  if (absolute) return true;
  for (const auto& c : _split_rel(rel, windows))
    if (c == "..") return true;
  return false;
}

// With base "C:\\game": "D:x" comes back unchanged, "C:x" gives "C:\\game\\x", and "\\x" gives
// "C:\\x".
std::string _win_join(std::string_view base, std::string_view rel) {
  std::string_view bdrive = win_drive(base);
  std::string_view rdrive = win_drive(rel);
  if (!rdrive.empty()) {
    if (!same_text_fold(rdrive, bdrive)) return std::string(rel);  // another drive: stays there
    rel = rel.substr(rdrive.size());
    if (!rel.empty() && is_sep(rel[0], true)) return std::string(bdrive) + std::string(rel);
  } else if (!rel.empty() && is_sep(rel[0], true)) {
    return std::string(bdrive) + std::string(rel);  // rooted, no drive: the base drive's root
  }
  std::string out(base);
  if (!out.empty() && !is_sep(out.back(), true)) out += '\\';
  out += rel;
  return out;
}

// Compares whole components, so "/opt/game2" is not within "/opt/game". A candidate equal to the
// base counts as within. A Windows drive such as "C:" is compared as the first component.
bool _is_within(std::string_view base, std::string_view candidate, bool windows) {
  auto b = _split_rel(base, windows);
  auto c = _split_rel(candidate, windows);
  // A leading root must agree too ("/a" is not within "a").
  bool b_rooted = !base.empty() && is_sep(base.front(), windows);
  bool c_rooted = !candidate.empty() && is_sep(candidate.front(), windows);
  if (b_rooted != c_rooted) return false;
  if (c.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (windows ? !same_text_fold(b[i], c[i]) : b[i] != c[i]) return false;
  }
  return true;
}

// Double quotes are chosen only when the text has a single quote and no double quote, e.g. it's
// becomes "it's". Otherwise single quotes are used and escaped inside.
std::string _quote_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  char buf[16];
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Decode one UTF-8 character; an invalid byte is written as \xNN.
    char32_t cp = 0;
    // A length of 0 marks an invalid UTF-8 byte, which is escaped alone before decoding moves on.
    const std::size_t len = textutil::utf8_sequence(text, i, &cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (cp == '\\') out += "\\\\";
    else if (cp == static_cast<unsigned char>(q)) (out += '\\') += q;
    else if (cp == '\t') out += "\\t";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
               (cp >= 0x205f && cp <= 0x2064) || cp == 0x3000 || cp == 0xfeff) {
      // Separators and invisible format characters.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += q;
  return out;
}

// Builds a fresh Gate, and so a fresh cache, for each call.
fs::path _safe_rel(const fs::path& install_dir, const std::string& rel) {
  Gate gate(install_dir);
  return gate.resolve(rel);
}

// Decides, for each manifest entry, whether it must be fetched. It then lists marker entries the
// manifest no longer names.
UpdatePlan compute_plan(const json& manifest, const fs::path& install_dir, const std::optional<json>& installed) {
  const json& game = checked_game(manifest);
  const json& files = files_of(game);
  const InstalledIndex idx = _installed_index(installed);
  Gate gate(install_dir);

  // The keys are views into the manifest's strings, so they are valid only while the manifest
  // lives.
  std::unordered_map<std::string_view, bool> wanted;
  wanted.reserve(files.size());
  for (const auto& e : files) wanted.emplace(e["path"].get_ref<const std::string&>(), true);

  UpdatePlan plan;
  for (const auto& e : files) {
    const std::string& rel = e["path"].get_ref<const std::string&>();
    Probe probe;
    const fs::path p = gate.resolve(rel, &probe);
    bool regular;
    std::uint64_t size = 0;
    // Reusing the probe spares a second stat for most files.
    if (probe.known) {
      regular = probe.regular;
      size = probe.size;
    } else {
      fs::file_status st = fs::status(p);  // follows symbolic links; access errors pass through
      regular = fs::is_regular_file(st);
      if (regular) size = fs::file_size(p);
    }
    bool fetch;
    if (!regular) {
      fetch = true;
    } else if (!e.contains("size") || size != e["size"].get<std::uint64_t>()) {
      fetch = true;
    } else {
      // Hashes are considered only when the size already matches.
      const std::string* want = sha_of(e);
      const json* inst = idx.find(rel);
      const std::string* have = inst ? sha_of(*inst) : nullptr;
      if (want && have && *want == *have) {
        fetch = false;  // the marker vouches for it; content not read
      } else {
        // With no sha256 in the manifest, the content cannot be confirmed, so the file is fetched
        // again.
        fetch = !want || manifest::sha256_file(p) != *want;
      }
    }
    if (fetch) {
      // Only manifest sizes are counted; an entry without one adds 0.
      plan.total_bytes += size_or(e, 0);
      plan.to_download.push_back(e);
    }
  }

  // Paths the gate refuses are skipped. Only regular files, links followed, are listed for
  // deletion.
  for (const auto& rel : idx.order) {
    if (wanted.count(rel) || _preservar(rel)) continue;
    fs::path p;
    try {
      p = gate.resolve(rel);
    } catch (const NetError&) {
      continue;
    }
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) plan.to_delete.push_back(rel);
  }
  return plan;
}

bool is_ready(const json& manifest, const fs::path& install_dir, const std::optional<json>& installed) {
  return compute_plan(manifest, install_dir, installed).up_to_date();
}

// Remote sources need a key. The signature is checked over the raw body before any parsing, then
// schema, shape and downgrade are checked.
json fetch_manifest(const release::Source& src) {
  const bool keyed = !src.pubkey.empty();
  if (net::is_remote(src.base_url) && !keyed)
    throw NetError(ErrorKind::remote_without_key, "atualização de host remoto exige pubkey (cadeia de confiança) - recusada");

  const std::string body = net::get_bytes(net::bust(src.manifest_url()), true);

  if (keyed) {
    std::string sig_body;
    try {
      sig_body = net::get_bytes(net::bust(src.manifest_sig_url()), true);
    } catch (const NetError& e) {
      // A signature that cannot be fetched counts as bad_signature, with the original error kept
      // as its cause.
      throw NetError(ErrorKind::bad_signature, std::string("manifest sem assinatura (") + e.what() + ") - atualização recusada",
                     std::current_exception());
    }
    std::string ascii;
    ascii.reserve(sig_body.size());
    // Bytes of 0x80 and above are dropped and whitespace is stripped, so a byte-order mark or
    // trailing newline in the signature file does not break verification.
    for (char c : sig_body)
      if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    const std::string sig_text = textutil::strip(ascii);
    if (!sig::verify_any(src.pubkeys(), body, sig_text))
      throw NetError(ErrorKind::bad_signature, "assinatura do manifest inválida - atualização recusada (possível adulteração)");
  }

  json m;
  try {
    m = manifest::parse_text(body);
  } catch (const std::exception& e) {
    throw NetError(ErrorKind::bad_manifest, std::string("manifest inválido (não-JSON): ") + e.what(), std::current_exception());
  }

  if (!m.is_object() || !m.contains("game")) throw NetError(ErrorKind::bad_manifest, "manifest inválido (sem seção 'game')");

  auto schema = m.find("schema");
  // The value must be a number equal to manifest::SCHEMA; a float equal to it is accepted as well
  // as the integer, and strings and booleans are refused.
  const bool schema_ok = schema != m.end() && !schema->is_boolean() && schema->is_number() &&
                         ((schema->is_number_float() && schema->get<double>() == manifest::SCHEMA) ||
                          (!schema->is_number_float() && schema->get<std::int64_t>() == manifest::SCHEMA));
  if (!schema_ok) {
    const std::string found = schema == m.end() ? "ausente" : literal_of(*schema);
    throw NetError(ErrorKind::bad_manifest, "manifest de schema incompatível (" + found + " != 1)");
  }

  const json& game = checked_game(m);

  // The downgrade check runs only for keyed sources, and is skipped when either version is missing
  // or the marker cannot be read.
  if (keyed) {
    std::string installed_version;
    if (auto inst = load_installed(src.install_dir)) {
      auto v = inst->find("version");
      if (v != inst->end() && v->is_string()) installed_version = v->get<std::string>();
    }
    std::string new_version;
    if (auto v = game.find("version"); v != game.end()) new_version = v->get<std::string>();
    if (!installed_version.empty() && !new_version.empty() &&
        manifest::semver_lt(new_version, installed_version))
      throw NetError(ErrorKind::downgrade, "manifest tenta rebaixar a versão (" + new_version + " < " + installed_version +
                     " instalada) - recusado");
  }
  return m;
}

void apply_plan(const release::Source& src, const json& manifest, const UpdatePlan& plan, const ProgressCb& progress) {
  const json& game = checked_game(manifest);
  const fs::path& install_dir = src.install_dir;
  fs::create_directories(install_dir);
  Gate gate(install_dir);

  // Kept at least 1, so a plan of zero bytes still reports a nonzero total.
  const std::uint64_t total = std::max<std::uint64_t>(plan.total_bytes, 1);
  std::uint64_t done_before = 0;

  for (const auto& e : plan.to_download) {
    // Plan entries are checked again here, because to_download is taken as given rather than from
    // checked_game.
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string())
      malformed("entrada de 'files' sem 'path' de texto");
    const std::string& rel = e["path"].get_ref<const std::string&>();
    const fs::path dest = gate.resolve(rel);

    net::DownloadOptions opts;
    if (const std::string* sha = sha_of(e)) opts.expected_sha256 = *sha;
    if (e.contains("size")) opts.expected_size = e["size"].get<std::uint64_t>();
    if (progress) {
      // done_before is captured by value, so each file counts on from the entries before it. With
      // sizes 100 and 50, the second file reports 100 + got of 150.
      opts.progress = [&progress, &rel, done_before, total](std::uint64_t got, std::optional<std::uint64_t>) {
        progress(done_before + got, total, rel);
      };
    }
    net::download(src.payload_url(rel), dest, opts);

    auto mode = e.find("mode");
    // Only the exact string "0755" sets the mode, and a permission error is ignored.
    if (mode != e.end() && mode->is_string() && *mode == "0755" && src.platform != "windows") {
      std::error_code ec;
      fs::permissions(dest, fs::perms(0755), fs::perm_options::replace, ec);
    }
    done_before += size_or(e, 0);
  }

  // Deletions run after all downloads. Refused paths and removal errors are passed over.
  for (const auto& rel : plan.to_delete) {
    try {
      std::error_code ec;
      remove_file(gate.resolve(rel), ec);
    } catch (const NetError&) {
    }
  }

  // The marker goes through a temporary file and a rename, so that a crash
  // or a concurrent reader never meets a half-written marker: it names
  // either the previous release or the new one.
  const fs::path marker = installed_path(install_dir);
  fs::path tmp = marker;
  tmp += ".tmp";
  // Only the game section is written; load_installed, _installed_index and fetch_manifest read its
  // files and version back.
  manifest::dump(game, tmp);
  try {
    fs::rename(tmp, marker);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// Removes the files the marker lists, then the marker, then empty directories from the deepest up.
void uninstall_game(const fs::path& install_dir) {
  std::optional<json> inst = load_installed(install_dir);
  // An empty marker object lists nothing to remove.
  if (inst && !inst->empty()) {
    const InstalledIndex idx = _installed_index(inst);
    // If the install directory cannot be canonicalised, no listed file is removed, but the marker
    // and empty directories are still handled.
    std::optional<Gate> gate;
    try {
      gate.emplace(install_dir);
    } catch (const std::exception&) {
    }
    if (gate) {
      // Marker order, every entry (a repeated path is tried once).
      for (const auto& rel : idx.order) {
        try {
          std::error_code ec;
          remove_file(gate->resolve(rel), ec);
        } catch (const std::exception&) {
        }
      }
    }
  }

  std::error_code ec;
  // A marker that is already gone is fine; any other failure to remove it is thrown.
  if (!fs::remove(installed_path(install_dir), ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("cannot remove the installed marker", installed_path(install_dir), ec);

  if (!fs::is_directory(install_dir, ec)) return;
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(install_dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // Links to directories are left out, so no directory reached through a link is ever removed.
    if (it->is_directory(sec) && !it->is_symlink(sec)) dirs.push_back(it->path());
  }
  // Sorted by component count, deepest first, so "g/a/b" (3) is tried before "g/a" (2) and a
  // parent can be empty by its turn.
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& d : dirs) remove_empty_dir(d);
  // The install directory itself goes last, and only if nothing is left in it.
  remove_empty_dir(install_dir);
}

std::vector<std::string> launch_cmd(const json& manifest, const fs::path& install_dir) {
  const json& game = checked_game(manifest);
  auto launch = game.find("launch");
  if (launch == game.end()) malformed("sem 'launch'");
  // The launch path passes through the gate, so it must lie inside the installation; launch_args
  // are copied verbatim.
  std::vector<std::string> cmd{_safe_rel(install_dir, launch->get<std::string>()).string()};
  if (auto args = game.find("launch_args"); args != game.end())
    for (const auto& a : *args) cmd.push_back(a.get<std::string>());
  return cmd;
}

}  // namespace vintaro_launcher::updater
