#include "vintaro_launcher/release/accept.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <exception>
#include <stdexcept>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/net/sig.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/release/gate.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/marker.hpp"
#include "vintaro_launcher/release/publisher_list.hpp"

namespace vintaro_launcher::release {

namespace {

using net::ErrorKind;
using net::NetError;

[[noreturn]] void malformed(const std::string& what) { throw NetError(ErrorKind::bad_manifest, "manifest inválido (" + what + ")"); }

// The game section of a manifest, checked for the shape the writer gives it,
// so that no later step meets a JSON type it does not expect.
const json& checked_game(const json& manifest) {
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
      if (e.contains("size") && !e["size"].is_number_unsigned() &&
          !(e["size"].is_number_integer() && e["size"].get<std::int64_t>() >= 0))
        malformed("'size' não é um inteiro não negativo");
      if (e.contains("mode") && !e["mode"].is_string()) malformed("'mode' não é texto");
    }
  }
  return game;
}

std::string literal_of(const json& v) {
  if (v.is_string()) return updater::_quote_literal(v.get_ref<const std::string&>());
  return v.dump();
}

void check_schema(const json& m) {
  auto schema = m.find("schema");
  const bool schema_ok = schema != m.end() && !schema->is_boolean() && schema->is_number() &&
                         ((schema->is_number_float() && schema->get<double>() == manifest::SCHEMA) ||
                          (!schema->is_number_float() && schema->get<std::int64_t>() == manifest::SCHEMA));
  if (!schema_ok) {
    const std::string found = schema == m.end() ? "ausente" : literal_of(*schema);
    throw NetError(ErrorKind::bad_manifest, "manifest de schema incompatível (" + found + " != 1)");
  }
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json* object_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_object()) ? &*it : nullptr;
}

Game read_game(const json& game) {
  Game g;
  g.version = text_member(game, "version");
  g.launch = text_member(game, "launch");
  if (auto args = game.find("launch_args"); args != game.end())
    for (const auto& a : *args) g.launch_args.push_back(a.get<std::string>());
  if (auto files = game.find("files"); files != game.end()) {
    g.files.reserve(files->size());
    for (const auto& e : *files) {
      FileEntry f;
      f.path = e["path"].get<std::string>();
      f.sha256 = text_member(e, "sha256");
      if (auto size = e.find("size"); size != e.end()) f.size = size->get<std::uint64_t>();
      f.mode = text_member(e, "mode");
      g.files.push_back(std::move(f));
    }
  }
  return g;
}

Release accept_checked(const json& m) {
  if (!m.is_object() || !m.contains("game")) throw NetError(ErrorKind::bad_manifest, "manifest inválido (sem seção 'game')");
  check_schema(m);
  Release rel;
  rel.game = read_game(checked_game(m));
  rel.launcher = read_launcher(m);
  rel.store = store::read_layout(m);
  return rel;
}

}  // namespace

Release accept(const json& manifest) {
  Release rel = accept_checked(manifest);
  rel.game.raw = manifest["game"];
  return rel;
}

Release accept(json&& manifest) {
  Release rel = accept_checked(manifest);
  rel.game.raw = std::move(manifest["game"]);
  return rel;
}

namespace {

const char* const NOT_A_TEXT_PATH = "entrada de 'files' sem 'path' de texto";

// Fills a Release from the parser's events. Everything but the entries of
// the game's "files" goes into a small document, checked afterwards as
// accept() checks it; the entries become FileEntry values at once, their
// checks recorded as they complete. A repeated member counts with its last
// value (in its first place), as in a parsed object.
class ManifestReader : public nlohmann::json_sax<json> {
 public:
  json doc;

  bool null() override { return scalar(Type::other) && (fwd() ? dom_.null() : true); }
  bool boolean(bool v) override { return scalar(Type::other) && (fwd() ? dom_.boolean(v) : true); }
  bool number_integer(number_integer_t v) override {
    if (entry_value()) return set_member(v >= 0 ? Type::integer : Type::negative, {}, static_cast<std::uint64_t>(v));
    return scalar(Type::other) && (fwd() ? dom_.number_integer(v) : true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (entry_value()) return set_member(Type::unsigned_, {}, v);
    return scalar(Type::other) && (fwd() ? dom_.number_unsigned(v) : true);
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return scalar(Type::other) && (fwd() ? dom_.number_float(v, s) : true);
  }
  bool binary(binary_t& v) override { return scalar(Type::other) && (fwd() ? dom_.binary(v) : true); }
  bool string(string_t& v) override {
    if (entry_value()) return set_member(Type::text, v, 0);
    return scalar(Type::other) && (fwd() ? dom_.string(v) : true);
  }

  bool start_object(std::size_t len) override {
    if (depth_ == 3 && in_files_) {
      entry_ = Entry{};
      in_entry_ = true;
    } else {
      scalar(Type::other);
    }
    if (depth_ == 0) top_object_ = true;
    if (depth_ == 1 && top_object_ && top_key_game_) in_game_ = true;
    const bool forward = fwd();
    ++depth_;
    return forward ? dom_.start_object(len) : true;
  }
  bool start_array(std::size_t len) override {
    if (depth_ == 2 && in_game_ && game_key_files_) {
      ++files_lists_;
      files_.clear();
      files_error_ = nullptr;
      canonical_ = true;
      ++depth_;
      in_files_ = true;
      return dom_.start_array(0);  // the placeholder of the entries
    }
    scalar(Type::other);
    const bool forward = fwd();
    ++depth_;
    return forward ? dom_.start_array(len) : true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && top_object_) {
      top_key_game_ = k == "game";
      if (top_key_game_) ++game_keys_;
      if (top_key_game_) {
        files_.clear();
        files_error_ = nullptr;
        canonical_ = true;
      }
    }
    if (depth_ == 2 && in_game_) {
      game_key_files_ = k == "files";
      if (game_key_files_) ++files_keys_;
    }
    if (depth_ == 4 && in_entry_) {
      member_ = k == "path" ? Member::path : k == "sha256" ? Member::sha256 : k == "size" ? Member::size
                : k == "mode" ? Member::mode : Member::other;
      // Canonical: path, sha256, size and optionally mode, in that order, once each.
      const int rank = static_cast<int>(member_);
      if (member_ == Member::other || rank != entry_.keys) entry_.canonical = false;
      ++entry_.keys;
      return true;
    }
    return fwd() ? dom_.key(k) : true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 3 && in_entry_) {
      in_entry_ = false;
      finish_entry();
      return true;
    }
    if (depth_ == 1 && in_game_) in_game_ = false;
    return fwd() ? dom_.end_object() : true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 2 && in_files_) {
      in_files_ = false;
      return dom_.end_array();
    }
    return fwd() ? dom_.end_array() : true;
  }
  bool parse_error(std::size_t pos, const std::string& last, const nlohmann::detail::exception& ex) override {
    return dom_.parse_error(pos, last, ex);  // throws, as json::parse does
  }

  std::vector<FileEntry> files_;
  const char* files_error_ = nullptr;  // the first entry's failure, in order
  bool canonical_ = true;
  // How often the document names "game", "files" in the game object, and
  // a list there.
  int game_keys_ = 0, files_keys_ = 0, files_lists_ = 0;

 private:
  enum class Type { absent, text, unsigned_, integer, negative, other };
  enum class Member { path, sha256, size, mode, other };
  struct Entry {
    FileEntry f;
    Type path = Type::absent, sha256 = Type::absent, size = Type::absent, mode = Type::absent;
    int keys = 0;
    bool canonical = true;
  };

  // Events outside the entries go to the document.
  bool fwd() const { return !in_files_; }
  // A value directly in an entry (depth 4).
  bool entry_value() const { return in_entry_ && depth_ == 4; }

  // A value directly in an entry that is not text or a number, or any value
  // at the level of the entries that is not an object.
  bool scalar(Type t) {
    if (entry_value()) return set_member(t, {}, 0);
    if (in_files_ && depth_ == 3) {
      if (!files_error_) files_error_ = NOT_A_TEXT_PATH;
      canonical_ = false;
    }
    return true;
  }

  bool set_member(Type t, std::string_view text, std::uint64_t number) {
    FileEntry& f = entry_.f;
    switch (member_) {
      case Member::path:
        entry_.path = t;
        if (t == Type::text) f.path.assign(text);
        break;
      case Member::sha256:
        entry_.sha256 = t;
        if (t == Type::text) f.sha256 = Digest(text);
        else f.sha256.reset();
        break;
      case Member::size:
        entry_.size = t;
        if (t == Type::unsigned_ || t == Type::integer) f.size = number;
        else f.size.reset();
        if (t != Type::unsigned_) entry_.canonical = false;
        break;
      case Member::mode:
        entry_.mode = t;
        if (t == Type::text) f.mode = std::string(text);
        else f.mode.reset();
        break;
      case Member::other:
        break;
    }
    if (member_ != Member::other && member_ != Member::size && t != Type::text) entry_.canonical = false;
    return true;
  }

  void finish_entry() {
    const char* error = nullptr;
    if (entry_.path != Type::text) error = NOT_A_TEXT_PATH;
    else if (entry_.sha256 != Type::absent && entry_.sha256 != Type::text) error = "'sha256' não é texto";
    else if (entry_.size != Type::absent && entry_.size != Type::unsigned_ && entry_.size != Type::integer)
      error = "'size' não é um inteiro não negativo";
    else if (entry_.mode != Type::absent && entry_.mode != Type::text) error = "'mode' não é texto";
    if (entry_.keys < 3 || entry_.keys > 4) entry_.canonical = false;
    if (!entry_.canonical) canonical_ = false;
    if (error) {
      if (!files_error_) files_error_ = error;
      return;
    }
    if (!files_error_) files_.push_back(std::move(entry_.f));
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_{doc, true};
  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool top_key_game_ = false;
  bool in_game_ = false;
  bool game_key_files_ = false;
  bool in_files_ = false;
  bool in_entry_ = false;
  Member member_ = Member::other;
  Entry entry_;
};

// Checks the document the reader built and turns it into a release; text is
// the manifest, read again only in the rare case described below.
Release finish(ManifestReader& r, std::string_view text) {
  json& m = r.doc;
  if (!m.is_object() || !m.contains("game")) throw NetError(ErrorKind::bad_manifest, "manifest inválido (sem seção 'game')");
  check_schema(m);
  json& game = m["game"];
  // The document holds "files" as an empty placeholder when the last "files"
  // was a list: its entries' checks were recorded while they were read.
  checked_game(m);
  const bool has_files = game.is_object() && game.contains("files");
  if (has_files && r.files_error_) malformed(r.files_error_);

  Release rel;
  rel.game = read_game(game);
  if (has_files) rel.game.files = std::move(r.files_);
  rel.launcher = read_launcher(m);
  rel.store = store::read_layout(m);
  rel.mirrors = read_mirrors(m);
  rel.rollout_percent = read_rollout(m);
  if (!has_files || r.canonical_) {
    rel.game.raw = std::move(game);
    rel.game.files_elided = has_files;
  } else {
    // Entries the marker writer cannot rebuild exactly: keep the whole
    // section as parsed (rare; the publisher never writes such entries).
    rel.game.raw = std::move(manifest::parse_text(text)["game"]);
  }
  return rel;
}

bool has_bom(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF"; }

// The manifest read with its list in the publisher's shape (see
// publisher_list.hpp): the rest of the document goes through the parser with
// an empty list in the list's place. nullopt when it must be read the
// general way, which also gives every error.
std::optional<Release> accept_publisher_shape(std::string_view text) {
  if (has_bom(text) || !textutil::is_valid_utf8(text)) return std::nullopt;
  const std::optional<std::size_t> begin = publisher_list::locate(text);
  if (!begin) return std::nullopt;
  std::size_t end = 0;
  std::optional<std::vector<FileEntry>> entries = publisher_list::read(text, *begin, &end);
  if (!entries) return std::nullopt;
  std::string rest;
  rest.reserve(text.size() - (end - *begin) + 2);
  rest.append(text.substr(0, *begin)).append("[]").append(text.substr(end));
  try {
    ManifestReader r;
    if (!json::sax_parse(rest.begin(), rest.end(), &r)) return std::nullopt;
    // The list read above is the one the parser found empty in its place.
    if (r.game_keys_ != 1 || r.files_keys_ != 1 || r.files_lists_ != 1 || r.files_error_ || !r.canonical_ ||
        !r.files_.empty())
      return std::nullopt;
    r.files_ = std::move(*entries);
    return finish(r, text);
  } catch (const std::exception&) {
    return std::nullopt;  // the general way says why
  }
}

}  // namespace

Release accept_text(std::string_view text) {
  if (std::optional<Release> rel = accept_publisher_shape(text)) return std::move(*rel);
  ManifestReader r;
  // Room for the entries from the start (an object per entry, so at most
  // one per "{"), unless the braces are implausibly dense for file entries:
  // growing the list would hold it twice for a moment.
  if (const std::size_t braces = publisher_list::count_of(text, '{'); braces <= text.size() / 48) r.files_.reserve(braces);
  try {
    // The rules of manifest::parse_text, applied while the entries are read.
    if (!textutil::is_valid_utf8(text)) throw std::runtime_error("not valid UTF-8");
    if (has_bom(text)) throw std::runtime_error("unexpected UTF-8 byte-order mark at the start");
    try {
      json::sax_parse(text.begin(), text.end(), &r);
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error(e.what());
    }
  } catch (const std::exception& e) {
    throw NetError(ErrorKind::bad_manifest, std::string("manifest inválido (não-JSON): ") + e.what(), std::current_exception());
  }
  return finish(r, text);
}

LauncherInfo read_launcher(const json& manifest) {
  LauncherInfo info;
  if (!manifest.is_object()) return info;
  const json* section = object_member(manifest, "launcher");
  if (!section) return info;
  info.version = text_member(*section, "version");
  info.min_supported = text_member(*section, "min_supported");
  info.site_url = text_member(*section, "site_url");
  auto su = section->find("self_update");
  info.self_update = su != section->end() && su->is_boolean() && su->get<bool>();
  if (const json* download = object_member(*section, "download"))
    for (const auto& [key, value] : download->items())
      if (value.is_string()) info.download.emplace(key, value.get<std::string>());
  if (const json* binary = object_member(*section, "binary")) {
    info.binary_sha256 = text_member(*binary, "sha256");
    if (auto size = binary->find("size"); size != binary->end() && size->is_number_integer()) {
      if (!size->is_number_unsigned() && size->get<long long>() < 0) info.binary_size_negative = true;
      else info.binary_size = size->get<std::uint64_t>();
    }
  }
  return info;
}

std::vector<std::string> read_mirrors(const json& manifest) {
  std::vector<std::string> out;
  if (!manifest.is_object()) return out;
  const auto list = manifest.find("mirrors");
  if (list == manifest.end() || !list->is_array()) return out;
  for (const auto& entry : *list)
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) out.push_back(entry.get<std::string>());
  return out;
}

std::optional<int> read_rollout(const json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const json* section = object_member(manifest, "rollout");
  if (!section) return std::nullopt;
  const auto percent = section->find("percent");
  if (percent == section->end() || !percent->is_number_integer()) return std::nullopt;
  if (percent->is_number_unsigned()) {
    if (percent->get<std::uint64_t>() > 100) return std::nullopt;
  } else if (percent->get<std::int64_t>() < 0 || percent->get<std::int64_t>() > 100) {
    return std::nullopt;
  }
  return static_cast<int>(percent->get<std::int64_t>());
}

bool rollout_offers(int percent, double draw) { return draw * 100.0 < static_cast<double>(percent); }

}  // namespace vintaro_launcher::release

namespace vintaro_launcher::updater {

namespace {

void refuse_early(const release::Source& src) {
  if (!src.refuse_reason.empty())
    throw NetError(ErrorKind::io, src.refuse_reason + " - atualização recusada");
  if (net::is_remote(src.base_url) && src.pubkey.empty())
    throw NetError(ErrorKind::remote_without_key, "atualização de host remoto exige pubkey (cadeia de confiança) - recusada");
}

std::string get_signature(const release::Source& src) {
  try {
    return net::get_bytes(net::bust(src.manifest_sig_url()), true, SIGNATURE_MAX_BYTES);
  } catch (const NetError& e) {
    if (e.kind() == ErrorKind::too_large) throw;
    throw NetError(ErrorKind::bad_signature, std::string("manifest sem assinatura (") + e.what() + ") - atualização recusada",
                   std::current_exception());
  }
}

}  // namespace

namespace {

// The release of one server, accepted, with the downgrade rule applied.
release::Release fetch_from(const release::Source& src, MarkerOnce& marker) {
  const bool keyed = !src.pubkey.empty();

  release::Release rel;
  {
    // The signature is asked for beside the manifest, not a round trip
    // after it; a failure of the manifest still comes first.
    std::future<std::string> signature;
    if (keyed) {
      try {
        signature = std::async(std::launch::async, [&src] { return get_signature(src); });
      } catch (const std::system_error&) {
        // No thread to spare: asked for after the manifest.
      }
    }
    const std::string body = net::get_bytes(net::bust(src.manifest_url()), true, MANIFEST_MAX_BYTES);
    std::string sig_body;
    if (keyed) {
      sig_body = signature.valid() ? signature.get() : get_signature(src);
      std::string ascii;
      ascii.reserve(sig_body.size());
      for (char c : sig_body)
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
      const std::string sig_text = textutil::strip(ascii);
      if (!sig::verify_any(src.pubkeys(), body, sig_text))
        throw NetError(ErrorKind::bad_signature, "assinatura do manifest inválida - atualização recusada (possível adulteração)");
    }
    rel = release::accept_text(body);
    rel.signature = std::move(sig_body);
  }  // the manifest's text is let go before the marker is read

  if (keyed) {
    std::string installed_version;
    if (const auto& inst = marker.get(&rel.game)) installed_version = inst->version.value_or("");
    const std::string new_version = rel.game.version.value_or("");
    if (!installed_version.empty() && !new_version.empty() &&
        manifest::semver_lt(new_version, installed_version))
      throw NetError(ErrorKind::downgrade, "manifest tenta rebaixar a versão (" + new_version + " < " + installed_version +
                     " instalada) - recusado");
  }
  return rel;
}

// The game the installed marker records, as a release's game; nullopt when
// the marker does not hold one that passes as a manifest's game section.
std::optional<release::Game> installed_game(const fs::path& install_dir) {
  try {
    const auto text = files::read_if_exists(installed_path(install_dir), INSTALLED_MARKER_MAX_BYTES);
    if (!text) return std::nullopt;
    json doc = json::object();
    doc["schema"] = manifest::SCHEMA;
    doc["game"] = manifest::parse_text(*text);
    return release::accept(std::move(doc)).game;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Holds this installation back from a staged release it is not offered.
void apply_rollout(const release::Source& src, MarkerOnce& marker, release::Release& rel) {
  if (!rel.rollout_percent || *rel.rollout_percent >= 100 || !src.rollout_draw) return;
  const auto& inst = marker.get(&rel.game);
  if (!inst || inst->empty()) return;  // nothing installed: a new player needs a game
  if (inst->version && rel.game.version && *inst->version == *rel.game.version) return;  // already on it
  const std::optional<double> draw = src.rollout_draw();
  if (!draw || release::rollout_offers(*rel.rollout_percent, *draw)) return;
  std::optional<release::Game> kept = installed_game(src.install_dir);
  if (!kept) return;
  rel.held_back = rel.game.version.value_or("");
  rel.game = std::move(*kept);
  // Files of the installed release that need repair come from their store
  // objects, which the new release's chunk and pack indexes do not describe.
  if (rel.store) {
    rel.store->chunked.clear();
    rel.store->packed.reset();
  }
  if (src.note)
    src.note("versão " + *rel.held_back + " liberada a " + std::to_string(*rel.rollout_percent) +
             "% das instalações: esta fica na instalada");
}

void add_host(std::vector<std::string>& hosts, const std::string& url) {
  if (std::find(hosts.begin(), hosts.end(), url) == hosts.end()) hosts.push_back(url);
}

}  // namespace

std::optional<std::string> host_refusal(const std::string& base_url, bool keyed) {
  if (!net::is_remote(base_url)) return std::nullopt;
  std::string scheme = base_url.substr(0, base_url.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" || base_url.find("://") == std::string::npos) return "host remoto exige HTTPS";
  if (!keyed) return "host remoto exige pubkey";
  return std::nullopt;
}

release::Release fetch_manifest(const release::Source& src, MarkerOnce* installed) {
  refuse_early(src);
  const bool keyed = !src.pubkey.empty();
  MarkerOnce own(src.install_dir);
  MarkerOnce& marker = installed ? *installed : own;
  const auto note = [&src](const std::string& text) {
    if (src.note) src.note(text);
  };

  // base_url is always asked (the transport refuses it as before); a mirror
  // that breaks the rule is not.
  std::vector<std::string> hosts{src.base_url};
  for (const std::string& m : src.mirrors) {
    if (const auto why = host_refusal(m, keyed)) {
      note("servidor " + m + " recusado: " + *why);
      continue;
    }
    add_host(hosts, m);
  }

  std::exception_ptr first;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    release::Release rel;
    try {
      rel = fetch_from(src.on(hosts[i]), marker);
    } catch (const std::exception& e) {
      if (hosts.size() == 1) throw;
      note("servidor " + hosts[i] + " deixado de lado: " + e.what());
      if (!first) first = std::current_exception();
      continue;
    }
    for (std::size_t j = i; j < hosts.size(); ++j) add_host(rel.hosts, hosts[j]);
    for (const std::string& m : rel.mirrors) {
      if (const auto why = host_refusal(m, keyed)) {
        note("servidor " + m + " do manifest recusado: " + *why);
        continue;
      }
      add_host(rel.hosts, m);
    }
    rel.launcher.hosts = rel.hosts;
    apply_rollout(src, marker, rel);
    return rel;
  }
  std::rethrow_exception(first);
}

std::string fetch_signature(const release::Source& src) {
  refuse_early(src);
  if (src.pubkey.empty()) return std::string();
  // From the first server that gives one, in the order the manifest is asked.
  std::vector<std::string> hosts{src.base_url};
  for (const std::string& m : src.mirrors)
    if (!host_refusal(m, true)) add_host(hosts, m);
  std::exception_ptr first;
  for (const std::string& host : hosts) {
    try {
      return get_signature(src.on(host));
    } catch (const std::exception&) {
      if (hosts.size() == 1) throw;
      if (!first) first = std::current_exception();
    }
  }
  std::rethrow_exception(first);
}

}  // namespace vintaro_launcher::updater
