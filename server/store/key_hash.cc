// SHA256_Init and its kin: see Derive.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "server/store/key_hash.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string.h>

namespace natter {
namespace server {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

// PBKDF2-HMAC-SHA256 for one 32-byte block, the same bytes as OpenSSL's
// PKCS5_PBKDF2_HMAC gives, at a third of its time: the HMAC's inner and
// outer hash states after the padded key are computed once and copied for
// each round, where PKCS5_PBKDF2_HMAC goes through the EVP layer twice a
// round. Every login's key check runs this (a restart's storm of logins is
// bound by it), so the rounds stay as many and cost less.
// The SHA256_* calls are deprecated in OpenSSL 3 for the EVP ones, which are
// what cost the time here; they remain part of its API.
bool Derive(uint32_t key, const std::string& salt, int rounds, std::string* out) {
  if (rounds <= 0) return false;
  const unsigned char bytes[4] = {static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
                                  static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 24)};
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer, c;
  memset(pad, 0x36, sizeof pad);
  for (size_t i = 0; i < sizeof bytes; ++i) pad[i] ^= bytes[i];
  if (SHA256_Init(&inner) != 1 || SHA256_Update(&inner, pad, sizeof pad) != 1) return false;
  memset(pad, 0x5c, sizeof pad);
  for (size_t i = 0; i < sizeof bytes; ++i) pad[i] ^= bytes[i];
  if (SHA256_Init(&outer) != 1 || SHA256_Update(&outer, pad, sizeof pad) != 1) return false;
  // U1 = HMAC(salt || INT(1)); Un = HMAC(Un-1); the block is U1 ^ ... ^ Un.
  static const unsigned char kBlockOne[4] = {0, 0, 0, 1};
  unsigned char t[SHA256_DIGEST_LENGTH], u[SHA256_DIGEST_LENGTH], block[SHA256_DIGEST_LENGTH];
  c = inner;
  SHA256_Update(&c, salt.data(), salt.size());
  SHA256_Update(&c, kBlockOne, sizeof kBlockOne);
  SHA256_Final(t, &c);
  c = outer;
  SHA256_Update(&c, t, sizeof t);
  SHA256_Final(u, &c);
  memcpy(block, u, sizeof block);
  for (int r = 1; r < rounds; ++r) {
    c = inner;
    SHA256_Update(&c, u, sizeof u);
    SHA256_Final(t, &c);
    c = outer;
    SHA256_Update(&c, t, sizeof t);
    SHA256_Final(u, &c);
    for (size_t i = 0; i < sizeof block; ++i) block[i] ^= u[i];
  }
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&c, sizeof c);
  static_assert(kHashBytes == SHA256_DIGEST_LENGTH, "one block");
  out->assign(reinterpret_cast<const char*>(block), sizeof block);
  return true;
}

}  // namespace

bool HashNewKey(uint32_t key, KeyHash* out, int rounds) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt[0]), kSaltBytes) != 1) return false;
  std::string hash;
  if (!Derive(key, salt, rounds, &hash)) return false;
  out->salt = std::move(salt);
  out->hash = std::move(hash);
  out->rounds = rounds;
  return true;
}

bool KeyMatches(uint32_t key, const KeyHash& stored) {
  std::string hash;
  if (stored.hash.size() != kHashBytes || !Derive(key, stored.salt, stored.rounds, &hash)) return false;
  return CRYPTO_memcmp(hash.data(), stored.hash.data(), kHashBytes) == 0;
}

}  // namespace server
}  // namespace natter
