#include "vintaro_launcher/net/transfer.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "vintaro_launcher/net/url.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net::detail {

namespace {

// The fixed request headers every request is built from.
struct RequestHeaders {
  const std::vector<std::string> base_headers{"User-Agent: " + std::string(USER_AGENT), "Accept-Encoding: identity",
                                              "Connection: close",
                                              // curl would add "Accept: */*" otherwise
                                              "Accept:"};
  const std::vector<std::string> no_cache_headers{"Cache-Control: no-cache, no-store, max-age=0",
                                                  "Pragma: no-cache"};
};

const RequestHeaders& request_headers() {
  static const RequestHeaders headers;
  return headers;
}

}  // namespace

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

Transfer::Transfer(CurlUrl target, bool https, bool no_cache, const ClientOptions& options,
                   std::optional<std::uint64_t> range_from, std::optional<std::uint64_t> range_last)
    : api_(curl()),
      target_(std::move(target)),
      https_(https),
      timeout_ms_(options.timeout.count() > 0 ? static_cast<long long>(options.timeout.count())
                                              : static_cast<long long>(TIMEOUT) * 1000),
      pace_(std::chrono::milliseconds(timeout_ms_), options.slow_floor) {
  const RequestHeaders& runtime = request_headers();
  multi_.reset(api_.multi_init());
  easy_.reset(api_.easy_init());
  if (!multi_ || !easy_) throw std::bad_alloc();
  for (const auto& h : runtime.base_headers) add_header(h);
  if (no_cache) {
    for (const auto& h : runtime.no_cache_headers) add_header(h);
  }
  if (range_from) add_header("Range: " + range_value(*range_from, range_last));
  CURL* h = easy_.get();
  errbuf_[0] = '\0';
  api_.easy_setopt(h, CURLOPT_CURLU, target_.get());
  api_.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  api_.easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  api_.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  api_.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api_.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api_.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  api_.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api_.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    // Exactly this bundle is trusted, nothing of the system's store.
    api_.easy_setopt(h, CURLOPT_CAINFO, options.ca_file->string().c_str());
    api_.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (platform::is_windows()) {
    // OpenSSL knows no Windows certificate store of its own: use the system's.
    api_.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  api_.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  api_.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  api_.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Receive in download-block sized reads: an eighth of the system calls
  // of curl's 16 KiB default.
  api_.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(BLOCK));
  api_.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api_.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms_));
  api_.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  api_.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  api_.easy_setopt(h, CURLOPT_HEADERDATA, this);
  api_.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  api_.easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (api_.multi_add_handle(multi_.get(), h) != CURLM_OK) throw std::bad_alloc();
  added_ = true;
  requested_ = std::chrono::steady_clock::now();
}

Transfer::~Transfer() {
  if (added_) api_.multi_remove_handle(multi_.get(), easy_.get());
}

void Transfer::add_header(const std::string& line) {
  curl_slist* longer = api_.slist_append(headers_.get(), line.c_str());
  if (!longer) throw std::bad_alloc();
  headers_.release();
  headers_.reset(longer);
}

void Transfer::await_head() {
  while (!head_done_ && !finished_) step();
}

bool Transfer::connected() const {
  curl_off_t t = 0;
  api_.easy_getinfo(easy_.get(), https_ ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &t);
  return t > 0;
}

std::string Transfer::error_text() const {
  if (too_slow_ && head_done_) {
    return "transferência lenta demais (menos de " + std::to_string(pace_.floor()) + " bytes em " +
           std::to_string(timeout_ms_) + " ms)";
  }
  if (too_slow_) return "cabeçalho da resposta incompleto após " + std::to_string(timeout_ms_) + " ms";
  if (timed_out_) return "timed out";
  if (errbuf_[0]) return errbuf_;
  return api_.easy_strerror(result_);
}

std::optional<std::string> Transfer::header(const std::string& name) const {
  auto it = headers_seen_.find(lower(name));
  if (it == headers_seen_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Transfer::redirect_url() const {
  auto location = header("Location");
  if (!location || location->empty()) return std::nullopt;
  CurlUrl resolved(api_.url_dup(target_.get()));
  if (!resolved) throw std::bad_alloc();
  if (api_.url_set(resolved.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* full = nullptr;
  const bool got = api_.url_get(resolved.get(), CURLUPART_URL, &full, 0) == CURLUE_OK;
  CurlText text(full);
  if (!got || !text) return std::nullopt;
  return std::string(text.get());
}

BodyPace::Duration Transfer::body_clock() const {
  if (!reading_since_) return clock_before_;
  return clock_before_ + (std::chrono::steady_clock::now() - *reading_since_);
}

std::size_t Transfer::read(char* buf, std::size_t n) {
  std::size_t got = 0;
  reading_since_ = std::chrono::steady_clock::now();
  struct StopClock {
    Transfer& t;
    ~StopClock() {
      t.clock_before_ = t.body_clock();
      t.reading_since_.reset();
    }
  } stop_clock{*this};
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
        api_.easy_pause(easy_.get(), CURLPAUSE_CONT);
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

// One round: let curl work, then wait for the socket unless paused or done.
void Transfer::step() {
  int running = 0;
  CURLMcode mc = api_.multi_perform(multi_.get(), &running);
  if (mc != CURLM_OK) throw Failure(ErrorKind::io, api_.multi_strerror(mc));
  collect();
  if (finished_ || paused_ || head_wanted_met()) return;
  if (dst_ && dst_used_ > 0) return;
  long long left_ms;
  if (!head_done_) {
    // The whole head, connecting included, within the timeout of the request.
    const auto spent = std::chrono::steady_clock::now() - requested_;
    left_ms = timeout_ms_ - std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
    if (left_ms <= 0) {
      timed_out_ = true;
      too_slow_ = head_begun_;
      finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
  } else {
    const BodyPace::Duration at = body_clock();
    if (pace_.too_slow(at)) {
      timed_out_ = too_slow_ = true;
      finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    // Rounded up, so that the wake-up finds the rule's moment passed.
    left_ms = std::chrono::ceil<std::chrono::milliseconds>(pace_.time_left(at)).count();
  }
  int wait_ms = static_cast<int>(std::clamp<long long>(left_ms, 1, 1000));
  mc = api_.multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
  if (mc != CURLM_OK) throw Failure(ErrorKind::io, api_.multi_strerror(mc));
}

void Transfer::collect() {
  int left = 0;
  while (CURLMsg* msg = api_.multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
      result_ = msg->data.result;
      finished_ = true;
    }
  }
}

void Transfer::finish(CURLcode rc) {
  result_ = rc;
  finished_ = true;
  if (added_) {
    api_.multi_remove_handle(multi_.get(), easy_.get());
    added_ = false;
  }
}

size_t Transfer::on_header(char* data, size_t size, size_t nitems, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const size_t len = size * nitems;
  self->head_begun_ = true;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    self->headers_seen_.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    self->api_.easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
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

size_t Transfer::on_body(char* data, size_t size, size_t nmemb, void* userp) {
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
  self->pace_.add(len, self->body_clock());
  size_t direct = std::min(room, len);
  if (direct) {
    std::memcpy(self->dst_ + self->dst_used_, data, direct);
    self->dst_used_ += direct;
  }
  if (direct < len) self->pending_.insert(self->pending_.end(), data + direct, data + len);
  return len;
}

}  // namespace vintaro_launcher::net::detail
