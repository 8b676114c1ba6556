// Six-bit codec throughput against its peers: modp_b64 (the fastest scalar
// base64 Debian packages), OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock and
// memcpy of the same bytes. Every figure counts bytes of binary data per
// second (the encoder's input, the decoder's output).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include "modp_b64.h"
#include "wire/codec.h"
#include "wire/codec_paths.h"

namespace {

using natter::CodecPath;

// Where a buffer starts within its 4 KiB page decides whether a load and an
// earlier store to another buffer look alike to the processor (same low 12
// address bits): a call of a few nanoseconds runs at one of two speeds
// depending on it. Left to the allocator, the offsets change with every
// process and with the order the benchmarks run in, and so did the figures.
// Every buffer here starts at a fixed offset within a page: the input at 0,
// the encoded text a decoder reads at 1 KiB, the output at 2 KiB.
constexpr size_t kPage = 4096;
constexpr size_t kInputOffset = 0;
constexpr size_t kTextOffset = 1024;
constexpr size_t kOutputOffset = 2048;

class PageBuffer {
 public:
  PageBuffer(size_t n, size_t offset)
      : raw_(static_cast<uint8_t*>(aligned_alloc(kPage, (n + offset + kPage) / kPage * kPage))), offset_(offset) {
    if (raw_ == nullptr) abort();
    memset(raw_ + offset_, 0, n);
  }
  ~PageBuffer() { free(raw_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* bytes() { return raw_ + offset_; }
  char* chars() { return reinterpret_cast<char*>(raw_ + offset_); }

 private:
  uint8_t* raw_;
  size_t offset_;
};

constexpr size_t kLargestInput = 64 << 20;

// The same random bytes for every benchmark, allocated once at the largest
// size so that no benchmark moves them.
const uint8_t* Input() {
  static PageBuffer* data = [] {
    auto* buffer = new PageBuffer(kLargestInput, kInputOffset);
    std::mt19937 rng(7);
    for (size_t i = 0; i < kLargestInput; ++i) buffer->bytes()[i] = static_cast<uint8_t>(rng());
    return buffer;
  }();
  return data->bytes();
}

void Count(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void EncodeNatter(benchmark::State& state, CodecPath path) {
  if (!natter::CodecPathAvailable(path)) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* in = Input();
  const size_t room = static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1;
  PageBuffer out(room, kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        natter::SixBitEncodeOn(path, in, out.chars(), static_cast<uint32_t>(n), static_cast<int>(room)));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void DecodeNatter(benchmark::State& state, CodecPath path) {
  if (!natter::CodecPathAvailable(path)) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t room = static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1;
  PageBuffer text(room, kTextOffset);
  const uint32_t chars = static_cast<uint32_t>(
      natter::SixBitEncode(Input(), text.chars(), static_cast<uint32_t>(n), static_cast<int>(room)));
  PageBuffer out(n + 1, kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        natter::SixBitDecodeOn(path, text.chars(), out.bytes(), chars, static_cast<int>(n + 1)));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

// The public functions, on the path this processor gets.
void BM_Encode_Natter(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* in = Input();
  const size_t room = static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1;
  PageBuffer out(room, kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(natter::SixBitEncode(in, out.chars(), static_cast<uint32_t>(n), static_cast<int>(room)));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}
void BM_Encode_NatterPortable(benchmark::State& state) { EncodeNatter(state, CodecPath::kPortable); }
void BM_Decode_Natter(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t room = static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1;
  PageBuffer text(room, kTextOffset);
  const uint32_t chars = static_cast<uint32_t>(
      natter::SixBitEncode(Input(), text.chars(), static_cast<uint32_t>(n), static_cast<int>(room)));
  PageBuffer out(n + 1, kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(natter::SixBitDecode(text.chars(), out.bytes(), chars, static_cast<int>(n + 1)));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}
void BM_Decode_NatterPortable(benchmark::State& state) { DecodeNatter(state, CodecPath::kPortable); }

void BM_Encode_Modp(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const char* in = reinterpret_cast<const char*>(Input());
  PageBuffer out(modp_b64_encode_len(n), kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(modp_b64_encode(out.chars(), in, n));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Decode_Modp(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  PageBuffer text(modp_b64_encode_len(n), kTextOffset);
  const size_t chars = modp_b64_encode(text.chars(), reinterpret_cast<const char*>(Input()), n);
  PageBuffer out(modp_b64_decode_len(chars), kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(modp_b64_decode(out.chars(), text.chars(), chars));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Encode_OpenSSL(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const unsigned char* in = Input();
  PageBuffer out((n + 2) / 3 * 4 + 1, kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.bytes(), in, static_cast<int>(n)));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Decode_OpenSSL(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  PageBuffer text((n + 2) / 3 * 4 + 1, kTextOffset);
  const int chars = EVP_EncodeBlock(text.bytes(), Input(), static_cast<int>(n));
  PageBuffer out(static_cast<size_t>(chars) / 4 * 3 + 3, kOutputOffset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.bytes(), text.bytes(), chars));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Copy_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* in = Input();
  PageBuffer out(n, kOutputOffset);
  for (auto _ : state) {
    memcpy(out.bytes(), in, n);
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

// Chat-sized inputs (16..128 B, where the call and the tail handling count),
// then up to a size far beyond the caches.
#define NATTER_SIZES                                                                                       \
  ->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(1024)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)     \
      ->Arg(64 << 20)

BENCHMARK(BM_Encode_Natter) NATTER_SIZES;
BENCHMARK(BM_Encode_NatterPortable) NATTER_SIZES;
BENCHMARK(BM_Encode_Modp) NATTER_SIZES;
BENCHMARK(BM_Encode_OpenSSL) NATTER_SIZES;
BENCHMARK(BM_Decode_Natter) NATTER_SIZES;
BENCHMARK(BM_Decode_NatterPortable) NATTER_SIZES;
BENCHMARK(BM_Decode_Modp) NATTER_SIZES;
BENCHMARK(BM_Decode_OpenSSL) NATTER_SIZES;
BENCHMARK(BM_Copy_Memcpy) NATTER_SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("natter_codec_path", natter::CodecPathName(natter::ActiveCodecPath()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
