/*
 * Sends and receives through the shared link objects. BuildFrame encodes into sendBlock and
 * SendBuiltFrame writes it out, both under frameMutex; SendFrame takes the mutex around the pair.
 * ReceiveCycle and DiscardStream work on streamBlock.
 */
#include "worker/link.h"

#include "host/state.h"
#include "platform/clock.h"

namespace natter {

int32_t BuildFrame(const MsgHeader& header, const FrameSegment* segments, int count) {
  return BuildClientFrame(sendBlock, blockPool, frameSequence.Next(), header, segments, count);
}

int32_t SendBuiltFrame(uint32_t startTick) { return sendBlock.Send(startTick, running, sendGaveUp); }

int32_t SendFrame(const MsgHeader& header, const FrameSegment* segments, int count, uint32_t pauseMs) {
  // The caller's wait for the lock counts toward the send's time limit.
  const uint32_t start = platform::RawTickCount();
  platform::MutexLock lock(frameMutex);
  if (BuildFrame(header, segments, count) <= 0) return -1;
  // The pause happens with frameMutex held, so other senders wait behind it too.
  if (pauseMs > 0) clock::SleepMs(pauseMs);
  return SendBuiltFrame(start);
}

bool ReceiveCycle(const char* bytes, int32_t n, FrameSink sink, void* context) {
  return ReceiveCycle(streamBlock, bytes, n, sink, context);
}

void DiscardStream() { DiscardStream(streamBlock); }

}  // namespace natter
