// The six-bit text codec of the wire: three bytes become three data characters
// and one carry character, all in '<' (60) .. '{' (123), so encoded data never
// contains the frame punctuation '#', '!', '/', a digit or NUL.
#ifndef NATTER_WIRE_CODEC_H_
#define NATTER_WIRE_CODEC_H_

#include <stdint.h>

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

}  // namespace natter

#endif  // NATTER_WIRE_CODEC_H_
