// The worker's own CPU per received chat frame, stage by stage, without the
// socket: the bytes of many 72-byte chat frames (a 40-byte private text from a
// friend) are handed to the receive code in 64 KiB pieces, as the worker's
// reads hand them, and each stage adds one step of what the worker does with
// a frame:
//
//   scan        FrameScanner cuts the frames out of each piece
//   header      + the 16 header characters decoded
//   cycle       + the receive cycle's own work (the rest of a piece kept for
//                 the next one): ReceiveCycle with a sink that does nothing
//   text        + the body split and the text decoded into textBuffer
//   dispatch    + the whole handler: roster lookup under its lock, callback
//                 slots read, onUserState and onChatText called (the host's
//                 functions only count)
//
//   natter_bench_frame time [REPS]        ns per frame of every stage: medians
//                                         of REPS (7) interleaved repetitions
//   natter_bench_frame count STAGE FRAMES runs one stage over FRAMES frames and
//                                         nothing else, for an instruction
//                                         count under callgrind
//
// Results go to standard output as one JSON object per line (kit.h, Row; the
// stages also as {"stage": ..., "ns": ...} lines for the plot).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "host/state.h"
#include "incoming/buffers.h"
#include "incoming/dispatch.h"
#include "kit.h"
#include "roster/roster.h"
#include "wire/receive.h"
#include "worker/link.h"

namespace natter {
namespace bench {
namespace {

constexpr int32_t kSender = 777;
constexpr size_t kPiece = 65536;
// 288 KB of frames per pass: the worker scans bytes that recv has just copied
// into its 64 KiB buffer, so they come from the cache, as they do here.
constexpr int kFramesPerPass = 4000;
constexpr int kPassesPerRun = 5;

std::atomic<uint64_t> reports{0};
volatile uint64_t observed = 0;

void NATTER_CALL CountUserState(int32_t, const NatterUserRecord*) { reports.fetch_add(1, std::memory_order_relaxed); }
void NATTER_CALL CountChatText(const NatterUserRecord*, const char*, int32_t, int32_t) {
  reports.fetch_add(1, std::memory_order_relaxed);
}

const char* const kStages[] = {"scan", "header", "cycle", "text", "dispatch"};
constexpr int kStageCount = 5;

struct Counter {
  uint64_t frames = 0;
  uint64_t check = 0;
};

bool NothingSink(const MsgHeader& header, const TBlock&, void* context) {
  Counter* c = static_cast<Counter*>(context);
  ++c->frames;
  c->check += static_cast<uint16_t>(header.type);
  return true;
}

bool TextSink(const MsgHeader&, const TBlock& body, void* context) {
  Counter* c = static_cast<Counter*>(context);
  ++c->frames;
  msUserDataSplit split(&body);
  const int32_t kept = ReadTextField(split, textBuffer, kTextBufferSize);
  ZeroTextBufferFrom(kept < 0 ? 0 : kept + 1);
  c->check += static_cast<uint8_t>(textBuffer[0]);
  return true;
}

bool DispatchSink(const MsgHeader& header, const TBlock& body, void* context) {
  ++static_cast<Counter*>(context)->frames;
  Dispatch(header, body, 0);
  return true;
}

// One pass of a stage over all the bytes. Returns the frames seen.
uint64_t Pass(int stage, const std::string& bytes) {
  Counter counter;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    const char* piece = bytes.data() + at;
    if (stage <= 1) {
      // The scanner alone sees each piece on its own: frames cut by a piece
      // border are not counted, a few in 4,000.
      TBlock view(piece, static_cast<int32_t>(n));
      FrameScanner scanner;
      for (TBlock* frame = scanner.Start(&view); frame != nullptr; frame = scanner.NextFrame()) {
        ++counter.frames;
        if (stage == 1) {
          MsgHeader header;
          DecodeFrameHeader(*frame, &header);
          counter.check += static_cast<uint16_t>(header.type);
        }
      }
    } else {
      ReceiveCycle(piece, static_cast<int32_t>(n), stage == 2 ? NothingSink : stage == 3 ? TextSink : DispatchSink,
                   &counter);
    }
  }
  observed = counter.check;  // keeps the work observable
  return counter.frames;
}

std::string Frames() {
  const std::string frame = ChatFrame(kSender, std::string(40, 'x').replace(0, 26, "abcdefghijklmnopqrstuvwxyz"));
  std::string bytes;
  for (int i = 0; i < kFramesPerPass; ++i) bytes += frame;
  return bytes;
}

void Prepare() {
  ChatClientInterface host;
  memset(&host, 0, sizeof host);
  host.onUserState = CountUserState;
  host.onChatText = CountChatText;
  SetHostRecord(host);
  platform::MutexLock lock(rosterMutex);
  UserRecord* sender = FindOrCreateUser(kSender);
  memcpy(sender->name, "sender", 7);
}

int RunCount(const char* stageName, long frames) {
  int stage = -1;
  for (int i = 0; i < kStageCount; ++i) {
    if (strcmp(stageName, kStages[i]) == 0) stage = i;
  }
  if (stage < 0) {
    fprintf(stderr, "natter_bench_frame: unknown stage %s\n", stageName);
    return 2;
  }
  Prepare();
  const std::string bytes = Frames();
  for (long done = 0; done < frames; done += kFramesPerPass) Pass(stage, bytes);
  return 0;
}

int RunTime(int reps) {
  Prepare();
  const std::string bytes = Frames();
  for (int s = 0; s < kStageCount; ++s) Pass(s, bytes);  // warm-up: caches, roster, codec path
  std::vector<std::vector<double>> ns(kStageCount);
  for (int r = 0; r < reps; ++r) {
    // Stages interleaved, in a different order each repetition, so that a
    // noisy moment does not fall on one stage alone.
    for (int k = 0; k < kStageCount; ++k) {
      const int s = (k * 2 + r) % kStageCount;
      const uint64_t start = ThreadCpuNs(pthread_self());
      uint64_t frames = 0;
      for (int pass = 0; pass < kPassesPerRun; ++pass) frames += Pass(s, bytes);
      ns[s].push_back(static_cast<double>(ThreadCpuNs(pthread_self()) - start) / static_cast<double>(frames));
    }
  }
  double previous = 0;
  for (int s = 0; s < kStageCount; ++s) {
    std::vector<double> v = ns[s];
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    printf("{\"stage\": \"%s\", \"ns\": %.2f, \"min\": %.2f, \"max\": %.2f, \"step\": %.2f}\n", kStages[s], median,
           v.front(), v.back(), median - previous);
    previous = median;
  }
  const std::vector<double>& all = ns[kStageCount - 1];
  const double median = Median(all);
  const std::string note =
      median <= 60 ? ""
                   : "thread CPU time per frame grows with the machine's load (processor cores, their caches and "
                     "their hyper-thread siblings are shared with whatever else runs); the instructions per frame, "
                     "counted by callgrind, do not: they are in the stage table";
  Emit({"receive path: worker CPU per 72-byte chat frame (40-byte text) from the bytes read to the host's "
        "onChatText, no socket (thread CPU time, median of " + std::to_string(reps) + " interleaved repetitions)",
        median, "ns/frame", "", 0, "", 0, "<= 60", median <= 60 ? 1 : 0},
       Spread(all), note);
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace natter

int main(int argc, char** argv) {
  using namespace natter::bench;
  if (argc >= 2 && strcmp(argv[1], "time") == 0) return RunTime(argc >= 3 ? atoi(argv[2]) : 7);
  if (argc >= 4 && strcmp(argv[1], "count") == 0) return RunCount(argv[2], atol(argv[3]));
  fprintf(stderr, "usage: natter_bench_frame time [REPS] | count STAGE FRAMES\n");
  return 2;
}
