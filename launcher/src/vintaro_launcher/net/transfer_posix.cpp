#include "vintaro_launcher/net/transfer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <new>
#include <string_view>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "vintaro_launcher/net/url.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net::detail {

namespace {

// The fixed request headers every request is built from.
struct RequestHeaders {
  const std::vector<std::string> base_headers{"User-Agent: " + std::string(USER_AGENT), "Accept-Encoding: identity",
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

std::atomic<std::size_t> g_trust_loads{0};

// A multi handle and the thread that drives it: one per trust (the
// system's, or a bundle a client names), so that a connection or TLS
// session verified under one trust never serves a client of another. Every
// call into libcurl for an exchange in flight happens on that thread; the
// threads that made the exchanges hand it commands and wait on their
// exchange's state, all under one lock.
class Pool {
 public:
  static std::mutex& pools_m() {
    static std::mutex m;
    return m;
  }
  // Never destroyed: threads may still hold exchanges while the process
  // exits, and a pool's thread sleeps when none is in flight.
  static std::map<std::pair<pid_t, std::string>, Pool*>& pools() {
    static auto* map = new std::map<std::pair<pid_t, std::string>, Pool*>();
    return *map;
  }

  static Pool& get(const std::string& ca_file) {
    // A child made by fork() has none of its parent's threads: it starts
    // pools of its own (the map's lock is held across the fork, so that the
    // child finds it free).
    static const bool at_fork = [] {
      pthread_atfork([] { pools_m().lock(); }, [] { pools_m().unlock(); }, [] { pools_m().unlock(); });
      return true;
    }();
    (void)at_fork;
    const CurlApi& api = curl();
    std::lock_guard lk(pools_m());
    Pool*& pool = pools()[{getpid(), ca_file}];
    if (!pool) pool = new Pool(api, ca_file);
    return *pool;
  }

  // Every pool of this process, for stop_idle_threads().
  static std::vector<Pool*> all() {
    std::vector<Pool*> out;
    std::lock_guard lk(pools_m());
    for (const auto& [key, pool] : pools()) {
      if (key.first == getpid()) out.push_back(pool);
    }
    return out;
  }

  // Ends the pool's thread once nothing is in flight; the next request
  // starts it again. Kept connections stay.
  void stop_when_idle() {
    std::thread t;
    {
      std::lock_guard lk(queue_m_);
      if (!thread_.joinable()) return;
      stopping_ = true;
      t = std::move(thread_);
    }
    queue_cv_.notify_one();
    api_.multi_wakeup(multi_);
    t.join();
  }

  std::mutex m;

  // A place among the exchanges open at once, waiting for one.
  void acquire(std::size_t limit) {
    std::unique_lock lk(m);
    limit = std::max<std::size_t>(limit, 1);
    slots_.wait(lk, [&] { return open_ < limit; });
    ++open_;
  }
  void release() {
    {
      std::lock_guard lk(m);
      --open_;
    }
    slots_.notify_all();
  }

  void submit(Transfer* t) { command({Command::add, t}); }
  void resume(Transfer* t) { command({Command::resume, t}); }  // caller holds m
  // Takes the handle back from libcurl and cleans it up; waits until done.
  void take_back(Transfer* t, std::unique_lock<std::mutex>& lk) {
    if (t->released_) return;
    command({Command::remove, t});
    t->changed_.wait(lk, [&] { return t->released_; });
  }

  // Puts the trust store the pool loaded once into a new TLS context.
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    Pool& pool = t->pool_;
    X509_STORE* store = pool.trust_store();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    pool.set1_cert_store_(ssl_ctx, store);
    return CURLE_OK;
  }

  // Whether the pool installs the trust store itself (an OpenSSL 3 libcurl).
  bool shares_trust() const { return set1_cert_store_ != nullptr; }


 private:
  struct Command {
    enum Kind { add, resume, remove } kind;
    Transfer* t;
  };

  Pool(const CurlApi& api, std::string ca_file) : api_(api), ca_file_(std::move(ca_file)) {
    multi_ = api_.multi_init();
    share_ = api_.share_init();
    if (!multi_ || !share_) throw std::bad_alloc();
    // Idle connections are kept for the next requests, a few per host.
    api_.multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    // TLS sessions and name lookups are shared by every exchange (all on
    // this pool's thread, so the share needs no lock).
    api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // The trust store is read once and handed to every TLS context, when
    // libcurl's TLS library is the OpenSSL 3 this program links: loaded
    // anew for every connection, the system's store costs tens of ms each.
    const curl_version_info_data* info = api_.version_info(CURLVERSION_NOW);
    if (info && info->ssl_version && std::string_view(info->ssl_version).substr(0, 9) == "OpenSSL/3") {
      if (void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        set1_cert_store_ = reinterpret_cast<void (*)(void*, X509_STORE*)>(dlsym(ssl, "SSL_CTX_set1_cert_store"));
      }
    }
    if (shares_trust() && ca_file_.empty()) {
      // Where this libcurl looks by default: the system's trust, as is.
      if (CURL* probe = api_.easy_init()) {
        char* cainfo = nullptr;
        char* capath = nullptr;
        if (api_.easy_getinfo(probe, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo) system_cainfo_ = cainfo;
        if (api_.easy_getinfo(probe, CURLINFO_CAPATH, &capath) == CURLE_OK && capath) system_capath_ = capath;
        api_.easy_cleanup(probe);
      }
    }
  }

  void command(Command c) {
    // Caller may or may not hold m: the queue has its own lock.
    {
      std::lock_guard lk(queue_m_);
      queue_.push_back(c);
      // The thread runs from the first command on (again after a stop).
      if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    }
    queue_cv_.notify_one();
    api_.multi_wakeup(multi_);
  }

 public:
  // The store for a TLS context: the pool's bundle, or the system's;
  // loaded on first use, on the pool's thread.
  X509_STORE* trust_store() {
    if (store_) return store_;
    const std::string& ca_file = ca_file_;
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    bool ok = true;
    if (!ca_file.empty()) {
      ok = X509_STORE_load_file(store, ca_file.c_str()) == 1;
    } else {
      if (!system_cainfo_.empty()) ok = X509_STORE_load_file(store, system_cainfo_.c_str()) == 1;
      if (ok && !system_capath_.empty()) ok = X509_STORE_load_path(store, system_capath_.c_str()) == 1;
    }
    if (!ok) {
      X509_STORE_free(store);
      return nullptr;
    }
    // The chain rules libcurl sets on a store it loads itself.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ++g_trust_loads;
    store_ = store;
    return store;
  }

 private:
  void run() {
    std::vector<Command> batch;
    for (;;) {
      {
        std::unique_lock lk(queue_m_);
        queue_cv_.wait(lk, [&] { return !queue_.empty() || in_multi_ > 0 || stopping_; });
        if (stopping_ && queue_.empty() && in_multi_ == 0) {
          stopping_ = false;
          return;
        }
        batch.assign(queue_.begin(), queue_.end());
        queue_.clear();
      }
      for (const Command& c : batch) handle(c);
      batch.clear();
      if (in_multi_ == 0) continue;
      int running = 0;
      api_.multi_perform(multi_, &running);
      collect();
      if (in_multi_ > 0) api_.multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void handle(const Command& c) {
    Transfer* t = c.t;
    switch (c.kind) {
      case Command::add: {
        api_.easy_setopt(t->easy_, CURLOPT_SHARE, share_);
        const bool added = api_.multi_add_handle(multi_, t->easy_) == CURLM_OK;
        std::lock_guard lk(m);
        if (added) {
          t->in_multi_ = true;
          ++in_multi_;
        } else if (!t->finished_) {
          t->result_ = CURLE_OUT_OF_MEMORY;
          t->finished_ = true;
        }
        t->changed_.notify_all();
        break;
      }
      case Command::resume: {
        bool go;
        {
          std::lock_guard lk(m);
          go = t->in_multi_ && t->paused_ && !t->released_;
          if (go) t->paused_ = false;
          t->resume_asked_ = false;
        }
        // May deliver held data at once, through on_body (which locks m).
        if (go) api_.easy_pause(t->easy_, CURLPAUSE_CONT);
        break;
      }
      case Command::remove: {
        bool was_in;
        {
          std::lock_guard lk(m);
          was_in = t->in_multi_;
        }
        if (was_in) {
          api_.multi_remove_handle(multi_, t->easy_);
          --in_multi_;
        }
        const bool connected = reached(t);
        api_.easy_cleanup(t->easy_);
        std::lock_guard lk(m);
        t->easy_ = nullptr;
        t->in_multi_ = false;
        t->connected_ = t->connected_ || connected;
        t->released_ = true;
        t->changed_.notify_all();
        break;
      }
    }
  }

  bool reached(Transfer* t) {
    curl_off_t at = 0;
    api_.easy_getinfo(t->easy_, t->https_ ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &at);
    return at > 0;
  }

  // Exchanges that ended: their handles leave the multi handle at once, so
  // that a connection whose reply was read to its end serves the next one.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = api_.multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      api_.easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (!t) continue;
      const bool connected = reached(t);
      api_.multi_remove_handle(multi_, easy);
      --in_multi_;
      std::lock_guard lk(m);
      t->in_multi_ = false;
      t->connected_ = connected;
      if (!t->finished_) {
        t->result_ = rc;
        t->finished_ = true;
      }
      t->changed_.notify_all();
    }
  }

  const CurlApi& api_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::thread thread_;     // under queue_m_; never destroyed while joinable (pools live on)
  bool stopping_ = false;  // under queue_m_
  std::mutex queue_m_;
  std::condition_variable queue_cv_;
  std::deque<Command> queue_;
  std::size_t in_multi_ = 0;  // pool thread only
  std::condition_variable slots_;
  std::size_t open_ = 0;
  void (*set1_cert_store_)(void*, X509_STORE*) = nullptr;
  std::string system_cainfo_, system_capath_;
  const std::string ca_file_;
  X509_STORE* store_ = nullptr;  // pool thread only
};

std::size_t trust_store_loads() { return g_trust_loads.load(); }

}  // namespace vintaro_launcher::net::detail

namespace vintaro_launcher::net {

void stop_idle_threads() {
  for (detail::Pool* pool : detail::Pool::all()) pool->stop_when_idle();
}

}  // namespace vintaro_launcher::net

namespace vintaro_launcher::net::detail {


Transfer::Transfer(CurlUrl target, bool https, bool no_cache, const ClientOptions& options,
                   std::optional<std::uint64_t> range_from, std::optional<std::uint64_t> range_last,
                   std::optional<std::chrono::steady_clock::time_point> head_by)
    : api_(curl()),
      pool_(Pool::get(options.ca_file ? options.ca_file->string() : std::string())),
      target_(std::move(target)),
      https_(https),
      timeout_ms_(options.timeout.count() > 0 ? static_cast<long long>(options.timeout.count())
                                              : static_cast<long long>(TIMEOUT) * 1000),
      pace_(std::chrono::milliseconds(timeout_ms_), options.slow_floor) {
  const RequestHeaders& runtime = request_headers();
  easy_ = api_.easy_init();
  if (!easy_) throw std::bad_alloc();
  struct Guard {
    Transfer* t;
    ~Guard() {
      if (t && t->easy_) t->api_.easy_cleanup(t->easy_);
    }
  } guard{this};
  for (const auto& h : runtime.base_headers) add_header(h);
  if (no_cache) {
    for (const auto& h : runtime.no_cache_headers) add_header(h);
  }
  if (range_from) add_header("Range: " + range_value(*range_from, range_last));
  CURL* h = easy_;
  errbuf_[0] = '\0';
  api_.easy_setopt(h, CURLOPT_CURLU, target_.get());
  api_.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  api_.easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  api_.easy_setopt(h, CURLOPT_HTTP_VERSION,
                   static_cast<long>(options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (options.http2) api_.easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  api_.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api_.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api_.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  api_.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api_.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (pool_.shares_trust()) {
    // libcurl loads nothing itself: the pool's store, read once, is put
    // into each new TLS context.
    api_.easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    api_.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    api_.easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    api_.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Pool::on_ssl_ctx);
    api_.easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  } else if (options.ca_file) {
    // Exactly this bundle is trusted, nothing of the system's store.
    api_.easy_setopt(h, CURLOPT_CAINFO, options.ca_file->string().c_str());
    api_.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (platform::is_windows()) {
    // OpenSSL knows no Windows certificate store of its own: use the system's.
    api_.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  api_.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Receive in download-block sized reads: an eighth of the system calls
  // of curl's 16 KiB default.
  api_.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(BLOCK));
  api_.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api_.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  api_.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  api_.easy_setopt(h, CURLOPT_HEADERDATA, this);
  api_.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  api_.easy_setopt(h, CURLOPT_WRITEDATA, this);
  api_.easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(this));
  pool_.acquire(options.max_connections);
  guard.t = nullptr;
  requested_ = std::chrono::steady_clock::now();
  head_deadline_ = requested_ + std::chrono::milliseconds(timeout_ms_);
  if (head_by && *head_by < head_deadline_) head_deadline_ = *head_by;
  const auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - requested_).count();
  api_.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(connect_ms, 1)));
  pool_.submit(this);
}

Transfer::~Transfer() {
  {
    std::unique_lock lk(pool_.m);
    pool_.take_back(this, lk);
  }
  pool_.release();
}

void Transfer::add_header(const std::string& line) {
  curl_slist* longer = api_.slist_append(headers_.get(), line.c_str());
  if (!longer) throw std::bad_alloc();
  headers_.release();
  headers_.reset(longer);
}

bool Transfer::head_done() const {
  std::lock_guard lk(pool_.m);
  return head_done_;
}
bool Transfer::finished() const {
  std::lock_guard lk(pool_.m);
  return finished_;
}
CURLcode Transfer::result() const {
  std::lock_guard lk(pool_.m);
  return result_;
}
int Transfer::status() const {
  std::lock_guard lk(pool_.m);
  return status_;
}
bool Transfer::too_slow() const {
  std::lock_guard lk(pool_.m);
  return too_slow_;
}
bool Transfer::connected() const {
  std::lock_guard lk(pool_.m);
  return connected_;
}

std::string Transfer::error_text() const {
  std::lock_guard lk(pool_.m);
  if (too_slow_ && head_done_) {
    return "transferência lenta demais (menos de " + std::to_string(pace_.floor()) + " bytes em " +
           std::to_string(timeout_ms_) + " ms)";
  }
  if (too_slow_) return "cabeçalho da resposta incompleto após " + std::to_string(timeout_ms_) + " ms";
  if (timed_out_) return "timed out";
  if (errbuf_[0]) return errbuf_;
  return api_.easy_strerror(result_);
}

void Transfer::await_head() {
  std::unique_lock lk(pool_.m);
  while (!head_done_ && !finished_) {
    // The whole head, connecting included, within the timeout of the
    // request (of the first request of a redirect chain).
    const long long left_ms =
        std::chrono::ceil<std::chrono::milliseconds>(head_deadline_ - std::chrono::steady_clock::now()).count();
    if (left_ms <= 0) {
      timed_out_ = true;
      too_slow_ = head_begun_;
      cancelled_ = true;
      pool_.take_back(this, lk);
      result_ = CURLE_OPERATION_TIMEDOUT;
      finished_ = true;
      return;
    }
    changed_.wait_for(lk, std::chrono::milliseconds(std::min<long long>(left_ms, 1000)));
  }
}

std::optional<std::string> Transfer::header(const std::string& name) const {
  std::lock_guard lk(pool_.m);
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

void Transfer::await_end(std::chrono::milliseconds limit) {
  std::unique_lock lk(pool_.m);
  changed_.wait_for(lk, limit, [&] { return finished_; });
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
  std::unique_lock lk(pool_.m);
  while (got < n) {
    if (pos_ < pending_.size()) {
      const std::size_t take = std::min(n - got, pending_.size() - pos_);
      std::memcpy(buf + got, pending_.data() + pos_, take);
      pos_ += take;
      got += take;
      pace_.add(take, body_clock());
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
      }
      continue;
    }
    if (paused_ && !resume_asked_ && !finished_) {
      resume_asked_ = true;
      pool_.resume(this);
    }
    if (finished_) break;
    const BodyPace::Duration at = body_clock();
    if (pace_.too_slow(at)) {
      timed_out_ = too_slow_ = true;
      cancelled_ = true;
      pool_.take_back(this, lk);
      result_ = CURLE_OPERATION_TIMEDOUT;
      finished_ = true;
      break;
    }
    // Rounded up, so that the wake-up finds the rule's moment passed.
    const long long left_ms = std::chrono::ceil<std::chrono::milliseconds>(pace_.time_left(at)).count();
    changed_.wait_for(lk, std::chrono::milliseconds(std::clamp<long long>(left_ms, 1, 1000)));
  }
  return got;
}

size_t Transfer::on_header(char* data, size_t size, size_t nitems, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const size_t len = size * nitems;
  std::string_view line(data, len);
  long code = 0;
  const bool blank = line == "\r\n" || line == "\n";
  if (blank) self->api_.easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
  std::lock_guard lk(self->pool_.m);
  if (self->cancelled_) return 0;
  self->head_begun_ = true;
  if (line.substr(0, 5) == "HTTP/") {
    self->headers_seen_.clear();
    return len;
  }
  if (blank) {
    if (code >= 200) {  // 1xx heads are interim
      self->status_ = static_cast<int>(code);
      self->head_done_ = true;
      self->changed_.notify_all();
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
  std::lock_guard lk(self->pool_.m);
  if (self->cancelled_) return 0;
  if (!self->head_done_ || self->status_ < 200 || self->status_ > 299) {
    return len;  // body of a redirect or an error reply: discarded
  }
  if (self->pending_.size() - self->pos_ >= BLOCK) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // redelivered after the reader asks to resume
  }
  if (self->pos_ > 0 && self->pos_ >= self->pending_.size() / 2) {
    self->pending_.erase(self->pending_.begin(), self->pending_.begin() + static_cast<std::ptrdiff_t>(self->pos_));
    self->pos_ = 0;
  }
  self->pending_.insert(self->pending_.end(), data, data + len);
  self->changed_.notify_all();
  return len;
}

}  // namespace vintaro_launcher::net::detail
