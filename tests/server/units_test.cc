// The server's building blocks: GBK conversion, key hashes, the token bucket
// and the server frame encoder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string.h>

#include <string>

#include "client.h"
#include "server/handlers/out_frame.h"
#include "server/net/rate_limit.h"
#include "server/route/nats_router.h"
#include "server/store/key_hash.h"
#include "text/gbk.h"
#include "wire/protocol.h"
#include "wire/receive.h"

namespace natter {
namespace server {
namespace {

TEST(NatsUrl, SecretsAreMaskedAndScrubbed) {
  const struct {
    const char* url;
    const char* masked;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://natter:s3cret@10.0.0.5:4222", "nats://natter:***@10.0.0.5:4222"},
      {"nats://T0KEN@10.0.0.5:4222", "nats://***@10.0.0.5:4222"},
      {"nats://u:p@a:1,nats://u:q@b:2", "nats://u:***@a:1,nats://u:***@b:2"},
      {"nats://u:p@ss@a:1", "nats://u:***@a:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskedNatsUrl(c.url), c.masked) << c.url;
    std::string scrubbed = c.url;
    ScrubNatsUrl(&scrubbed[0]);
    EXPECT_EQ(scrubbed.size(), strlen(c.url));
    for (const char* secret : {"s3cret", "T0KEN", ":p@", ":q@", "p@ss"}) {
      EXPECT_EQ(scrubbed.find(secret), std::string::npos) << scrubbed;
    }
  }
}

TEST(NodeName, LettersDigitsDashAndUnderscore) {
  for (const char* good : {"a", "node-1", "eu_west_3", "A9"}) EXPECT_TRUE(ValidNodeName(good)) << good;
  for (const std::string& bad : {std::string(), std::string("a.b"), std::string("a b"), std::string("*"),
                                 std::string(">"), std::string(65, 'x')}) {
    EXPECT_FALSE(ValidNodeName(bad)) << bad;
  }
}

TEST(Gbk, ConvertsBothWays) {
  struct Case {
    const char* utf8;
    const char* gbk;
  } const cases[] = {
      {"abc", "abc"},
      {"张伟", "\xD5\xC5\xCE\xB0"},
      {"茶馆", "\xB2\xE8\xB9\xDD"},
      {"你好, bob!", "\xC4\xE3\xBA\xC3, bob!"},
      {"", ""},
  };
  text::GbkConverter converter;
  for (const Case& c : cases) {
    std::string gbk, back;
    ASSERT_TRUE(converter.ToGbk(c.utf8, &gbk)) << c.utf8;
    EXPECT_EQ(gbk, c.gbk) << c.utf8;
    ASSERT_TRUE(converter.ToUtf8(gbk, &back)) << c.utf8;
    EXPECT_EQ(back, c.utf8);
  }
}

TEST(Gbk, RefusesWhatCannotBeConverted) {
  text::GbkConverter converter;
  std::string out = "untouched";
  EXPECT_FALSE(converter.ToGbk("\xF0\x9F\x98\x80", &out));  // an emoji: not in GBK
  EXPECT_FALSE(converter.ToGbk("\xFF\xFE", &out));          // not UTF-8
  EXPECT_FALSE(converter.ToGbk(std::string("a\0b", 3), &out));
  EXPECT_FALSE(converter.ToUtf8("\xD5", &out));             // a lead byte without its trail
  EXPECT_FALSE(converter.ToUtf8(std::string("\xD5\xC5\0", 3), &out));
  EXPECT_EQ(out, "untouched");
  // A converter stays usable after a refusal.
  EXPECT_TRUE(converter.ToUtf8("\xD5\xC5", &out));
  EXPECT_EQ(out, "张");
}

TEST(Gbk, TruncatesOnCharacterBoundaries) {
  const std::string zhangWei = "\xD5\xC5\xCE\xB0";  // two characters, four bytes
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } const cases[] = {
      {zhangWei, 4, zhangWei},
      {zhangWei, 3, "\xD5\xC5"},
      {zhangWei, 1, ""},
      {"a" + zhangWei, 2, "a"},
      {"a" + zhangWei, 3, "a\xD5\xC5"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"\xD5", 5, ""},  // a cut character is never passed on
  };
  for (const Case& c : cases) EXPECT_EQ(text::TruncateGbk(c.in, c.max), c.out) << c.in << " / " << c.max;
}

TEST(KeyHash, MatchesOnlyTheKeyItWasMadeFrom) {
  for (uint32_t key : {0u, 11111u, 0x80000001u, 0xFFFFFFFFu}) {
    KeyHash stored;
    ASSERT_TRUE(HashNewKey(key, &stored, 10));
    EXPECT_EQ(stored.salt.size(), 16u);
    EXPECT_EQ(stored.hash.size(), 32u);
    EXPECT_TRUE(KeyMatches(key, stored));
    EXPECT_FALSE(KeyMatches(key ^ 1u, stored));
    EXPECT_FALSE(KeyMatches(key + 0x10000u, stored));
  }
}

// The key check's own PBKDF2-HMAC-SHA256 gives OpenSSL's bytes, so that the
// hashes stored so far (and any imported) keep matching: made here and
// checked by OpenSSL, and made by OpenSSL (salts of any length, a block's
// worth and more among them) and checked here.
TEST(KeyHash, IsPbkdf2HmacSha256AsOpenSslComputesIt) {
  auto openssl = [](uint32_t key, const std::string& salt, int rounds) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
                                    static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 24)};
    std::string hash(32, '\0');
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytes), 4,
                                reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                rounds, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(&hash[0])),
              1);
    return hash;
  };
  for (const int rounds : {1, 2, 3, 2000}) {
    for (const uint32_t key : {0u, 11111u, 0xFFFFFFFFu}) {
      KeyHash made;
      ASSERT_TRUE(HashNewKey(key, &made, rounds));
      EXPECT_EQ(made.hash, openssl(key, made.salt, rounds)) << key << " in " << rounds << " rounds";
      for (const size_t saltBytes : {0u, 1u, 55u, 64u, 100u}) {
        KeyHash stored;
        stored.salt.assign(saltBytes, '\0');
        for (size_t i = 0; i < saltBytes; ++i) stored.salt[i] = static_cast<char>(i * 37 + 1);
        stored.rounds = rounds;
        stored.hash = openssl(key, stored.salt, rounds);
        EXPECT_TRUE(KeyMatches(key, stored)) << key << ", salt of " << saltBytes << ", " << rounds << " rounds";
        EXPECT_FALSE(KeyMatches(key ^ 0x100u, stored));
      }
    }
  }
}

TEST(KeyHash, SaltMakesEveryHashDifferent) {
  KeyHash a, b;
  ASSERT_TRUE(HashNewKey(4242, &a, 10));
  ASSERT_TRUE(HashNewKey(4242, &b, 10));
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.hash, b.hash);
  KeyHash broken = a;
  broken.rounds = 11;
  EXPECT_FALSE(KeyMatches(4242, broken));
  broken = a;
  broken.hash.resize(31);
  EXPECT_FALSE(KeyMatches(4242, broken));
}

TEST(TokenBucket, AllowsBurstThenRefillsWithTime) {
  TokenBucket bucket(3, 2, 1000);  // three at once, two per second
  struct Step {
    uint64_t at;
    bool allowed;
  } const steps[] = {
      {1000, true}, {1000, true}, {1000, true}, {1000, false},  // the burst, then empty
      {1499, false},                                            // 0.998 tokens
      {1500, true},  {1500, false},                             // one token after 500 ms
      {1400, false},                                            // time going back gives nothing
      {11500, true}, {11500, true}, {11500, true}, {11500, false},  // refill stops at the burst
  };
  for (const Step& s : steps) EXPECT_EQ(bucket.Take(s.at), s.allowed) << "at " << s.at;
}

// After a stall of the server the bucket grants, for a grace time, what the
// stall would have refilled beyond the burst: the texts a client sent at his
// pace while nobody read them.
TEST(TokenBucket, ACreditedStallLetsWhatWaitedThroughForAGraceTime) {
  TokenBucket bucket(3, 2, 1000);  // three at once, two per second
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(1000));
  // 10 s without reading: the burst refills (3), and the stall is credited
  // with the 20 tokens those 10 s are worth, until 13000.
  bucket.Credit(10000, 11000, 2000);
  int taken = 0;
  while (bucket.Take(11000)) ++taken;
  EXPECT_EQ(taken, 3 + 20);
  // The credit is spent; a second stall while the first's grace runs adds to
  // what is left of it.
  bucket.Credit(1000, 12000, 2000);
  taken = 0;
  while (bucket.Take(12000)) ++taken;
  EXPECT_EQ(taken, 2 + 2) << "the refill since 11000 and one second's credit";
  // An unused credit runs out with its grace time.
  bucket.Credit(5000, 20000, 2000);
  EXPECT_TRUE(bucket.Take(20000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(30000));  // the burst again
  EXPECT_FALSE(bucket.Take(30000)) << "the credit of 20000 ended at 22000";
}

TEST(ServerFrame, HasNoSequenceDigitAndDecodesWithTheClientsScanner) {
  // Subject 1, type 6001: the header's well-known encoding.
  EXPECT_EQ(ServerFrame(Header(1, 6001)), "#=<<<<UAG<<<<<<<<!");

  const NatterUserRecord record = {77, -2, 7, 0x85, 3, {0, 0}, "name", "status"};
  const std::string frame =
      ServerFrame(Header(-5, 7002, -1, 0x1234, 2), {Segment(&record, sizeof record), TextSegment(""), Segment("xy")});
  EXPECT_EQ(frame.substr(frame.size() - 5), "/" + EncodeBytes("xy", 2) + "!") << "no separator after the last field";

  TBlock stream;
  stream.Append(frame.data(), static_cast<int32_t>(frame.size()));
  FrameScanner scanner;
  TBlock* content = scanner.Start(&stream);
  ASSERT_NE(content, nullptr);
  const server_test::Frame f = server_test::ParseContent(*content);
  EXPECT_EQ(f.h.subjectId, -5);
  EXPECT_EQ(f.h.type, 7002);
  EXPECT_EQ(f.h.arg1, -1);
  EXPECT_EQ(f.h.arg2, 0x1234);
  EXPECT_EQ(f.h.arg3, 2);
  ASSERT_EQ(f.fields.size(), 3u);
  const NatterUserRecord back = f.As<NatterUserRecord>(0);
  EXPECT_EQ(memcmp(&back, &record, sizeof record), 0);
  EXPECT_EQ(f.fields[1], std::string(1, '\0')) << "an empty text travels as one zero byte";
  EXPECT_EQ(f.fields[2], "xy");
  EXPECT_EQ(scanner.NextFrame(), nullptr);
}

TEST(ServerFrame, ItsHeaderReadsBackAndAShortFrameIsNoFrame) {
  const MsgHeader headers[] = {Header(1, 6001), Header(-5, 7002, -1, 0x1234, 2),
                               Header(INT32_MAX, -1, INT16_MIN, INT16_MAX, -2)};
  for (const MsgHeader& h : headers) {
    MsgHeader back = Header(0, 0);
    ASSERT_TRUE(DecodeServerHeader(ServerFrame(h, {Segment("body")}), &back)) << h.subjectId;
    EXPECT_EQ(memcmp(&back, &h, sizeof h), 0) << h.subjectId;
  }
  MsgHeader none = Header(0, 0);
  const std::string whole = ServerFrame(Header(1, 6001));
  for (const std::string& bad : {std::string(), whole.substr(0, 16), "x" + whole.substr(1)}) {
    EXPECT_FALSE(DecodeServerHeader(bad, &none)) << bad;
  }
}

TEST(FillText, CutsToTheFieldAndZeroesTheRest) {
  char field[8];
  memset(field, 'x', sizeof field);
  FillText(field, sizeof field, "\xD5\xC5\xCE\xB0\xD5\xC5\xCE\xB0");  // 8 bytes; 7 fit, on a boundary: 6
  EXPECT_EQ(std::string(field, 8), std::string("\xD5\xC5\xCE\xB0\xD5\xC5\0\0", 8));
  FillText(field, sizeof field, "ab");
  EXPECT_EQ(std::string(field, 8), std::string("ab\0\0\0\0\0\0", 8));
}

// The upgrade and cluster tests judge "nobody noticed" by these counts
// staying 0: each kind of news must land in its count, texts and answers in
// none.
TEST(NewsTally, CountsEachKindOfNewsAndNothingElse) {
  const struct {
    int16_t type;
    int presence, reconnects, errors;
  } cases[] = {
      {S2C_USER_ONLINE, 1, 0, 0}, {S2C_USER_STATUS, 1, 0, 0}, {S2C_USER_RESET, 1, 0, 0},
      {S2C_RECONNECT, 0, 1, 0},   {S2C_ERROR, 0, 0, 1},       {S2C_CHAT_TEXT, 0, 0, 0},
      {S2C_FRIEND_LIST, 0, 0, 0}, {S2C_LOGIN_RESULT, 0, 0, 0}, {S2C_KEEPALIVE_ANSWER, 0, 0, 0},
  };
  server_test::NewsTally all;
  int presence = 0, reconnects = 0, errors = 0;
  for (const auto& c : cases) {
    server_test::NewsTally one;
    server_test::Frame f;
    f.h.type = c.type;
    EXPECT_EQ(one.Count(f), c.presence + c.reconnects + c.errors == 1) << c.type;
    EXPECT_EQ(one.presence, c.presence) << c.type;
    EXPECT_EQ(one.reconnects, c.reconnects) << c.type;
    EXPECT_EQ(one.errors, c.errors) << c.type;
    all.Count(f);
    presence += c.presence;
    reconnects += c.reconnects;
    errors += c.errors;
  }
  EXPECT_EQ(all.presence, presence);
  EXPECT_EQ(all.reconnects, reconnects);
  EXPECT_EQ(all.errors, errors);
}

}  // namespace
}  // namespace server
}  // namespace natter
