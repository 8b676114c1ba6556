#include "wire/frame.h"

#include "platform/clock.h"
#include "wire/codec.h"

namespace natter {

namespace {

constexpr int kHeaderBytes = 12;

// The header as it travels: little-endian, fields packed in declaration order.
void PackHeader(const MsgHeader& h, uint8_t out[kHeaderBytes]) {
  const uint32_t id = static_cast<uint32_t>(h.subjectId);
  const uint16_t halves[4] = {static_cast<uint16_t>(h.type), static_cast<uint16_t>(h.arg1),
                              static_cast<uint16_t>(h.arg2), static_cast<uint16_t>(h.arg3)};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(id >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    out[4 + 2 * i] = static_cast<uint8_t>(halves[i]);
    out[5 + 2 * i] = static_cast<uint8_t>(halves[i] >> 8);
  }
}

bool IsEmptySegment(const FrameSegment& s) { return s.bytes == nullptr || s.n == 0; }

}  // namespace

int32_t BuildFrame(const MsgHeader& header, const FrameSegment* segments, int count) {
  sendBlock.Clear();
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
  UserGlobeBlock::UserBlock* headerBlock = EncodeToPooledBlock(packed, kHeaderBytes);
  const int32_t digit = frameSequence.Next();
  sendBlock.AppendString("#").AppendNumber(digit).AppendPooled(headerBlock);
  for (int i = 0; i < count; ++i) {
    if (!IsEmptySegment(segments[i])) {
      sendBlock.AppendPooled(EncodeToPooledBlock(segments[i].bytes, segments[i].n));
    }
    if (segments[i].slashAfter) sendBlock.AppendString("/");
  }
  sendBlock.AppendString("!");

  // Short only when memory for a piece could not be had: send nothing then.
  if (sendBlock.length != expected) {
    sendBlock.Clear();
    return 0;
  }
  return sendBlock.length;
}

int32_t SendFrame(const MsgHeader& header, const FrameSegment* segments, int count,
                  uint32_t pauseMs) {
  // The caller's wait for the lock counts toward the send's time limit.
  const uint32_t start = platform::RawTickCount();
  platform::MutexLock lock(frameMutex);
  if (BuildFrame(header, segments, count) <= 0) return -1;
  if (pauseMs > 0) clock::SleepMs(pauseMs);
  return sendBlock.Send(start);
}

}  // namespace natter
