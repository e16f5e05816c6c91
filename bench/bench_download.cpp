// Measures the verified download on one large file.
//
//   bench_download download <url> <dest> <sha256> <size>   one verified download through net::download
//
// Prints one "key=value" line: seconds, bytes, bytes_per_s and the process's
// peak resident set size (peak_rss_kib).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vintaro_launcher/net/net.hpp"

namespace net = vintaro_launcher::net;

namespace {

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void report(double seconds, std::uint64_t bytes, const std::string& extra = "") {
  std::printf("seconds=%.3f bytes=%llu bytes_per_s=%.0f peak_rss_kib=%ld%s\n", seconds,
              static_cast<unsigned long long>(bytes), bytes / seconds, peak_rss_kib(), extra.c_str());
}

int run_download(const std::string& url, const std::string& dest, const std::string& sha, std::uint64_t size) {
  net::DownloadOptions opts;
  opts.expected_sha256 = sha;
  opts.expected_size = size;
  std::uint64_t done = 0;
  opts.progress = [&](std::uint64_t d, std::optional<std::uint64_t>) { done = d; };
  auto t0 = std::chrono::steady_clock::now();
  net::download(url, dest, opts);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  report(s, done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc == 6) return run_download(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  } catch (const std::exception& e) {
    std::cerr << "bench_download: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: bench_download download <url> <dest> <sha256> <size>\n";
  return 2;
}
