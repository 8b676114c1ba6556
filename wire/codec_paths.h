// The six-bit codec's implementations. SixBitEncode and SixBitDecode (codec.h)
// run whole groups through the fastest kernel the processor offers, chosen
// once at the first call, and the rest through the portable code; every path
// writes exactly the same bytes. Tests and benchmarks name a path explicitly.
#ifndef NATTER_WIRE_CODEC_PATHS_H_
#define NATTER_WIRE_CODEC_PATHS_H_

#include <stdint.h>

#include "wire/codec_tables.h"

namespace natter {

enum class CodecPath {
  kPortable,  // one group at a time, any processor
  kSsse3,     // x86 SSSE3: four groups per step
  kAvx2,      // x86 AVX2: eight groups per step
};

// Whether this build and this processor can run the path.
bool CodecPathAvailable(CodecPath path);
// The path SixBitEncode and SixBitDecode use.
CodecPath ActiveCodecPath();
const char* CodecPathName(CodecPath path);

// SixBitEncode and SixBitDecode on the given path, which must be available.
int SixBitEncodeOn(CodecPath path, const void* in, char* out, uint32_t n, int capacity);
int SixBitDecodeOn(CodecPath path, const char* in, void* out, uint32_t n, int capacity);

namespace codec_kernels {

// Whole calls of SixBitEncode and SixBitDecode on a vector path, in one
// function compiled for its instruction set: when capacity leaves room for all
// of the output and its NUL (the usual case) the kernels run inline, the last
// full groups as one more step that overlaps the groups before it (rewriting
// the same characters or bytes), and the partial group by the scalar formula;
// with less room they hand the call to the general code. Only where built.
int EncodeWholeSsse3(const void* in, char* out, uint32_t n, int capacity);
int DecodeWholeSsse3(const char* in, void* out, uint32_t n, int capacity);
int EncodeWholeAvx2(const void* in, char* out, uint32_t n, int capacity);
int DecodeWholeAvx2(const char* in, void* out, uint32_t n, int capacity);

// Bulk kernels. Encode: full groups of three bytes from in (n bytes in all,
// readable), at most `groups` of them, four characters each to out; decode:
// groups of four characters to three bytes, at most `groups`. Each returns the
// number of groups done, a multiple of its step; the caller does the rest. A
// kernel reads nothing outside its input (encode: the n bytes; decode: the
// characters of the `groups` groups) and writes nothing outside the output of
// the `groups` groups; a step may write ahead into groups after those done,
// which the caller then writes again.
uint32_t EncodeGroupsSsse3(const uint8_t* in, uint32_t n, char* out, uint32_t groups);
uint32_t DecodeGroupsSsse3(const char* in, uint8_t* out, uint32_t groups);
uint32_t EncodeGroupsAvx2(const uint8_t* in, uint32_t n, char* out, uint32_t groups);
uint32_t DecodeGroupsAvx2(const char* in, uint8_t* out, uint32_t groups);
// Whether the kernels above were compiled in (x86 with GCC or Clang).
bool Ssse3Built();
bool Avx2Built();

}  // namespace codec_kernels

// The general code of a path (any room), which the whole calls above hand
// short room to.
int SixBitEncodeGeneral(CodecPath path, const void* in, char* out, uint32_t n, int capacity);
int SixBitDecodeGeneral(CodecPath path, const char* in, void* out, uint32_t n, int capacity);

// The four characters of one full group of three bytes, as one little-endian
// word (the first character lowest). w holds the bytes, the first lowest; a
// zero third byte (and second) gives the characters of a partial group, whose
// carry character is then the top one.
inline uint32_t SixBitEncodeGroupWord(uint32_t w) {
  using namespace codec_tables;
  const uint32_t c = w & kCarryMask;
  const uint32_t carry = ((c | (c >> 8) | (c >> 16)) & 0xFFu) >> 1;
  return (((w & kKeptHighMask) >> 2) | (w & kKeptLowMask) | (carry << 24)) + kFirstChars;
}

}  // namespace natter

#endif  // NATTER_WIRE_CODEC_PATHS_H_
