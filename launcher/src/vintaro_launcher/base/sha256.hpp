// SHA-256: the one digest helper. Every OpenSSL call is checked; a failure
// throws std::runtime_error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vintaro_launcher::sha256 {

// An incremental digest.
class Hasher {
 public:
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();
  void update(const void* data, std::size_t n);
  // The digest as 64 lower-case hexadecimal digits; the hasher is spent.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of bytes in memory, as 64 lower-case hexadecimal digits.
std::string hex(std::string_view data);

// Same running time wherever the first difference lies (for digests).
bool constant_time_equal(std::string_view a, std::string_view b);

#ifdef _WIN32
namespace detail {
// libgcrypt's one-time initialisation (SHA-256 and Ed25519 on Windows);
// false when the library is unusable.
bool gcrypt_ready();
}  // namespace detail
#endif

}  // namespace vintaro_launcher::sha256
