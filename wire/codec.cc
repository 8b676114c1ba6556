#include "wire/codec.h"

#include <string.h>

#include <atomic>

#include "wire/codec_paths.h"

namespace natter {

namespace {

using codec_tables::kCarry;
using codec_tables::kFirstChar;
using codec_tables::kKeptHigh;
using codec_tables::kKeptLow;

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

// The four characters of one full group, computed on all three bytes at once
// (SixBitEncodeGroupWord: the kept bits of each byte stay inside it when
// shifted, the carry bits are gathered into the top byte).
inline void EncodeGroup(const uint8_t* p, char* o) {
  const uint32_t e = SixBitEncodeGroupWord(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16));
  o[0] = static_cast<char>(e);
  o[1] = static_cast<char>(e >> 8);
  o[2] = static_cast<char>(e >> 16);
  o[3] = static_cast<char>(e >> 24);
}

inline void DecodeGroup(const char* in, uint8_t* o) {
  const uint32_t b = SixBitDecodeGroup(in);
  o[0] = static_cast<uint8_t>(b);
  o[1] = static_cast<uint8_t>(b >> 8);
  o[2] = static_cast<uint8_t>(b >> 16);
}

// Full groups from group g up to `groups` by the scalar code. After a vector
// kernel at most three are left, done one by one without a loop (a loop the
// compiler vectorizes costs more to enter than three groups take); the
// portable path runs them all in the loop.
template <CodecPath path>
inline void EncodeRest(const uint8_t* p, char* o, uint32_t g, uint32_t groups) {
  if (path != CodecPath::kPortable && groups - g < 4) {
    if (g < groups) EncodeGroup(p + 3 * g, o + 4 * g);
    if (g + 1 < groups) EncodeGroup(p + 3 * (g + 1), o + 4 * (g + 1));
    if (g + 2 < groups) EncodeGroup(p + 3 * (g + 2), o + 4 * (g + 2));
    return;
  }
  for (; g < groups; ++g) EncodeGroup(p + 3 * g, o + 4 * g);
}

template <CodecPath path>
inline void DecodeRest(const char* in, uint8_t* o, uint32_t g, uint32_t groups) {
  if (path != CodecPath::kPortable && groups - g < 4) {
    if (g < groups) DecodeGroup(in + 4 * g, o + 3 * g);
    if (g + 1 < groups) DecodeGroup(in + 4 * (g + 1), o + 3 * (g + 1));
    if (g + 2 < groups) DecodeGroup(in + 4 * (g + 2), o + 3 * (g + 2));
    return;
  }
  for (; g < groups; ++g) DecodeGroup(in + 4 * g, o + 3 * g);
}

// Full groups through the kernels of the path, as many as they take (none is
// called for fewer groups than its step). Returns the groups done.
template <CodecPath path>
inline uint32_t EncodeKernels(const uint8_t* p, uint32_t n, char* o, uint32_t groups) {
  uint32_t done = 0;
  if (path == CodecPath::kAvx2 && groups >= 8) done = codec_kernels::EncodeGroupsAvx2(p, n, o, groups);
  if (path != CodecPath::kPortable && groups - done >= 4) {
    done += codec_kernels::EncodeGroupsSsse3(p + 3 * done, n - 3 * done, o + 4 * done, groups - done);
  }
  return done;
}

template <CodecPath path>
inline uint32_t DecodeKernels(const char* in, uint8_t* o, uint32_t groups) {
  uint32_t done = 0;
  if (path == CodecPath::kAvx2 && groups >= 8) done = codec_kernels::DecodeGroupsAvx2(in, o, groups);
  if (path != CodecPath::kPortable && groups - done >= 4) {
    done += codec_kernels::DecodeGroupsSsse3(in + 4 * done, o + 3 * done, groups - done);
  }
  return done;
}

template <CodecPath path>
int EncodeOn(const void* in, char* out, uint32_t n, int capacity) {
  if (capacity <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(in);
  const uint32_t fullGroups = n / 3;

  if (static_cast<uint64_t>(capacity) > SixBitEncodedLength64(n)) {
    // Room for all of it and the NUL, the usual case: no room checks.
    EncodeRest<path>(p, out, EncodeKernels<path>(p, n, out, fullGroups), fullGroups);
    const uint8_t* rest = p + 3 * fullGroups;
    char* o = out + 4 * fullGroups;
    switch (n - 3 * fullGroups) {
      case 1:
        o[0] = DataChar(rest[0], 0);
        o[1] = CarryChar(rest[0] & kCarry[0]);
        o += 2;
        break;
      case 2:
        o[0] = DataChar(rest[0], 0);
        o[1] = DataChar(rest[1], 1);
        o[2] = CarryChar((rest[0] & kCarry[0]) | (rest[1] & kCarry[1]));
        o += 3;
        break;
      default:
        break;
    }
    *o = '\0';
    return static_cast<int>(o - out);
  }

  char* o = out;
  int remaining = capacity;
  uint32_t i = 0;

  // Full groups that leave room behind them (at least one character after the
  // group's four): no truncation can happen inside. The kernels take as many
  // of them as they can.
  const uint32_t roomGroups = static_cast<uint32_t>(capacity - 1) / 4;
  const uint32_t groups = fullGroups < roomGroups ? fullGroups : roomGroups;
  EncodeRest<path>(p, o, EncodeKernels<path>(p, n, o, groups), groups);
  i = 3 * groups;
  o += 4 * groups;
  remaining -= static_cast<int>(4 * groups);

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

template <CodecPath path>
int DecodeOn(const char* in, void* out, uint32_t n, int capacity) {
  if (capacity <= 0) return 0;
  uint8_t* o = static_cast<uint8_t*>(out);
  const uint32_t fullGroups = n / 4;

  if (static_cast<uint64_t>(capacity) > SixBitDecodedLength64(n)) {
    // Room for all of it and the NUL, the usual case: no room checks.
    DecodeRest<path>(in, o, DecodeKernels<path>(in, o, fullGroups), fullGroups);
    const char* rest = in + 4 * fullGroups;
    o += 3 * fullGroups;
    // A final partial group: its last character is the carry; a lone
    // character yields nothing.
    switch (n - 4 * fullGroups) {
      case 2: {
        const uint8_t k = static_cast<uint8_t>(CharValue(rest[1]) << 1);
        o[0] = DataByte(CharValue(rest[0]), k, 0);
        o += 1;
        break;
      }
      case 3: {
        const uint8_t k = static_cast<uint8_t>(CharValue(rest[2]) << 1);
        o[0] = DataByte(CharValue(rest[0]), k, 0);
        o[1] = DataByte(CharValue(rest[1]), k, 1);
        o += 2;
        break;
      }
      default:
        break;
    }
    *o = 0;
    return static_cast<int>(o - static_cast<uint8_t*>(out));
  }

  int remaining = capacity;
  uint32_t i = 0;

  // Full groups of four characters while three more bytes leave room behind;
  // the kernels take as many of them as they can.
  const uint32_t roomGroups = static_cast<uint32_t>(capacity - 1) / 3;
  const uint32_t groups = fullGroups < roomGroups ? fullGroups : roomGroups;
  DecodeRest<path>(in, o, DecodeKernels<path>(in, o, groups), groups);
  i = 4 * groups;
  o += 3 * groups;
  remaining -= static_cast<int>(3 * groups);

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
  const int paths = ProcessorPaths();
  return (paths & 2) != 0 ? CodecPath::kAvx2 : (paths & 1) != 0 ? CodecPath::kSsse3 : CodecPath::kPortable;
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

namespace {

using EncodeFn = int (*)(const void*, char*, uint32_t, int);
using DecodeFn = int (*)(const char*, void*, uint32_t, int);

// The general code of each path, for any room.
EncodeFn GeneralEncoderFor(CodecPath path) {
  switch (path) {
    case CodecPath::kAvx2:
      return EncodeOn<CodecPath::kAvx2>;
    case CodecPath::kSsse3:
      return EncodeOn<CodecPath::kSsse3>;
    case CodecPath::kPortable:
      break;
  }
  return EncodeOn<CodecPath::kPortable>;
}

DecodeFn GeneralDecoderFor(CodecPath path) {
  switch (path) {
    case CodecPath::kAvx2:
      return DecodeOn<CodecPath::kAvx2>;
    case CodecPath::kSsse3:
      return DecodeOn<CodecPath::kSsse3>;
    case CodecPath::kPortable:
      break;
  }
  return DecodeOn<CodecPath::kPortable>;
}

// What a call on each path starts with: the vector paths' whole calls.
EncodeFn EncoderFor(CodecPath path) {
  switch (path) {
    case CodecPath::kAvx2:
      return codec_kernels::EncodeWholeAvx2;
    case CodecPath::kSsse3:
      return codec_kernels::EncodeWholeSsse3;
    case CodecPath::kPortable:
      break;
  }
  return EncodeOn<CodecPath::kPortable>;
}

DecodeFn DecoderFor(CodecPath path) {
  switch (path) {
    case CodecPath::kAvx2:
      return codec_kernels::DecodeWholeAvx2;
    case CodecPath::kSsse3:
      return codec_kernels::DecodeWholeSsse3;
    case CodecPath::kPortable:
      break;
  }
  return DecodeOn<CodecPath::kPortable>;
}

// The active path's functions, looked up at the first call. Threads racing
// here all store the same value.
int EncodeFirst(const void* in, char* out, uint32_t n, int capacity);
int DecodeFirst(const char* in, void* out, uint32_t n, int capacity);
std::atomic<EncodeFn> activeEncode{EncodeFirst};
std::atomic<DecodeFn> activeDecode{DecodeFirst};

int EncodeFirst(const void* in, char* out, uint32_t n, int capacity) {
  const EncodeFn encode = EncoderFor(ActiveCodecPath());
  activeEncode.store(encode, std::memory_order_relaxed);
  return encode(in, out, n, capacity);
}

int DecodeFirst(const char* in, void* out, uint32_t n, int capacity) {
  const DecodeFn decode = DecoderFor(ActiveCodecPath());
  activeDecode.store(decode, std::memory_order_relaxed);
  return decode(in, out, n, capacity);
}

}  // namespace

int SixBitEncodeOn(CodecPath path, const void* in, char* out, uint32_t n, int capacity) {
  return EncoderFor(CodecPathAvailable(path) ? path : CodecPath::kPortable)(in, out, n, capacity);
}

int SixBitDecodeOn(CodecPath path, const char* in, void* out, uint32_t n, int capacity) {
  return DecoderFor(CodecPathAvailable(path) ? path : CodecPath::kPortable)(in, out, n, capacity);
}

int SixBitEncodeGeneral(CodecPath path, const void* in, char* out, uint32_t n, int capacity) {
  return GeneralEncoderFor(path)(in, out, n, capacity);
}

int SixBitDecodeGeneral(CodecPath path, const char* in, void* out, uint32_t n, int capacity) {
  return GeneralDecoderFor(path)(in, out, n, capacity);
}

int SixBitEncode(const void* in, char* out, uint32_t n, int capacity) {
  return activeEncode.load(std::memory_order_relaxed)(in, out, n, capacity);
}

int SixBitDecode(const char* in, void* out, uint32_t n, int capacity) {
  return activeDecode.load(std::memory_order_relaxed)(in, out, n, capacity);
}

int SixBitEncodedLength(uint32_t n) { return static_cast<int>(SixBitEncodedLength64(n)); }

int SixBitDecodedLength(uint32_t m) { return static_cast<int>(SixBitDecodedLength64(m)); }

}  // namespace natter
