// SHA-256 by the system's CNG (bcrypt.dll).
#include "download/sha256.h"

#include <windows.h>
#include <bcrypt.h>

// Holds the CNG provider and hash object; ok turns false at the first failed call, after which Add
// does nothing and Hex returns "".
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // A zero status is success; the hash object is created only once the provider has opened.
  s.ok = BCryptOpenAlgorithmProvider(&s.algorithm, BCRYPT_SHA256_ALGORITHM,
                                     nullptr, 0) == 0 &&
         BCryptCreateHash(s.algorithm, &s.hash, nullptr, 0, nullptr, 0, 0) == 0;
}

// Either handle may still be null when construction failed part-way; the hash goes before the
// provider it came from.
Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr)
    BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::Add(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (state_->ok && size > 0) {
    // The length is a ULONG, so input goes in pieces of at most 1 GiB: 3 GiB takes three calls.
    const ULONG piece = static_cast<ULONG>(size > (1u << 30) ? (1u << 30) : size);
    state_->ok = BCryptHashData(state_->hash, const_cast<PUCHAR>(p), piece, 0) == 0;
    p += piece;
    size -= piece;
  }
}

std::string Sha256::Hex() {
  unsigned char digest[32];
  if (!state_->ok ||
      BCryptFinishHash(state_->hash, digest, sizeof digest, 0) != 0)
    return "";
  // A second Hex call on this object therefore returns "".
  state_->ok = false;  // a hash object finishes once
  return DigestHex(digest, sizeof digest);
}
