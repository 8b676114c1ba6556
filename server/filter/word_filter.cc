/*
 * Decides what to do with chat text that contains listed words. Word lists come from MODE:PATH
 * specs and UTF-8 files, or from a direct replacement. They are compiled into one Aho-Corasick
 * automaton over case-folded characters with punctuation removed. Each text then gets a verdict:
 * masked with '*', or refused by the first refusing list it meets. WordFilters holds the lists in
 * force and, under its mutex, rebuilds and atomically publishes a new immutable automaton whenever
 * they change; readers take it through current() without locking. Per-list counters outlive
 * rebuilds and are rendered as metric lines.
 */
#include "server/filter/word_filter.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace natter {
namespace server {

// Any mode other than kRefuse is named "mask".
const char* FilterModeName(FilterMode mode) { return mode == FilterMode::kRefuse ? "refuse" : "mask"; }

// Example: "refuse:/etc/lists/slurs.v2.txt" gives mode kRefuse, that path, and name "slurs", which
// is the file name cut at its first dot.
bool ParseWordListSpec(const std::string& text, WordListSpec* out, std::string* why) {
  const size_t colon = text.find(':');
  // With no colon the mode is empty, so the text is rejected below.
  const std::string mode = colon == std::string::npos ? std::string() : text.substr(0, colon);
  if (mode != "mask" && mode != "refuse") {
    *why = "is MODE:PATH with MODE mask or refuse";
    return false;
  }
  WordListSpec spec;
  spec.mode = mode == "refuse" ? FilterMode::kRefuse : FilterMode::kMask;
  spec.path = text.substr(colon + 1);
  if (spec.path.empty()) {
    *why = "names no file";
    return false;
  }
  const size_t slash = spec.path.rfind('/');
  spec.name = spec.path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = spec.name.find('.');
  // A leading dot is kept, so "mask:/a/.hidden" is named ".hidden".
  if (dot != std::string::npos && dot > 0) spec.name.resize(dot);
  *out = spec;
  return true;
}

namespace {

// Decodes UTF-8 into code points; false when it is not valid UTF-8.
bool DecodeUtf8(const std::string& s, std::vector<char32_t>* out) {
  out->clear();
  out->reserve(s.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    const unsigned char b = *p;
    int n;
    char32_t c;
    // n is the number of continuation bytes and c starts with the payload bits of the lead byte.
    // Lead bytes 0xC0 and 0xC1 could only encode overlong forms, and leads above 0xF4 exceed
    // U+10FFFF.
    if (b < 0x80) {
      n = 0, c = b;
    } else if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
      n = 1, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
      n = 3, c = b & 0x07;
    } else {
      return false;
    }
    // Needs n bytes after the lead, so a sequence cut off at the end fails.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Example: C3 A9 starts with c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
      c = (c << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values past U+10FFFF and UTF-16 surrogates.
    if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    out->push_back(c);
    p += n + 1;
  }
  return true;
}

// The lengths of the GBK characters of s, in order: one byte below 0x81, two
// from a lead byte 0x81..0xFE on.
void GbkCharLengths(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // A lead byte in the last position has no trail byte, so it counts as one.
    const uint8_t n = (b >= 0x81 && b <= 0xFE && i + 1 < s.size()) ? 2 : 1;
    out->push_back(n);
    i += n;
  }
}

// True for characters that matching ignores. In ASCII that is everything except digits and
// letters, so spaces and punctuation never separate a word.
bool Skipped(char32_t c) {
  if (c < 0x80) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
  return (c >= 0x80 && c <= 0xBF) ||      // Latin-1 controls, punctuation and signs
         c == 0xD7 || c == 0xF7 ||        // times, division
         (c >= 0x2000 && c <= 0x2BFF) ||  // general punctuation, symbols, arrows, shapes
         (c >= 0x3000 && c <= 0x3004) ||  // ideographic space and punctuation
         (c >= 0x3008 && c <= 0x3020) ||  // CJK brackets and marks
         c == 0x30FB ||                   // katakana middle dot
         (c >= 0xFE10 && c <= 0xFE6F) ||  // vertical and small forms
         c == 0xFEFF || c == 0xFFFD;
}

}  // namespace

// Maps a code point to the form both words and texts are matched in, with 0 meaning the character
// is dropped. Example: full-width 'Ａ' (U+FF21) becomes 'A' (U+0041) and then 'a'.
char32_t NormaliseChar(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width ASCII forms
  // The ideographic space becomes an ASCII space, which Skipped then drops.
  if (c == 0x3000) c = ' ';
  if (Skipped(c)) return 0;
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;           // Latin-1 capitals
  // U+03A2 is unassigned, so it is left out of the Greek range.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;          // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return c + 32;                        // Cyrillic capitals
  if (c == 0x401) return 0x451;                                       // Cyrillic Yo
  return c;
}

// Fills words with the non-blank, non-comment lines of a UTF-8 file. The first line that does not
// decode fails the whole read, naming its line number.
bool ReadWordFile(const std::string& path, std::vector<std::string>* words, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = path + ": cannot be read";
    return false;
  }
  words->clear();
  std::string line;
  std::vector<char32_t> cps;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A UTF-8 byte order mark is only stripped from the first line.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const size_t first = line.find_first_not_of(" \t");
    // Lines that are blank, whitespace-only or start with '#' after leading whitespace are not
    // words. Kept lines keep their whitespace, which normalisation drops anyway.
    if (first == std::string::npos || line[first] == '#') continue;
    if (!DecodeUtf8(line, &cps)) {
      *why = path + ":" + std::to_string(number) + ": not UTF-8";
      return false;
    }
    words->push_back(line);
  }
  if (in.bad()) {
    *why = path + ": read error";
    return false;
  }
  return true;
}

// ---- The automaton -----------------------------------------------------------

namespace {

// Multiplies to spread the bits and keeps the high ones; the caller masks the result to the table
// size.
inline uint64_t EdgeHash(uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> 20; }

}  // namespace

// bmpSymbol_ is a direct table for every BMP code point. Characters above the BMP go through
// wideSymbol_. Symbol 0 means "used by no word".
WordAutomaton::WordAutomaton(std::vector<List> lists) : lists_(std::move(lists)), bmpSymbol_(0x10000, 0) {
  if (lists_.size() > kMaxLists) lists_.resize(kMaxLists);
  // Symbols: the normalised characters words use, numbered from 1.
  uint16_t symbols = 0;
  auto symbolFor = [&](char32_t c) -> uint16_t {
    if (c < 0x10000) {
      // Numbering stops at 0xFFFF, because symbols must fit the low 16 bits of an edge key.
      if (bmpSymbol_[c] == 0 && symbols < 0xFFFF) bmpSymbol_[c] = ++symbols;
      return bmpSymbol_[c];
    }
    auto it = wideSymbol_.find(c);
    if (it != wideSymbol_.end()) return it->second;
    if (symbols == 0xFFFF) return 0;
    wideSymbol_[c] = ++symbols;
    return symbols;
  };

  // The trie: edges in a hash map while it grows.
  std::unordered_map<uint64_t, uint32_t> trie;
  // out[s] is the bit set of lists with a word ending at state s. depth[s] is the number of
  // symbols from the root, which gives a hit's length. State 0 is the root.
  std::vector<uint64_t> out(1, 0);
  std::vector<uint32_t> depth(1, 0);
  std::vector<char32_t> cps;
  for (size_t l = 0; l < lists_.size(); ++l) {
    if (lists_[l].mode == FilterMode::kMask) maskLists_ |= 1ull << l;
    for (const std::string& word : lists_[l].words) {
      // Words whose text is not valid UTF-8 are dropped, since Replace passes its words here
      // unchecked.
      if (!DecodeUtf8(word, &cps)) continue;
      uint32_t state = 0;
      bool any = false;
      for (char32_t c : cps) {
        const char32_t n = NormaliseChar(c);
        if (n == 0) continue;
        const uint16_t symbol = symbolFor(n);
        // When symbols run out, the word is cut at this character.
        if (symbol == 0) break;
        any = true;
        // Each edge is keyed as parent state << 16 | symbol.
        const uint64_t key = static_cast<uint64_t>(state) << 16 | symbol;
        auto it = trie.find(key);
        if (it != trie.end()) {
          state = it->second;
        } else {
          const uint32_t next = static_cast<uint32_t>(out.size());
          trie.emplace(key, next);
          out.push_back(0);
          depth.push_back(depth[state] + 1);
          state = next;
        }
      }
      // A word made only of skipped characters would otherwise mark the root and match every text.
      if (any) out[state] |= 1ull << l;
    }
  }
  states_ = out.size();
  rootNext_.assign(static_cast<size_t>(symbols) + 1, 0);

  // Children of each state (CSR), and the edges of the states below the
  // root in an open-addressing table.
  std::vector<uint32_t> firstChild(states_ + 1, 0);
  // Counting sort into compressed rows: firstChild[s]..firstChild[s+1] will span the children of
  // state s.
  for (const auto& e : trie) ++firstChild[(e.first >> 16) + 1];
  for (size_t s = 0; s < states_; ++s) firstChild[s + 1] += firstChild[s];
  std::vector<std::pair<uint16_t, uint32_t>> children(trie.size());
  {
    std::vector<uint32_t> fill(firstChild.begin(), firstChild.end() - 1);
    for (const auto& e : trie) {
      children[fill[e.first >> 16]++] = {static_cast<uint16_t>(e.first & 0xFFFF), e.second};
    }
  }
  // At least twice the number of edges and a power of two, so the table is at most half full,
  // every probe ends at an empty slot, and edgeMask_ can stand in for a modulo.
  size_t capacity = 16;
  while (capacity < trie.size() * 2) capacity <<= 1;
  edgeKeys_.assign(capacity, 0);
  edgeNext_.assign(capacity, 0);
  edgeMask_ = capacity - 1;
  for (const auto& e : trie) {
    // Root edges go in the dense rootNext_ array. The table therefore never holds a key with state
    // 0, which lets key 0 mark an empty slot.
    if ((e.first >> 16) == 0) {
      rootNext_[e.first & 0xFFFF] = e.second;
      continue;
    }
    uint64_t slot = EdgeHash(e.first) & edgeMask_;
    while (edgeKeys_[slot] != 0) slot = (slot + 1) & edgeMask_;
    edgeKeys_[slot] = e.first;
    edgeNext_[slot] = e.second;
  }
  // The edge table must be complete before this point, because the failure links below look up
  // edges through Edge().
  trie.clear();

  // Failure and output links, breadth first.
  fail_.assign(states_, 0);
  dict_.assign(states_, 0);
  std::vector<uint32_t> queue;
  queue.reserve(states_);
  // Depth-one states keep failure link 0 (the root). Breadth-first order means a state's failure
  // link and dict_ entry are always set before its children need them.
  for (uint32_t i = firstChild[0]; i < firstChild[1]; ++i) queue.push_back(children[i].second);
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t u = queue[head];
    for (uint32_t i = firstChild[u]; i < firstChild[u + 1]; ++i) {
      const uint16_t symbol = children[i].first;
      const uint32_t child = children[i].second;
      // The failure target is the longest proper suffix state that has an edge on this symbol. It
      // is found by walking the parent's failure chain down to the root.
      uint32_t f = fail_[u];
      uint32_t target = 0;
      for (;;) {
        if (f == 0) {
          target = rootNext_[symbol];
          break;
        }
        const uint32_t t = Edge(f, symbol);
        if (t != 0) {
          target = t;
          break;
        }
        f = fail_[f];
      }
      fail_[child] = target;
      // dict_ points to the nearest state on the failure chain that ends some word, so Scan can
      // report every shorter word that ends at the same place.
      dict_[child] = out[target] != 0 ? target : dict_[target];
      queue.push_back(child);
    }
  }
  out_ = std::move(out);
  depth_ = std::move(depth);
  for (const List& l : lists_) {
    if (l.counters != nullptr) l.counters->words.store(l.words.size(), std::memory_order_relaxed);
  }
}

// Returns 0 for characters that appear in no word.
uint16_t WordAutomaton::SymbolOf(char32_t c) const {
  if (c < 0x10000) return bmpSymbol_[c];
  auto it = wideSymbol_.find(c);
  return it == wideSymbol_.end() ? 0 : it->second;
}

uint32_t WordAutomaton::Edge(uint32_t state, uint16_t symbol) const {
  const uint64_t key = static_cast<uint64_t>(state) << 16 | symbol;
  for (uint64_t slot = EdgeHash(key) & edgeMask_;; slot = (slot + 1) & edgeMask_) {
    const uint64_t k = edgeKeys_[slot];
    if (k == key) return edgeNext_[slot];
    if (k == 0) return 0;
  }
}

// The goto function: it falls back along failure links until an edge is found, ending at the
// root's dense array.
uint32_t WordAutomaton::Next(uint32_t s, uint16_t symbol) const {
  for (;;) {
    if (s == 0) return rootNext_[symbol];
    const uint32_t t = Edge(s, symbol);
    if (t != 0) return t;
    s = fail_[s];
  }
}

template <typename OnHit>
void WordAutomaton::Scan(const std::vector<uint16_t>& symbols, OnHit onHit) const {
  uint32_t s = 0;
  for (uint32_t i = 0; i < symbols.size(); ++i) {
    const uint16_t symbol = symbols[i];
    // No word contains this character, so no match can span it and matching restarts at the root.
    if (symbol == 0) {
      s = 0;
      continue;
    }
    s = Next(s, symbol);
    // Reports the state's own words, if any, and then each output state down its dict_ chain. Each
    // hit gives the end index in symbols, the depth as its length, and the list bits.
    for (uint32_t u = out_[s] != 0 ? s : dict_[s]; u != 0; u = dict_[u]) onHit(Hit{i, depth_[u], out_[u]});
  }
}

// mask gets one entry per code point of cps. listsMet collects every list met, whether it masks or
// refuses.
WordAutomaton::Verdict WordAutomaton::Judge(const std::vector<char32_t>& cps, std::vector<char>* mask) const {
  Verdict v;
  mask->assign(cps.size(), 0);
  if (empty()) return v;
  // The normalised text: skipped characters left out, each kept one
  // remembering where it stood.
  std::vector<uint16_t> symbols;
  std::vector<uint32_t> where;
  symbols.reserve(cps.size());
  where.reserve(cps.size());
  for (uint32_t i = 0; i < cps.size(); ++i) {
    const char32_t n = NormaliseChar(cps[i]);
    if (n == 0) continue;
    symbols.push_back(SymbolOf(n));
    where.push_back(i);
  }
  Scan(symbols, [&](const Hit& hit) {
    v.listsMet |= hit.lists;
    if ((hit.lists & maskLists_) == 0) return;
    // Only kept characters are marked, through where. Example: with the word "bad", "b.a.d" has
    // symbols at code points 0, 2 and 4, so it becomes "*.*.*".
    for (uint32_t k = hit.end + 1 - hit.length; k <= hit.end; ++k) (*mask)[where[k]] = 1;
    v.masked = true;
  });
  // Refusal overrides masking. refusedBy is the lowest-numbered refusing list that was met.
  const uint64_t refusing = v.listsMet & ~maskLists_;
  if (refusing != 0) {
    v.refusedBy = __builtin_ctzll(refusing);
    v.masked = false;
  }
  return v;
}

// Each list met bumps the counter for its own mode. A mask list is still counted as masked when
// another list refused the text.
void WordAutomaton::Count(const Verdict& v) const {
  for (size_t l = 0; l < lists_.size(); ++l) {
    if ((v.listsMet >> l & 1) == 0 || lists_[l].counters == nullptr) continue;
    std::atomic<uint64_t>& n =
        lists_[l].mode == FilterMode::kRefuse ? lists_[l].counters->textsRefused : lists_[l].counters->textsMasked;
    n.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string MaskedUtf8(const std::vector<char32_t>& cps, const std::vector<char>& mask) {
  std::string out;
  out.reserve(cps.size() * 3);
  for (size_t i = 0; i < cps.size(); ++i) AppendUtf8(mask[i] ? U'*' : cps[i], &out);
  return out;
}

}  // namespace

// Returns true as soon as any state with output is reached, or when a multi-byte sequence is cut
// off. Texts that get through here decode again fully in the caller.
bool WordAutomaton::MeetsAny(const std::string& utf8) const {
  // Decoded, normalised and run through the automaton as it is read, with
  // nothing allocated: most texts meet no word, and this is all they cost.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const unsigned char* end = p + utf8.size();
  uint32_t s = 0;
  while (p < end) {
    char32_t c = *p++;
    if (c >= 0x80) {
      // Continuation bits are taken without checks. Strict decoding is left to DecodeUtf8 on the
      // path that follows.
      const int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      if (end - p < n) return true;  // not UTF-8: the careful path decides
      c &= n == 3 ? 0x07 : n == 2 ? 0x0F : 0x1F;
      for (int i = 0; i < n; ++i) c = (c << 6) | (*p++ & 0x3F);
    }
    const char32_t folded = NormaliseChar(c);
    if (folded == 0) continue;
    const uint16_t symbol = SymbolOf(folded);
    // Like Scan, a character that is in no word resets to the root, while skipped characters are
    // passed over without a reset.
    if (symbol == 0) {
      s = 0;
      continue;
    }
    s = Next(s, symbol);
    if (out_[s] != 0 || dict_[s] != 0) return true;
  }
  return false;
}

// gbk and utf8 are expected to carry the same text in the two encodings. Both are masked in place,
// and neither is touched unless the verdict is masked.
WordAutomaton::Verdict WordAutomaton::Apply(std::string* gbk, std::string* utf8, bool keepWidth) const {
  std::vector<char32_t> cps;
  if (empty() || !MeetsAny(*utf8) || !DecodeUtf8(*utf8, &cps)) return Verdict();
  std::vector<char> mask;
  const Verdict v = Judge(cps, &mask);
  Count(v);
  if (!v.masked) return v;
  std::vector<uint8_t> lengths;
  GbkCharLengths(*gbk, &lengths);
  // Example: GBK character lengths [2,1,2] with mask [1,0,0] give "**" plus the remaining three
  // bytes when keepWidth is set, and one '*' instead of two when it is not.
  if (lengths.size() == cps.size()) {
    // Character i of the GBK text is code point i of its UTF-8.
    std::string out;
    out.reserve(gbk->size());
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      if (mask[i]) {
        out.append(keepWidth ? lengths[i] : 1, '*');
      } else {
        out.append(*gbk, at, lengths[i]);
      }
      at += lengths[i];
    }
    *gbk = std::move(out);
  } else {
    // Not the same characters: the GBK text is masked in whole rather than
    // let through unmasked.
    gbk->assign(gbk->size(), '*');
  }
  *utf8 = MaskedUtf8(cps, mask);
  return v;
}

// The UTF-8-only form of Apply. Each masked code point becomes a single '*'.
WordAutomaton::Verdict WordAutomaton::ApplyUtf8(std::string* utf8) const {
  std::vector<char32_t> cps;
  if (empty() || !MeetsAny(*utf8) || !DecodeUtf8(*utf8, &cps)) return Verdict();
  std::vector<char> mask;
  const Verdict v = Judge(cps, &mask);
  Count(v);
  if (v.masked) *utf8 = MaskedUtf8(cps, mask);
  return v;
}

// ---- The lists in force --------------------------------------------------------

WordFilters::WordFilters(std::vector<WordListSpec> specs) : specs_(std::move(specs)) {}

// Reads every spec's file before building anything. Any read failure returns at once, leaving the
// automaton in force unchanged and counting one failed load.
bool WordFilters::Load(std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WordAutomaton::List> lists;
  for (const WordListSpec& spec : specs_) {
    WordAutomaton::List l;
    l.name = spec.name;
    l.mode = spec.mode;
    if (!ReadWordFile(spec.path, &l.words, why)) {
      failedLoads_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    lists.push_back(std::move(l));
  }
  if (!Install(std::move(lists), why)) {
    failedLoads_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  loads_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Starts from a copy of the lists in force, replaces the list of this name or appends a new one,
// and rebuilds from the result. Unlike Load, it reads no files.
bool WordFilters::Replace(const std::string& name, FilterMode mode, std::vector<std::string> words, std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WordAutomaton::List> lists = inForce_;
  auto it = std::find_if(lists.begin(), lists.end(), [&](const WordAutomaton::List& l) { return l.name == name; });
  if (it == lists.end()) {
    lists.emplace_back();
    it = lists.end() - 1;
    it->name = name;
  }
  it->mode = mode;
  it->words = std::move(words);
  return Install(std::move(lists), why);
}

// Fails only when there are too many lists, before anything is changed.
bool WordFilters::Install(std::vector<WordAutomaton::List> lists, std::string* why) {
  if (lists.size() > WordAutomaton::kMaxLists) {
    *why = "at most " + std::to_string(WordAutomaton::kMaxLists) + " word lists";
    return false;
  }
  for (WordAutomaton::List& l : lists) {
    // Counters are kept by list name and never removed here, so totals continue across rebuilds
    // and the raw pointers handed to the automaton stay valid.
    std::unique_ptr<ListCounters>& counters = counters_[l.name];
    if (!counters) counters.reset(new ListCounters());
    l.counters = counters.get();
  }
  // A list no longer in force counts no words.
  for (auto& entry : counters_) entry.second->words.store(0, std::memory_order_relaxed);
  // The constructor then stores word counts for the lists in force, which is why every list was
  // zeroed first.
  std::shared_ptr<const WordAutomaton> built = std::make_shared<const WordAutomaton>(lists);
  // Readers holding the previous automaton through current() keep it alive until they release it.
  std::atomic_store(&current_, built);
  inForce_ = std::move(lists);
  return true;
}

std::shared_ptr<const WordAutomaton> WordFilters::current() const { return std::atomic_load(&current_); }

// One line per list in force, such as "slurs refuse 120 words".
std::vector<std::string> WordFilters::Describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const WordAutomaton::List& l : inForce_) {
    lines.push_back(l.name + " " + FilterModeName(l.mode) + " " + std::to_string(l.words.size()) + " words");
  }
  return lines;
}

namespace {

// A label value as the exposition format writes it.
std::string Label(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Backslash and double quote get a backslash before them, and newline becomes \n, so a"b is
    // written as a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string WordFilters::RenderMetrics() const {
  // The lock keeps counters_ from gaining entries while it is walked. The counts themselves are
  // atomics, read one at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "# HELP natter_filter_words Words of each word list in force.\n"
         "# TYPE natter_filter_words gauge\n";
  for (const auto& entry : counters_) {
    out << "natter_filter_words{list=\"" << Label(entry.first) << "\"} " << entry.second->words.load() << "\n";
  }
  out << "# HELP natter_filter_texts_total Texts a word list met, by what was done with them.\n"
         "# TYPE natter_filter_texts_total counter\n";
  for (const auto& entry : counters_) {
    out << "natter_filter_texts_total{list=\"" << Label(entry.first) << "\",action=\"masked\"} "
        << entry.second->textsMasked.load() << "\n";
    out << "natter_filter_texts_total{list=\"" << Label(entry.first) << "\",action=\"refused\"} "
        << entry.second->textsRefused.load() << "\n";
  }
  out << "# HELP natter_filter_loads_total Loads of the word lists from their files.\n"
         "# TYPE natter_filter_loads_total counter\n"
         "natter_filter_loads_total{result=\"ok\"} "
      << loads_.load() << "\nnatter_filter_loads_total{result=\"failed\"} " << failedLoads_.load() << "\n";
  return out.str();
}

}  // namespace server
}  // namespace natter
