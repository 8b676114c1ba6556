// One long frame arriving in 64 KiB reads, as the worker's receive cycle sees
// it: the time per byte must not grow with the frame's size. Frames go up to
// the bound on what streamBlock keeps between reads (kStreamLimit, 1 MiB); a
// longer one is dropped by design.
#include <benchmark/benchmark.h>

#include <string>

#include "kit.h"
#include "wire/receive.h"
#include "worker/link.h"

namespace {

constexpr size_t kRead = 65536;

bool CountFrame(const natter::MsgHeader&, const natter::TBlock&, void* context) {
  ++*static_cast<int64_t*>(context);
  return true;
}

// A chat frame of exactly `size` characters.
std::string FrameOfSize(size_t size) {
  std::string text((size - 18) * 3 / 4, 'x');
  std::string frame = natter::bench::ChatFrame(777, text);
  while (frame.size() > size) {
    text.pop_back();
    frame = natter::bench::ChatFrame(777, text);
  }
  while (frame.size() < size) {
    text.push_back('x');
    frame = natter::bench::ChatFrame(777, text);
    if (frame.size() > size) {
      text.pop_back();
      frame = natter::bench::ChatFrame(777, text);
      frame.insert(0, size - frame.size(), 'j');  // bytes before "#" are passed over
    }
  }
  return frame;
}

void BM_LongFrameIn64KiBReads(benchmark::State& state) {
  const std::string frame = FrameOfSize(static_cast<size_t>(state.range(0)));
  int64_t frames = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < frame.size(); at += kRead) {
      const size_t n = frame.size() - at < kRead ? frame.size() - at : kRead;
      natter::ReceiveCycle(frame.data() + at, static_cast<int32_t>(n), CountFrame, &frames);
    }
  }
  if (frames != static_cast<int64_t>(state.iterations())) state.SkipWithError("frame not delivered once per pass");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}

// The anchor: the same bytes appended in the same reads to a buffer that
// grows by doubling and is let go after the frame, the least a receiver that
// keeps a whole frame does.
void BM_AppendIn64KiBReads(benchmark::State& state) {
  const std::string frame = FrameOfSize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string kept;
    for (size_t at = 0; at < frame.size(); at += kRead) {
      kept.append(frame, at, kRead);
      benchmark::DoNotOptimize(kept.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}

BENCHMARK(BM_LongFrameIn64KiBReads)->RangeMultiplier(2)->Range(64 << 10, 1 << 20);
BENCHMARK(BM_AppendIn64KiBReads)->RangeMultiplier(2)->Range(64 << 10, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
