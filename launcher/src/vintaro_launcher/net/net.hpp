// HTTP(S) access to the release server and the verified download: the
// module header that brings in the URL rules, the HTTP client and the
// download.
#pragma once

#include "vintaro_launcher/net/download.hpp"
#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/net/rate.hpp"
#include "vintaro_launcher/net/retry.hpp"
#include "vintaro_launcher/net/url.hpp"
