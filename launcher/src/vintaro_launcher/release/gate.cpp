#include "vintaro_launcher/release/gate.hpp"

#include <cctype>
#include <cstdio>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::updater {

namespace {

constexpr bool HOST_WINDOWS = platform::is_windows();

const char* const MSG_ESCAPES = "caminho de manifest inválido (escapa da instalação): ";
const char* const MSG_OUTSIDE = "caminho de manifest fora da instalação: ";
const char* const MSG_WIN_NAME = "caminho de manifest inválido (nome proibido no Windows): ";

bool is_sep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Drive of a Windows path: "C:" or a UNC "\\server\share" prefix; empty when none.
std::string_view win_drive(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return p.substr(0, 2);
  if (p.size() >= 2 && is_sep(p[0], true) && is_sep(p[1], true)) {
    // \\server\share
    std::size_t i = 2;
    while (i < p.size() && !is_sep(p[i], true)) ++i;
    if (i >= p.size() || i == 2) return {};
    std::size_t j = i + 1;
    while (j < p.size() && !is_sep(p[j], true)) ++j;
    if (j == i + 1) return {};
    return p.substr(0, j);
  }
  return {};
}

bool same_text_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// Canonical form of an absolute or relative directory: absolute, symbolic
// links resolved where the path exists, the rest normalised as written.
fs::path canonicalise(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

}  // namespace

PathGate::PathGate(const fs::path& install_dir)
    : base_(canonicalise(install_dir)), base_str_(platform::path_to_utf8(base_)) {}

fs::path PathGate::resolve(const std::string& rel, fsprobe::Entry* found) {
  if (!HOST_WINDOWS) return fs::path(resolve_text(rel, found));
  if (_rel_refused(rel, true)) throw NetError(ErrorKind::unsafe_path, MSG_ESCAPES + _quote_literal(rel));
  // Device names, trailing dots and spaces, streams (":") and the
  // characters Windows forbids never reach the file system, where they
  // would name something else than the file the manifest means.
  if (_win_name_refused(rel)) throw NetError(ErrorKind::unsafe_path, MSG_WIN_NAME + _quote_literal(rel));
  // The whole join is canonicalised: a rooted path or another drive in rel
  // lands where Windows puts it, and the containment check below sees it.
  fs::path result = canonicalise(base_ / platform::path_from_utf8(rel));
  // A junction or symbolic link (any reparse point) below the install
  // directory could lead anywhere: the path is refused rather than
  // followed. Directories already found plain are remembered.
  // Compared and split as UTF-8 text, each component turned back into a
  // path from UTF-8: the narrow path constructor would misread any
  // non-ASCII letter and probe a file of another name.
  const std::string result_text = platform::path_to_utf8(result);
  const bool within = _is_within(base_str_, result_text, true);
  if (within) {
    const auto comps = _split_rel(std::string_view(result_text).substr(base_str_.size()), true);
    fs::path at = base_;
    std::string key;
    for (std::size_t i = 0; i < comps.size(); ++i) {
      at /= platform::path_from_utf8(comps[i]);
      key += "/" + comps[i];
      const bool last = i + 1 == comps.size();
      if (!last && parents_.count(key)) continue;
      const fsprobe::Entry entry = fsprobe::probe(at);
      if (entry.kind == fsprobe::Kind::link) throw NetError(ErrorKind::unsafe_path, MSG_OUTSIDE + _quote_literal(rel));
      if (entry.kind == fsprobe::Kind::missing) break;
      if (last) {
        if (found) *found = entry;
      } else {
        parents_.emplace(key, Parent{at, {}, false});
      }
    }
  }
  if (!within) throw NetError(ErrorKind::unsafe_path, MSG_OUTSIDE + _quote_literal(rel));
  return result;
}

std::string PathGate::resolve_text(const std::string& rel, fsprobe::Entry* found) {
  if (HOST_WINDOWS) return platform::path_to_utf8(resolve(rel, found));
  if (_rel_refused(rel, false)) throw NetError(ErrorKind::unsafe_path, MSG_ESCAPES + _quote_literal(rel));
  // Components as written, "." and empty ones dropped (".." was refused):
  // the parent's key and the last component.
  std::string_view leaf;
  key_buf_.clear();
  textutil::for_each_part(rel, '/', [&](std::string_view c) {
    if (c.empty() || c == ".") return true;
    if (!leaf.empty()) {
      if (!key_buf_.empty()) key_buf_ += '/';
      key_buf_ += leaf;
    }
    leaf = c;
    return true;
  });
  std::string result;
  if (leaf.empty()) {
    result = base_str_;
  } else {
    // Entries of one directory usually follow each other: the last parent
    // is tried before the cache, and is held open to probe its entries.
    if (!last_parent_ || key_buf_ != last_key_) {
      auto it = parents_.find(key_buf_);
      if (it == parents_.end()) {
        Parent parent;
        parent.path = key_buf_.empty() ? base_ : canonicalise(base_ / key_buf_);
        parent.text = platform::path_to_utf8(parent.path);
        parent.within = _is_within(base_str_, parent.text, false);
        it = parents_.emplace(key_buf_, std::move(parent)).first;
      }
      last_key_ = key_buf_;
      last_parent_ = &it->second;
      last_dir_ = fsprobe::Dir(last_parent_->path);
    }
    const Parent& parent = *last_parent_;
    result.reserve(parent.text.size() + 1 + leaf.size());
    result += parent.text;
    if (result.empty() || result.back() != '/') result += '/';
    result += leaf;
    leaf_buf_.assign(leaf);
    const fsprobe::Entry entry = last_dir_.probe(leaf_buf_, result);
    if (entry.kind == fsprobe::Kind::link) {
      result = platform::path_to_utf8(canonicalise(fs::path(result)));
    } else {
      if (found) *found = entry;
      // A canonical parent inside the install directory and one more
      // component that is neither a link, "." nor "..": inside as well.
      if (parent.within) return result;
    }
  }
  if (!_is_within(base_str_, result, false)) throw NetError(ErrorKind::unsafe_path, MSG_OUTSIDE + _quote_literal(rel));
  return result;
}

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

bool _rel_refused(std::string_view rel, bool windows) {
  if (textutil::strip(rel).empty()) return true;
  bool absolute;
  if (windows) {
    // Absolute on Windows: a drive followed by a root ("C:\x", "C:/x"), or a
    // UNC share. "\x" and "C:x" are not absolute; step two of the gate
    // catches where they land.
    std::string_view drive = win_drive(rel);
    absolute = !drive.empty() && (drive.size() > 2 || (rel.size() > 2 && is_sep(rel[2], true)));
  } else {
    absolute = rel.front() == '/';
  }
  if (absolute) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && !is_sep(rel[i], windows)) continue;
    if (rel.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

bool _win_name_refused(std::string_view rel) {
  std::string slashed;
  for (const auto& c : _split_rel(rel, true)) {
    if (c == ".") continue;
    if (!slashed.empty()) slashed += '/';
    slashed += c;
  }
  return manifest::unportable_name(slashed, "windows").has_value();
}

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

std::string _path_key(const fs::path& resolved, bool windows) {
  return _path_key_of_text(platform::path_to_utf8(resolved), windows);
}

std::string _path_key_of_text(std::string_view resolved_utf8, bool windows) {
  if (!windows) return std::string(resolved_utf8);
  std::string key;
  key.reserve(resolved_utf8.size());
  for (std::size_t i = 0; i < resolved_utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(resolved_utf8[i]);
    if (c < 0x80) {
      key += c == '\\' ? '/' : lower_ascii(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = textutil::utf8_sequence(resolved_utf8, i, &cp);
    if (len == 0) {  // not UTF-8: kept as it is
      key += static_cast<char>(c);
      ++i;
      continue;
    }
    textutil::append_utf8(key, textutil::windows_case_fold(cp));
    i += len;
  }
  return key;
}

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

fs::path _safe_rel(const fs::path& install_dir, const std::string& rel) { return PathGate(install_dir).resolve(rel); }

}  // namespace vintaro_launcher::updater
