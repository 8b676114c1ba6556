// The word filter (server/filter/word_filter.h): one 100-byte chat text
// checked against 10,000 words in one pass, as the server checks every text
// (GBK and UTF-8 together); and building the automaton of 100,000 words, as
// a reload does. Words and texts are Chinese and Latin mixed, drawn from a
// fixed seed so every run sees the same.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "server/filter/word_filter.h"
#include "text/gbk.h"

namespace {

using natter::server::FilterMode;
using natter::server::WordAutomaton;

// A random word of 2 to 4 characters: common Chinese characters (U+4E00 +
// 0..2999) or lower-case letters.
std::string RandomWord(std::mt19937* rng) {
  std::uniform_int_distribution<int> length(2, 4), han(0, 2999), letter(0, 25), kind(0, 3);
  std::string w;
  const int n = length(*rng);
  const bool latin = kind(*rng) == 0;
  for (int i = 0; i < n; ++i) {
    if (latin) {
      w.push_back(static_cast<char>('a' + letter(*rng)));
    } else {
      const char32_t c = 0x4E00 + static_cast<char32_t>(han(*rng));
      w.push_back(static_cast<char>(0xE0 | c >> 12));
      w.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      w.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return w;
}

std::vector<WordAutomaton::List> Lists(size_t words) {
  std::mt19937 rng(28);
  WordAutomaton::List mask, refuse;
  mask.name = "mask";
  refuse.name = "refuse";
  refuse.mode = FilterMode::kRefuse;
  for (size_t i = 0; i < words; ++i) (i % 10 == 0 ? refuse : mask).words.push_back(RandomWord(&rng));
  return {mask, refuse};
}

// A chat text of 100 GBK bytes: Chinese with some Latin, spaces and
// punctuation, as players write; it meets no word.
void BM_Check100ByteText10000Words(benchmark::State& state) {
  const WordAutomaton filter(Lists(10000));
  const std::string utf8 =
      "今天晚上八点在主城门口集合，大家带好药水和卷轴。 raid at 8pm, bring potions! 不要迟到哦，谢谢大家 ok";
  std::string gbk;
  natter::text::Utf8ToGbk(utf8, &gbk);
  gbk.resize(100);
  std::string text;
  natter::text::GbkToUtf8(gbk.data(), gbk.size(), &text);
  state.counters["gbk_bytes"] = static_cast<double>(gbk.size());
  for (auto _ : state) {
    // It meets no word, so the text is left as it is for the next round.
    const WordAutomaton::Verdict v = filter.Apply(&gbk, &text);
    benchmark::DoNotOptimize(v);
  }
  if (filter.Apply(&gbk, &text).listsMet != 0) state.SkipWithError("the text met a word");
}
BENCHMARK(BM_Check100ByteText10000Words);

void BM_Load100000Words(benchmark::State& state) {
  const std::vector<WordAutomaton::List> lists = Lists(100000);
  for (auto _ : state) {
    const WordAutomaton filter(lists);
    benchmark::DoNotOptimize(filter.stateCount());
  }
}
BENCHMARK(BM_Load100000Words)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
