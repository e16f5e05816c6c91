#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/base/sha256.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/base/textutil.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vintaro_launcher::net {

namespace {

// ---------------------------------------------------------------------------
// URL components (RFC 3986 generic syntax, no normalisation)

struct UrlParts {
  std::string scheme;  // lower-cased, empty when absent
  bool has_authority = false;
  std::string host;  // lower-cased, brackets of an IPv6 literal removed
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// nullopt when the authority cannot be parsed (unbalanced IPv6 brackets).
std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  auto colon = rest.find(':');
  auto delim = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim) &&
      valid_scheme(rest.substr(0, colon))) {
    parts.scheme = lower(std::string(rest.substr(0, colon)));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    parts.has_authority = true;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    auto at = authority.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    bool open = hostport.find('[') != std::string_view::npos;
    bool close = hostport.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    std::string_view host;
    if (open) {
      auto b = hostport.find('[');
      auto e = hostport.find(']', b);
      if (e == std::string_view::npos) return std::nullopt;
      // Only a port may follow the literal.
      if (e + 1 < hostport.size() && hostport[e + 1] != ':') return std::nullopt;
      host = hostport.substr(b + 1, e - b - 1);
    } else {
      host = hostport.substr(0, hostport.find(':'));
    }
    parts.host = lower(std::string(host));
  }
  return parts;
}

bool local_host_name(const std::string& host) {
  if (host.empty()) return true;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  constexpr std::string_view suffix = ".localhost";
  return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void refuse_insecure(const std::string& host) {
  throw NetError(ErrorKind::insecure_url, "recusando atualização por HTTP de host remoto (" + host + "): exige HTTPS");
}

// ---------------------------------------------------------------------------
// The shared client: process-wide libcurl initialisation and the immutable
// request configuration every request is built from.

std::atomic<long long> g_timeout_ms{static_cast<long long>(TIMEOUT) * 1000};

struct Opener {
  Opener() {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    ok = rc == CURLE_OK;
    init_error = curl_easy_strerror(rc);
  }
  bool ok = false;
  std::string init_error;
  const std::vector<std::string> base_headers{"User-Agent: " + std::string(USER_AGENT), "Accept-Encoding: identity",
                                              "Connection: close",
                                              // curl would add "Accept: */*" otherwise
                                              "Accept:"};
  const std::vector<std::string> no_cache_headers{"Cache-Control: no-cache, no-store, max-age=0",
                                                  "Pragma: no-cache"};
};

const Opener& _OPENER() {
  static const Opener opener;  // thread-safe one-time initialisation
  return opener;
}

// ---------------------------------------------------------------------------

const std::vector<int> REDIRECT_STATUSES{301, 302, 303, 307, 308};
constexpr int MAX_REDIRECTIONS = 10;
constexpr int MAX_REPEATS = 4;

bool is_no_connection(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

bool is_os_level(CURLcode rc) {
  switch (rc) {
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One request/reply exchange on its own easy handle, driven by its own multi
// handle so that the body can be pulled block by block.
class Transfer {
 public:
  Transfer(CurlUrl target, bool https, bool no_cache) : target_(std::move(target)), https_(https) {
    const Opener& opener = _OPENER();
    if (!opener.ok) throw NetError(ErrorKind::unreachable, "cliente HTTP indisponível: " + opener.init_error);
    timeout_ms_ = g_timeout_ms.load();
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) throw std::bad_alloc();
    for (const auto& h : opener.base_headers) add_header(h);
    if (no_cache) {
      for (const auto& h : opener.no_cache_headers) add_header(h);
    }
    CURL* h = easy_.get();
    errbuf_[0] = '\0';
    curl_easy_setopt(h, CURLOPT_CURLU, target_.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // OpenSSL knows no Windows certificate store of its own: use the system's.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Receive in download-block sized reads: an eighth of the system calls
    // of curl's 16 KiB default.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(BLOCK));
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms_));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) throw std::bad_alloc();
    added_ = true;
    last_activity_ = std::chrono::steady_clock::now();
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  void add_header(const std::string& line) {
    curl_slist* longer = curl_slist_append(headers_.get(), line.c_str());
    if (!longer) throw std::bad_alloc();
    headers_.release();
    headers_.reset(longer);
  }

  // Drives the exchange until the head of the final (non-1xx) reply arrived
  // or the exchange ended without one.
  void await_head() {
    while (!head_done_ && !finished_) step();
  }

  bool head_done() const { return head_done_; }
  bool finished() const { return finished_; }
  CURLcode result() const { return result_; }
  int status() const { return status_; }

  // True once the connection (and for https its TLS handshake) was made.
  bool connected() const {
    curl_off_t t = 0;
    curl_easy_getinfo(easy_.get(), https_ ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &t);
    return t > 0;
  }

  std::string error_text() const {
    if (idle_timeout_) return "timed out";
    if (errbuf_[0]) return errbuf_;
    return curl_easy_strerror(result_);
  }

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers_seen_.find(lower(name));
    if (it == headers_seen_.end()) return std::nullopt;
    return it->second;
  }

  // The reply's Location resolved against the URL this exchange requested.
  std::optional<std::string> redirect_url() const {
    auto location = header("Location");
    if (!location || location->empty()) return std::nullopt;
    CurlUrl resolved(curl_url_dup(target_.get()), &curl_url_cleanup);
    if (!resolved) throw std::bad_alloc();
    if (curl_url_set(resolved.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return std::nullopt;
    }
    char* full = nullptr;
    if (curl_url_get(resolved.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full) return std::nullopt;
    std::string out(full);
    curl_free(full);
    return out;
  }

  // Copies up to n body bytes into buf, waiting for data as needed.
  // Returns fewer than n only at the end of the body; 0 at its end.
  std::size_t read(char* buf, std::size_t n) {
    std::size_t got = 0;
    last_activity_ = std::chrono::steady_clock::now();
    while (got < n) {
      if (pos_ < pending_.size()) {
        std::size_t take = std::min(n - got, pending_.size() - pos_);
        std::memcpy(buf + got, pending_.data() + pos_, take);
        pos_ += take;
        got += take;
        if (pos_ == pending_.size()) {
          pending_.clear();
          pos_ = 0;
        }
        continue;
      }
      if (finished_) break;
      dst_ = buf + got;
      dst_room_ = n - got;
      dst_used_ = 0;
      try {
        if (paused_) {
          paused_ = false;
          curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        }
        step();
      } catch (...) {
        dst_ = nullptr;
        throw;
      }
      got += dst_used_;
      dst_ = nullptr;
      dst_room_ = dst_used_ = 0;
    }
    return got;
  }

 private:
  // One round: let curl work, then wait for the socket unless paused or done.
  void step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) throw std::runtime_error(curl_multi_strerror(mc));
    collect();
    if (finished_ || paused_ || head_wanted_met()) return;
    if (dst_ && dst_used_ > 0) return;
    auto now = std::chrono::steady_clock::now();
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity_).count();
    if (idle >= timeout_ms_) {
      idle_timeout_ = true;
      finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    int wait_ms = static_cast<int>(std::min<long long>(timeout_ms_ - idle, 1000));
    mc = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) throw std::runtime_error(curl_multi_strerror(mc));
  }

  // During the head phase a completed head is a reason to stop waiting.
  bool head_wanted_met() const { return !dst_ && head_done_; }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
        result_ = msg->data.result;
        finished_ = true;
      }
    }
  }

  void finish(CURLcode rc) {
    result_ = rc;
    finished_ = true;
    if (added_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      added_ = false;
    }
  }

  static size_t on_header(char* data, size_t size, size_t nitems, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    const size_t len = size * nitems;
    self->last_activity_ = std::chrono::steady_clock::now();
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      self->headers_seen_.clear();
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // 1xx heads are interim
        self->status_ = static_cast<int>(code);
        self->head_done_ = true;
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower(std::string(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                value.back() == '\t'))
        value.remove_suffix(1);
      auto [it, fresh] = self->headers_seen_.emplace(name, std::string(value));
      if (!fresh) it->second += ", " + std::string(value);
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t nmemb, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    const size_t len = size * nmemb;
    if (!self->head_done_ || self->status_ < 200 || self->status_ > 299) {
      return len;  // body of a redirect or an error reply: discarded
    }
    const size_t room = self->dst_ ? self->dst_room_ - self->dst_used_ : 0;
    if (room == 0 && self->pending_.size() - self->pos_ >= BLOCK) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // redelivered after the next resume
    }
    self->last_activity_ = std::chrono::steady_clock::now();
    size_t direct = std::min(room, len);
    if (direct) {
      std::memcpy(self->dst_ + self->dst_used_, data, direct);
      self->dst_used_ += direct;
    }
    if (direct < len) self->pending_.insert(self->pending_.end(), data + direct, data + len);
    return len;
  }

  CurlUrl target_;
  bool https_;
  char errbuf_[CURL_ERROR_SIZE];
  // Declared so that the easy handle goes first, before everything it uses.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, &curl_slist_free_all};
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, &curl_multi_cleanup};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_{nullptr, &curl_easy_cleanup};
  bool added_ = false;
  long long timeout_ms_ = 0;
  std::chrono::steady_clock::time_point last_activity_;

  bool head_done_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_seen_;

  bool finished_ = false;
  bool idle_timeout_ = false;
  CURLcode result_ = CURLE_OK;

  bool paused_ = false;
  std::vector<char> pending_;
  std::size_t pos_ = 0;
  char* dst_ = nullptr;
  std::size_t dst_room_ = 0;
  std::size_t dst_used_ = 0;
};

class CurlResponse final : public Response {
 public:
  CurlResponse(std::unique_ptr<Transfer> transfer, std::string url)
      : transfer_(std::move(transfer)), url_(std::move(url)) {}

  int status() const override { return transfer_ ? transfer_->status() : 0; }

  std::optional<std::string> header(const std::string& name) const override {
    return transfer_ ? transfer_->header(name) : std::nullopt;
  }

  std::size_t read(char* buf, std::size_t n) override {
    if (!transfer_ || n == 0) return 0;
    std::size_t got = transfer_->read(buf, n);
    if (got < n && transfer_->finished() && transfer_->result() != CURLE_OK) {
      // Hand over what arrived before the failure first; report it on the next read.
      if (got > 0) return got;
      std::string msg = "erro ao ler a resposta de " + url_ + ": " + transfer_->error_text();
      if (transfer_->result() == CURLE_PARTIAL_FILE) throw IncompleteBody(msg);
      throw BodyError(msg);
    }
    return got;
  }

  void close() override { transfer_.reset(); }

 private:
  std::unique_ptr<Transfer> transfer_;
  std::string url_;
};

// Parses url with curl's own parser (the one that decides where a
// connection goes) and applies the secure-transport rule to what it found,
// so that no difference between two URL parsers can open a plain connection
// to a remote host.
CurlUrl checked_target(const std::string& url, const std::string& shown_url, bool& https) {
  CurlUrl h(curl_url(), &curl_url_cleanup);
  if (!h) throw std::bad_alloc();
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw NetError(ErrorKind::insecure_url, "URL inválida: " + shown_url);
  }
  char* part = nullptr;
  std::string scheme, host;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
    scheme = lower(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = lower(part);
    curl_free(part);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (scheme != "http" && scheme != "https") throw NetError(ErrorKind::insecure_url, "esquema não suportado em " + shown_url);
  if (scheme != "https" && !local_host_name(host)) refuse_insecure(host);
  https = scheme == "https";
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------

bool host_is_local(const std::string& url) {
  auto parts = split_url(url);
  if (!parts) return false;
  return local_host_name(parts->host);
}

bool is_remote(const std::string& url) { return !host_is_local(url); }

void _require_secure(const std::string& url) {
  auto parts = split_url(url);
  if (!parts) throw NetError(ErrorKind::insecure_url, "URL inválida: " + url);
  if (parts->scheme != "https" && !local_host_name(parts->host)) refuse_insecure(parts->host);
}

void _set_timeout_for_tests(std::chrono::milliseconds timeout) {
  g_timeout_ms = timeout.count() > 0 ? timeout.count() : static_cast<long long>(TIMEOUT) * 1000;
}

std::unique_ptr<Response> _open(const std::string& url, bool no_cache) {
  _require_secure(url);
  auto parts = split_url(url);
  if (parts->scheme.empty()) throw NetError(ErrorKind::insecure_url, "URL sem esquema: " + url);

  std::string target = url;
  std::map<std::string, int> visits;
  int redirects = 0;
  for (;;) {
    bool https = false;
    CurlUrl curl_target = checked_target(target, url, https);
    auto transfer = std::make_unique<Transfer>(std::move(curl_target), https, no_cache);
    try {
      transfer->await_head();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      throw NetError(ErrorKind::unreachable, "erro de rede em " + url + ": " + e.what(), std::current_exception());
    }
    if (!transfer->head_done()) {
      CURLcode rc = transfer->result();
      std::string text = transfer->error_text();
      auto cause = std::make_exception_ptr(std::runtime_error(text));
      bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      if (is_no_connection(rc) || (timed_out && !transfer->connected())) {
        throw NetError(ErrorKind::unreachable, "sem conexão com " + url + " (" + text + ")", cause);
      }
      if (is_os_level(rc)) throw NetError(ErrorKind::unreachable, "erro de rede em " + url + ": " + text, cause);
      throw ProtocolError("resposta inválida de " + url + ": " + text);
    }
    const int status = transfer->status();
    if (status >= 200 && status <= 299) {
      return std::make_unique<CurlResponse>(std::move(transfer), url);
    }
    const bool is_redirect =
        std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), status) != REDIRECT_STATUSES.end();
    auto next = is_redirect ? transfer->redirect_url() : std::nullopt;
    transfer.reset();  // nothing more is read from this reply
    const std::string status_msg = "HTTP " + std::to_string(status) + " em " + url;
    if (!next) throw NetError(ErrorKind::http_status, status_msg);
    // The veto comes first: a refused target is never contacted.
    _require_secure(*next);
    auto next_parts = split_url(*next);
    if (next_parts->scheme != "http" && next_parts->scheme != "https") throw NetError(ErrorKind::http_status, status_msg);
    if (redirects >= MAX_REDIRECTIONS || visits[*next] >= MAX_REPEATS) throw NetError(ErrorKind::http_status, status_msg);
    ++visits[*next];
    ++redirects;
    target = *next;
  }
}

std::string get_bytes(const std::string& url, bool no_cache) {
  auto response = _open(url, no_cache);
  std::string body;
  std::vector<char> block(65536);
  for (;;) {
    std::size_t n = response->read(block.data(), block.size());
    if (n == 0) break;
    body.append(block.data(), n);
  }
  response->close();
  return body;
}

std::string bust(const std::string& url) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "_=" + std::to_string(ns);
}

nlohmann::ordered_json get_json(const std::string& url) {
  std::string body = get_bytes(url);
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw NetError(ErrorKind::bad_manifest, "resposta inválida (não-JSON) de " + url, std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// Verified download

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_length(const std::string& s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    if (v > (UINT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

using Sha256 = sha256::Hasher;
using sha256::constant_time_equal;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The write and hash stages of a download, each on a thread of its own, fed
// from a ring of SLOTS blocks that the calling thread fills from the network.
// A block leaves the ring once it is both written and hashed, so memory stays
// at SLOTS * BLOCK bytes (1 MiB) whatever the size of the file. A stage that
// fails stops at the failing block; the other carries on with the blocks it
// was given, so that the calling thread sees exactly the blocks before the
// first failure completed, as a one-thread loop would have.
class BlockPipeline {
 public:
  static constexpr std::size_t SLOTS = 4;

  BlockPipeline(std::FILE* out, Sha256& digest) : out_(out), digest_(digest) {
    for (auto& b : blocks_) b.resize(BLOCK);
    writer_ = std::thread([this] { run(Stage::write); });
    try {
      hasher_ = std::thread([this] { run(Stage::hash); });
    } catch (...) {
      stop();
      throw;
    }
  }

  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  ~BlockPipeline() { stop(); }

  // The buffer for block number k (free once wait_done(k - SLOTS + 1) returned it).
  char* slot(std::uint64_t k) { return blocks_[k % SLOTS].data(); }
  std::size_t size(std::uint64_t k) const { return sizes_[k % SLOTS]; }

  // Hands block number produced() (n bytes, already in its slot) to both stages.
  void publish(std::size_t n) {
    {
      std::lock_guard lk(m_);
      sizes_[produced_ % SLOTS] = n;
      ++produced_;
    }
    work_.notify_all();
  }

  std::uint64_t produced() const { return produced_; }

  // Waits until at least `want` blocks are written and hashed, or a stage
  // failed and the other one has finished what it can; returns how many
  // blocks are done. Fewer than `want` means failure() has the reason.
  std::uint64_t wait_done(std::uint64_t want) {
    std::unique_lock lk(m_);
    done_cv_.wait(lk, [&] { return done_count() >= want || settled_after_failure(); });
    return done_count();
  }

  // Rethrows the first failure in stream order (the write before the hash of
  // the same block, as they ran in that order).
  [[noreturn]] void rethrow_failure() {
    std::lock_guard lk(m_);
    const Failure& w = failures_[0];
    const Failure& h = failures_[1];
    if (w.error && (!h.error || w.block <= h.block)) std::rethrow_exception(w.error);
    std::rethrow_exception(h.error);
  }

  // The block at which hashing failed, if it did (the bytes of that block
  // were written before its hash was taken).
  std::optional<std::uint64_t> hash_failed_at() {
    std::lock_guard lk(m_);
    if (!failures_[1].error) return std::nullopt;
    return failures_[1].block;
  }

  bool write_failed() {
    std::lock_guard lk(m_);
    return failures_[0].error != nullptr;
  }

  // Stops both stages after their current block and joins them.
  void stop() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    work_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
  }

 private:
  enum class Stage { write = 0, hash = 1 };
  struct Failure {
    std::exception_ptr error;
    std::uint64_t block = 0;
  };

  std::uint64_t done_count() const { return std::min(count_[0], count_[1]); }

  bool settled_after_failure() const {
    if (!failures_[0].error && !failures_[1].error) return false;
    for (int i = 0; i < 2; ++i) {
      if (!failures_[i].error && count_[i] < produced_) return false;
    }
    return true;
  }

  void run(Stage stage) {
    const int i = static_cast<int>(stage);
    std::unique_lock lk(m_);
    for (;;) {
      work_.wait(lk, [&] { return stopping_ || count_[i] < produced_; });
      if (stopping_) return;
      const std::uint64_t k = count_[i];
      const char* data = blocks_[k % SLOTS].data();
      const std::size_t n = sizes_[k % SLOTS];
      lk.unlock();
      std::exception_ptr error;
      try {
        if (stage == Stage::write) {
          if (std::fwrite(data, 1, n, out_) != n) {
            throw std::system_error(errno, std::generic_category(), "falha ao gravar");
          }
        } else {
          digest_.update(data, n);
        }
      } catch (...) {
        error = std::current_exception();
      }
      lk.lock();
      if (error) {
        failures_[i] = Failure{error, k};
      } else {
        ++count_[i];
      }
      done_cv_.notify_all();
      if (error) return;
    }
  }

  std::FILE* out_;
  Sha256& digest_;
  std::array<std::vector<char>, SLOTS> blocks_;
  std::array<std::size_t, SLOTS> sizes_{};

  std::mutex m_;
  std::condition_variable work_;     // new block or stop, for the stages
  std::condition_variable done_cv_;  // a block done or a stage failed, for the caller
  std::uint64_t produced_ = 0;       // written by the caller under m_
  std::array<std::uint64_t, 2> count_{};  // blocks completed per stage
  std::array<Failure, 2> failures_{};
  bool stopping_ = false;

  std::thread writer_;
  std::thread hasher_;
};

}  // namespace

void download(const std::string& url, const fs::path& dest, const DownloadOptions& opts) {
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
  Sha256 digest;
  std::uint64_t done = 0;

  auto response = _open(url, false);

  std::optional<std::uint64_t> total = opts.expected_size;
  if (!total) {
    if (auto cl = response->header("Content-Length")) total = parse_length(*cl);
  }

  fs::path part = dest;
  part += ".part";
  std::unique_ptr<std::FILE, FileCloser> out(platform::fopen_path(part, "wb"));
  if (!out) {
    throw std::system_error(errno, std::generic_category(), "não foi possível criar " + part.string());
  }
  std::setvbuf(out.get(), nullptr, _IONBF, 0);  // whole blocks are written at once
  const bool checked = opts.expected_size.has_value() || opts.expected_sha256.has_value();

  // Receiving, writing and hashing overlap: this thread reads the next block
  // while the previous ones are written and hashed. Progress is still
  // reported here, block by block and only once a block is written and
  // hashed, so its calls and the failures seen are those of doing the three
  // in turn.
  {
    BlockPipeline pipe(out.get(), digest);
    std::uint64_t reported = 0;
    // Reports every block done so far, waiting for at least `want`.
    auto settle = [&](std::uint64_t want) {
      const std::uint64_t ready = pipe.wait_done(want);
      for (; reported < ready; ++reported) {
        done += pipe.size(reported);
        if (opts.progress) opts.progress(done, total);
      }
      if (ready < want) {
        try {
          pipe.rethrow_failure();
        } catch (const std::system_error& e) {
          if (e.code().category() == std::generic_category()) {
            throw std::system_error(e.code(), "falha ao gravar " + part.string());
          }
          throw;
        }
      }
    };
    try {
      for (;;) {
        const std::uint64_t k = pipe.produced();
        settle(k >= BlockPipeline::SLOTS ? k - BlockPipeline::SLOTS + 1 : 0);
        std::size_t n;
        try {
          n = response->read(pipe.slot(k), BLOCK);
        } catch (const IncompleteBody&) {
          // The bytes that did arrive are judged by the size and digest checks
          // below; without either, a cut body is a failure, never a success.
          if (!checked) {
            settle(k);
            throw;
          }
          break;
        } catch (...) {
          settle(k);  // the blocks before the failure count, as they always did
          throw;
        }
        if (n == 0) break;
        pipe.publish(n);
      }
      settle(pipe.produced());
    } catch (...) {
      // Nothing past the block that failed (or whose progress call threw)
      // stays in the .part file: the writer may have run ahead of it. A
      // failed write stopped the writer at that block, leaving what it wrote.
      std::uint64_t keep = done;
      if (auto failed = pipe.hash_failed_at(); failed && *failed == reported) keep += pipe.size(*failed);
      const bool trim = !pipe.write_failed();
      pipe.stop();
      out.reset();
      std::error_code ec;
      if (trim && fs::is_regular_file(part, ec)) {
        const auto size = fs::file_size(part, ec);
        if (!ec && size > keep) fs::resize_file(part, keep, ec);
      }
      throw;
    }
  }
  if (std::fclose(out.release()) != 0) {
    throw std::system_error(errno, std::generic_category(), "falha ao gravar " + part.string());
  }
  response->close();

  if (opts.expected_size && done != *opts.expected_size) {
    std::error_code ec;
    fs::remove(part, ec);
    throw NetError(ErrorKind::size_mismatch, "tamanho divergente em " + url + ": " + std::to_string(done) +
                   " != " + std::to_string(*opts.expected_size));
  }
  if (opts.expected_sha256) {
    const std::string actual = digest.hex();
    if (opts.expected_sha256->empty() || !constant_time_equal(actual, *opts.expected_sha256)) {
      std::error_code ec;
      fs::remove(part, ec);
      throw NetError(ErrorKind::digest_mismatch, "sha256 divergente em " + url + " (arquivo corrompido no download)");
    }
  }
  fs::rename(part, dest);
}

}  // namespace vintaro_launcher::net
