/*
 * Loads libcurl with the platform loader at most once per process, looks up each function in
 * CurlApi and runs global_init, and caches the result. The result is a table on success or an
 * error message otherwise. curl() hands out the table or throws, and use_curl_library can only
 * change the library name before the first load begins.
 */
#include "vintaro_launcher/net/curl_api.hpp"

#include <mutex>

#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net::detail {

namespace {

// The result of the single load attempt: api holds entries only when ok is true, and otherwise
// error describes the first failure.
struct Loaded {
  CurlApi api;
  bool ok = false;
  std::string error;
};

// The mutex guards both g_name and g_started, so a name change and the start of loading cannot
// interleave.
std::mutex g_name_mu;
std::string g_name = CURL_LIBRARY;
bool g_started = false;

// Shorter to read in the long tables below.
template <typename F>
bool sym(void* lib, const char* name, F& out, std::string& err) {
  return platform::library_function(lib, name, out, err);
}

Loaded open_library(const std::string& name) {
  Loaded out;
  std::string err;
  void* lib = platform::load_library(name, err);
  if (!lib) {
    // An empty loader message still yields "name: not found".
    out.error = err.empty() ? name + ": not found" : err;
    return out;
  }
  CurlApi a;
  // The && chain stops at the first missing symbol, so err names that symbol and nothing later is
  // looked up.
  const bool found =
      sym(lib, "curl_global_init", a.global_init, err) && sym(lib, "curl_easy_init", a.easy_init, err) &&
      sym(lib, "curl_easy_cleanup", a.easy_cleanup, err) && sym(lib, "curl_easy_setopt", a.easy_setopt, err) &&
      sym(lib, "curl_easy_getinfo", a.easy_getinfo, err) && sym(lib, "curl_easy_pause", a.easy_pause, err) &&
      sym(lib, "curl_easy_strerror", a.easy_strerror, err) && sym(lib, "curl_multi_init", a.multi_init, err) &&
      sym(lib, "curl_multi_cleanup", a.multi_cleanup, err) &&
      sym(lib, "curl_multi_add_handle", a.multi_add_handle, err) &&
      sym(lib, "curl_multi_remove_handle", a.multi_remove_handle, err) &&
      sym(lib, "curl_multi_perform", a.multi_perform, err) && sym(lib, "curl_multi_poll", a.multi_poll, err) &&
      sym(lib, "curl_multi_info_read", a.multi_info_read, err) &&
      sym(lib, "curl_multi_strerror", a.multi_strerror, err) && sym(lib, "curl_slist_append", a.slist_append, err) &&
      sym(lib, "curl_slist_free_all", a.slist_free_all, err) && sym(lib, "curl_url", a.url, err) &&
      sym(lib, "curl_url_cleanup", a.url_cleanup, err) && sym(lib, "curl_url_dup", a.url_dup, err) &&
      sym(lib, "curl_url_set", a.url_set, err) && sym(lib, "curl_url_get", a.url_get, err) &&
      sym(lib, "curl_free", a.free, err) && sym(lib, "curl_multi_setopt", a.multi_setopt, err) &&
      sym(lib, "curl_multi_wakeup", a.multi_wakeup, err) && sym(lib, "curl_share_init", a.share_init, err) &&
      sym(lib, "curl_share_setopt", a.share_setopt, err) && sym(lib, "curl_version_info", a.version_info, err);
  if (!found) {
    out.error = name + ": " + err;
    return out;
  }
  // Runs before any other call into the library, since every caller waits
  // for this one-time initialisation. Other threads may run by now (the
  // version's, the window's); what it initialises underneath, OpenSSL 3,
  // initialises itself safely beside threads that already use it.
  const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
  // The init code is described through easy_strerror, which was looked up above.
  if (rc != CURLE_OK) {
    out.error = a.easy_strerror(rc);
    return out;
  }
  // The table is copied out only after every step succeeds.
  out.api = a;
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  // A function-local static runs once even with threads racing. A failed load is kept as well, so
  // each later curl() throws the same error without trying again.
  static const Loaded library = [] {  // thread-safe one-time initialisation
    std::string name;
    {
      std::lock_guard lock(g_name_mu);
      // Once this flag is set, use_curl_library leaves the name as it is.
      g_started = true;
      name = g_name;
    }
    return open_library(name);
  }();
  return library;
}

}  // namespace

const CurlApi& curl() {
  const Loaded& library = loaded();
  if (!library.ok) throw NetError(ErrorKind::io, "cliente HTTP indisponível: " + library.error);
  return library.api;
}

bool use_curl_library(const std::string& name) {
  std::lock_guard lock(g_name_mu);
  // After loading has begun this only reports: use_curl_library("x") returns false unless the
  // library in use is already "x".
  if (!g_started) g_name = name;
  return g_name == name;
}

// Both deleters reach the table through loaded() rather than curl(), so no NetError is thrown from
// a noexcept function.
void CurlUrlCleanup::operator()(CURLU* h) const noexcept { loaded().api.url_cleanup(h); }

void CurlFree::operator()(char* p) const noexcept { loaded().api.free(p); }

}  // namespace vintaro_launcher::net::detail
