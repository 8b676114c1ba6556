// The receive cycle fed an arbitrary byte stream in arbitrary read sizes, every
// delivered frame going through Dispatch to a checking host.
//
// Input: byte 0 chooses the host (bits 0-1: checking, silent, calling back),
// whether a group-list answer is awaited (bit 2) and the player's id (bit 3);
// byte 1 seeds the read sizes; the rest is the stream.
//
// Besides the sanitizers and the host's checks, every input checks that the
// frames delivered do not depend on how the stream was cut into reads (none
// lost, none delivered twice), that no more frames come out than "!" went in,
// and that the kept remainder stays within its bound.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "checking_host.h"
#include "incoming/dispatch.h"
#include "requests/worker_requests.h"
#include "wire/receive.h"
#include "worker/link.h"
#include "worker/timers.h"

namespace natter {
namespace fuzzing {
namespace {

struct Delivered {
  MsgHeader header;
  std::string body;
  bool operator==(const Delivered& o) const {
    return memcmp(&header, &o.header, sizeof header) == 0 && body == o.body;
  }
};

struct Run {
  std::vector<Delivered> frames;
  size_t reconnects = 0;
  bool dispatch = false;
  uint32_t now = 1000000;
};

// The worker's sink: a reconnection order stops the cycle and is not
// dispatched; every other frame is.
bool Sink(const MsgHeader& header, const TBlock& body, void* context) {
  Run& run = *static_cast<Run*>(context);
  if (header.type == S2C_RECONNECT) {
    ++run.reconnects;
    return false;
  }
  if (body.length < 0 || (body.length > 0 && body.data == nullptr)) Fail("frame body with a bad length");
  run.frames.push_back({header, std::string(body.data ? body.data : "", static_cast<size_t>(body.length))});
  if (run.dispatch) Dispatch(header, body, run.now);
  return true;
}

void CheckStream() {
  if (streamBlock.length < 0 || streamBlock.length > kStreamLimit) Fail("stream remainder beyond its bound");
  if (streamBlock.length > 0 && (streamBlock.capacity <= streamBlock.length || streamBlock.data == nullptr)) {
    Fail("stream remainder without room");
  }
}

// One read, then, after a reconnection order, what the replacement worker
// does before its first read: deliver the complete frames already kept.
void Cycle(Run& run, const uint8_t* bytes, size_t n) {
  bool goOn = ReceiveCycle(reinterpret_cast<const char*>(bytes), static_cast<int32_t>(n), Sink, &run);
  CheckStream();
  while (!goOn) {
    goOn = streamBlock.length == 0 || ReceiveCycle(nullptr, 0, Sink, &run);
    CheckStream();
  }
}

uint32_t NextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Read sizes from one byte to the whole rest, small ones as likely as large.
size_t ReadSize(uint32_t& state, size_t left) {
  uint32_t r = NextRandom(state);
  size_t size;
  switch (r & 3) {
    case 0: size = 1 + (r >> 2) % 4; break;
    case 1: size = 1 + (r >> 2) % 64; break;
    case 2: size = 1 + (r >> 2) % 1024; break;
    default: size = left; break;
  }
  return size < left ? size : left;
}

}  // namespace
}  // namespace fuzzing
}  // namespace natter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace natter;
  using namespace natter::fuzzing;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  uint32_t seed = 0x9E3779B9u ^ (static_cast<uint32_t>(data[1]) << 8) ^ static_cast<uint32_t>(size);
  const uint8_t* stream = data + 2;
  const size_t n = size - 2;

  static const HostMode kModes[4] = {HostMode::kChecking, HostMode::kSilent, HostMode::kCallingBack,
                                     HostMode::kCallingBack};
  // The stream in one read: what the cut stream must deliver.
  ResetPluginState();
  Run whole;
  if (n > 0) Cycle(whole, stream, n);
  ResetPluginState();

  InstallHost(kModes[flags & 3], (flags & 8) ? 7 : 1000);
  groupListAwaited = (flags & 4) != 0;
  Run cut;
  cut.dispatch = true;
  for (size_t at = 0; at < n;) {
    size_t chunk = ReadSize(seed, n - at);
    Cycle(cut, stream + at, chunk);
    at += chunk;
    cut.now += 100;
  }

  if (!(cut.frames == whole.frames) || cut.reconnects != whole.reconnects) {
    Fail("the frames delivered depend on how the stream was cut into reads");
  }
  size_t ends = 0;
  for (size_t i = 0; i < n; ++i) ends += stream[i] == '!';
  if (cut.frames.size() + cut.reconnects > ends) Fail("more frames delivered than frame ends received");
  ResetPluginState();
  return 0;
}
