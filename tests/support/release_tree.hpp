// Release trees for the updater tests: Ed25519 test keys, signing, and a
// channel/platform directory with payload files and a manifest.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vupd {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  const std::string& public_b64() const { return pub_; }
  // Base64 of the 64-byte Ed25519 signature over message.
  std::string sign(const std::string& message) const;

 private:
  void* pkey_ = nullptr;  // EVP_PKEY
  std::string pub_;
};

// <root>/dev/linux: payload files, manifest.json, manifest.json.sig.
class ReleaseTree {
 public:
  explicit ReleaseTree(fs::path root) : root_(std::move(root)) { fs::create_directories(dir()); }
  const fs::path& root() const { return root_; }
  fs::path dir() const { return root_ / "dev" / "linux"; }
  // Writes payload/<rel> and returns its manifest entry.
  json add_file(const std::string& rel, const std::string& data, bool exec = false);
  // A manifest with the given game version and files.
  static json manifest(const std::string& version, const json& files);
  // Writes manifest.json as dump() renders it (returns the bytes) and, with
  // a key, the signature file.
  std::string publish(const json& manifest, const TestKey* key = nullptr);
  void write_raw(const std::string& name, const std::string& bytes);

 private:
  fs::path root_;
};

// Deterministic bytes.
std::string blob(std::size_t n, unsigned seed);

}  // namespace vupd
