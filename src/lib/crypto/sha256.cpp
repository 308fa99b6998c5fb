/*
 * Wraps an OpenSSL digest context set up for SHA-256. create allocates and initialises it, update
 * feeds bytes in any number of pieces, and finishHex finalises and encodes the result, after which
 * the object is spent.
 */
#include "lib/crypto/sha256.h"

#include <openssl/evp.h>

namespace corvane::lib {

void Sha256::ContextFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256(std::unique_ptr<evp_md_ctx_st, ContextFree> ctx) : ctx_(std::move(ctx)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  std::unique_ptr<evp_md_ctx_st, ContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error{"sha256: cannot initialise the digest"};
  }
  return Sha256(std::move(ctx));
}

Status Sha256::update(const void* data, size_t size) {
  if (!ctx_ || EVP_DigestUpdate(ctx_.get(), data, size) != 1) return Error{"sha256: cannot update the digest"};
  return std::nullopt;
}

Result<std::string> Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
    return Error{"sha256: cannot finish the digest"};
  }
  // Freeing the context here makes any later update or finishHex return an error, as on a
  // moved-from object, since ctx_ is then null.
  ctx_.reset();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xa5 gives 'a' then '5'; SHA-256's 32 bytes make 64 digits.
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace corvane::lib
