// One codec call repeated, for an instruction count under callgrind: the
// per-call instructions of SixBitEncode / SixBitDecode on the active path and
// of modp_b64 at the sizes where a call's fixed part counts, independent of
// the machine's load. scripts/bench.sh runs it twice per case and reports the
// difference divided by the difference of calls.
//
//   natter_bench_codec_count encode|decode|modp-encode|modp-decode SIZE CALLS
//
// SIZE is the binary size (encoder input, decoder output), at most 4096.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "modp_b64.h"
#include "wire/codec.h"

namespace {

uint8_t input[4096];
char text[8192];
uint8_t output[8192];
volatile long observed = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: natter_bench_codec_count encode|decode|modp-encode|modp-decode SIZE CALLS\n");
    return 2;
  }
  const char* mode = argv[1];
  const long size = atol(argv[2]);
  const long calls = atol(argv[3]);
  if (size < 0 || size > static_cast<long>(sizeof input)) {
    fprintf(stderr, "natter_bench_codec_count: size out of range\n");
    return 2;
  }
  for (size_t i = 0; i < sizeof input; ++i) input[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint32_t n = static_cast<uint32_t>(size);
  const int room = natter::SixBitEncodedLength(n) + 1;
  long sum = 0;
  if (strcmp(mode, "encode") == 0) {
    for (long i = 0; i < calls; ++i) {
      sum += natter::SixBitEncode(input, text, n, room);
      __asm__ __volatile__("" ::: "memory");
    }
  } else if (strcmp(mode, "decode") == 0) {
    const int chars = natter::SixBitEncode(input, text, n, room);
    for (long i = 0; i < calls; ++i) {
      sum += natter::SixBitDecode(text, output, static_cast<uint32_t>(chars), static_cast<int>(n) + 1);
      __asm__ __volatile__("" ::: "memory");
    }
  } else if (strcmp(mode, "modp-encode") == 0) {
    for (long i = 0; i < calls; ++i) {
      sum += static_cast<long>(modp_b64_encode(text, reinterpret_cast<const char*>(input), static_cast<size_t>(n)));
      __asm__ __volatile__("" ::: "memory");
    }
  } else if (strcmp(mode, "modp-decode") == 0) {
    const size_t chars = modp_b64_encode(text, reinterpret_cast<const char*>(input), static_cast<size_t>(n));
    for (long i = 0; i < calls; ++i) {
      sum += static_cast<long>(modp_b64_decode(reinterpret_cast<char*>(output), text, chars));
      __asm__ __volatile__("" ::: "memory");
    }
  } else {
    fprintf(stderr, "natter_bench_codec_count: unknown mode %s\n", mode);
    return 2;
  }
  observed = sum;
  return 0;
}
