// Six-bit codec throughput against its peers: modp_b64 (the fastest scalar
// base64 Debian packages), OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock and
// memcpy of the same bytes. Every figure counts bytes of binary data per
// second (the encoder's input, the decoder's output).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include <random>
#include <vector>

#include "modp_b64.h"
#include "wire/codec.h"
#include "wire/codec_paths.h"

namespace {

using natter::CodecPath;

const std::vector<uint8_t>& Input(size_t n) {
  static std::vector<uint8_t> data;
  if (data.size() < n) {
    std::mt19937 rng(7);
    data.resize(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
  }
  return data;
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
  const uint8_t* in = Input(n).data();
  std::vector<char> out(static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(natter::SixBitEncodeOn(path, in, out.data(), static_cast<uint32_t>(n),
                                                    static_cast<int>(out.size())));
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
  std::vector<char> text(static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1);
  const uint32_t chars = static_cast<uint32_t>(
      natter::SixBitEncode(Input(n).data(), text.data(), static_cast<uint32_t>(n), static_cast<int>(text.size())));
  std::vector<uint8_t> out(n + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(natter::SixBitDecodeOn(path, text.data(), out.data(), chars, static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

// The public functions, on the path this processor gets.
void BM_Encode_Natter(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* in = Input(n).data();
  std::vector<char> out(static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        natter::SixBitEncode(in, out.data(), static_cast<uint32_t>(n), static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}
void BM_Encode_NatterPortable(benchmark::State& state) { EncodeNatter(state, CodecPath::kPortable); }
void BM_Decode_Natter(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> text(static_cast<size_t>(natter::SixBitEncodedLength(static_cast<uint32_t>(n))) + 1);
  const uint32_t chars = static_cast<uint32_t>(
      natter::SixBitEncode(Input(n).data(), text.data(), static_cast<uint32_t>(n), static_cast<int>(text.size())));
  std::vector<uint8_t> out(n + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(natter::SixBitDecode(text.data(), out.data(), chars, static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}
void BM_Decode_NatterPortable(benchmark::State& state) { DecodeNatter(state, CodecPath::kPortable); }

void BM_Encode_Modp(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const char* in = reinterpret_cast<const char*>(Input(n).data());
  std::vector<char> out(modp_b64_encode_len(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(modp_b64_encode(out.data(), in, n));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Decode_Modp(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> text(modp_b64_encode_len(n));
  const size_t chars = modp_b64_encode(text.data(), reinterpret_cast<const char*>(Input(n).data()), n);
  std::vector<char> out(modp_b64_decode_len(chars));
  for (auto _ : state) {
    benchmark::DoNotOptimize(modp_b64_decode(out.data(), text.data(), chars));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Encode_OpenSSL(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const unsigned char* in = Input(n).data();
  std::vector<unsigned char> out((n + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in, static_cast<int>(n)));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Decode_OpenSSL(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> text((n + 2) / 3 * 4 + 1);
  const int chars = EVP_EncodeBlock(text.data(), Input(n).data(), static_cast<int>(n));
  std::vector<unsigned char> out(static_cast<size_t>(chars) / 4 * 3 + 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), chars));
    benchmark::ClobberMemory();
  }
  Count(state, n);
}

void BM_Copy_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* in = Input(n).data();
  std::vector<uint8_t> out(n);
  for (auto _ : state) {
    memcpy(out.data(), in, n);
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
