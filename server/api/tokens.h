// The API's bearer tokens. Each token has a name (what the audit trail and
// the log call its holder) and a role; the server keeps only the SHA-256 of
// each token (tokens are 32 random bytes, so a plain hash is enough: nothing
// to guess from it), read from the token file, one token a line:
//
//   NAME ROLE sha256:HEX [until=YYYY-MM-DDTHH:MM:SSZ]
//
// `natter-server new-token NAME ROLE` makes a token and prints it with the
// line for the file; `natter-server hash-token` hashes one read from
// standard input. A presented token is compared with every known hash in
// constant time.
#ifndef NATTER_SERVER_API_TOKENS_H_
#define NATTER_SERVER_API_TOKENS_H_

#include <stdint.h>
#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace natter {
namespace server {

// Each role may do what the ones before it may.
enum class Role { kRead = 0, kModerate = 1, kWrite = 2, kAdmin = 3 };
const char* RoleName(Role role);
bool ParseRole(const std::string& name, Role* out);

struct Token {
  std::string name;
  Role role = Role::kRead;
  std::string hash;  // 32 bytes: SHA-256 of the token's text
  time_t until = 0;  // 0: never expires; else the first second it is refused
};

// The SHA-256 of token as "sha256:" and 64 lower-case hex digits.
std::string HashTokenText(const std::string& token);
// A new token: "nt_" and 43 base64url characters (32 random bytes); empty
// when the system gave no random bytes.
std::string NewTokenText();

class TokenTable {
 public:
  enum class Verdict { kValid, kUnknown, kExpired };

  // Reads a token file; false with the file, line and reason in *why.
  bool Load(const std::string& path, std::string* why);
  // One line of a token file (tests, and Load).
  bool AddLine(const std::string& line, std::string* why);
  size_t size() const { return tokens_.size(); }

  // Which token presented is, compared with every hash in constant time.
  // *out is set for kValid and kExpired.
  Verdict Check(const std::string& presented, time_t now, Token* out) const;

 private:
  std::vector<Token> tokens_;
};

// Failed tokens per client address: the first `free` failures cost nothing;
// each further one locks the address out for a time doubling from baseMs to
// at most maxMs; an address without a failure for forgetMs is forgotten.
// Safe to call from every API thread.
class FailedTokens {
 public:
  FailedTokens(int free, uint64_t baseMs, uint64_t maxMs, uint64_t forgetMs)
      : free_(free), baseMs_(baseMs), maxMs_(maxMs), forgetMs_(forgetMs) {}
  // Ms the address stays locked (0: not locked).
  uint64_t LockedFor(const std::string& address, uint64_t nowMs);
  void CountFailure(const std::string& address, uint64_t nowMs);
  void Clear(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    uint64_t lockedUntil = 0;
    uint64_t lastFailure = 0;
  };
  void Forget(uint64_t nowMs);

  const int free_;
  const uint64_t baseMs_, maxMs_, forgetMs_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t lastForget_ = 0;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_API_TOKENS_H_
