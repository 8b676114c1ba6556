// The six-bit codec's x86 kernels: SSSE3 (four groups per step) and AVX2
// (eight). Both compute the portable code's formulas on every byte lane at
// once; a byte shuffle spreads three bytes over four lanes (encode) or gathers
// three lanes out of four (decode). They are compiled for their instruction
// set function by function and run only where the processor has it, so the
// library itself still runs on any x86.
#include "wire/codec_paths.h"

#include <string.h>

#include "wire/codec.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define NATTER_CODEC_X86 1
#include <immintrin.h>
#endif

// 32-bit Windows promises only 4-byte stack alignment: realign on entry so
// that spilled vectors are aligned. AVX2 is left out on Windows, whose 64-bit
// compilers cannot align 32-byte spills.
#if defined(NATTER_CODEC_X86) && defined(__i386__)
#define NATTER_REALIGN __attribute__((force_align_arg_pointer))
#else
#define NATTER_REALIGN
#endif
#if defined(NATTER_CODEC_X86) && !defined(_WIN32)
#define NATTER_CODEC_AVX2 1
#endif

namespace natter {
namespace codec_kernels {

#ifdef NATTER_CODEC_X86

namespace {

// Encode, per group of four output lanes: lane 0..2 take b1, b2, b3 with their
// kept-high masks, lane 3 gathers the three carry masks.
#define NATTER_ENC_SPREAD 0, 1, 2, 0, 3, 4, 5, 3, 6, 7, 8, 6, 9, 10, 11, 9
#define NATTER_ENC_B2 -1, -1, -1, 1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10
#define NATTER_ENC_B3 -1, -1, -1, 2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11
// The same for a lane loaded four bytes before its groups.
#define NATTER_ENC_SPREAD_HIGH 4, 5, 6, 4, 7, 8, 9, 7, 10, 11, 12, 10, 13, 14, 15, 13
#define NATTER_ENC_B2_HIGH -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 14
#define NATTER_ENC_B3_HIGH -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1, 12, -1, -1, -1, 15
// Decode: the carry character's value to every lane of its group, and the
// three data lanes of each group packed together.
#define NATTER_DEC_CARRY 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15
#define NATTER_DEC_PACK 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1

// Per-lane masks of one group, lane 0 in the lowest byte: the kept-high masks
// with the first byte's carry mask in lane 3, the kept-low masks, lane 3 alone;
// for decoding the kept-high masks seen from the character, the kept-low and
// the carry masks.
#define NATTER_GROUPS8(a, b, c, d) a, b, c, d, a, b, c, d, a, b, c, d, a, b, c, d, \
                                   a, b, c, d, a, b, c, d, a, b, c, d, a, b, c, d
#define NATTER_ALL32(x) NATTER_GROUPS8(x, x, x, x)
#define NATTER_ENC_HIGH NATTER_GROUPS8(-128, -32, -8, 0x60)
#define NATTER_ENC_LOW NATTER_GROUPS8(0x1F, 0x07, 0x01, 0)
#define NATTER_LANE3 NATTER_GROUPS8(0, 0, 0, -1)
#define NATTER_DEC_HIGH NATTER_GROUPS8(0x20, 0x38, 0x3E, 0)
#define NATTER_DEC_CARRY_MASK NATTER_GROUPS8(0x60, 0x18, 0x06, 0)
// The dwords of a decoded eight-group step that hold its 24 bytes.
#define NATTER_DEC_JOIN 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0

// Every constant of the steps, one 32-byte row each (the four-group steps use
// the first sixteen bytes). The steps read them from memory, where they are
// operands of the instructions that use them; built in registers they would
// cost three instructions each per call.
struct alignas(32) StepMasks {
  int8_t encSpread[32] = {NATTER_ENC_SPREAD, NATTER_ENC_SPREAD_HIGH};
  int8_t encSpreadTwice[32] = {NATTER_ENC_SPREAD, NATTER_ENC_SPREAD};
  int8_t encB2Twice[32] = {NATTER_ENC_B2, NATTER_ENC_B2};
  int8_t encB3Twice[32] = {NATTER_ENC_B3, NATTER_ENC_B3};
  int8_t encB2[32] = {NATTER_ENC_B2, NATTER_ENC_B2_HIGH};
  int8_t encB3[32] = {NATTER_ENC_B3, NATTER_ENC_B3_HIGH};
  int8_t encHigh[32] = {NATTER_ENC_HIGH};
  int8_t low[32] = {NATTER_ENC_LOW};
  int8_t lane3[32] = {NATTER_LANE3};
  int8_t m18[32] = {NATTER_ALL32(0x18)};
  int8_t m06[32] = {NATTER_ALL32(0x06)};
  int8_t six[32] = {NATTER_ALL32(0x3F)};
  int8_t first[32] = {NATTER_ALL32(60)};
  int8_t decCarry[32] = {NATTER_DEC_CARRY, NATTER_DEC_CARRY};
  int8_t decPack[32] = {NATTER_DEC_PACK, NATTER_DEC_PACK};
  int8_t decHigh[32] = {NATTER_DEC_HIGH};
  int8_t decCarryMask[32] = {NATTER_DEC_CARRY_MASK};
  int8_t decJoin[32] = {NATTER_DEC_JOIN};
};
const StepMasks kStepMasks;

// The table, its address passed through an empty asm statement so that the
// compiler loads the masks instead of building the known values.
inline const StepMasks* Masks() {
  const StepMasks* m = &kStepMasks;
  __asm__("" : "+r"(m));
  return m;
}

#define NATTER_SSSE3_STEP __attribute__((target("ssse3"), always_inline)) inline
#define NATTER_AVX2_STEP __attribute__((target("avx2"), always_inline)) inline

NATTER_SSSE3_STEP __m128i Mask16(const int8_t* row) { return _mm_load_si128(reinterpret_cast<const __m128i*>(row)); }

// The encoding of four groups: bytes 0..11 of v in, sixteen characters out.
NATTER_SSSE3_STEP __m128i EncodeLanes4(const StepMasks* m, __m128i v) {
  const __m128i a = _mm_shuffle_epi8(v, Mask16(m->encSpread));
  const __m128i b = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(v, Mask16(m->encB2)), Mask16(m->m18)),
                                 _mm_and_si128(_mm_shuffle_epi8(v, Mask16(m->encB3)), Mask16(m->m06)));
  // Lanes 0..2: the kept-high bits; lane 3: all carry bits, doubled so that
  // one shift by two serves both (the carry is shifted by one).
  __m128i u = _mm_or_si128(_mm_and_si128(a, Mask16(m->encHigh)), b);
  u = _mm_add_epi8(u, _mm_and_si128(u, Mask16(m->lane3)));
  const __m128i e = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(u, 2), Mask16(m->six)), _mm_and_si128(a, Mask16(m->low)));
  return _mm_add_epi8(e, Mask16(m->first));
}

// Twelve bytes at p, read as sixteen when the input has them.
NATTER_SSSE3_STEP __m128i LoadTwelve(const uint8_t* p, bool sixteenReadable) {
  if (sixteenReadable) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  int32_t last;
  memcpy(&last, p + 8, sizeof last);
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(last));
}

// The decoding of four groups: sixteen characters in, twelve bytes out in
// lanes 0..11 (lanes 12..15 zero).
NATTER_SSSE3_STEP __m128i DecodeLanes4(const StepMasks* m, __m128i chars) {
  const __m128i e = _mm_sub_epi8(chars, Mask16(m->first));
  __m128i k = _mm_shuffle_epi8(e, Mask16(m->decCarry));
  k = _mm_add_epi8(k, k);
  const __m128i b = _mm_or_si128(
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(e, Mask16(m->decHigh)), 2), _mm_and_si128(e, Mask16(m->low))),
      _mm_and_si128(k, Mask16(m->decCarryMask)));
  return _mm_shuffle_epi8(b, Mask16(m->decPack));
}

// Exactly the twelve bytes of a decoded step.
NATTER_SSSE3_STEP void StoreTwelve(uint8_t* o, __m128i bytes) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
  const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
  memcpy(o + 8, &last, sizeof last);
}

// The characters of the partial group after the full ones (rest = 1 or 2
// bytes at p) and the NUL; returns the characters written.
inline uint32_t EncodePartial(const uint8_t* p, uint32_t rest, char* o) {
  if (rest == 0) {
    *o = '\0';
    return 0;
  }
  if (rest == 1) {
    const uint32_t e = SixBitEncodeGroupWord(p[0]);
    const uint16_t two = static_cast<uint16_t>((e & 0xFFu) | ((e >> 16) & 0xFF00u));
    memcpy(o, &two, sizeof two);
    o[2] = '\0';
    return 2;
  }
  const uint32_t e = SixBitEncodeGroupWord(uint32_t{p[0]} | (uint32_t{p[1]} << 8));
  // The data characters, the carry character, the NUL.
  const uint32_t four = (e & 0xFFFFu) | ((e >> 8) & 0xFF0000u);
  memcpy(o, &four, sizeof four);
  return 3;
}

// The bytes of the partial group after the full ones (rest = 0..3 characters
// at in; one alone yields nothing) and the NUL; returns the bytes written.
inline uint32_t DecodePartial(const char* in, uint32_t rest, uint8_t* o) {
  if (rest < 2) {
    *o = 0;
    return 0;
  }
  // The carry character goes to the top, where a full group has it.
  const uint32_t carry = uint32_t{static_cast<uint8_t>(in[rest - 1])} << 24;
  if (rest == 2) {
    const uint32_t b = SixBitDecodeGroupWord(static_cast<uint8_t>(in[0]) | carry);
    const uint16_t two = static_cast<uint16_t>(b & 0xFFu);
    memcpy(o, &two, sizeof two);
    return 1;
  }
  const uint32_t b =
      SixBitDecodeGroupWord(static_cast<uint8_t>(in[0]) | (uint32_t{static_cast<uint8_t>(in[1])} << 8) | carry);
  const uint16_t two = static_cast<uint16_t>(b);
  memcpy(o, &two, sizeof two);
  o[2] = 0;
  return 2;
}

// Full groups g .. groups - 1 by the scalar formula (fewer than four).
inline void EncodeFewGroups(const uint8_t* p, char* o, uint32_t groups) {
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t e = SixBitEncodeGroupWord(uint32_t{p[3 * g]} | (uint32_t{p[3 * g + 1]} << 8) |
                                             (uint32_t{p[3 * g + 2]} << 16));
    memcpy(o + 4 * g, &e, sizeof e);
  }
}

inline void DecodeFewGroups(const char* in, uint8_t* o, uint32_t groups) {
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t b = SixBitDecodeGroup(in + 4 * g);
    o[3 * g] = static_cast<uint8_t>(b);
    o[3 * g + 1] = static_cast<uint8_t>(b >> 8);
    o[3 * g + 2] = static_cast<uint8_t>(b >> 16);
  }
}

}  // namespace

// Four groups: twelve bytes in, sixteen characters out. Sixteen bytes are
// read where the input has them, the twelve alone (eight and four) at its end.
__attribute__((target("ssse3"))) NATTER_REALIGN uint32_t EncodeGroupsSsse3(const uint8_t* in, uint32_t n,
                                                                             char* out, uint32_t groups) {
  const StepMasks* const m = Masks();
  uint32_t done = 0;
  while (groups - done >= 4) {
    const __m128i e = EncodeLanes4(m, LoadTwelve(in + 3 * done, n - 3 * done >= 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * done), e);
    done += 4;
  }
  return done;
}

// Four groups: sixteen characters in, twelve bytes out (sixteen written while
// at least two more groups follow, whose bytes overwrite the last four).
__attribute__((target("ssse3"))) NATTER_REALIGN uint32_t DecodeGroupsSsse3(const char* in, uint8_t* out,
                                                                             uint32_t groups) {
  const StepMasks* const m = Masks();
  uint32_t done = 0;
  while (groups - done >= 4) {
    const __m128i bytes = DecodeLanes4(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * done)));
    if (groups - done >= 6) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * done), bytes);
    } else {
      StoreTwelve(out + 3 * done, bytes);  // the last step: exactly its bytes
    }
    done += 4;
  }
  return done;
}

// The whole call with room for everything: four groups per step, and when
// full groups are left, one step over the last four of them (which rewrites
// characters the steps before wrote, the same ones).
__attribute__((target("ssse3"))) NATTER_REALIGN int EncodeWholeSsse3(const void* in, char* out, uint32_t n,
                                                                       int capacity) {
  const StepMasks* const m = Masks();
  if (capacity <= 0 || static_cast<uint64_t>(capacity) <= SixBitEncodedLength64(n)) {
    return SixBitEncodeGeneral(CodecPath::kSsse3, in, out, n, capacity);
  }
  const uint8_t* p = static_cast<const uint8_t*>(in);
  const uint32_t groups = n / 3;
  if (groups >= 4) {
    uint32_t done = 0;
    do {
      const __m128i e = EncodeLanes4(m, LoadTwelve(p + 3 * done, n - 3 * done >= 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * done), e);
      done += 4;
    } while (groups - done >= 4);
    if (done < groups) {
      done = groups - 4;
      const __m128i e = EncodeLanes4(m, LoadTwelve(p + 3 * done, n - 3 * done >= 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * done), e);
    }
  } else {
    EncodeFewGroups(p, out, groups);
  }
  return static_cast<int>(4 * groups + EncodePartial(p + 3 * groups, n - 3 * groups, out + 4 * groups));
}

__attribute__((target("ssse3"))) NATTER_REALIGN int DecodeWholeSsse3(const char* in, void* out, uint32_t n,
                                                                       int capacity) {
  const StepMasks* const m = Masks();
  if (capacity <= 0 || static_cast<uint64_t>(capacity) <= SixBitDecodedLength64(n)) {
    return SixBitDecodeGeneral(CodecPath::kSsse3, in, out, n, capacity);
  }
  uint8_t* o = static_cast<uint8_t*>(out);
  const uint32_t groups = n / 4;
  if (groups >= 4) {
    // Sixteen bytes stored while more than four groups follow the step (their
    // bytes overwrite the last four); the last step stores exactly twelve.
    uint32_t done = 0;
    while (groups - done > 5) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * done),
                       DecodeLanes4(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * done))));
      done += 4;
    }
    if (groups - done > 4) {
      StoreTwelve(o + 3 * done, DecodeLanes4(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * done))));
    }
    done = groups - 4;
    StoreTwelve(o + 3 * done, DecodeLanes4(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * done))));
  } else {
    DecodeFewGroups(in, o, groups);
  }
  return static_cast<int>(3 * groups + DecodePartial(in + 4 * groups, n - 4 * groups, o + 3 * groups));
}

bool Ssse3Built() { return true; }

#else  // no x86 kernels in this build

uint32_t EncodeGroupsSsse3(const uint8_t*, uint32_t, char*, uint32_t) { return 0; }
uint32_t DecodeGroupsSsse3(const char*, uint8_t*, uint32_t) { return 0; }
int EncodeWholeSsse3(const void* in, char* out, uint32_t n, int capacity) {
  return SixBitEncodeGeneral(CodecPath::kPortable, in, out, n, capacity);
}
int DecodeWholeSsse3(const char* in, void* out, uint32_t n, int capacity) {
  return SixBitDecodeGeneral(CodecPath::kPortable, in, out, n, capacity);
}
bool Ssse3Built() { return false; }

#endif

#ifdef NATTER_CODEC_AVX2

namespace {

NATTER_AVX2_STEP __m256i Mask32(const int8_t* row) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(row)); }

// The encoding of eight groups of bytes in v, lanes of sixteen: spread, b2
// and b3 are the shuffles that pick each lane's bytes. 32 characters out.
NATTER_AVX2_STEP __m256i EncodeLanes8(__m256i v, const int8_t* spread, const int8_t* b2, const int8_t* b3,
                                      const StepMasks* m) {
  const __m256i a = _mm256_shuffle_epi8(v, Mask32(spread));
  const __m256i b = _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(v, Mask32(b2)), Mask32(m->m18)),
                                    _mm256_and_si256(_mm256_shuffle_epi8(v, Mask32(b3)), Mask32(m->m06)));
  __m256i u = _mm256_or_si256(_mm256_and_si256(a, Mask32(m->encHigh)), b);
  u = _mm256_add_epi8(u, _mm256_and_si256(u, Mask32(m->lane3)));
  const __m256i e = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(u, 2), Mask32(m->six)),
                                    _mm256_and_si256(a, Mask32(m->low)));
  return _mm256_add_epi8(e, Mask32(m->first));
}

// Eight consecutive groups: the 24 bytes at p (the upper half loads its
// twelve from four bytes before them, so exactly the 24 bytes are read).
NATTER_AVX2_STEP __m256i EncodeLanes8(const uint8_t* p, const StepMasks* m) {
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
  return EncodeLanes8(v, m->encSpread, m->encB2, m->encB3, m);
}

// The decoding of eight groups of characters in e (their values, 60 taken
// off), 24 bytes out in lanes 0..11 and 16..27.
NATTER_AVX2_STEP __m256i DecodeLanes8Apart(__m256i e, const StepMasks* m) {
  __m256i k = _mm256_shuffle_epi8(e, Mask32(m->decCarry));
  k = _mm256_add_epi8(k, k);
  const __m256i b = _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(e, Mask32(m->decHigh)), 2), _mm256_and_si256(e, Mask32(m->low))),
      _mm256_and_si256(k, Mask32(m->decCarryMask)));
  return _mm256_shuffle_epi8(b, Mask32(m->decPack));
}

// Eight consecutive groups: the 32 characters at in, 24 bytes out in lanes
// 0..23.
NATTER_AVX2_STEP __m256i DecodeLanes8(const char* in, const StepMasks* m) {
  const __m256i e = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), Mask32(m->first));
  return _mm256_permutevar8x32_epi32(DecodeLanes8Apart(e, m), Mask32(m->decJoin));
}

// Exactly the 24 bytes of a decoded step.
NATTER_AVX2_STEP void StoreTwentyFour(uint8_t* o, __m256i bytes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
}

}  // namespace

// Eight groups: 24 bytes in, 32 characters out.
__attribute__((target("avx2"))) uint32_t EncodeGroupsAvx2(const uint8_t* in, uint32_t n, char* out,
                                                            uint32_t groups) {
  const StepMasks* const m = Masks();
  (void)n;
  uint32_t done = 0;
  while (groups - done >= 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * done), EncodeLanes8(in + 3 * done, m));
    done += 8;
  }
  return done;
}

// Eight groups: 32 characters in, 24 bytes out (32 written while at least
// three more groups follow, whose bytes overwrite the last eight).
__attribute__((target("avx2"))) uint32_t DecodeGroupsAvx2(const char* in, uint8_t* out, uint32_t groups) {
  const StepMasks* const m = Masks();
  uint32_t done = 0;
  while (groups - done >= 8) {
    const __m256i packed = DecodeLanes8(in + 4 * done, m);
    if (groups - done >= 11) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * done), packed);
    } else {
      StoreTwentyFour(out + 3 * done, packed);  // the last step: exactly its bytes
    }
    done += 8;
  }
  return done;
}

// The whole call with room for everything: eight groups per step, and when
// full groups are left, one step over the last eight of them; four to seven
// groups in all take two overlapping steps of four.
__attribute__((target("avx2"))) int EncodeWholeAvx2(const void* in, char* out, uint32_t n, int capacity) {
  const StepMasks* const m = Masks();
  if (capacity <= 0 || static_cast<uint64_t>(capacity) <= SixBitEncodedLength64(n)) {
    return SixBitEncodeGeneral(CodecPath::kAvx2, in, out, n, capacity);
  }
  const uint8_t* p = static_cast<const uint8_t*>(in);
  const uint32_t groups = n / 3;
  if (groups >= 8) {
    uint32_t done = 0;
    do {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * done), EncodeLanes8(p + 3 * done, m));
      done += 8;
    } while (groups - done >= 8);
    if (done < groups) {
      done = groups - 8;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * done), EncodeLanes8(p + 3 * done, m));
    }
  } else if (groups >= 4) {
    // The first four groups and the last four in one step.
    const uint32_t last = groups - 4;
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(LoadTwelve(p, n >= 16)),
                                              LoadTwelve(p + 3 * last, n - 3 * last >= 16), 1);
    const __m256i e = EncodeLanes8(v, m->encSpreadTwice, m->encB2Twice, m->encB3Twice, m);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(e));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * last), _mm256_extracti128_si256(e, 1));
  } else {
    EncodeFewGroups(p, out, groups);
  }
  return static_cast<int>(4 * groups + EncodePartial(p + 3 * groups, n - 3 * groups, out + 4 * groups));
}

__attribute__((target("avx2"))) int DecodeWholeAvx2(const char* in, void* out, uint32_t n, int capacity) {
  const StepMasks* const m = Masks();
  if (capacity <= 0 || static_cast<uint64_t>(capacity) <= SixBitDecodedLength64(n)) {
    return SixBitDecodeGeneral(CodecPath::kAvx2, in, out, n, capacity);
  }
  uint8_t* o = static_cast<uint8_t*>(out);
  const uint32_t groups = n / 4;
  if (groups >= 8) {
    // 32 bytes stored while more than ten groups follow the step's start
    // (their bytes overwrite the last eight); then exactly 24 per step.
    uint32_t done = 0;
    while (groups - done > 10) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 3 * done), DecodeLanes8(in + 4 * done, m));
      done += 8;
    }
    if (groups - done > 8) StoreTwentyFour(o + 3 * done, DecodeLanes8(in + 4 * done, m));
    done = groups - 8;
    StoreTwentyFour(o + 3 * done, DecodeLanes8(in + 4 * done, m));
  } else if (groups >= 4) {
    // The first four groups and the last four in one step.
    const uint32_t last = groups - 4;
    const __m256i chars =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * last)), 1);
    const __m256i bytes = DecodeLanes8Apart(_mm256_sub_epi8(chars, Mask32(m->first)), m);
    StoreTwelve(o, _mm256_castsi256_si128(bytes));
    StoreTwelve(o + 3 * last, _mm256_extracti128_si256(bytes, 1));
  } else {
    DecodeFewGroups(in, o, groups);
  }
  return static_cast<int>(3 * groups + DecodePartial(in + 4 * groups, n - 4 * groups, o + 3 * groups));
}

bool Avx2Built() { return true; }

#else

uint32_t EncodeGroupsAvx2(const uint8_t*, uint32_t, char*, uint32_t) { return 0; }
uint32_t DecodeGroupsAvx2(const char*, uint8_t*, uint32_t) { return 0; }
int EncodeWholeAvx2(const void* in, char* out, uint32_t n, int capacity) {
  return SixBitEncodeGeneral(CodecPath::kPortable, in, out, n, capacity);
}
int DecodeWholeAvx2(const char* in, void* out, uint32_t n, int capacity) {
  return SixBitDecodeGeneral(CodecPath::kPortable, in, out, n, capacity);
}
bool Avx2Built() { return false; }

#endif

}  // namespace codec_kernels
}  // namespace natter
