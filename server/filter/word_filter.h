// The word filter over what players write: word lists (UTF-8, one word a
// line) compiled into one Aho-Corasick automaton, so a text is read once for
// every word of every list. Each list has a mode: mask (each matched
// character becomes "*" and the text goes on) or refuse (the text is not
// taken). Texts and words are compared after normalisation (NormaliseChar):
// case folded, full-width forms taken as their half-width ones, and spaces,
// punctuation and symbols skipped, so "B a-d" and "ｂａｄ" both meet the word
// "bad". A text comes in GBK and as the UTF-8 decoded from it; a mask is
// applied to both, character by character.
//
// WordAutomaton is immutable once built; WordFilters holds the current one
// and swaps a new one in when the lists are reloaded, while texts are being
// checked on other threads (each check keeps the automaton it started with).
#ifndef NATTER_SERVER_FILTER_WORD_FILTER_H_
#define NATTER_SERVER_FILTER_WORD_FILTER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace natter {
namespace server {

enum class FilterMode { kMask, kRefuse };

const char* FilterModeName(FilterMode mode);

// A list as the settings name it: "MODE:PATH" (MODE mask or refuse); its name
// is the file's name without directory and extension.
struct WordListSpec {
  FilterMode mode = FilterMode::kMask;
  std::string path;
  std::string name;
};
bool ParseWordListSpec(const std::string& text, WordListSpec* out, std::string* why);

// The character a code point is compared as; 0 for one that is skipped
// (spaces, punctuation, symbols, controls).
char32_t NormaliseChar(char32_t c);

// The words of a list file: one a line, UTF-8; blank lines and lines whose
// first non-blank character is '#' are skipped. False (with why) when the
// file cannot be read or is not UTF-8.
bool ReadWordFile(const std::string& path, std::vector<std::string>* words, std::string* why);

// What counts the filter keeps of one list; they outlive every automaton.
struct ListCounters {
  std::atomic<uint64_t> textsMasked{0};
  std::atomic<uint64_t> textsRefused{0};
  std::atomic<uint64_t> words{0};  // words of the list loaded now
};

class WordAutomaton {
 public:
  struct List {
    std::string name;
    FilterMode mode = FilterMode::kMask;
    std::vector<std::string> words;  // UTF-8
    ListCounters* counters = nullptr;  // may be null
  };
  static constexpr size_t kMaxLists = 64;

  // Builds the automaton of lists (at most kMaxLists; words that normalise
  // to nothing are left out).
  explicit WordAutomaton(std::vector<List> lists);

  struct Verdict {
    int refusedBy = -1;      // the first refusing list that met the text, or -1
    bool masked = false;     // a mask list met it and the text was changed
    uint64_t listsMet = 0;   // bit i: list i met the text
  };
  // Checks a text given as GBK and as its UTF-8 (the same characters). A
  // refusal leaves both untouched; otherwise every character a mask list
  // meets becomes "*" in both; with keepWidth a two-byte GBK character
  // becomes "**", so the GBK text keeps its length and layout. Counts what
  // happened on the lists' counters.
  Verdict Apply(std::string* gbk, std::string* utf8, bool keepWidth = false) const;
  // The same for a text held as UTF-8 only.
  Verdict ApplyUtf8(std::string* utf8) const;

  bool empty() const { return states_ <= 1; }
  size_t listCount() const { return lists_.size(); }
  const List& list(size_t i) const { return lists_[i]; }
  size_t stateCount() const { return states_; }

 private:
  struct Hit {
    uint32_t end;    // index of the last normalised character
    uint32_t length;  // in normalised characters
    uint64_t lists;
  };
  uint16_t SymbolOf(char32_t c) const;
  // Whether any word meets the text (or it is not plain UTF-8): the quick
  // look that spares a text without words everything else.
  bool MeetsAny(const std::string& utf8) const;
  uint32_t Edge(uint32_t state, uint16_t symbol) const;
  // The state after reading symbol (not 0) in state s, through failure links.
  uint32_t Next(uint32_t s, uint16_t symbol) const;
  // Runs the automaton over normalised characters; calls back per word met.
  template <typename OnHit>
  void Scan(const std::vector<uint16_t>& symbols, OnHit onHit) const;
  // Finds what to mask in the code points cps; marks mask[i] for each
  // character to mask. Fills the verdict (no counting).
  Verdict Judge(const std::vector<char32_t>& cps, std::vector<char>* mask) const;
  void Count(const Verdict& v) const;

  std::vector<List> lists_;
  uint64_t maskLists_ = 0;
  std::vector<uint16_t> bmpSymbol_;           // code point < 0x10000 -> symbol (0: in no word)
  std::map<char32_t, uint16_t> wideSymbol_;   // the others
  std::vector<uint32_t> rootNext_;            // by symbol
  std::vector<uint64_t> edgeKeys_;            // open addressing: (state << 16 | symbol), 0 empty
  std::vector<uint32_t> edgeNext_;
  uint64_t edgeMask_ = 0;
  std::vector<uint32_t> fail_, dict_, depth_;
  std::vector<uint64_t> out_;                 // lists whose word ends at the state
  size_t states_ = 1;
};

// The lists in force, shared by every loop of a process. Load and Replace
// build a new automaton off to the side and swap it in at once; a failed load
// keeps the lists in force.
class WordFilters {
 public:
  explicit WordFilters(std::vector<WordListSpec> specs);
  WordFilters(const WordFilters&) = delete;
  WordFilters& operator=(const WordFilters&) = delete;

  // (Re)reads every list file; false (with why, nothing changed) when one
  // cannot be read. Any thread.
  bool Load(std::string* why);
  // Sets the words of one list (a new list when no list has that name), as
  // an operator's tool hands them over; it lasts until the next Load.
  bool Replace(const std::string& name, FilterMode mode, std::vector<std::string> words, std::string* why);
  // The automaton in force (null before the first Load). Any thread.
  std::shared_ptr<const WordAutomaton> current() const;
  // One line per list: name, mode, words.
  std::vector<std::string> Describe() const;
  // Prometheus exposition lines of the lists' counts.
  std::string RenderMetrics() const;

 private:
  bool Install(std::vector<WordAutomaton::List> lists, std::string* why);

  mutable std::mutex mutex_;  // Load and Replace one at a time; guards the maps
  std::vector<WordListSpec> specs_;
  std::vector<WordAutomaton::List> inForce_;
  std::map<std::string, std::unique_ptr<ListCounters>> counters_;
  std::shared_ptr<const WordAutomaton> current_;  // std::atomic_load / atomic_store
  std::atomic<uint64_t> loads_{0}, failedLoads_{0};
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_FILTER_WORD_FILTER_H_
