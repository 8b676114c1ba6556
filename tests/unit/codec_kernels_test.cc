// Each codec kernel and whole call, on every path this processor runs, with
// buffers of exactly the size its contract gives it, placed against a page it
// may not touch (after them, then before them) and with canary bytes
// everywhere else around them: a read or write one byte outside its buffers
// fails here in any build, without a sanitizer. Every length up to several
// steps of the widest kernel, so that every way a length ends a step (and
// the overlapping last steps) comes up.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "unit/guarded_pages.h"
#include "wire/codec.h"
#include "wire/codec_paths.h"

namespace natter {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::GuardedPages;

// Up to 66 groups each way: eight steps of eight groups and what is left.
constexpr uint32_t kMaxBytes = 200;
constexpr uint32_t kMaxChars = 270;

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The full output of a call with room to spare, NUL included.
Bytes FullEncoding(const Bytes& in) {
  Bytes out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(in.size()))) + 1);
  SixBitEncodeOn(CodecPath::kPortable, in.data(), reinterpret_cast<char*>(out.data()),
                 static_cast<uint32_t>(in.size()), static_cast<int>(out.size()));
  return out;
}

Bytes FullDecoding(const Bytes& text) {
  Bytes out(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(text.size()))) + 1);
  SixBitDecodeOn(CodecPath::kPortable, reinterpret_cast<const char*>(text.data()), out.data(),
                 static_cast<uint32_t>(text.size()), static_cast<int>(out.size()));
  return out;
}

// An input buffer and an output buffer, each alone in its guarded area and
// against the same end of it.
struct Buffers {
  GuardedPages inArea{4096};
  GuardedPages outArea{4096};
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  size_t inSize = 0;

  void Place(const Bytes& input, size_t outSize, bool atEnd) {
    inArea.Fill();
    outArea.Fill();
    inSize = input.size();
    in = inArea.Place(inSize, atEnd);
    if (inSize > 0) memcpy(in, input.data(), inSize);
    out = outArea.Place(outSize, atEnd);
  }

  // Empty when the call kept to the input and to out[0 .. written);
  // otherwise what it touched.
  std::string Trespass(const Bytes& input, size_t written) const {
    size_t at = 0;
    if (!inArea.CanariesIntactOutside(in, inSize, &at)) return "wrote beside its input at area offset " + std::to_string(at);
    if (inSize > 0 && memcmp(in, input.data(), inSize) != 0) return "changed its input";
    if (!outArea.CanariesIntactOutside(out, written, &at)) {
      return "wrote outside its output at area offset " + std::to_string(at) + " (output at " +
             std::to_string(out - outArea.AtStart(0)) + ", " + std::to_string(written) + " bytes its own)";
    }
    return "";
  }
};

const char* Where(bool atEnd) { return atEnd ? "buffers end at a guard page" : "buffers start at a guard page"; }

struct GroupKernel {
  const char* name;
  CodecPath path;
  uint32_t step;
  uint32_t (*encode)(const uint8_t*, uint32_t, char*, uint32_t);
  uint32_t (*decode)(const char*, uint8_t*, uint32_t);
};

const GroupKernel kGroupKernels[] = {
    {"ssse3", CodecPath::kSsse3, 4, codec_kernels::EncodeGroupsSsse3, codec_kernels::DecodeGroupsSsse3},
    {"avx2", CodecPath::kAvx2, 8, codec_kernels::EncodeGroupsAvx2, codec_kernels::DecodeGroupsAvx2},
};

// The done count of a bulk kernel: whole steps, as many as the groups hold.
void ExpectWholeSteps(const GroupKernel& k, uint32_t done, uint32_t groups) {
  EXPECT_EQ(done % k.step, 0u) << k.name << ": " << done << " of " << groups << " groups";
  EXPECT_LE(done, groups) << k.name;
  EXPECT_LT(groups - done, k.step) << k.name << ": " << done << " of " << groups << " groups";
}

// Encode kernels: n bytes readable, told `groups` (every count the bytes
// hold): the characters of the groups done are right, and nothing is written
// outside the four characters of each of the `groups` groups (a step may
// write ahead into groups the caller does after it).
TEST(CodecKernels, EncodeGroupsTouchOnlyTheirBytesAndGroups) {
  std::mt19937 rng(0xE9C0);
  Buffers b;
  int tried = 0;
  for (const GroupKernel& k : kGroupKernels) {
    if (!CodecPathAvailable(k.path)) continue;
    ++tried;
    for (uint32_t n = 0; n <= kMaxBytes; ++n) {
      const Bytes input = RandomBytes(rng, n);
      const Bytes full = FullEncoding(input);
      for (uint32_t groups = 0; groups <= n / 3; ++groups) {
        for (bool atEnd : {true, false}) {
          b.Place(input, 4 * groups, atEnd);
          uint32_t done = 0;
          ASSERT_TRUE(GuardedPages::Run([&] { done = k.encode(b.in, n, reinterpret_cast<char*>(b.out), groups); }))
              << k.name << " encode faulted: n=" << n << " groups=" << groups << ", " << Where(atEnd);
          ExpectWholeSteps(k, done, groups);
          ASSERT_EQ(b.Trespass(input, 4 * groups), "") << k.name << " encode n=" << n << " groups=" << groups << ", "
                                                     << Where(atEnd);
          ASSERT_EQ(memcmp(b.out, full.data(), 4 * done), 0) << k.name << " encode n=" << n << " groups=" << groups;
        }
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "no vector path on this machine";
}

// Decode kernels: exactly the characters of `groups` groups readable; the
// bytes of the groups done are right, and nothing is written outside the
// three bytes of each of the `groups` groups.
TEST(CodecKernels, DecodeGroupsTouchOnlyTheirCharactersAndGroups) {
  std::mt19937 rng(0xDEC0);
  Buffers b;
  int tried = 0;
  for (const GroupKernel& k : kGroupKernels) {
    if (!CodecPathAvailable(k.path)) continue;
    ++tried;
    for (uint32_t groups = 0; groups <= kMaxChars / 4; ++groups) {
      const Bytes text = RandomBytes(rng, 4 * groups);  // any character decodes
      const Bytes full = FullDecoding(text);
      for (bool atEnd : {true, false}) {
        b.Place(text, 3 * groups, atEnd);
        uint32_t done = 0;
        ASSERT_TRUE(GuardedPages::Run([&] { done = k.decode(reinterpret_cast<const char*>(b.in), b.out, groups); }))
            << k.name << " decode faulted: groups=" << groups << ", " << Where(atEnd);
        ExpectWholeSteps(k, done, groups);
        ASSERT_EQ(b.Trespass(text, 3 * groups), "") << k.name << " decode groups=" << groups << ", " << Where(atEnd);
        ASSERT_EQ(memcmp(b.out, full.data(), 3 * done), 0) << k.name << " decode groups=" << groups;
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "no vector path on this machine";
}

// A whole call: what SixBitEncode / SixBitDecode run on a path, the vector
// paths' whole-call functions, and their general code (short room).
struct WholeCall {
  const char* name;
  CodecPath path;
  int (*encode)(const void*, char*, uint32_t, int);
  int (*decode)(const char*, void*, uint32_t, int);
};

int EncodePortable(const void* in, char* out, uint32_t n, int capacity) {
  return SixBitEncodeOn(CodecPath::kPortable, in, out, n, capacity);
}
int DecodePortable(const char* in, void* out, uint32_t n, int capacity) {
  return SixBitDecodeOn(CodecPath::kPortable, in, out, n, capacity);
}
template <CodecPath path>
int EncodeGeneral(const void* in, char* out, uint32_t n, int capacity) {
  return SixBitEncodeGeneral(path, in, out, n, capacity);
}
template <CodecPath path>
int DecodeGeneral(const char* in, void* out, uint32_t n, int capacity) {
  return SixBitDecodeGeneral(path, in, out, n, capacity);
}

const WholeCall kWholeCalls[] = {
    {"portable", CodecPath::kPortable, EncodePortable, DecodePortable},
    {"ssse3 whole", CodecPath::kSsse3, codec_kernels::EncodeWholeSsse3, codec_kernels::DecodeWholeSsse3},
    {"ssse3 general", CodecPath::kSsse3, EncodeGeneral<CodecPath::kSsse3>, DecodeGeneral<CodecPath::kSsse3>},
    {"avx2 whole", CodecPath::kAvx2, codec_kernels::EncodeWholeAvx2, codec_kernels::DecodeWholeAvx2},
    {"avx2 general", CodecPath::kAvx2, EncodeGeneral<CodecPath::kAvx2>, DecodeGeneral<CodecPath::kAvx2>},
};

// The rooms a call is given for an output of `length` (NUL not counted): all
// of it and the NUL, all but the NUL, cut inside the last group, cut in the
// middle, a single byte and none.
std::vector<int> Rooms(int length) {
  std::vector<int> rooms = {length + 1, length, length - 1, length - 3, length / 2 + 1, 1, 0};
  std::vector<int> kept;
  for (int r : rooms) {
    if (r >= 0 && (kept.empty() || r < kept.back())) kept.push_back(r);
  }
  return kept;
}

// One whole call given every room for an output whose full form (NUL
// included) is `full`: run(in, out, capacity) on buffers of exactly that
// room. Whatever the room, the output is the first `capacity` bytes of the
// full output, the result their count without the NUL, and nothing outside
// the buffers is touched.
template <typename Call>
void ExpectPrefixInsideBuffers(Buffers& b, const std::string& what, const Bytes& input, const Bytes& full, Call run) {
  const int length = static_cast<int>(full.size()) - 1;
  for (int capacity : Rooms(length)) {
    for (bool atEnd : {true, false}) {
      const std::string where = what + " capacity=" + std::to_string(capacity) + ", " + Where(atEnd);
      b.Place(input, static_cast<size_t>(capacity), atEnd);
      int result = -1;
      ASSERT_TRUE(GuardedPages::Run([&] { result = run(b.in, b.out, capacity); })) << "faulted: " << where;
      const size_t written = static_cast<size_t>(capacity < length + 1 ? capacity : length + 1);
      ASSERT_EQ(result, capacity < length ? capacity : length) << where;
      ASSERT_EQ(b.Trespass(input, written), "") << where;
      ASSERT_EQ(memcmp(b.out, full.data(), written), 0) << where;
    }
  }
}

TEST(CodecKernels, WholeCallsTouchOnlyTheirBuffers) {
  std::mt19937 rng(0x3A11);
  Buffers b;
  for (const WholeCall& call : kWholeCalls) {
    if (!CodecPathAvailable(call.path)) continue;
    for (uint32_t n = 0; n <= kMaxBytes && !HasFatalFailure(); ++n) {
      const Bytes input = RandomBytes(rng, n);
      ExpectPrefixInsideBuffers(b, std::string(call.name) + " encode n=" + std::to_string(n), input,
                                FullEncoding(input), [&](const uint8_t* in, uint8_t* out, int capacity) {
                                  return call.encode(in, reinterpret_cast<char*>(out), n, capacity);
                                });
    }
    for (uint32_t m = 0; m <= kMaxChars && !HasFatalFailure(); ++m) {
      const Bytes text = RandomBytes(rng, m);
      ExpectPrefixInsideBuffers(b, std::string(call.name) + " decode m=" + std::to_string(m), text,
                                FullDecoding(text), [&](const uint8_t* in, uint8_t* out, int capacity) {
                                  return call.decode(reinterpret_cast<const char*>(in), out, m, capacity);
                                });
    }
  }
}

// The guards themselves: a read one byte past a buffer at the end of its
// area faults, one before a buffer at its start faults, and a store beside a
// buffer shows among the canaries.
TEST(CodecKernels, GuardsCatchOneByteOutside) {
  GuardedPages area(100);
  volatile uint8_t sink = 0;
  const uint8_t* atEnd = area.AtEnd(10);
  const uint8_t* atStart = area.AtStart(10);
  EXPECT_TRUE(GuardedPages::Run([&] { sink = atEnd[9]; }));
  EXPECT_FALSE(GuardedPages::Run([&] { sink = atEnd[10]; }));
  EXPECT_TRUE(GuardedPages::Run([&] { sink = atStart[0]; }));
  EXPECT_FALSE(GuardedPages::Run([&] { sink = atStart[-1]; }));
  uint8_t* middle = area.AtStart(0) + 50;
  size_t where = 0;
  middle[0] = 1;
  EXPECT_TRUE(area.CanariesIntactOutside(middle, 1, &where));
  middle[1] = 1;
  EXPECT_FALSE(area.CanariesIntactOutside(middle, 1, &where));
  EXPECT_EQ(where, 51u);
  (void)sink;
}

}  // namespace
}  // namespace natter
