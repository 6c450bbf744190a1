// SHA-256 by OpenSSL's libcrypto.
#include "download/sha256.h"

// The one-shot SHA-256 functions are deprecated in OpenSSL 3 in favour of
// EVP, whose provider machinery, linked in statically, costs every start of
// the command line a millisecond and a hundred page faults for a digest
// taken once a job; these pull in only the digest itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

struct Sha256::State {
  SHA256_CTX context{};
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = SHA256_Init(&state_->context) == 1;
}

Sha256::~Sha256() = default;

void Sha256::Add(const void* data, size_t size) {
  if (state_->ok && size > 0)
    state_->ok = SHA256_Update(&state_->context, data, size) == 1;
}

std::string Sha256::Hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!state_->ok || SHA256_Final(digest, &state_->context) != 1) return "";
  return DigestHex(digest, sizeof digest);
}
