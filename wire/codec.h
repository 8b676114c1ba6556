// The six-bit text codec of the wire: three bytes become three data characters
// and one carry character, all in '<' (60) .. '{' (123), so encoded data never
// contains the frame punctuation '#', '!', '/', a digit or NUL.
#ifndef NATTER_WIRE_CODEC_H_
#define NATTER_WIRE_CODEC_H_

#include <stdint.h>

#include "wire/codec_tables.h"

namespace natter {

// Encodes n bytes into out, which has room for capacity characters including a
// terminating NUL. Returns the characters written, the NUL not counted. When
// capacity runs out the output stops right there, without carry character or
// NUL. Allocates nothing.
int SixBitEncode(const void* in, char* out, uint32_t n, int capacity);

// Decodes n characters into out, which has room for capacity bytes including a
// terminating NUL. Returns the bytes written, the NUL not counted. Never
// refuses input: only the low six bits of (character - 60) are used, and a
// lone final character yields nothing.
int SixBitDecode(const char* in, void* out, uint32_t n, int capacity);

// Exact output lengths, without the NUL.
int SixBitEncodedLength(uint32_t n);
int SixBitDecodedLength(uint32_t m);
// The same for any n, in 64 bits: three bytes become four characters, a
// partial group of k bytes k + 1 characters, and back.
constexpr uint64_t SixBitEncodedLength64(uint32_t n) { return uint64_t{n} + n / 3 + (n % 3 != 0 ? 1 : 0); }
constexpr uint64_t SixBitDecodedLength64(uint32_t m) { return uint64_t{m / 4} * 3 + (m % 4 != 0 ? m % 4 - 1 : 0); }

// The three bytes SixBitDecode writes for one full group of four characters,
// as the low 24 bits of the result (the first byte lowest), from the four
// characters held in one word (the first lowest). All four are worked on at
// once: each character's six-bit value in its own byte, the kept bits moved
// to their places, the carry character's bits spread to the three.
inline uint32_t SixBitDecodeGroupWord(uint32_t w) {
  using namespace codec_tables;
  // (c - 60) & 63 == (c + 4) & 63, byte by byte without a carry between them.
  const uint32_t v = ((w & kSixBits) + kCharToValue) & kSixBits;
  const uint32_t k = ((v >> 24) << 1) * 0x010101u;
  return ((v & kCharHighMask) << 2) | (v & kKeptLowMask) | (k & kCarryMask);
}

// The same for the four characters at in.
inline uint32_t SixBitDecodeGroup(const char* in) {
  return SixBitDecodeGroupWord(uint32_t{static_cast<uint8_t>(in[0])} | (uint32_t{static_cast<uint8_t>(in[1])} << 8) |
                               (uint32_t{static_cast<uint8_t>(in[2])} << 16) |
                               (uint32_t{static_cast<uint8_t>(in[3])} << 24));
}

}  // namespace natter

#endif  // NATTER_WIRE_CODEC_H_
