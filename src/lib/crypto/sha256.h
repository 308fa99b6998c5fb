#pragma once
// A running SHA-256 digest over OpenSSL's EVP interface; its context is freed with its
// owner. Feed it in pieces, so a file is hashed without being held in memory.
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"

struct evp_md_ctx_st;

namespace corvane::lib {

class Sha256 {
 public:
  static Result<Sha256> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Status update(const void* data, size_t size);
  /// The digest of everything fed, as 64 lower-case hexadecimal digits; ends the digest.
  Result<std::string> finishHex();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  explicit Sha256(std::unique_ptr<evp_md_ctx_st, ContextFree> ctx);
  std::unique_ptr<evp_md_ctx_st, ContextFree> ctx_;
};

}  // namespace corvane::lib
