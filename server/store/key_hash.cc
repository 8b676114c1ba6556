#include "server/store/key_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace natter {
namespace server {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

bool Derive(uint32_t key, const std::string& salt, int rounds, std::string* out) {
  if (rounds <= 0) return false;
  const unsigned char bytes[4] = {static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
                                  static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 24)};
  std::string hash(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytes), sizeof bytes,
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                        EVP_sha256(), kHashBytes, reinterpret_cast<unsigned char*>(&hash[0])) != 1) {
    return false;
  }
  *out = std::move(hash);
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
