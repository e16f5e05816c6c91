// The parts of the HTTP client that do not depend on the transport.
#include "vintaro_launcher/net/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace vintaro_launcher::net {

std::optional<std::uint64_t> Response::content_length() const { return parse_content_length(header("Content-Length")); }

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string Client::get_bytes(const std::string& url, bool no_cache, std::optional<std::size_t> max_bytes) const {
  auto response = open(url, no_cache);
  const auto too_large = [&] {
    return NetError(ErrorKind::too_large,
                    "resposta grande demais de " + url + " (mais de " + std::to_string(*max_bytes) + " bytes)");
  };
  if (max_bytes) {
    // An announced length past the cap fails before any of the body is read.
    if (auto length = response->content_length(); length && *length > *max_bytes) throw too_large();
  }
  std::string body;
  // The announced length (within the cap) is room enough from the start.
  if (auto length = response->content_length(); length && (!max_bytes || *length <= *max_bytes))
    body.reserve(static_cast<std::size_t>(*length));
  std::vector<char> block(65536);
  for (;;) {
    std::size_t want = block.size();
    // One byte past the cap is enough to know the body is too large.
    if (max_bytes) want = std::min<std::size_t>(want, *max_bytes + 1 - body.size());
    std::size_t n;
    try {
      n = response->read(block.data(), want);
    } catch (const BodyError& e) {
      // A server that answers too slowly to be of use is as good as none:
      // for a whole small body (the manifest, its signature) that is the
      // failure the modes take for "offline".
      if (e.kind() != ErrorKind::too_slow) throw;
      throw NetError(ErrorKind::too_slow, e.what(), std::current_exception());
    }
    if (n == 0) break;
    body.append(block.data(), n);
    if (max_bytes && body.size() > *max_bytes) throw too_large();
  }
  response->close();
  return body;
}

nlohmann::ordered_json Client::get_json(const std::string& url) const {
  std::string body = get_bytes(url);
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw NetError(ErrorKind::bad_manifest, "resposta inválida (não-JSON) de " + url, std::current_exception());
  }
}

std::unique_ptr<Response> _open(const std::string& url, bool no_cache) { return Client().open(url, no_cache); }

std::string get_bytes(const std::string& url, bool no_cache, std::optional<std::size_t> max_bytes) {
  return Client().get_bytes(url, no_cache, max_bytes);
}

nlohmann::ordered_json get_json(const std::string& url) { return Client().get_json(url); }

std::string range_value(std::uint64_t from, std::optional<std::uint64_t> last) {
  std::string v = "bytes=" + std::to_string(from) + "-";
  if (last) v += std::to_string(*last);
  return v;
}

std::string bust(const std::string& url) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "_=" + std::to_string(ns);
}

}  // namespace vintaro_launcher::net
