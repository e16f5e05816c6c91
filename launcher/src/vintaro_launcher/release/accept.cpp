#include "vintaro_launcher/release/accept.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/net/sig.hpp"
#include "vintaro_launcher/release/gate.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/marker.hpp"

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

}  // namespace vintaro_launcher::release

namespace vintaro_launcher::updater {

release::Release fetch_manifest(const release::Source& src) {
  if (!src.refuse_reason.empty())
    throw NetError(ErrorKind::io, src.refuse_reason + " - atualização recusada");
  const bool keyed = !src.pubkey.empty();
  if (net::is_remote(src.base_url) && !keyed)
    throw NetError(ErrorKind::remote_without_key, "atualização de host remoto exige pubkey (cadeia de confiança) - recusada");

  const std::string body = net::get_bytes(net::bust(src.manifest_url()), true, MANIFEST_MAX_BYTES);

  if (keyed) {
    std::string sig_body;
    try {
      sig_body = net::get_bytes(net::bust(src.manifest_sig_url()), true, SIGNATURE_MAX_BYTES);
    } catch (const NetError& e) {
      if (e.kind() == ErrorKind::too_large) throw;
      throw NetError(ErrorKind::bad_signature, std::string("manifest sem assinatura (") + e.what() + ") - atualização recusada",
                     std::current_exception());
    }
    std::string ascii;
    ascii.reserve(sig_body.size());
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

  release::Release rel = release::accept(std::move(m));

  if (keyed) {
    std::string installed_version;
    if (auto inst = load_installed(src.install_dir)) installed_version = inst->version.value_or("");
    const std::string new_version = rel.game.version.value_or("");
    if (!installed_version.empty() && !new_version.empty() &&
        manifest::semver_lt(new_version, installed_version))
      throw NetError(ErrorKind::downgrade, "manifest tenta rebaixar a versão (" + new_version + " < " + installed_version +
                     " instalada) - recusado");
  }
  return rel;
}

}  // namespace vintaro_launcher::updater
