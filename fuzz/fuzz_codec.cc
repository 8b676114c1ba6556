// The six-bit codec and the frame built from it, round trip: bytes encoded and
// decoded back, encoders and decoders given too little room, pooled blocks,
// and a client frame built from a header and segments, cut out again by the
// frame scanner and split back into the same fields.
//
// Input: byte 0 chooses the room given to the short encode and decode and
// seeds the segment lengths; bytes 1 to 12 are the frame's header; all of
// the rest is the data.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "checking_host.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/frame.h"
#include "wire/receive.h"
#include "worker/link.h"

namespace natter {
namespace fuzzing {
namespace {

// Heap copies of exactly the size asked for, so that any write past the room
// given is caught.
struct Room {
  explicit Room(size_t n) : bytes(static_cast<char*>(malloc(n == 0 ? 1 : n))), size(n) {}
  ~Room() { free(bytes); }
  char* bytes;
  size_t size;
};

std::string Encoded(const uint8_t* data, uint32_t n) {
  const int length = SixBitEncodedLength(n);
  Room out(static_cast<size_t>(length) + 1);
  const int written = SixBitEncode(data, out.bytes, n, length + 1);
  if (written != length) Fail("encode: length differs from SixBitEncodedLength");
  if (out.bytes[length] != '\0') Fail("encode: no NUL behind the text");
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(out.bytes[i]);
    if (c < 60 || c > 123) Fail("encode: character outside '<'..'{'");
  }
  return std::string(out.bytes, static_cast<size_t>(length));
}

std::string Decoded(const char* text, uint32_t n) {
  const int length = SixBitDecodedLength(n);
  Room out(static_cast<size_t>(length) + 1);
  const int written = SixBitDecode(text, out.bytes, n, length + 1);
  if (written != length) Fail("decode: length differs from SixBitDecodedLength");
  return std::string(out.bytes, static_cast<size_t>(length));
}

void RoundTrip(const uint8_t* data, uint32_t n) {
  const std::string text = Encoded(data, n);
  const std::string back = Decoded(text.data(), static_cast<uint32_t>(text.size()));
  if (back.size() != n || memcmp(back.data(), data, n) != 0) Fail("decode(encode(x)) differs from x");
}

// Too little room: output stops at the room's end and is a prefix of the full
// output.
void ShortRoom(const uint8_t* data, uint32_t n, uint8_t selector) {
  const std::string full = Encoded(data, n);
  const size_t room = full.empty() ? 0 : selector % (full.size() + 2);
  {
    Room out(room);
    const int written = SixBitEncode(data, out.bytes, n, static_cast<int>(room));
    if (written < 0 || static_cast<size_t>(written) > room) Fail("short encode: wrote more than its room");
    if (memcmp(out.bytes, full.data(), static_cast<size_t>(written)) != 0) Fail("short encode: not a prefix");
  }
  // The input as characters: any text decodes; a short room gives a prefix.
  const char* text = reinterpret_cast<const char*>(data);
  const std::string all = Decoded(text, n);
  const size_t decodeRoom = selector % (all.size() + 2);
  Room out(decodeRoom);
  const int written = SixBitDecode(text, out.bytes, n, static_cast<int>(decodeRoom));
  if (written < 0 || static_cast<size_t>(written) > decodeRoom) Fail("short decode: wrote more than its room");
  if (memcmp(out.bytes, all.data(), static_cast<size_t>(written)) != 0) Fail("short decode: not a prefix");
}

void PooledBlocks(const uint8_t* data, uint32_t n) {
  platform::MutexLock lock(frameMutex);
  UserGlobeBlock::UserBlock* block = EncodeToPooledBlock(blockPool, data, n);
  if (n == 0) {
    if (block != nullptr) Fail("pooled block for no bytes");
    return;
  }
  if (block == nullptr) Fail("no pooled block");
  if (block->length != SixBitEncodedLength(n)) Fail("pooled block: wrong length");
  TBlock target;
  const int32_t decoded = DecodeBlockInto(*block, target);
  if (decoded != static_cast<int32_t>(n) || memcmp(target.data, data, n) != 0) Fail("pooled block round trip");
  TBlock collector;
  collector.AppendPooled(blockPool, block);  // gives the block back to the pool
}

uint32_t NextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Builds a client frame from the header and the data cut into segments, then
// cuts it out of the bytes as the receiving side does and reads it back.
void FrameRoundTrip(const MsgHeader& header, const uint8_t* data, uint32_t n, uint8_t selector) {
  std::vector<std::string> parts;
  uint32_t state = 0x2545F491u ^ selector ^ (n << 8);
  for (uint32_t at = 0; at < n;) {
    uint32_t length = NextRandom(state) % 48;
    if (length > n - at) length = n - at;
    parts.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  std::vector<FrameSegment> segments;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    segments.push_back({parts[i].data(), static_cast<uint32_t>(parts[i].size()), !last || (selector & 1) != 0});
  }

  std::string wire;
  {
    platform::MutexLock lock(frameMutex);
    const int32_t length = BuildFrame(header, segments.data(), static_cast<int>(segments.size()));
    if (length <= 0 || length != sendBlock.length) Fail("frame not built");
    wire.assign(sendBlock.data, static_cast<size_t>(length));
    sendBlock.Clear();
  }
  if (wire.size() < 3 || wire[0] != '#' || wire[1] < '1' || wire[1] > '9' || wire.back() != '!') {
    Fail("frame without '#', digit and '!'");
  }
  // As the server would read it: the same frame without the client's digit.
  wire.erase(1, 1);
  TBlock received(static_cast<int32_t>(wire.size()) + 1);
  received.Append(wire.data(), static_cast<int32_t>(wire.size()));
  FrameScanner scanner;
  TBlock* frame = scanner.Start(&received);
  if (frame == nullptr) Fail("built frame not found by the scanner");
  MsgHeader back;
  DecodeFrameHeader(*frame, &back);
  if (memcmp(&back, &header, sizeof header) != 0) Fail("frame header round trip");
  const TBlock body = FrameBody(*frame);
  msUserDataSplit split(&body);
  for (const std::string& part : parts) {
    if (part.empty()) {
      if (!split.IsEmpty()) Fail("empty segment read back as a field");
    } else {
      Room field(part.size());
      if (ReadField(split, field.bytes, static_cast<int32_t>(part.size())) != static_cast<int32_t>(part.size()) ||
          memcmp(field.bytes, part.data(), part.size()) != 0) {
        Fail("segment read back differs");
      }
    }
    split.NextField();
  }
  if (!split.IsEmpty()) Fail("a field behind the last segment");
  if (scanner.NextFrame() != nullptr) Fail("a second frame in one built frame");
}

}  // namespace
}  // namespace fuzzing
}  // namespace natter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace natter;
  using namespace natter::fuzzing;
  if (size < 1 + sizeof(MsgHeader) || size > (1u << 20)) return 0;
  const uint8_t selector = data[0];
  MsgHeader header;
  memcpy(&header, data + 1, sizeof header);
  const uint8_t* rest = data + 1 + sizeof header;
  const uint32_t n = static_cast<uint32_t>(size - 1 - sizeof header);

  RoundTrip(data, static_cast<uint32_t>(size));
  ShortRoom(rest, n, selector);
  PooledBlocks(rest, n);
  FrameRoundTrip(header, rest, n, selector);
  return 0;
}
