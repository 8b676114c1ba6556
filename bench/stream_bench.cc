// One long frame arriving in 64 KiB reads, as the worker's receive cycle sees
// it: the time per byte must not grow with the frame's size. Frames go up to
// the bound on what streamBlock keeps between reads (kStreamLimit, 1 MiB); a
// longer one is dropped by design.
//
// And the frame scanner with the header decode over a 64 KiB read of chat
// frames, on the scan path this build and processor choose (its name is the
// benchmark's label and the run's natter_scan_path) and on each path by name.
#include <benchmark/benchmark.h>

#include <string>

#include "kit.h"
#include "wire/receive.h"
#include "wire/scan_paths.h"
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

// 72-byte chat frames (a 40-byte private text) filling one 64 KiB read.
std::string ChatFramesRead() {
  const std::string frame = natter::bench::ChatFrame(777, std::string(40, 'x').replace(0, 26, "abcdefghijklmnopqrstuvwxyz"));
  std::string bytes;
  while (bytes.size() + frame.size() <= kRead) bytes += frame;
  return bytes;
}

// The frames cut out of the read and their headers decoded, on the active
// path or, when `path` is given, on that one.
void ScanChatFrames(benchmark::State& state, const natter::ScanPath* path) {
  if (path != nullptr && !natter::ScanPathAvailable(*path)) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const natter::ScanPath before = path != nullptr ? natter::SwitchScanPath(*path) : natter::ActiveScanPath();
  state.SetLabel(natter::ScanPathName(natter::ActiveScanPath()));
  const std::string bytes = ChatFramesRead();
  int64_t frames = 0;
  uint64_t check = 0;
  for (auto _ : state) {
    natter::TBlock view(bytes.data(), static_cast<int32_t>(bytes.size()));
    natter::FrameScanner scanner;
    for (natter::TBlock* frame = scanner.Start(&view); frame != nullptr; frame = scanner.NextFrame()) {
      natter::MsgHeader header;
      natter::DecodeFrameHeader(*frame, &header);
      check += static_cast<uint16_t>(header.type);
      ++frames;
    }
  }
  benchmark::DoNotOptimize(check);
  natter::SwitchScanPath(before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

const natter::ScanPath kPortable = natter::ScanPath::kPortable;
const natter::ScanPath kSse2 = natter::ScanPath::kSse2;

void BM_ScanChatFrames_Active(benchmark::State& state) { ScanChatFrames(state, nullptr); }
void BM_ScanChatFrames_Portable(benchmark::State& state) { ScanChatFrames(state, &kPortable); }
void BM_ScanChatFrames_Sse2(benchmark::State& state) { ScanChatFrames(state, &kSse2); }

BENCHMARK(BM_LongFrameIn64KiBReads)->RangeMultiplier(2)->Range(64 << 10, 1 << 20);
BENCHMARK(BM_AppendIn64KiBReads)->RangeMultiplier(2)->Range(64 << 10, 1 << 20);
BENCHMARK(BM_ScanChatFrames_Active);
BENCHMARK(BM_ScanChatFrames_Portable);
BENCHMARK(BM_ScanChatFrames_Sse2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("natter_scan_path", natter::ScanPathName(natter::ActiveScanPath()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
