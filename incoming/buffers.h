// What the handlers of server messages share: the dispatcher buffers and the
// reading of one body field into a fixed-size target. Worker thread only.
#ifndef NATTER_INCOMING_BUFFERS_H_
#define NATTER_INCOMING_BUFFERS_H_

#include <stdint.h>

#include "wire/receive.h"

namespace natter {

constexpr int32_t kTextBufferSize = 1024;
constexpr int32_t kPromptNameBufferSize = 32;
constexpr int32_t kGroupNameBufferSize = 32;
constexpr int32_t kGroupTextBufferSize = 128;
constexpr int32_t kStatusTextBufferSize = 32;

// Each keeps its contents until the next handler that writes it; a pointer
// into one handed to a callback is valid only during that call.
extern char textBuffer[kTextBufferSize];            // chat, notice and prompt texts
extern char promptNameBuffer[kPromptNameBufferSize];  // the player named by a prompt
extern char groupNameBuffer[kGroupNameBufferSize];
extern char groupTextBuffer[kGroupTextBufferSize];
extern char statusTextBuffer[kStatusTextBufferSize];

// Every byte of textBuffer from this offset to its end is zero. Each writer of
// textBuffer reports how far it wrote, so that a chat text, whose buffer is
// all zero behind the text, clears only what earlier texts left there.
extern int32_t textBufferDirty;
// A writer wrote textBuffer[0 .. end).
inline void NoteTextBufferWritten(int32_t end) {
  if (end > textBufferDirty) textBufferDirty = end < kTextBufferSize ? end : kTextBufferSize;
}
// Zeroes textBuffer from `from` to its end (the bytes before are the caller's).
void ZeroTextBufferFrom(int32_t from);

// Decodes the current text field into buffer and NUL-terminates it inside the
// buffer: a field of size bytes or more is cut to its first size - 1 bytes.
// Returns the bytes kept, or -1 (buffer untouched) when there is no current
// field or it is empty. Writes nothing outside the buffer; allocates nothing.
int32_t ReadTextField(const msUserDataSplit& split, char* buffer, int32_t size);

// Decodes the current field into a fixed-size record. Returns true when the
// field was there and fit: a shorter field leaves the record's remaining bytes
// as they were. False (record untouched) for an empty or missing field, and
// for one that decodes to more than size bytes, which is never applied.
bool ReadRecordField(const msUserDataSplit& split, void* record, int32_t size);

}  // namespace natter

#endif  // NATTER_INCOMING_BUFFERS_H_
