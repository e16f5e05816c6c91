// SHA-256 with libgcrypt (it uses the CPU's SHA instructions where present).
#include "vintaro_launcher/base/sha256.hpp"

#include <gcrypt.h>

#include <stdexcept>

#include "vintaro_launcher/base/textutil.hpp"

namespace vintaro_launcher::sha256 {

namespace detail {
// libgcrypt's one-time initialisation (thread-safe through the static).
bool gcrypt_ready() {
  // The static's initialiser runs once even with concurrent callers; a failed version check is
  // remembered as false for the rest of the process, so later Hashers fail the same way.
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    // Secure memory is switched off before initialisation is declared finished; libgcrypt expects
    // its setup controls before that final call.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}
}  // namespace detail

struct Hasher::Ctx {
  gcry_md_hd_t md = nullptr;
  ~Ctx() { gcry_md_close(md); }
};

Hasher::Hasher() : ctx_(std::make_unique<Ctx>()) {
  // A library that is not ready or a nonzero error code throws; ctx_ is already built, so its Ctx
  // is destroyed with the object.
  if (!detail::gcrypt_ready() || gcry_md_open(&ctx_->md, GCRY_MD_SHA256, 0) != 0)
    throw std::runtime_error("SHA-256 unavailable");
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(const void* data, std::size_t n) {
  if (n == 0) return;
  // gcry_md_write returns nothing, so unlike the OpenSSL build there is no status to check here.
  gcry_md_write(ctx_->md, data, n);
}

std::string Hasher::hex() {
  const unsigned char* md = gcry_md_read(ctx_->md, GCRY_MD_SHA256);
  if (!md) throw std::runtime_error("SHA-256 final failed");
  // The SHA-256 digest is always 32 bytes, the length handed to to_hex.
  return textutil::to_hex(md, 32);
}

}  // namespace vintaro_launcher::sha256
