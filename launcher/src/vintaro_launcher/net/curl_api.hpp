// libcurl opened at run time, on the first request or URL parse, so that
// starting the launcher (the window's first paint above all) does not pay for
// loading libcurl and the two dozen libraries it depends on. The header is
// included for types and constants only; every call goes through the table.
// Internal to the POSIX transport of this layer (and its tests).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vintaro_launcher::net::detail {

// The library opened by default.
inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_pause) easy_pause = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_dup) url_dup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_multi_setopt) multi_setopt = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_share_init) share_init = nullptr;
  decltype(&curl_share_setopt) share_setopt = nullptr;
  decltype(&curl_version_info) version_info = nullptr;
};

// The table, filled on the first call: the library opened with
// dlopen(RTLD_NOW | RTLD_LOCAL), every function looked up and
// curl_global_init run, once per process and before any other call into
// libcurl, whichever thread comes first. When any of that fails, this and
// every later call throw NetError (io) naming the loader's own failure.
const CurlApi& curl();

// Opens `name` instead of CURL_LIBRARY, for tests of a system without a
// usable libcurl. Takes effect only before the first call to curl(); returns
// whether the library in use (or to be used) is `name`.
bool use_curl_library(const std::string& name);

// Handle deleters through the table (a handle exists only once it is filled).
struct CurlUrlCleanup {
  void operator()(CURLU* h) const noexcept;
};
struct CurlFree {
  void operator()(char* p) const noexcept;
};

using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

}  // namespace vintaro_launcher::net::detail
