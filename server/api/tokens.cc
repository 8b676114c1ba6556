/*
 * Keeps the API's bearer tokens as SHA-256 digests read from a token file, and counts failed
 * presentations per client address. Load strips '#' comments and blank lines and hands each
 * remaining line to AddLine, which checks the name, role, 64-digit hash and optional expiry before
 * appending to tokens_. Check hashes a presented token, compares the digest with every stored one
 * and reports whether the match is valid or past its expiry. FailedTokens keeps one Entry per
 * address under a mutex. CountFailure raises the count, sets a doubling lockout and prunes stale
 * entries through Forget; LockedFor reads the remaining lockout and Clear drops the entry.
 */
#include "server/api/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace natter {
namespace server {

namespace {

const char* const kRoleNames[] = {"read", "moderate", "write", "admin"};
const char kHashPrefix[] = "sha256:";

// Returns the raw 32-byte digest, not hex, so the string may hold any byte including NUL; Check
// compares it directly with Token::hash.
std::string Sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Turns each pair of hex digits into one byte, e.g. "4a" becomes 0x4a (74); an odd length or any
// non-hex character returns false.
bool FromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else return false;
    }
    out->push_back(static_cast<char>(value));
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ" (UTC) to seconds since the epoch.
bool ParseUtc(const std::string& text, time_t* out) {
  struct tm t;
  memset(&t, 0, sizeof t);
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  if (end == nullptr || *end != '\0') return false;
  *out = timegm(&t);
  return true;
}

}  // namespace

// Indexes kRoleNames by the enum's integer value, so the array order must match Role's values 0 to
// 3.
const char* RoleName(Role role) { return kRoleNames[static_cast<int>(role)]; }

bool ParseRole(const std::string& name, Role* out) {
  for (int i = 0; i < 4; ++i) {
    if (name == kRoleNames[i]) {
      *out = static_cast<Role>(i);
      return true;
    }
  }
  return false;
}

std::string HashTokenText(const std::string& token) {
  static const char digits[] = "0123456789abcdef";
  std::string hex = kHashPrefix;
  for (unsigned char c : Sha256(token)) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::string NewTokenText() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
  unsigned char encoded[64];
  // 32 bytes encode to 44 base64 characters, the last one '=' padding, plus a NUL that still fits
  // in the 64-byte buffer; dropping the '=' and mapping '+' and '/' to '-' and '_' leaves 43
  // base64url characters.
  const int n = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  std::string token = "nt_";
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(encoded[i]);
    if (c == '=') break;
    token.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return token;
}

bool TokenTable::AddLine(const std::string& line, std::string* why) {
  std::istringstream in(line);
  std::string name, role, hash, until;
  in >> name >> role >> hash >> until;
  std::string extra;
  // A fifth whitespace-separated field is rejected; the fourth, until, is optional.
  if (name.empty() || role.empty() || hash.empty() || (in >> extra)) {
    *why = "wants NAME ROLE sha256:HEX [until=YYYY-MM-DDTHH:MM:SSZ]";
    return false;
  }
  Token token;
  token.name = name;
  if (!ParseRole(role, &token.role)) {
    *why = "role '" + role + "' is none of read, moderate, write, admin";
    return false;
  }
  // The hash must start with "sha256:" and decode to exactly 32 bytes, i.e. 64 hex digits.
  if (hash.compare(0, strlen(kHashPrefix), kHashPrefix) != 0 ||
      !FromHex(hash.substr(strlen(kHashPrefix)), &token.hash) || token.hash.size() != SHA256_DIGEST_LENGTH) {
    *why = "hash wants sha256: and 64 hex digits (natter-server hash-token)";
    return false;
  }
  if (!until.empty() && (until.compare(0, 6, "until=") != 0 || !ParseUtc(until.substr(6), &token.until))) {
    *why = "wants until=YYYY-MM-DDTHH:MM:SSZ";
    return false;
  }
  // Names must be unique across the file; the earlier line keeps the name.
  for (const Token& other : tokens_) {
    if (other.name == token.name) {
      *why = "the name '" + name + "' is taken by an earlier line";
      return false;
    }
  }
  tokens_.push_back(token);
  return true;
}

bool TokenTable::Load(const std::string& path, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t hash = line.find('#');
    // Everything from '#' on is a comment, and lines left with only spaces, tabs or CR are
    // skipped; tokens from lines before a failing line stay in the table.
    if (hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string reason;
    if (!AddLine(line, &reason)) {
      *why = path + ":" + std::to_string(number) + ": " + reason;
      return false;
    }
  }
  return true;
}

TokenTable::Verdict TokenTable::Check(const std::string& presented, time_t now, Token* out) const {
  const std::string digest = Sha256(presented);
  // Every hash is compared, whichever matches, so the time taken tells
  // nothing of which or whether one did.
  const Token* found = nullptr;
  for (const Token& token : tokens_) {
    if (CRYPTO_memcmp(token.hash.data(), digest.data(), digest.size()) == 0) found = &token;
  }
  if (found == nullptr) return Verdict::kUnknown;
  *out = *found;
  // An until of 0 never expires; otherwise a now equal to until already counts as expired.
  return found->until != 0 && now >= found->until ? Verdict::kExpired : Verdict::kValid;
}

uint64_t FailedTokens::LockedFor(const std::string& address, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  // Only reads: an expired lock reports 0, but the entry and its failure count stay until Forget
  // or Clear removes them.
  if (it == entries_.end() || it->second.lockedUntil <= nowMs) return 0;
  return it->second.lockedUntil - nowMs;
}

void FailedTokens::CountFailure(const std::string& address, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  Forget(nowMs);
  Entry& e = entries_[address];
  ++e.failures;
  e.lastFailure = nowMs;
  if (e.failures > free_) {
    // Worked: free 3, base 1000, max 60000. The 4th failure locks for 1000 ms, the 5th for 2000
    // and the 6th for 4000; by the 10th the doubled 64000 is clamped to 60000.
    const int beyond = e.failures - free_;
    uint64_t lock = baseMs_;
    for (int i = 1; i < beyond && lock < maxMs_; ++i) lock *= 2;
    if (lock > maxMs_) lock = maxMs_;
    e.lockedUntil = nowMs + lock;
  }
}

void FailedTokens::Clear(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(address);
}

void FailedTokens::Forget(uint64_t nowMs) {
  // At most once a minute: the walk costs in proportion to the addresses.
  if (nowMs - lastForget_ < 60000 && lastForget_ != 0) return;
  lastForget_ = nowMs;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.lockedUntil <= nowMs && nowMs - it->second.lastFailure >= forgetMs_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace server
}  // namespace natter
