#include "wire/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace natter {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Straight from the bit table: one group at a time, no fast path. Used as the
// oracle for the full-length output of SixBitEncode.
std::string ReferenceEncode(const Bytes& in) {
  std::string out;
  for (size_t g = 0; g < in.size(); g += 3) {
    const size_t count = std::min<size_t>(3, in.size() - g);
    const uint8_t b1 = in[g];
    const uint8_t b2 = count > 1 ? in[g + 1] : 0;
    const uint8_t b3 = count > 2 ? in[g + 2] : 0;
    const int e[3] = {((b1 & 0x80) >> 2) | (b1 & 0x1F), ((b2 & 0xE0) >> 2) | (b2 & 0x07),
                      ((b3 & 0xF8) >> 2) | (b3 & 0x01)};
    for (size_t i = 0; i < count; ++i) out += static_cast<char>(e[i] + 60);
    out += static_cast<char>((((b1 & 0x60) | (b2 & 0x18) | (b3 & 0x06)) >> 1) + 60);
  }
  return out;
}

// Encodes into a buffer filled with '*' so that what was written beyond the
// returned count (a NUL or nothing) can be checked.
struct Encoded {
  int result;
  std::string buffer;
};
Encoded Encode(const Bytes& in, int capacity) {
  Encoded e{0, std::string(static_cast<size_t>(capacity) + 4, '*')};
  e.result = SixBitEncode(in.data(), &e.buffer[0], static_cast<uint32_t>(in.size()), capacity);
  return e;
}

struct Decoded {
  int result;
  Bytes buffer;
};
Decoded Decode(const std::string& text, int capacity) {
  Decoded d{0, Bytes(static_cast<size_t>(capacity) + 4, 0xAA)};
  d.result = SixBitDecode(text.data(), d.buffer.data(), static_cast<uint32_t>(text.size()), capacity);
  return d;
}

Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SixBitCodec, WorkedExamples) {
  const struct {
    Bytes bytes;
    std::string text;
  } cases[] = {
      {{0x61, 0x62, 0x63}, "=VUm"},       {{0x00}, "<<"},
      {{0x61, 0x62}, "=Vl"},              {{0x01, 0x02, 0x03, 0x04}, "=>==@<"},
      {{0xFF, 0xFF, 0xFF}, "{{{{"},       {{0xFF}, "{l"},
      {{0x61, 0x62, 0x63, 0x64}, "=VUm@l"},
      {{0x01, 0, 0, 0, 0x71, 0x17, 0, 0, 0, 0, 0, 0}, "=<<<<UAG<<<<<<<<"},
      {{0, 0, 0, 0, 0x41, 0x1F, 0, 0, 0, 0, 0, 0}, "<<<<<MC?<<<<<<<<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Encoded e = Encode(c.bytes, 64);
    EXPECT_EQ(e.result, static_cast<int>(c.text.size()));
    EXPECT_EQ(e.buffer.substr(0, c.text.size() + 1), c.text + '\0');
    const Decoded d = Decode(c.text, 64);
    ASSERT_EQ(d.result, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + d.result), c.bytes);
    EXPECT_EQ(d.buffer[c.bytes.size()], 0);
  }
}

TEST(SixBitCodec, EncodeStopsWhereCapacityRunsOut) {
  const struct {
    std::string input;
    int capacity;
    std::string written;  // what lands in the buffer, including any NUL
    int result;
  } cases[] = {
      {"", 0, "", 0},
      {"", 1, std::string(1, '\0'), 0},
      {"", 5, std::string(1, '\0'), 0},
      {"abc", 0, "", 0},
      {"abc", 5, std::string("=VUm\0", 5), 4},
      {"abc", 4, "=VUm", 4},
      {"abc", 3, "=VU", 3},
      {"abcd", 7, std::string("=VUm@l\0", 7), 6},
      {"abcd", 6, "=VUm@l", 6},
      {"abcd", 5, "=VUm@", 5},
      {"abcd", 1, "=", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " capacity " + std::to_string(c.capacity));
    const Encoded e = Encode(FromText(c.input), c.capacity);
    EXPECT_EQ(e.result, c.result);
    EXPECT_EQ(e.buffer.substr(0, c.written.size()), c.written);
    EXPECT_EQ(e.buffer[c.written.size()], '*') << "wrote past the capacity or the NUL";
  }
}

TEST(SixBitCodec, DecodeStopsWhereCapacityRunsOut) {
  const struct {
    std::string text;
    int capacity;
    Bytes written;  // including any NUL
    int result;
  } cases[] = {
      {"=VUm", 0, {}, 0},
      {"=VUm", 4, {0x61, 0x62, 0x63, 0x00}, 3},
      {"=VUm", 3, {0x61, 0x62, 0x63}, 3},
      {"=VUm", 2, {0x61, 0x62}, 2},
      {"=", 4, {0x00}, 0},
      {"=", 0, {}, 0},
      {"", 1, {0x00}, 0},
      {"=VUm=", 8, {0x61, 0x62, 0x63, 0x00}, 3},
      {"=VUm=V", 8, {0x61, 0x62, 0x63, 0x21, 0x00}, 4},
      {"=VUm=V", 4, {0x61, 0x62, 0x63, 0x21}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " capacity " + std::to_string(c.capacity));
    const Decoded d = Decode(c.text, c.capacity);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + c.written.size()), c.written);
    EXPECT_EQ(d.buffer[c.written.size()], 0xAA) << "wrote past the capacity or the NUL";
  }
}

TEST(SixBitCodec, Lengths) {
  const struct {
    uint32_t n;
    int encoded;
  } enc[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {12, 16}, {32, 43}, {68, 91}, {168, 224}};
  for (const auto& c : enc) EXPECT_EQ(SixBitEncodedLength(c.n), c.encoded) << c.n;
  const struct {
    uint32_t m;
    int decoded;
  } dec[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {16, 12}, {43, 32}};
  for (const auto& c : dec) EXPECT_EQ(SixBitDecodedLength(c.m), c.decoded) << c.m;
  for (const auto& c : enc) EXPECT_EQ(SixBitEncodedLength64(c.n), static_cast<uint64_t>(c.encoded)) << c.n;
  for (const auto& c : dec) EXPECT_EQ(SixBitDecodedLength64(c.m), static_cast<uint64_t>(c.decoded)) << c.m;
  // Beyond 32 bits: the lengths the vector paths compare capacities with.
  // 2^32 - 1 bytes are 1431655765 full groups; one byte less leaves two
  // bytes (three characters) behind 1431655764 groups; 2^32 - 1 characters
  // are 1073741823 groups and three characters (two bytes).
  EXPECT_EQ(SixBitEncodedLength64(UINT32_MAX), uint64_t{1431655765} * 4);
  EXPECT_EQ(SixBitEncodedLength64(UINT32_MAX - 1), uint64_t{1431655764} * 4 + 3);
  EXPECT_EQ(SixBitDecodedLength64(UINT32_MAX), uint64_t{1073741823} * 3 + 2);
}

// Every length 0..1000: the output matches the group-by-group reference, uses
// only the alphabet, is NUL-terminated when there is room, and decodes back.
TEST(SixBitCodec, RoundTripsEveryLengthUpTo1000) {
  std::mt19937 rng(20240601);
  for (size_t n = 0; n <= 1000; ++n) {
    SCOPED_TRACE(n);
    const Bytes in = RandomBytes(rng, n);
    const int len = SixBitEncodedLength(static_cast<uint32_t>(n));
    const Encoded e = Encode(in, len + 1);
    ASSERT_EQ(e.result, len);
    ASSERT_EQ(e.buffer.substr(0, len), ReferenceEncode(in));
    ASSERT_EQ(e.buffer[len], '\0');
    for (int i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(e.buffer[i]);
      ASSERT_TRUE(c >= 60 && c <= 123) << "character " << i << " is " << int(c);
    }
    const Decoded d = Decode(e.buffer.substr(0, len), static_cast<int>(n) + 1);
    ASSERT_EQ(d.result, static_cast<int>(n));
    ASSERT_EQ(SixBitDecodedLength(static_cast<uint32_t>(len)), static_cast<int>(n));
    ASSERT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + n), in);
    ASSERT_EQ(d.buffer[n], 0);
  }
}

// Any byte value at any position of a group: no frame punctuation, digit or
// NUL in the text, and the byte comes back.
TEST(SixBitCodec, EveryByteAtEveryPositionAvoidsPunctuation) {
  for (int pos = 0; pos < 3; ++pos) {
    for (int v = 0; v < 256; ++v) {
      for (size_t n = static_cast<size_t>(pos) + 1; n <= 3; ++n) {
        Bytes in(n, 0x5A);
        in[pos] = static_cast<uint8_t>(v);
        const Encoded e = Encode(in, 8);
        const std::string text = e.buffer.substr(0, static_cast<size_t>(e.result));
        EXPECT_EQ(text.find_first_of(std::string("#!/0123456789\0", 14)), std::string::npos)
            << "value " << v << " at " << pos;
        const Decoded d = Decode(text, 8);
        ASSERT_EQ(d.result, static_cast<int>(n));
        EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + n), in) << "value " << v;
      }
    }
  }
}

// Any capacity cuts the output to a prefix of the full output: NUL only when
// there is room left after the last character.
TEST(SixBitCodec, EveryCapacityGivesAPrefix) {
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 30; ++n) {
    const Bytes in = RandomBytes(rng, n);
    const std::string full = ReferenceEncode(in);
    const int len = static_cast<int>(full.size());
    for (int cap = 0; cap <= len + 2; ++cap) {
      SCOPED_TRACE("n " + std::to_string(n) + " capacity " + std::to_string(cap));
      const Encoded e = Encode(in, cap);
      const int expect = std::min(cap, len);
      ASSERT_EQ(e.result, expect);
      ASSERT_EQ(e.buffer.substr(0, expect), full.substr(0, expect));
      ASSERT_EQ(e.buffer[expect], cap > len ? '\0' : '*');

      const Decoded d = Decode(full, cap);
      const int dexpect = std::min(cap, static_cast<int>(n));
      ASSERT_EQ(d.result, dexpect);
      ASSERT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + dexpect),
                Bytes(in.begin(), in.begin() + dexpect));
      ASSERT_EQ(d.buffer[dexpect], cap > static_cast<int>(n) ? 0x00 : 0xAA);
    }
  }
}

// Text from outside the alphabet is not refused: only the low six bits of
// (character - 60) count, so shifting every character by 64 changes nothing.
TEST(SixBitCodec, DecodeUsesOnlyLowSixBits) {
  std::mt19937 rng(99);
  const Bytes in = RandomBytes(rng, 50);
  const std::string text = ReferenceEncode(in);
  std::string shifted = text;
  for (char& c : shifted) c = static_cast<char>(static_cast<unsigned char>(c) + 64);
  const Decoded a = Decode(text, 64);
  const Decoded b = Decode(shifted, 64);
  EXPECT_EQ(a.result, 50);
  EXPECT_EQ(b.result, 50);
  EXPECT_EQ(a.buffer, b.buffer);
}

}  // namespace
}  // namespace natter
