// Frames and the message header. A client frame is "#", a sequence digit, the
// 16-character encoding of a 12-byte MsgHeader, the body segments, "!"; a
// server frame is the same without the digit.
#ifndef NATTER_WIRE_FRAME_H_
#define NATTER_WIRE_FRAME_H_

#include <stdint.h>

#include "platform/platform.h"
#include "wire/block.h"

namespace natter {

// The 12-byte little-endian header of every message.
struct MsgHeader {
  int32_t subjectId;
  int16_t type;
  int16_t arg1;
  int16_t arg2;
  int16_t arg3;
};
static_assert(sizeof(MsgHeader) == 12, "MsgHeader is 12 bytes");

constexpr int kEncodedHeaderLength = 16;

// A 32-bit value carried in arg1 (low half) and arg2 (high half).
inline int32_t JoinArgs(int16_t arg1, int16_t arg2) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(arg1))) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(arg2)) << 16));
}
inline int16_t LowHalf(int32_t v) { return static_cast<int16_t>(static_cast<uint32_t>(v) & 0xFFFF); }
inline int16_t HighHalf(int32_t v) { return static_cast<int16_t>(static_cast<uint32_t>(v) >> 16); }

// The frame sequence digit: 1..9, then 1 again. Guarded by frameMutex.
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

// The wire objects shared by the whole plug-in. Defined with the rest of the
// module state so that their construction order is fixed.
extern msUserDataBlock sendBlock;     // the one send buffer, 8192 bytes at load
extern UserGlobeBlock blockPool;      // idle encode buffers
extern SequenceCounter frameSequence; // the frame sequence digit
extern platform::Mutex frameMutex;    // guards sendBlock, blockPool, frameSequence
extern TBlock streamBlock;            // received bytes not yet consumed (worker only)

// Builds one complete client frame in sendBlock (cleared first): "#", the next
// sequence digit, the encoded header, the segments, "!". Returns the frame's
// length, or 0 with sendBlock empty when memory for a piece could not be had
// (the digit is used up all the same). REQUIRES: frameMutex held.
int32_t BuildFrame(const MsgHeader& header, const FrameSegment* segments, int count);

// Takes frameMutex, builds the frame, sleeps pauseMs (0: not at all) and sends
// it (TSockBlock::Send), then releases frameMutex. Returns the send result:
// the frame's length when it was written whole, or -1; -1 without sending when
// the frame could not be built. Returns within about kSendLimitMs of the call
// (plus pauseMs) even when the server has stopped reading.
int32_t SendFrame(const MsgHeader& header, const FrameSegment* segments = nullptr, int count = 0,
                  uint32_t pauseMs = 0);

}  // namespace natter

#endif  // NATTER_WIRE_FRAME_H_
