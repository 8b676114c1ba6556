// Building frames. A client frame is "#", a sequence digit, the 16-character
// encoding of a 12-byte MsgHeader (protocol.h), the body segments, "!"; a
// server frame is the same without the digit.
#ifndef NATTER_WIRE_FRAME_H_
#define NATTER_WIRE_FRAME_H_

#include <stdint.h>

#include "wire/block.h"
#include "wire/protocol.h"

namespace natter {

// The frame sequence digit: 1..9, then 1 again. Not thread-safe.
class SequenceCounter {
 public:
  int32_t Next() {
    value += 1;
    if (value >= 10) value = 1;
    return value;
  }
  // The next frame carries "1" again.
  void Restart() { value = 9; }

  int32_t value = 9;
};

// One body segment: bytes (a record, a number or a text without its NUL) and
// whether a "/" follows it. An empty segment (n == 0 or bytes null) encodes to
// nothing; its "/" is still written.
struct FrameSegment {
  const void* bytes;
  uint32_t n;
  bool slashAfter;
};

// Builds one complete client frame in out (cleared first): "#", digit, the
// encoded header, the segments, "!". The pieces are encoded through pool,
// one pooled block out at a time. Returns the frame's length, or 0 with out
// empty when memory for a piece could not be had. REQUIRES: nobody else uses
// out or pool meanwhile.
int32_t BuildClientFrame(TBlock& out, UserGlobeBlock& pool, int32_t digit, const MsgHeader& header,
                         const FrameSegment* segments, int count);

}  // namespace natter

#endif  // NATTER_WIRE_FRAME_H_
