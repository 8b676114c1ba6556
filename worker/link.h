// The plug-in's one link to the server: the wire objects every thread of the
// plug-in shares (defined with the rest of the module state, host/, so that
// their construction order is fixed) and the frame sends that go through
// them.
#ifndef NATTER_WORKER_LINK_H_
#define NATTER_WORKER_LINK_H_

#include <stdint.h>

#include <atomic>

#include "platform/platform.h"
#include "wire/block.h"
#include "wire/frame.h"
#include "wire/receive.h"

namespace natter {

extern msUserDataBlock sendBlock;     // the one send buffer, 8192 bytes at load
extern UserGlobeBlock blockPool;      // idle encode buffers
extern SequenceCounter frameSequence; // the frame sequence digit
extern platform::Mutex frameMutex;    // guards sendBlock, blockPool, frameSequence
extern FrameStream streamBlock;       // received bytes not yet consumed (worker only)

// Set by a send that gave up on a connection (its frame may be cut short, so
// the stream is no longer usable); the worker sees it within one pass and
// restarts. Cleared when a new connection is put into sendBlock.
extern std::atomic<int32_t> sendGaveUp;

// Builds one complete client frame in sendBlock with the next sequence digit
// (BuildClientFrame; the digit is used up even when the frame could not be
// built). REQUIRES: frameMutex held.
int32_t BuildFrame(const MsgHeader& header, const FrameSegment* segments, int count);

// Sends sendBlock (TSockBlock::Send), giving up when the plug-in stops
// (`running` is 0) or kSendLimitMs after startTick. REQUIRES: frameMutex held.
int32_t SendBuiltFrame(uint32_t startTick);

// Takes frameMutex, builds the frame, sleeps pauseMs (0: not at all) and sends
// it (SendBuiltFrame), then releases frameMutex. Returns the send result:
// the frame's length when it was written whole, or -1; -1 without sending when
// the frame could not be built. Returns within about kSendLimitMs of the call
// (plus pauseMs) even when the server has stopped reading.
int32_t SendFrame(const MsgHeader& header, const FrameSegment* segments = nullptr, int count = 0,
                  uint32_t pauseMs = 0);

// ReceiveCycle and DiscardStream (wire/receive.h) on streamBlock. Worker
// thread only, or once no worker runs.
bool ReceiveCycle(const char* bytes, int32_t n, FrameSink sink, void* context);
void DiscardStream();

}  // namespace natter

#endif  // NATTER_WORKER_LINK_H_
