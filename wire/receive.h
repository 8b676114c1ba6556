// The receiving side: cutting complete frames out of the byte stream, keeping
// the incomplete rest for the next read, and reading a body field by field.
#ifndef NATTER_WIRE_RECEIVE_H_
#define NATTER_WIRE_RECEIVE_H_

#include <stdint.h>

#include "wire/block.h"
#include "wire/protocol.h"
#include "wire/scan_paths.h"

namespace natter {

// The most unconsumed bytes a FrameStream keeps between reads (1 MiB). A peer
// that sends more without completing a frame has the excess dropped: only the
// newest candidate frame start ("#") is kept when it lies within the bound;
// frames after the dropped bytes are delivered as usual.
constexpr int32_t kStreamLimit = 1 << 20;

// Cuts frames out of one block. A frame is returned at most once; content
// shorter than the 16 header characters is never returned, and a NUL byte
// abandons the candidate frame it falls in. Both are consumed (dropped) like a
// frame, so they never hold back later frames.
class FrameScanner {
 public:
  FrameScanner() = default;
  FrameScanner(const FrameScanner&) = delete;
  FrameScanner& operator=(const FrameScanner&) = delete;

  // Starts scanning block; returns the first frame, or null (also when block
  // is null or has no buffer).
  TBlock* Start(TBlock* block);
  // Start for a block whose first `scanned` bytes an earlier scan has already
  // gone through without finding a frame end: scanning goes on behind them,
  // with the unfinished candidate at offset `candidate` (-1: none). The
  // result is the one Start would give.
  TBlock* Resume(TBlock* block, int32_t scanned, int32_t candidate);
  // The next complete frame, or null when none is left.
  TBlock* NextFrame();
  // Replaces target's contents with the unconsumed tail of the scanned block,
  // in a buffer whose capacity is the smallest power of two above its length
  // (no buffer for an empty tail), cut to kStreamLimit as described above.
  void MoveRemainderTo(TBlock& target);

  TBlock* source = nullptr;
  const char* cursor = nullptr;
  const char* consumed = nullptr;
  // The current frame: the characters after "#" up to, not including, "!".
  TBlock frame;
  // After NextFrame returned null: the start of the unfinished candidate
  // (the character after its "#"), or null.
  const char* openStart = nullptr;

 private:
  // The next character at or after cursor that may be a frame mark, end if
  // none; cursor is left where it was. NextMark takes it from the marks
  // already known when it can, NextMarkAfterKnown looks further.
  inline const char* NextMark(const char* end);
  const char* NextMarkAfterKnown(const char* end);

  const char* resumeStart_ = nullptr;
  // The active scan path when Start or Resume was called.
  ScanPath path_ = ScanPath::kPortable;
  // Where the 64 characters start whose possible marks are the set bits of
  // marks_ (bit i: markBase_[i]); null when none are known.
  const char* markBase_ = nullptr;
  uint64_t marks_ = 0;
};

// Decodes the first 16 characters of a frame's content into header, on the
// active scan path.
void DecodeFrameHeader(const TBlock& frame, MsgHeader* header);
// The body of a frame's content: a view from character 16 on.
inline TBlock FrameBody(const TBlock& frame) {
  return TBlock(frame.data + kEncodedHeaderLength, frame.length - kEncodedHeaderLength);
}

// A cursor over the "/"-separated fields of one body; owns nothing. Valid only
// while the body's bytes are.
class msUserDataSplit : public TBlock {
 public:
  // Stands on the first field of body (none for a null body).
  explicit msUserDataSplit(const TBlock* body);
  // Moves to the next field; each call consumes exactly one field, empty or not.
  void NextField();
  // No current field, or the current field is empty.
  bool IsEmpty() const { return data == nullptr || length <= 0; }
  // The current field starts at or past the end of the body.
  bool AtEnd() const;

  const char* end = nullptr;
};

// Decodes the current field into buffer (size bytes). Returns 0 and leaves the
// buffer untouched when the field is empty; returns the decoded length, which
// then exceeds size and leaves the buffer untouched, when the field does not
// fit; a field of exactly size bytes fills it without NUL. Does not advance.
int32_t ReadField(const msUserDataSplit& split, void* buffer, int32_t size);

// Called for each complete frame of a receive cycle, in order. Return true to
// go on, false to stop the cycle after this frame (the frame counts as
// consumed; later frames stay in the stream).
using FrameSink = bool (*)(const MsgHeader& header, const TBlock& body, void* context);

// One connection's received bytes not yet consumed (the block's contents),
// with what the last receive cycle learnt about them: a frame that grows over
// many reads is scanned once. Not thread-safe: one reader.
class FrameStream : public TBlock {
 public:
  // The contents the last cycle left when it scanned all of them without
  // finding a frame end: the next cycle scans only the bytes appended behind
  // them. Kept by ReceiveCycle and DiscardStream only.
  struct ScannedTail {
    const char* data = nullptr;  // data and length when left
    int32_t length = 0;
    int32_t candidate = -1;      // offset of the unfinished candidate's content
  };
  ScannedTail scannedTail;
};

// One receive cycle: appends the n bytes read to stream, hands every complete
// frame to sink, and keeps the unconsumed rest in stream. Returns false when
// sink stopped the cycle.
bool ReceiveCycle(FrameStream& stream, const char* bytes, int32_t n, FrameSink sink, void* context);

// Empties stream and forgets what the cycles knew about it: the next cycle
// starts on a fresh stream.
void DiscardStream(FrameStream& stream);

}  // namespace natter

#endif  // NATTER_WIRE_RECEIVE_H_
