// Login keys are kept only as salted hashes: PBKDF2-HMAC-SHA256 over the four
// key bytes (little-endian, as they travel) with a random 16-byte salt.
#ifndef NATTER_SERVER_STORE_KEY_HASH_H_
#define NATTER_SERVER_STORE_KEY_HASH_H_

#include <stdint.h>

#include <string>

namespace natter {
namespace server {

struct KeyHash {
  std::string salt;  // 16 bytes
  std::string hash;  // 32 bytes
  int rounds = 0;
};

constexpr int kKeyHashRounds = 2000;

// A fresh random salt and the hash of key under it. False when the system
// could give no random bytes.
bool HashNewKey(uint32_t key, KeyHash* out, int rounds = kKeyHashRounds);

// Whether key hashes to stored.hash under stored.salt and stored.rounds. The
// comparison takes the same time whatever the bytes.
bool KeyMatches(uint32_t key, const KeyHash& stored);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_KEY_HASH_H_
