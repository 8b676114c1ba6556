#include "wire/codec.h"

#include <atomic>

#include "wire/codec_paths.h"

namespace natter {

namespace {

constexpr unsigned kFirstChar = 60;  // '<', the character of value 0

// Per position in a group of three bytes: the bits kept in the data character
// (high part shifted right by 2, low part as is) and the bits that travel in
// the group's carry character.
constexpr uint8_t kKeptHigh[3] = {0x80, 0xE0, 0xF8};
constexpr uint8_t kKeptLow[3] = {0x1F, 0x07, 0x01};
constexpr uint8_t kCarry[3] = {0x60, 0x18, 0x06};

inline char DataChar(uint8_t b, int pos) {
  return static_cast<char>((((b & kKeptHigh[pos]) >> 2) | (b & kKeptLow[pos])) + kFirstChar);
}

inline char CarryChar(unsigned carryBits) {
  return static_cast<char>((carryBits >> 1) + kFirstChar);
}

// The six-bit value of a character; only its low six bits matter.
inline uint8_t CharValue(char c) {
  return static_cast<uint8_t>(static_cast<uint8_t>(c) - kFirstChar);
}

inline uint8_t DataByte(uint8_t e, uint8_t k, int pos) {
  return static_cast<uint8_t>(((e & (kKeptHigh[pos] >> 2)) << 2) | (e & kKeptLow[pos]) |
                              (k & kCarry[pos]));
}

// What the processor offers, looked at once: bit 0 SSSE3, bit 1 AVX2, bit 2
// set once known; 0 before the first call. Threads racing here all store the
// same value.
std::atomic<int> processorPaths{0};

int ProcessorPaths() {
  int paths = processorPaths.load(std::memory_order_relaxed);
  if (paths == 0) {
    paths = 4;
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    if (codec_kernels::Ssse3Built() && __builtin_cpu_supports("ssse3")) paths |= 1;
    if (codec_kernels::Avx2Built() && __builtin_cpu_supports("avx2")) paths |= 2;
#endif
    processorPaths.store(paths, std::memory_order_relaxed);
  }
  return paths;
}

bool HasSsse3() { return (ProcessorPaths() & 1) != 0; }
bool HasAvx2() { return (ProcessorPaths() & 2) != 0; }

int EncodeOn(CodecPath path, const void* in, char* out, uint32_t n, int capacity) {
  if (capacity <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(in);
  char* o = out;
  int remaining = capacity;
  uint32_t i = 0;

  // Full groups that leave room behind them (at least one character after the
  // group's four): no truncation can happen inside. The kernels take as many
  // of them as they can.
  const uint32_t fullGroups = n / 3;
  const uint32_t roomGroups = static_cast<uint32_t>(capacity - 1) / 4;
  const uint32_t groups = fullGroups < roomGroups ? fullGroups : roomGroups;
  uint32_t done = 0;
  if (path == CodecPath::kAvx2) done = codec_kernels::EncodeGroupsAvx2(p, n, o, groups);
  if (path != CodecPath::kPortable) {
    done += codec_kernels::EncodeGroupsSsse3(p + 3 * done, n - 3 * done, o + 4 * done, groups - done);
  }
  i = 3 * done;
  o += 4 * done;
  remaining -= static_cast<int>(4 * done);

  while (n - i >= 3 && remaining > 4) {
    const uint8_t b1 = p[i], b2 = p[i + 1], b3 = p[i + 2];
    o[0] = DataChar(b1, 0);
    o[1] = DataChar(b2, 1);
    o[2] = DataChar(b3, 2);
    o[3] = CarryChar((b1 & kCarry[0]) | (b2 & kCarry[1]) | (b3 & kCarry[2]));
    o += 4;
    i += 3;
    remaining -= 4;
  }

  // The rest byte by byte, stopping the moment the room runs out.
  int pos = 0;
  unsigned carry = 0;
  for (; i < n; ++i) {
    const uint8_t b = p[i];
    carry |= b & kCarry[pos];
    *o++ = DataChar(b, pos);
    if (--remaining == 0) return capacity;
    if (pos == 2) {
      *o++ = CarryChar(carry);
      if (--remaining == 0) return capacity;
      carry = 0;
      pos = 0;
    } else {
      ++pos;
    }
  }
  if (pos != 0) {
    *o++ = CarryChar(carry);
    --remaining;  // at least 1 was left, the loop stops at 0
  }
  if (remaining > 0) *o = '\0';
  return capacity - remaining;
}

int DecodeOn(CodecPath path, const char* in, void* out, uint32_t n, int capacity) {
  if (capacity <= 0) return 0;
  uint8_t* o = static_cast<uint8_t*>(out);
  int remaining = capacity;
  uint32_t i = 0;

  // Full groups of four characters while three more bytes leave room behind;
  // the kernels take as many of them as they can.
  const uint32_t fullGroups = n / 4;
  const uint32_t roomGroups = static_cast<uint32_t>(capacity - 1) / 3;
  const uint32_t groups = fullGroups < roomGroups ? fullGroups : roomGroups;
  uint32_t done = 0;
  if (path == CodecPath::kAvx2) done = codec_kernels::DecodeGroupsAvx2(in, o, groups);
  if (path != CodecPath::kPortable) {
    done += codec_kernels::DecodeGroupsSsse3(in + 4 * done, o + 3 * done, groups - done);
  }
  i = 4 * done;
  o += 3 * done;
  remaining -= static_cast<int>(3 * done);

  while (n - i >= 4 && remaining > 3) {
    const uint8_t k = static_cast<uint8_t>(CharValue(in[i + 3]) << 1);
    o[0] = DataByte(CharValue(in[i]), k, 0);
    o[1] = DataByte(CharValue(in[i + 1]), k, 1);
    o[2] = DataByte(CharValue(in[i + 2]), k, 2);
    o += 3;
    i += 4;
    remaining -= 3;
  }

  // The rest character by character. A final partial group takes its last
  // character as the carry; a single character left over yields nothing.
  int pos = 0;
  uint8_t k = 0;
  while (n - i > 1) {
    if (pos == 0) {
      const char carry = (n - i >= 4) ? in[i + 3] : in[n - 1];
      k = static_cast<uint8_t>(CharValue(carry) << 1);
    }
    *o++ = DataByte(CharValue(in[i]), k, pos);
    if (--remaining == 0) return capacity;
    ++i;
    if (pos == 2) {
      ++i;  // the carry character
      pos = 0;
    } else {
      ++pos;
    }
  }
  if (remaining > 0) *o = 0;
  return capacity - remaining;
}

}  // namespace

bool CodecPathAvailable(CodecPath path) {
  switch (path) {
    case CodecPath::kPortable:
      return true;
    case CodecPath::kSsse3:
      return HasSsse3();
    case CodecPath::kAvx2:
      return HasAvx2();
  }
  return false;
}

CodecPath ActiveCodecPath() {
  return HasAvx2() ? CodecPath::kAvx2 : HasSsse3() ? CodecPath::kSsse3 : CodecPath::kPortable;
}

const char* CodecPathName(CodecPath path) {
  switch (path) {
    case CodecPath::kPortable:
      return "portable";
    case CodecPath::kSsse3:
      return "ssse3";
    case CodecPath::kAvx2:
      return "avx2";
  }
  return "?";
}

int SixBitEncodeOn(CodecPath path, const void* in, char* out, uint32_t n, int capacity) {
  return EncodeOn(CodecPathAvailable(path) ? path : CodecPath::kPortable, in, out, n, capacity);
}

int SixBitDecodeOn(CodecPath path, const char* in, void* out, uint32_t n, int capacity) {
  return DecodeOn(CodecPathAvailable(path) ? path : CodecPath::kPortable, in, out, n, capacity);
}

int SixBitEncode(const void* in, char* out, uint32_t n, int capacity) {
  return EncodeOn(ActiveCodecPath(), in, out, n, capacity);
}

int SixBitDecode(const char* in, void* out, uint32_t n, int capacity) {
  return DecodeOn(ActiveCodecPath(), in, out, n, capacity);
}

int SixBitEncodedLength(uint32_t n) {
  return static_cast<int>(n + n / 3 + (n % 3 != 0 ? 1 : 0));
}

int SixBitDecodedLength(uint32_t m) {
  return static_cast<int>((m / 4) * 3 + (m % 4 != 0 ? m % 4 - 1 : 0));
}

}  // namespace natter
