// The SHA-256 digest of the records that trace a unit, the platform's part:
// sha256_posix.cpp (OpenSSL's libcrypto), sha256_win.cpp (the system's
// CNG, bcrypt.dll), chosen by the build. Well-kept implementations that the
// system's makers maintain and audit, rather than one of our own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* data, size_t size);
  // The digest as lower-case hex digits; "" when the library failed.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32 bytes of a digest as hex digits.
std::string DigestHex(const unsigned char* digest, size_t size);
