// Measures the verified download on one large file.
//
//   bench_download download <url> <dest> [sha256]   one download through net::download
//   bench_download sha <file>                       streaming SHA-256 in download-sized blocks
//
// Prints one "key=value" line: seconds, bytes, bytes_per_s and the process's
// peak resident set size (peak_rss_kib).
#include <sys/resource.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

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

int run_download(const std::string& url, const std::string& dest, const char* sha) {
  net::DownloadOptions opts;
  if (sha) opts.expected_sha256 = std::string(sha);
  std::uint64_t done = 0;
  opts.progress = [&](std::uint64_t d, std::optional<std::uint64_t>) { done = d; };
  auto t0 = std::chrono::steady_clock::now();
  net::download(url, dest, opts);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  report(s, done);
  return 0;
}

int run_sha(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 1;
  std::vector<char> block(net::BLOCK);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::uint64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(in.gcount()));
    total += static_cast<std::uint64_t>(in.gcount());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  report(s, total, " sha256=" + hex);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc >= 4) return run_download(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
    if (mode == "sha" && argc == 3) return run_sha(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "bench_download: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: bench_download download <url> <dest> [sha256] | sha <file>\n";
  return 2;
}
