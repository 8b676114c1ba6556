// The vector kernels of the six-bit codec against the portable code: the same
// bytes everywhere, for every length up to 4096, with room to spare and with
// every kind of short room.
#include "wire/codec_paths.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace natter {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMaxLength = 4096;
// Written around and behind the output, so that a stray store shows.
constexpr uint8_t kFill = 0xA5;
constexpr size_t kGuard = 64;

const CodecPath kVectorPaths[] = {CodecPath::kSsse3, CodecPath::kAvx2};

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The whole output buffer (guard bytes included) and the result of one call.
struct Output {
  int result;
  Bytes buffer;
  bool operator==(const Output& o) const { return result == o.result && buffer == o.buffer; }
};

Output EncodeWith(CodecPath path, const Bytes& in, int capacity) {
  Output out{0, Bytes(static_cast<size_t>(capacity) + kGuard, kFill)};
  out.result = SixBitEncodeOn(path, in.data(), reinterpret_cast<char*>(out.buffer.data()),
                              static_cast<uint32_t>(in.size()), capacity);
  return out;
}

Output DecodeWith(CodecPath path, const Bytes& text, int capacity) {
  Output out{0, Bytes(static_cast<size_t>(capacity) + kGuard, kFill)};
  out.result = SixBitDecodeOn(path, reinterpret_cast<const char*>(text.data()), out.buffer.data(),
                              static_cast<uint32_t>(text.size()), capacity);
  return out;
}

// The vector paths this processor runs; each test goes through all of them.
std::vector<CodecPath> VectorPathsHere() {
  std::vector<CodecPath> paths;
  for (CodecPath path : kVectorPaths) {
    if (CodecPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

// Every length 0..4096 of random bytes, with exactly enough room, one more
// (the NUL), plenty, and a room that cuts the output inside the vector part.
TEST(CodecPaths, EncodeMatchesPortableForEveryLength) {
  const std::vector<CodecPath> paths = VectorPathsHere();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  for (CodecPath path : paths) {
    SCOPED_TRACE(CodecPathName(path));
    std::mt19937 rng(0x5EED + static_cast<unsigned>(path));
    for (uint32_t n = 0; n <= kMaxLength; ++n) {
      const Bytes in = RandomBytes(rng, n);
      const int exact = SixBitEncodedLength(n);
      const int rooms[] = {exact, exact + 1, exact + 37, exact / 2 + 1, exact * 3 / 4 + 2};
      for (int capacity : rooms) {
        const Output fast = EncodeWith(path, in, capacity);
        const Output portable = EncodeWith(CodecPath::kPortable, in, capacity);
        ASSERT_TRUE(fast == portable) << "n=" << n << " capacity=" << capacity;
      }
    }
  }
}

// Decoding the encoded text of every length, and text of arbitrary bytes
// (characters outside the alphabet decode by their low six bits alike).
TEST(CodecPaths, DecodeMatchesPortableForEveryLength) {
  const std::vector<CodecPath> paths = VectorPathsHere();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  for (CodecPath path : paths) {
    SCOPED_TRACE(CodecPathName(path));
    std::mt19937 rng(0xC0DE + static_cast<unsigned>(path));
    for (uint32_t n = 0; n <= kMaxLength; ++n) {
      const Bytes original = RandomBytes(rng, n);
      Bytes encoded(static_cast<size_t>(SixBitEncodedLength(n)) + 1);
      encoded.resize(static_cast<size_t>(SixBitEncodeOn(CodecPath::kPortable, original.data(),
                                                        reinterpret_cast<char*>(encoded.data()), n,
                                                        static_cast<int>(encoded.size()))));
      const Bytes noise = RandomBytes(rng, n);
      for (const Bytes* text : {static_cast<const Bytes*>(&encoded), static_cast<const Bytes*>(&noise)}) {
        const int exact = SixBitDecodedLength(static_cast<uint32_t>(text->size()));
        const int rooms[] = {exact, exact + 1, exact + 29, exact / 2 + 1, exact * 3 / 4 + 2};
        for (int capacity : rooms) {
          const Output fast = DecodeWith(path, *text, capacity);
          const Output portable = DecodeWith(CodecPath::kPortable, *text, capacity);
          ASSERT_TRUE(fast == portable) << "n=" << text->size() << " capacity=" << capacity
                                        << (text == &noise ? " (noise)" : "");
        }
        if (text == &encoded) {
          const Output back = DecodeWith(path, encoded, exact + 1);
          ASSERT_EQ(Bytes(back.buffer.begin(), back.buffer.begin() + n), original) << "n=" << n;
        }
      }
    }
  }
}

// The vector kernels see every input byte at every lane position: all 256
// values in each position of a group, over a run long enough for them.
TEST(CodecPaths, EveryByteValueInEveryLane) {
  const std::vector<CodecPath> paths = VectorPathsHere();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  for (CodecPath path : paths) {
    SCOPED_TRACE(CodecPathName(path));
    for (int shift = 0; shift < 3; ++shift) {
      Bytes in(static_cast<size_t>(shift));
      for (int round = 0; round < 3; ++round) {
        for (int v = 0; v < 256; ++v) in.push_back(static_cast<uint8_t>(v + round * 85));
      }
      const int room = SixBitEncodedLength(static_cast<uint32_t>(in.size())) + 1;
      EXPECT_TRUE(EncodeWith(path, in, room) == EncodeWith(CodecPath::kPortable, in, room)) << shift;
      Bytes text;
      for (int v = 0; v < 256 * 4; ++v) text.push_back(static_cast<uint8_t>(v * 7 + shift));
      const int out = SixBitDecodedLength(static_cast<uint32_t>(text.size())) + 1;
      EXPECT_TRUE(DecodeWith(path, text, out) == DecodeWith(CodecPath::kPortable, text, out)) << shift;
    }
  }
}

// The public functions run on the path chosen for this processor, which is
// always one that is available, and agree with the portable code.
TEST(CodecPaths, ActivePathIsAvailableAndAgrees) {
  const CodecPath active = ActiveCodecPath();
  EXPECT_TRUE(CodecPathAvailable(active));
  EXPECT_TRUE(CodecPathAvailable(CodecPath::kPortable));
  std::mt19937 rng(42);
  const Bytes in = RandomBytes(rng, 1000);
  std::string viaPublic(1400, '*'), viaPortable(1400, '*');
  EXPECT_EQ(SixBitEncode(in.data(), &viaPublic[0], 1000, 1400),
            SixBitEncodeOn(CodecPath::kPortable, in.data(), &viaPortable[0], 1000, 1400));
  EXPECT_EQ(viaPublic, viaPortable);
}

}  // namespace
}  // namespace natter
