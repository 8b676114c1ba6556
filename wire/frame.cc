#include "wire/frame.h"

#include "wire/codec.h"

namespace natter {

namespace {

bool IsEmptySegment(const FrameSegment& s) { return s.bytes == nullptr || s.n == 0; }

}  // namespace

int32_t BuildClientFrame(TBlock& out, UserGlobeBlock& pool, int32_t digit, const MsgHeader& header,
                         const FrameSegment* segments, int count) {
  out.Clear();
  if (segments == nullptr) count = 0;

  uint8_t packed[kHeaderBytes];
  PackHeader(header, packed);
  // "#", digit, header, "!", plus every segment and separator.
  int64_t expected = 1 + 1 + kEncodedHeaderLength + 1;
  for (int i = 0; i < count; ++i) {
    if (!IsEmptySegment(segments[i])) expected += SixBitEncodedLength(segments[i].n);
    if (segments[i].slashAfter) expected += 1;
  }

  // One pooled block out at a time: each piece is encoded right before it is
  // appended, and appending gives it back.
  UserGlobeBlock::UserBlock* headerBlock = EncodeToPooledBlock(pool, packed, kHeaderBytes);
  out.AppendString("#").AppendNumber(digit).AppendPooled(pool, headerBlock);
  for (int i = 0; i < count; ++i) {
    if (!IsEmptySegment(segments[i])) {
      out.AppendPooled(pool, EncodeToPooledBlock(pool, segments[i].bytes, segments[i].n));
    }
    if (segments[i].slashAfter) out.AppendString("/");
  }
  out.AppendString("!");

  // Short only when memory for a piece could not be had: send nothing then.
  if (out.length != expected) {
    out.Clear();
    return 0;
  }
  return out.length;
}

}  // namespace natter
