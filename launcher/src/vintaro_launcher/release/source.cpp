/*
 * Builds the release server's URLs from a Source: base_url with trailing slashes dropped, then
 * channel and platform, then a fixed file name or a caller's relative path with leading slashes
 * dropped and percent-encoded by encode_path.
 */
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

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// rel with every byte outside RFC 3986's unreserved set percent-encoded in
// each segment, the "/" between segments kept: a name's space, "#", "%",
// "?" or non-ASCII letter is part of the path, never a URL delimiter.
std::string encode_path(const std::string& rel) {
  // Uppercase digits: a space (0x20) becomes "%20", so "data/my file.pak" gives
  // "data/my%20file.pak".
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(rel.size());
  for (unsigned char c : rel) {
    if (c == '/' || unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Source::pubkeys() const {
  std::vector<std::string> keys;
  // The current key comes first, then the next one. An empty key is left out, so a Source with no
  // keys configured yields an empty list.
  if (!pubkey.empty()) keys.push_back(pubkey);
  if (!pubkey_next.empty()) keys.push_back(pubkey_next);
  return keys;
}

Source Source::on(const std::string& base) const {
  // This is a copy: keys, channel, mirrors and callbacks carry over, and only the server changes.
  Source other = *this;
  other.base_url = base;
  return other;
}

std::string Source::manifest_url() const {
  return strip_trailing_slashes(base_url) + "/" + channel + "/" + platform + "/manifest.json";
}

std::string Source::manifest_sig_url() const { return manifest_url() + ".sig"; }

std::string Source::payload_url(const std::string& rel) const {
  return strip_trailing_slashes(base_url) + "/" + channel + "/" + platform + "/payload/" +
         encode_path(strip_leading_slashes(rel));
}

std::string Source::store_url(const std::string& hex) const {
  // The first two hex digits name the subfolder, matching store::object_path.
  return strip_trailing_slashes(base_url) + "/store/" + encode_path(hex.substr(0, 2)) + "/" + encode_path(hex);
}

std::string Source::launcher_download_url(const std::string& rel) const {
  return strip_trailing_slashes(base_url) + "/" + channel + "/" + platform + "/" +
         encode_path(strip_leading_slashes(rel));
}

}  // namespace vintaro_launcher::release
