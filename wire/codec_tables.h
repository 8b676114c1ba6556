// The bit layout of the six-bit codec, per position in a group of three
// bytes, and the 32-bit masks packed from it that the group-at-once formulas
// (codec.h, codec_paths.h, the header decode) use. The masks are computed
// from the tables, never written out by hand.
#ifndef NATTER_WIRE_CODEC_TABLES_H_
#define NATTER_WIRE_CODEC_TABLES_H_

#include <stdint.h>

namespace natter {
namespace codec_tables {

constexpr unsigned kFirstChar = 60;  // '<', the character of value 0

// Per position in a group of three bytes: the bits kept in the data character
// (high part shifted right by 2, low part as is) and the bits that travel in
// the group's carry character.
constexpr uint8_t kKeptHigh[3] = {0x80, 0xE0, 0xF8};
constexpr uint8_t kKeptLow[3] = {0x1F, 0x07, 0x01};
constexpr uint8_t kCarry[3] = {0x60, 0x18, 0x06};

// The three bytes of a table as one little-endian word (position 0 lowest),
// each shifted right by `shift`; the top byte 0.
constexpr uint32_t PackGroup(const uint8_t (&table)[3], unsigned shift = 0) {
  return uint32_t{static_cast<uint8_t>(table[0] >> shift)} | (uint32_t{static_cast<uint8_t>(table[1] >> shift)} << 8) |
         (uint32_t{static_cast<uint8_t>(table[2] >> shift)} << 16);
}

// One byte in all four bytes of a word.
constexpr uint32_t EveryByte(uint8_t b) { return b * 0x01010101u; }

// Encode: the kept high bits and low bits of three bytes, the carry bits.
constexpr uint32_t kKeptHighMask = PackGroup(kKeptHigh);
constexpr uint32_t kKeptLowMask = PackGroup(kKeptLow);
constexpr uint32_t kCarryMask = PackGroup(kCarry);
// Decode: where the kept high bits lie in a data character's six bits.
constexpr uint32_t kCharHighMask = PackGroup(kKeptHigh, 2);
// Four characters: their six-bit values, the first character, and what turns
// a character into its value within six bits ((c - 60) & 63 == (c + 4) & 63).
constexpr uint32_t kSixBits = EveryByte(0x3F);
constexpr uint32_t kFirstChars = EveryByte(kFirstChar);
constexpr uint32_t kCharToValue = EveryByte(static_cast<uint8_t>(64 - kFirstChar));

// Whether byte i of mask is table[i] >> shift for each position, and the top
// byte is 0.
constexpr bool Packs(uint32_t mask, const uint8_t (&table)[3], unsigned shift = 0) {
  return ((mask >> 0) & 0xFF) == static_cast<uint8_t>(table[0] >> shift) &&
         ((mask >> 8) & 0xFF) == static_cast<uint8_t>(table[1] >> shift) &&
         ((mask >> 16) & 0xFF) == static_cast<uint8_t>(table[2] >> shift) && (mask >> 24) == 0;
}

// Every bit of a byte travels exactly once: in the data character (high or
// low part) or in the carry character; the data character holds six bits.
constexpr bool Partitions(int pos) {
  return (kKeptHigh[pos] | kKeptLow[pos] | kCarry[pos]) == 0xFF && (kKeptHigh[pos] & kKeptLow[pos]) == 0 &&
         (kKeptHigh[pos] & kCarry[pos]) == 0 && (kKeptLow[pos] & kCarry[pos]) == 0 &&
         ((kKeptHigh[pos] >> 2) & kKeptLow[pos]) == 0 && ((kKeptHigh[pos] >> 2) | kKeptLow[pos]) <= 0x3F;
}

static_assert(Partitions(0) && Partitions(1) && Partitions(2), "each byte splits into data and carry bits");
static_assert(Packs(kKeptHighMask, kKeptHigh) && Packs(kKeptLowMask, kKeptLow) && Packs(kCarryMask, kCarry),
              "the encode masks are the tables");
static_assert(Packs(kCharHighMask, kKeptHigh, 2), "the decode mask is the kept high bits, shifted");
// The values the wire format fixes: a change to the tables changes every
// byte on the wire.
static_assert(kKeptHighMask == 0x00F8E080u && kKeptLowMask == 0x0001071Fu && kCarryMask == 0x00061860u &&
                  kCharHighMask == 0x003E3820u,
              "the wire's bit layout");
static_assert(kSixBits == 0x3F3F3F3Fu && kFirstChars == 0x3C3C3C3Cu && kCharToValue == 0x04040404u,
              "the wire's characters");

}  // namespace codec_tables
}  // namespace natter

#endif  // NATTER_WIRE_CODEC_TABLES_H_
