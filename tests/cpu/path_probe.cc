// Prints the scan and codec paths the library chooses on the processor it
// runs on, then receives a stream of frames on them and prints "frames: ok"
// when every header and field came out as sent. The linux32 tests run it
// under qemu as processors with and without SSE2 (tests/CMakeLists.txt).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/wire_text.h"
#include "wire/codec_paths.h"
#include "wire/receive.h"
#include "wire/scan_paths.h"

namespace {

using natter::MsgHeader;

constexpr int kFrames = 300;

struct Sent {
  MsgHeader header;
  std::vector<std::string> fields;
};

struct Check {
  const std::vector<Sent>* sent;
  size_t next = 0;
  bool ok = true;
};

bool CheckFrame(const MsgHeader& header, const natter::TBlock& body, void* context) {
  Check* check = static_cast<Check*>(context);
  if (check->next >= check->sent->size()) {
    check->ok = false;
    return true;
  }
  const Sent& want = (*check->sent)[check->next++];
  if (memcmp(&header, &want.header, sizeof header) != 0) check->ok = false;
  natter::msUserDataSplit split(&body);
  for (const std::string& field : want.fields) {
    char buffer[256];
    const int32_t n = natter::ReadField(split, buffer, static_cast<int32_t>(sizeof buffer));
    if (n != static_cast<int32_t>(field.size()) || memcmp(buffer, field.data(), field.size()) != 0) check->ok = false;
    split.NextField();
  }
  if (!split.IsEmpty()) check->ok = false;
  return true;
}

}  // namespace

int main() {
  printf("scan path: %s\n", natter::ScanPathName(natter::ActiveScanPath()));
  printf("codec path: %s\n", natter::CodecPathName(natter::ActiveCodecPath()));

  // Frames of every size from a bare header to a few hundred characters, so
  // that marks fall at every place in the scanner's steps; the stream is read
  // in pieces that cut frames anywhere.
  std::vector<Sent> sent;
  std::string stream;
  for (int i = 0; i < kFrames; ++i) {
    Sent s;
    s.header = natter::testing::Header(static_cast<int16_t>(7000 + i), 100000 + 7919 * i, static_cast<int16_t>(i),
                                       static_cast<int16_t>(-i), static_cast<int16_t>(3 * i));
    const int fields = i % 4;
    for (int f = 0; f < fields; ++f) {
      std::string text;
      for (int c = 0; c < (i * 7 + f * 13) % 150 + 1; ++c) text += static_cast<char>('a' + (i + c) % 26);
      s.fields.push_back(text);
    }
    stream += natter::testing::Frame(s.header, s.fields);
    sent.push_back(s);
  }
  Check check;
  check.sent = &sent;
  natter::FrameStream received;
  for (size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece * 7 % 251 + 1) {
    const size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    natter::ReceiveCycle(received, stream.data() + at, static_cast<int32_t>(n), CheckFrame, &check);
  }
  natter::DiscardStream(received);
  if (!check.ok || check.next != sent.size()) {
    printf("frames: %zu of %zu received, some wrong\n", check.next, sent.size());
    return 1;
  }
  printf("frames: ok\n");
  return 0;
}
