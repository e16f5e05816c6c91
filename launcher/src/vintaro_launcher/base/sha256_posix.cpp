// SHA-256 with OpenSSL's libcrypto.
#include "vintaro_launcher/base/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "vintaro_launcher/base/textutil.hpp"

namespace vintaro_launcher::sha256 {

// Owns the EVP context; because ctx_ is already built when the constructor throws, this destructor
// still frees a context that failed to initialise.
struct Hasher::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Hasher::Hasher() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(const void* data, std::size_t n) {
  // A zero-length update is skipped before reaching OpenSSL, so data may be null when n is 0.
  if (n == 0) return;
  if (EVP_DigestUpdate(ctx_->md, data, n) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Hasher::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising consumes the context, which is why hex() leaves the hasher spent; for SHA-256 len
  // comes back as 32, giving 64 digits.
  if (EVP_DigestFinal_ex(ctx_->md, md, &len) != 1) throw std::runtime_error("SHA-256 final failed");
  return textutil::to_hex(md, len);
}

}  // namespace vintaro_launcher::sha256
