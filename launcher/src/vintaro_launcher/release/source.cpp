#include "vintaro_launcher/release/source.hpp"

namespace vintaro_launcher::release {

namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string strip_leading_slashes(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

}  // namespace

std::vector<std::string> Source::pubkeys() const {
  std::vector<std::string> keys;
  if (!pubkey.empty()) keys.push_back(pubkey);
  if (!pubkey_next.empty()) keys.push_back(pubkey_next);
  return keys;
}

std::string Source::manifest_url() const {
  return strip_trailing_slashes(base_url) + "/" + channel + "/" + platform + "/manifest.json";
}

std::string Source::manifest_sig_url() const { return manifest_url() + ".sig"; }

std::string Source::payload_url(const std::string& rel) const {
  return strip_trailing_slashes(base_url) + "/" + channel + "/" + platform + "/payload/" + strip_leading_slashes(rel);
}

std::string Source::launcher_download_url(const std::string& rel) const {
  return strip_trailing_slashes(base_url) + "/" + channel + "/" + platform + "/" + strip_leading_slashes(rel);
}

}  // namespace vintaro_launcher::release
