/*
 * Builds release trees for the updater tests under dir(). add_file writes payload files and
 * returns their manifest entries (path, SHA-256 of the written file, size, and mode 0755 when
 * executable), manifest wraps such entries in a schema-1 document, and publish writes
 * manifest.json, plus manifest.json.sig when given a TestKey. TestKey holds an Ed25519 key made
 * with OpenSSL, with its raw public key kept in base64. blob gives reproducible contents from a
 * seed.
 */
#include "support/release_tree.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

#include "vintaro_launcher/release/manifest.hpp"

namespace vupd {

namespace {

std::string b64(const unsigned char* d, std::size_t n) {
  // Base64 of n bytes takes 4*ceil(n/3) characters, plus one for the NUL that EVP_EncodeBlock
  // writes: a 32-byte key gives 44 + 1, trimmed back to 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

TestKey::TestKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  pkey_ = k;
  unsigned char raw[32];
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, raw, &len);
  pub_ = b64(raw, len);
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string TestKey::sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // No digest is given because Ed25519 signs the whole message in one pass, giving a 64-byte
  // signature, 88 characters in base64.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return b64(sig, len);
}

json ReleaseTree::add_file(const std::string& rel, const std::string& data, bool exec) {
  const fs::path p = dir() / "payload" / rel;
  put(p, data);
  json e = json::object();
  e["path"] = rel;
  e["sha256"] = vintaro_launcher::manifest::sha256_file(p);
  e["size"] = data.size();
  if (exec) e["mode"] = "0755";
  return e;
}

json ReleaseTree::manifest(const std::string& version, const json& files) {
  json game = json::object();
  game["version"] = version;
  game["channel"] = "dev";
  game["platform"] = "linux";
  game["launch"] = "vintaro";
  game["launch_args"] = json::array();
  game["files"] = files;
  json m = json::object();
  m["schema"] = 1;
  m["generated_at"] = "2024-01-01T00:00:00Z";
  m["game"] = std::move(game);
  m["launcher"] = json::object();
  m["min_protocol_version"] = 1;
  return m;
}

std::string ReleaseTree::publish(const json& manifest, const TestKey* key) {
  // The signature covers exactly the text written to manifest.json, so the two always match byte
  // for byte.
  const std::string text = vintaro_launcher::manifest::dump_text(manifest, false);
  put(dir() / "manifest.json", text);
  if (key) put(dir() / "manifest.json.sig", key->sign(text) + "\n");
  return text;
}

void ReleaseTree::write_raw(const std::string& name, const std::string& bytes) { put(dir() / name, bytes); }

std::string blob(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The same n and seed always give the same bytes; byte i is bits 16 to 23 of the state after i+1
  // multiply-and-add steps.
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace vupd
