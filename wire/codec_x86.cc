// The six-bit codec's x86 kernels: SSSE3 (four groups per step) and AVX2
// (eight). Both compute the portable code's formulas on every byte lane at
// once; a byte shuffle spreads three bytes over four lanes (encode) or gathers
// three lanes out of four (decode). They are compiled for their instruction
// set function by function and run only where the processor has it, so the
// library itself still runs on any x86.
#include "wire/codec_paths.h"

#include <string.h>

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
constexpr int kEncHigh = 0x60F8E080;
constexpr int kEncLow = 0x0001071F;
constexpr int kLane3 = static_cast<int>(0xFF000000u);
constexpr int kDecHigh = 0x003E3820;
constexpr int kDecLow = 0x0001071F;
constexpr int kDecCarry = 0x00061860;

}  // namespace

// Four groups: twelve bytes in, sixteen characters out. Sixteen bytes are
// read where the input has them, the twelve alone (eight and four) at its end.
__attribute__((target("ssse3"))) NATTER_REALIGN uint32_t EncodeGroupsSsse3(const uint8_t* in, uint32_t n,
                                                                             char* out, uint32_t groups) {
  const __m128i spread = _mm_setr_epi8(NATTER_ENC_SPREAD);
  const __m128i takeB2 = _mm_setr_epi8(NATTER_ENC_B2);
  const __m128i takeB3 = _mm_setr_epi8(NATTER_ENC_B3);
  const __m128i high = _mm_set1_epi32(kEncHigh);
  const __m128i low = _mm_set1_epi32(kEncLow);
  const __m128i lane3 = _mm_set1_epi32(kLane3);
  const __m128i carry23 = _mm_set1_epi8(0x18 | 0x06);
  const __m128i six = _mm_set1_epi8(0x3F);
  const __m128i first = _mm_set1_epi8(60);
  uint32_t done = 0;
  while (groups - done >= 4) {
    const uint8_t* p = in + 3 * done;
    __m128i v;
    if (n - 3 * done >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      int32_t last;
      memcpy(&last, p + 8, sizeof last);
      v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(last));
    }
    const __m128i a = _mm_shuffle_epi8(v, spread);
    const __m128i b = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(v, takeB2), _mm_set1_epi8(0x18)),
                                   _mm_and_si128(_mm_shuffle_epi8(v, takeB3), _mm_set1_epi8(0x06)));
    // Lanes 0..2: the kept-high bits; lane 3: all carry bits, doubled so that
    // one shift by two serves both (the carry is shifted by one).
    __m128i u = _mm_or_si128(_mm_and_si128(a, high), _mm_and_si128(b, carry23));
    u = _mm_add_epi8(u, _mm_and_si128(u, lane3));
    const __m128i e = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(u, 2), six), _mm_and_si128(a, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * done), _mm_add_epi8(e, first));
    done += 4;
  }
  return done;
}

// Four groups: sixteen characters in, twelve bytes out (sixteen written while
// at least two more groups follow, whose bytes overwrite the last four).
__attribute__((target("ssse3"))) NATTER_REALIGN uint32_t DecodeGroupsSsse3(const char* in, uint8_t* out,
                                                                             uint32_t groups) {
  const __m128i carry = _mm_setr_epi8(NATTER_DEC_CARRY);
  const __m128i pack = _mm_setr_epi8(NATTER_DEC_PACK);
  const __m128i high = _mm_set1_epi32(kDecHigh);
  const __m128i low = _mm_set1_epi32(kDecLow);
  const __m128i carryMask = _mm_set1_epi32(kDecCarry);
  const __m128i first = _mm_set1_epi8(60);
  uint32_t done = 0;
  while (groups - done >= 4) {
    const __m128i e = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * done)), first);
    __m128i k = _mm_shuffle_epi8(e, carry);
    k = _mm_add_epi8(k, k);
    const __m128i b = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(e, high), 2), _mm_and_si128(e, low)),
                                   _mm_and_si128(k, carryMask));
    const __m128i bytes = _mm_shuffle_epi8(b, pack);
    if (groups - done >= 6) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * done), bytes);
    } else {
      // The last step: exactly its twelve bytes.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * done), bytes);
      const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
      memcpy(out + 3 * done + 8, &last, sizeof last);
    }
    done += 4;
  }
  return done;
}

bool Ssse3Built() { return true; }

#else  // no x86 kernels in this build

uint32_t EncodeGroupsSsse3(const uint8_t*, uint32_t, char*, uint32_t) { return 0; }
uint32_t DecodeGroupsSsse3(const char*, uint8_t*, uint32_t) { return 0; }
bool Ssse3Built() { return false; }

#endif

#ifdef NATTER_CODEC_AVX2

// Eight groups: 24 bytes in, 32 characters out. The upper half loads its
// twelve bytes from four bytes before them, so exactly the 24 bytes are read.
__attribute__((target("avx2"))) uint32_t EncodeGroupsAvx2(const uint8_t* in, uint32_t n, char* out,
                                                            uint32_t groups) {
  (void)n;
  const __m256i spread = _mm256_setr_epi8(NATTER_ENC_SPREAD, NATTER_ENC_SPREAD_HIGH);
  const __m256i takeB2 = _mm256_setr_epi8(NATTER_ENC_B2, NATTER_ENC_B2_HIGH);
  const __m256i takeB3 = _mm256_setr_epi8(NATTER_ENC_B3, NATTER_ENC_B3_HIGH);
  const __m256i high = _mm256_set1_epi32(kEncHigh);
  const __m256i low = _mm256_set1_epi32(kEncLow);
  const __m256i lane3 = _mm256_set1_epi32(kLane3);
  const __m256i m18 = _mm256_set1_epi8(0x18);
  const __m256i m06 = _mm256_set1_epi8(0x06);
  const __m256i carry23 = _mm256_set1_epi8(0x18 | 0x06);
  const __m256i six = _mm256_set1_epi8(0x3F);
  const __m256i first = _mm256_set1_epi8(60);
  uint32_t done = 0;
  while (groups - done >= 8) {
    const uint8_t* p = in + 3 * done;
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    const __m256i a = _mm256_shuffle_epi8(v, spread);
    const __m256i b = _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(v, takeB2), m18),
                                      _mm256_and_si256(_mm256_shuffle_epi8(v, takeB3), m06));
    __m256i u = _mm256_or_si256(_mm256_and_si256(a, high), _mm256_and_si256(b, carry23));
    u = _mm256_add_epi8(u, _mm256_and_si256(u, lane3));
    const __m256i e =
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(u, 2), six), _mm256_and_si256(a, low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * done), _mm256_add_epi8(e, first));
    done += 8;
  }
  return done;
}

// Eight groups: 32 characters in, 24 bytes out (32 written while at least
// three more groups follow, whose bytes overwrite the last eight).
__attribute__((target("avx2"))) uint32_t DecodeGroupsAvx2(const char* in, uint8_t* out, uint32_t groups) {
  const __m256i carry = _mm256_setr_epi8(NATTER_DEC_CARRY, NATTER_DEC_CARRY);
  const __m256i pack = _mm256_setr_epi8(NATTER_DEC_PACK, NATTER_DEC_PACK);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i high = _mm256_set1_epi32(kDecHigh);
  const __m256i low = _mm256_set1_epi32(kDecLow);
  const __m256i carryMask = _mm256_set1_epi32(kDecCarry);
  const __m256i first = _mm256_set1_epi8(60);
  uint32_t done = 0;
  while (groups - done >= 8) {
    const __m256i e =
        _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * done)), first);
    __m256i k = _mm256_shuffle_epi8(e, carry);
    k = _mm256_add_epi8(k, k);
    const __m256i b = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(e, high), 2), _mm256_and_si256(e, low)),
        _mm256_and_si256(k, carryMask));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(b, pack), join);
    if (groups - done >= 11) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * done), packed);
    } else {
      // The last step: exactly its 24 bytes.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * done), _mm256_castsi256_si128(packed));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * done + 16), _mm256_extracti128_si256(packed, 1));
    }
    done += 8;
  }
  return done;
}

bool Avx2Built() { return true; }

#else

uint32_t EncodeGroupsAvx2(const uint8_t*, uint32_t, char*, uint32_t) { return 0; }
uint32_t DecodeGroupsAvx2(const char*, uint8_t*, uint32_t) { return 0; }
bool Avx2Built() { return false; }

#endif

}  // namespace codec_kernels
}  // namespace natter
