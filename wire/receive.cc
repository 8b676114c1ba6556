#include "wire/receive.h"

#include <stdlib.h>
#include <string.h>

#include "wire/codec.h"

namespace natter {

// ---- FrameScanner ----------------------------------------------------------

TBlock* FrameScanner::Start(TBlock* block) {
  if (block == nullptr || block->data == nullptr) return nullptr;
  source = block;
  cursor = consumed = block->data;
  return NextFrame();
}

TBlock* FrameScanner::NextFrame() {
  if (source == nullptr || cursor == nullptr) return nullptr;
  const char* const end = source->data + source->length;
  const char* start = nullptr;  // first character after the candidate's "#"
  for (; cursor < end; ++cursor) {
    const char c = *cursor;
    if (c == '#') {
      // A later "#" abandons an unfinished candidate before it.
      start = cursor + 1;
    } else if (c == '\0') {
      // Never part of a frame: whatever came before it is dead.
      start = nullptr;
      consumed = cursor + 1;
    } else if (c == '!' && start != nullptr) {
      const char* stop = cursor;
      if (stop - start < kEncodedHeaderLength) {
        // Too short to hold a header: dropped like a frame, never delivered.
        start = nullptr;
        consumed = stop + 1;
        continue;
      }
      frame.Attach(const_cast<char*>(start), static_cast<int32_t>(stop - start));
      consumed = stop + 1;
      cursor = stop + 1;
      return &frame;
    }
  }
  return nullptr;
}

void FrameScanner::MoveRemainderTo(TBlock& target) {
  const char* from = consumed;
  int64_t rest = 0;
  if (source != nullptr && source->data != nullptr && consumed != nullptr) {
    const char* const end = source->data + source->length;
    rest = end - consumed;
    if (rest > kStreamLimit) {
      // Keep only the newest candidate start, and only if it is within bounds.
      const char* hash = end;
      while (hash > consumed && *(hash - 1) != '#') --hash;
      rest = (hash > consumed && end - (hash - 1) <= kStreamLimit) ? end - (hash - 1) : 0;
      from = end - rest;
    }
  }
  if (rest <= 0) {
    target.Release();
    return;
  }
  int32_t cap = 1;
  while (cap <= rest) cap *= 2;
  // Built aside first, so the target may even be the scanned block.
  char* buffer = static_cast<char*>(malloc(static_cast<size_t>(cap)));
  if (buffer != nullptr) memcpy(buffer, from, static_cast<size_t>(rest));
  target.Release();
  if (buffer == nullptr) return;
  target.data = buffer;
  target.capacity = cap;
  target.length = static_cast<int32_t>(rest);
  target.owns = 1;
}

void DecodeFrameHeader(const TBlock& frame, MsgHeader* header) {
  uint8_t raw[12] = {0};
  const int32_t n = frame.length < kEncodedHeaderLength ? frame.length : kEncodedHeaderLength;
  if (frame.data != nullptr && n > 0) {
    SixBitDecode(frame.data, raw, static_cast<uint32_t>(n), static_cast<int>(sizeof raw));
  }
  header->subjectId = static_cast<int32_t>(static_cast<uint32_t>(raw[0]) |
                                           (static_cast<uint32_t>(raw[1]) << 8) |
                                           (static_cast<uint32_t>(raw[2]) << 16) |
                                           (static_cast<uint32_t>(raw[3]) << 24));
  int16_t* const halves[4] = {&header->type, &header->arg1, &header->arg2, &header->arg3};
  for (int i = 0; i < 4; ++i) {
    *halves[i] = static_cast<int16_t>(static_cast<uint16_t>(raw[4 + 2 * i] | (raw[5 + 2 * i] << 8)));
  }
}

// ---- msUserDataSplit -------------------------------------------------------

msUserDataSplit::msUserDataSplit(const TBlock* body) {
  if (body == nullptr) return;
  data = body->data;
  end = body->data + body->length;
  NextField();
}

void msUserDataSplit::NextField() {
  if (data == nullptr) return;
  if (length != 0) ++length;  // the separator that ended the current field
  data += length;
  if (reinterpret_cast<uintptr_t>(data) >= reinterpret_cast<uintptr_t>(end)) {
    length = 0;
    data = nullptr;
    return;
  }
  for (const char* p = data; p < end && *p != '\0'; ++p) {
    if (*p == '/' || *p == '!') {
      length = static_cast<int32_t>(p - data);
      if (length == 0) ++data;  // an empty field: stand past its separator
      return;
    }
  }
  length = static_cast<int32_t>(end - data);
}

bool msUserDataSplit::AtEnd() const {
  return data != nullptr && reinterpret_cast<uintptr_t>(data) >= reinterpret_cast<uintptr_t>(end);
}

int32_t ReadField(const msUserDataSplit& split, void* buffer, int32_t size) {
  if (split.IsEmpty()) return 0;
  TBlock target;
  target.Attach(buffer, size);
  return DecodeBlockInto(split, target);
}

// ---- Receive cycle ---------------------------------------------------------

bool ReceiveCycle(const char* bytes, int32_t n, FrameSink sink, void* context) {
  if (bytes != nullptr && n > 0) streamBlock.Append(bytes, n);
  // The scan runs on a copy: MoveRemainderTo rebuilds streamBlock while the
  // frames handed on still point into the scanned bytes.
  TBlock copy(streamBlock);
  FrameScanner scanner;
  bool goOn = true;
  for (TBlock* frame = scanner.Start(&copy); frame != nullptr; frame = scanner.NextFrame()) {
    MsgHeader header;
    DecodeFrameHeader(*frame, &header);
    const TBlock body = FrameBody(*frame);
    if (sink != nullptr && !sink(header, body, context)) {
      goOn = false;
      break;
    }
  }
  scanner.MoveRemainderTo(streamBlock);
  return goOn;
}

}  // namespace natter
