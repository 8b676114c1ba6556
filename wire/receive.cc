#include "wire/receive.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "wire/codec.h"

// The SSE2 code is compiled for SSE2 function by function, so the 32-bit
// builds (whose baseline has no SSE2) carry it too; it runs only where the
// processor has SSE2. 32-bit Windows promises only 4-byte stack alignment:
// those functions realign on entry so that spilled vectors are aligned.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define NATTER_SCAN_X86 1
#include <emmintrin.h>
#if defined(__i386__)
#define NATTER_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))
#else
#define NATTER_SSE2 __attribute__((target("sse2")))
#endif
#endif

namespace natter {

namespace {

// What the processor offers, looked at once: 1 no SSE2, 2 SSE2; 0 before the
// first call. The active path plus one, 0 until chosen. Threads racing here
// all store the same values.
std::atomic<int> processorScan{0};
std::atomic<int> activeScan{0};

bool ProcessorHasSse2() {
  int known = processorScan.load(std::memory_order_relaxed);
  if (known == 0) {
    known = 1;
#ifdef NATTER_SCAN_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) known = 2;
#endif
    processorScan.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

// Whether any of the eight bytes in w is below n (n at most 128); exact, so a
// run of eight bytes for which it is false holds none of them.
inline bool AnyByteBelow(uint64_t w, uint8_t n) {
  return ((w - 0x0101010101010101ull * n) & ~w & 0x8080808080808080ull) != 0;
}

inline uint64_t Load8(const char* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

// The first character at or after p of a run of eight that may hold one
// below `bound`; end or a run of fewer than eight before it if none does. The
// caller checks the characters of the run.
inline const char* SkipEights(const char* p, const char* end, uint8_t bound) {
  while (end - p >= 8 && !AnyByteBelow(Load8(p), bound)) p += 8;
  return p;
}

#ifdef NATTER_SCAN_X86
// The first character at or after p that is below `bound`; end if none is.
// floor is the lowest address known to be readable (p or before it). 64
// characters are looked at per step; the last few before end in one step too
// when sixteen characters before end are readable: the step then starts
// before p and ignores what lies there. Only when fewer are readable does the
// result come from SkipEights (a run to check). Reads nothing outside
// [floor, end).
NATTER_SSE2 inline const char* SkipAtLeastSse2(const char* p, const char* end, uint8_t bound, const char* floor) {
  // c < bound exactly when min(c, bound - 1) == c.
  const __m128i top = _mm_set1_epi8(static_cast<char>(bound - 1));
  while (end - p >= 64) {
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    const __m128i v0 = _mm_loadu_si128(v);
    const __m128i v1 = _mm_loadu_si128(v + 1);
    const __m128i v2 = _mm_loadu_si128(v + 2);
    const __m128i v3 = _mm_loadu_si128(v + 3);
    const __m128i below = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v0, top), v0), _mm_cmpeq_epi8(_mm_min_epu8(v1, top), v1)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v2, top), v2), _mm_cmpeq_epi8(_mm_min_epu8(v3, top), v3)));
    if (_mm_movemask_epi8(below) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v));
    if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
  }
  if (p < end && end - floor >= 16) {
    const char* const q = end - 16;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const unsigned found =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v))) & (0xFFFFu << (p - q));
    return found != 0 ? q + __builtin_ctz(found) : end;
  }
  return SkipEights(p, end, bound);
}
#endif

// The first character at or after p that may be below `bound` on the path
// (exact on the SSE2 path, the start of a run of eight to check otherwise);
// end if none is. floor as for SkipAtLeastSse2.
inline const char* SkipAtLeast(ScanPath path, const char* p, const char* end, uint8_t bound, const char* floor) {
#ifdef NATTER_SCAN_X86
  if (path == ScanPath::kSse2) return SkipAtLeastSse2(p, end, bound, floor);
#else
  (void)path;
  (void)floor;
#endif
  return SkipEights(p, end, bound);
}

// Frame scanning looks at "#" (0x23), "!" (0x21) and NUL only; field
// splitting at "/" (0x2F), "!" and NUL. Everything the codec writes is above.
constexpr uint8_t kFrameMarkBound = '#' + 1;
constexpr uint8_t kFieldMarkBound = '/' + 1;

#ifdef NATTER_SCAN_X86
// Bit i set: base[i] is below bound. Reads base[0 .. 63].
NATTER_SSE2 inline uint64_t CharsBelowSse2(const char* base, uint8_t bound) {
  // c < bound exactly when min(c, bound - 1) == c.
  const __m128i top = _mm_set1_epi8(static_cast<char>(bound - 1));
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 16 * i));
    const unsigned below = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v)));
    bits |= static_cast<uint64_t>(below) << (16 * i);
  }
  return bits;
}
#endif

}  // namespace

bool ScanPathAvailable(ScanPath path) {
  switch (path) {
    case ScanPath::kPortable:
      return true;
    case ScanPath::kSse2:
      return ProcessorHasSse2();
  }
  return false;
}

ScanPath ActiveScanPath() {
  const int active = activeScan.load(std::memory_order_relaxed);
  if (active != 0) return static_cast<ScanPath>(active - 1);
  const ScanPath best = ProcessorHasSse2() ? ScanPath::kSse2 : ScanPath::kPortable;
  activeScan.store(static_cast<int>(best) + 1, std::memory_order_relaxed);
  return best;
}

const char* ScanPathName(ScanPath path) {
  switch (path) {
    case ScanPath::kPortable:
      return "portable";
    case ScanPath::kSse2:
      return "sse2";
  }
  return "?";
}

ScanPath SwitchScanPath(ScanPath path) {
  const ScanPath before = ActiveScanPath();
  const ScanPath now = ScanPathAvailable(path) ? path : ScanPath::kPortable;
  activeScan.store(static_cast<int>(now) + 1, std::memory_order_relaxed);
  return before;
}

// ---- FrameScanner ----------------------------------------------------------

TBlock* FrameScanner::Start(TBlock* block) { return Resume(block, 0, -1); }

TBlock* FrameScanner::Resume(TBlock* block, int32_t scanned, int32_t candidate) {
  if (block == nullptr || block->data == nullptr) return nullptr;
  source = block;
  path_ = ActiveScanPath();
  consumed = block->data;
  cursor = block->data + (scanned > 0 && scanned <= block->length ? scanned : 0);
  resumeStart_ = candidate >= 0 && block->data + candidate <= cursor ? block->data + candidate : nullptr;
  markBase_ = nullptr;
  return NextFrame();
}

const char* FrameScanner::NextMarkAfterKnown(const char* end) {
  const char* p = cursor;
#ifdef NATTER_SCAN_X86
  // The marks of 64 characters at a time are found in one step and kept as a
  // bit set; a frame of tens of characters takes its two marks from it. The
  // last characters before end are looked at as the 64 that end there (those
  // before cursor are ignored) when the block has that many. The portable
  // path keeps no bit set (markBase_ stays null).
  while (path_ == ScanPath::kSse2) {
    if (markBase_ != nullptr && p >= markBase_ && p - markBase_ < 64) {
      const uint64_t left = marks_ & (~uint64_t{0} << (p - markBase_));
      if (left != 0) return markBase_ + __builtin_ctzll(left);
      p = markBase_ + 64;
    }
    if (p >= end) return end;
    if (end - p >= 64) {
      markBase_ = p;
    } else if (end - source->data >= 64) {
      markBase_ = end - 64;
    } else {
      break;
    }
    marks_ = CharsBelowSse2(markBase_, kFrameMarkBound);
  }
#endif
  return SkipAtLeast(path_, p, end, kFrameMarkBound, source->data);
}

inline const char* FrameScanner::NextMark(const char* end) {
  // On the SSE2 path most marks come from the bit set of the 64 characters
  // already looked at.
  if (markBase_ != nullptr && cursor >= markBase_ && cursor - markBase_ < 64) {
    const uint64_t left = marks_ >> (cursor - markBase_);
    if (left != 0) return cursor + __builtin_ctzll(left);
  }
  return NextMarkAfterKnown(end);
}

TBlock* FrameScanner::NextFrame() {
  if (source == nullptr || cursor == nullptr) return nullptr;
  const char* const end = source->data + source->length;
  const char* start = resumeStart_;  // first character after the candidate's "#"
  resumeStart_ = nullptr;
  while (cursor < end) {
    // Frame content is passed over many characters at a time; a frame that
    // follows right behind the one before starts at the cursor.
    if (*cursor != '#') {
      cursor = NextMark(end);
      if (cursor >= end) break;
    }
    const char c = *cursor;
    if (c == '#') {
      // A later "#" abandons an unfinished candidate before it.
      start = cursor + 1;
    } else if (c == '\0') {
      // Never part of a frame: whatever came before it is dead.
      start = nullptr;
      consumed = cursor + 1;
    } else if (c == '!' && start != nullptr) {
      const char* stop = cursor;
      if (stop - start < kEncodedHeaderLength) {
        // Too short to hold a header: dropped like a frame, never delivered.
        start = nullptr;
        consumed = stop + 1;
        ++cursor;
        continue;
      }
      frame.Attach(const_cast<char*>(start), static_cast<int32_t>(stop - start));
      consumed = stop + 1;
      cursor = stop + 1;
      openStart = nullptr;
      return &frame;
    }
    ++cursor;
  }
  openStart = start;
  return nullptr;
}

void FrameScanner::MoveRemainderTo(TBlock& target) {
  const char* from = consumed;
  int64_t rest = 0;
  if (source != nullptr && source->data != nullptr && consumed != nullptr) {
    const char* const end = source->data + source->length;
    rest = end - consumed;
    if (rest > kStreamLimit) {
      // Keep only the newest candidate start, and only if it is within bounds.
      const char* hash = end;
      while (hash > consumed && *(hash - 1) != '#') --hash;
      rest = (hash > consumed && end - (hash - 1) <= kStreamLimit) ? end - (hash - 1) : 0;
      from = end - rest;
    }
  }
  if (rest <= 0) {
    target.Release();
    return;
  }
  int32_t cap = 1;
  while (cap <= rest) cap *= 2;
  if (target.owns && target.data != nullptr && target.capacity == cap) {
    // The target's buffer already has the right size (the scanned block
    // itself, when a frame grows over many reads): the tail moves within it.
    memmove(target.data, from, static_cast<size_t>(rest));
    target.length = static_cast<int32_t>(rest);
    return;
  }
  // Built aside first, so the target may even be the scanned block.
  char* buffer = static_cast<char*>(malloc(static_cast<size_t>(cap)));
  if (buffer != nullptr) memcpy(buffer, from, static_cast<size_t>(rest));
  target.Release();
  if (buffer == nullptr) return;
  target.data = buffer;
  target.capacity = cap;
  target.length = static_cast<int32_t>(rest);
  target.owns = 1;
}

namespace {

#ifdef NATTER_SCAN_X86
// The masks of SixBitDecodeGroupWord (codec_tables.h), one row each, read
// from memory (the empty asm statement hides their values, which the
// compiler would otherwise build in registers at three instructions each).
struct alignas(16) HeaderMasks {
  uint32_t six[4] = {codec_tables::kSixBits, codec_tables::kSixBits, codec_tables::kSixBits, codec_tables::kSixBits};
  uint32_t four[4] = {codec_tables::kCharToValue, codec_tables::kCharToValue, codec_tables::kCharToValue,
                      codec_tables::kCharToValue};
  uint32_t high[4] = {codec_tables::kCharHighMask, codec_tables::kCharHighMask, codec_tables::kCharHighMask,
                      codec_tables::kCharHighMask};
  uint32_t low[4] = {codec_tables::kKeptLowMask, codec_tables::kKeptLowMask, codec_tables::kKeptLowMask,
                     codec_tables::kKeptLowMask};
  uint32_t carry[4] = {codec_tables::kCarryMask, codec_tables::kCarryMask, codec_tables::kCarryMask,
                       codec_tables::kCarryMask};
};
const HeaderMasks kHeaderMasks;

// The 24 bits of the four groups of a header, each in its own 32-bit word:
// SixBitDecodeGroupWord on all four at once.
NATTER_SSE2 inline void DecodeHeaderGroupsSse2(const char* p, uint32_t g[4]) {
  const HeaderMasks* m = &kHeaderMasks;
  __asm__("" : "+r"(m));
  const __m128i* rows = reinterpret_cast<const __m128i*>(m);
  const __m128i six = _mm_load_si128(rows);
  const __m128i v =
      _mm_and_si128(_mm_add_epi8(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), six), _mm_load_si128(rows + 1)), six);
  __m128i k = _mm_srli_epi32(v, 24);
  k = _mm_add_epi32(k, k);
  k = _mm_or_si128(_mm_or_si128(k, _mm_slli_epi32(k, 8)), _mm_slli_epi32(k, 16));
  const __m128i b = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, _mm_load_si128(rows + 2)), 2),
                                              _mm_and_si128(v, _mm_load_si128(rows + 3))),
                                 _mm_and_si128(k, _mm_load_si128(rows + 4)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(g), b);
}
#endif

// The same on the path, one group at a time on the portable one.
inline void DecodeHeaderGroups(ScanPath path, const char* p, uint32_t g[4]) {
#ifdef NATTER_SCAN_X86
  if (path == ScanPath::kSse2) {
    DecodeHeaderGroupsSse2(p, g);
    return;
  }
#else
  (void)path;
#endif
  for (int i = 0; i < 4; ++i) g[i] = SixBitDecodeGroup(p + 4 * i);
}

}  // namespace

void DecodeFrameHeader(const TBlock& frame, MsgHeader* header) {
  uint32_t g[4] = {0, 0, 0, 0};  // header bytes 3i .. 3i + 2 in g[i], the first lowest
  if (frame.data != nullptr && frame.length >= kEncodedHeaderLength) {
    // Every frame the scanner returns: exactly four full groups.
    DecodeHeaderGroups(ActiveScanPath(), frame.data, g);
  } else if (frame.data != nullptr && frame.length > 0) {
    uint8_t raw[12] = {0};
    SixBitDecode(frame.data, raw, static_cast<uint32_t>(frame.length), static_cast<int>(sizeof raw));
    for (int i = 0; i < 4; ++i) g[i] = raw[3 * i] | (raw[3 * i + 1] << 8) | (uint32_t{raw[3 * i + 2]} << 16);
  }
  header->subjectId = static_cast<int32_t>(g[0] | (g[1] << 24));
  header->type = static_cast<int16_t>(static_cast<uint16_t>(g[1] >> 8));
  header->arg1 = static_cast<int16_t>(static_cast<uint16_t>(g[2]));
  header->arg2 = static_cast<int16_t>(static_cast<uint16_t>((g[2] >> 16) | (g[3] << 8)));
  header->arg3 = static_cast<int16_t>(static_cast<uint16_t>(g[3] >> 8));
}

// ---- msUserDataSplit -------------------------------------------------------

msUserDataSplit::msUserDataSplit(const TBlock* body) {
  if (body == nullptr) return;
  data = body->data;
  end = body->data + body->length;
  NextField();
}

void msUserDataSplit::NextField() {
  if (data == nullptr) return;
  if (length != 0) ++length;  // the separator that ended the current field
  data += length;
  if (reinterpret_cast<uintptr_t>(data) >= reinterpret_cast<uintptr_t>(end)) {
    length = 0;
    data = nullptr;
    return;
  }
  const ScanPath path = ActiveScanPath();
  for (const char* p = SkipAtLeast(path, data, end, kFieldMarkBound, data); p < end && *p != '\0';) {
    if (*p == '/' || *p == '!') {
      length = static_cast<int32_t>(p - data);
      if (length == 0) ++data;  // an empty field: stand past its separator
      return;
    }
    p = SkipAtLeast(path, p + 1, end, kFieldMarkBound, data);
  }
  length = static_cast<int32_t>(end - data);
}

bool msUserDataSplit::AtEnd() const {
  return data != nullptr && reinterpret_cast<uintptr_t>(data) >= reinterpret_cast<uintptr_t>(end);
}

int32_t ReadField(const msUserDataSplit& split, void* buffer, int32_t size) {
  if (split.IsEmpty()) return 0;
  TBlock target;
  target.Attach(buffer, size);
  return DecodeBlockInto(split, target);
}

// ---- Receive cycle ---------------------------------------------------------

namespace {

// The index of the first "#", "!" or NUL in bytes[0 .. n), n if none.
int32_t FirstFrameMark(const char* bytes, int32_t n) {
  const char* const end = bytes + n;
  const ScanPath path = ActiveScanPath();
  for (const char* p = bytes; p < end; ++p) {
    p = SkipAtLeast(path, p, end, kFrameMarkBound, bytes);
    if (p >= end) break;
    if (*p == '#' || *p == '!' || *p == '\0') return static_cast<int32_t>(p - bytes);
  }
  return n;
}

// Hands frame and every later frame of scanner to sink; false when sink
// stopped.
bool Deliver(FrameScanner& scanner, TBlock* frame, FrameSink sink, void* context) {
  for (; frame != nullptr; frame = scanner.NextFrame()) {
    MsgHeader header;
    DecodeFrameHeader(*frame, &header);
    const TBlock body = FrameBody(*frame);
    if (sink != nullptr && !sink(header, body, context)) return false;
  }
  return true;
}

// Keeps the unconsumed rest of what scanner went through in stream and
// notes what is known about it for the next cycle.
void KeepRest(FrameStream& stream, FrameScanner& scanner, bool goOn) {
  // Offsets into the scanned bytes, taken before stream is replaced.
  const TBlock* scanned = scanner.source;
  const int64_t scannedLength = scanned != nullptr ? scanned->length : 0;
  const int64_t openOffset = goOn && scanner.openStart != nullptr ? scanner.openStart - scanned->data : -1;
  scanner.MoveRemainderTo(stream);
  if (goOn && stream.length > 0) {
    // The tail kept is the end of what was scanned, all of it looked at.
    const int64_t from = scannedLength - stream.length;
    stream.scannedTail.data = stream.data;
    stream.scannedTail.length = stream.length;
    stream.scannedTail.candidate = openOffset >= from ? static_cast<int32_t>(openOffset - from) : -1;
  }
}

}  // namespace

bool ReceiveCycle(FrameStream& stream, const char* bytes, int32_t n, FrameSink sink, void* context) {
  if (bytes == nullptr || n < 0) n = 0;
  if (stream.length > 0 || n == 0) {
    // The frames are cut out of stream itself: MoveRemainderTo replaces
    // it only after the last frame was handed on.
    const FrameStream::ScannedTail known = stream.scannedTail;
    const int32_t before = stream.length;
    const bool resumable = known.data != nullptr && known.data == stream.data && known.length == before;
    // When the kept tail is an unfinished frame and the first mark in the new
    // bytes is its "!" (or a NUL), only the bytes up to that mark join it:
    // after the mark nothing of stream is left unconsumed, and the rest
    // is scanned where it lies, as a read that starts a fresh stream is.
    int32_t joined = n;
    if (resumable && n > 0) {
      const int32_t mark = FirstFrameMark(bytes, n);
      if (mark < n && (bytes[mark] == '\0' || (bytes[mark] == '!' && known.candidate >= 0))) joined = mark + 1;
    }
    if (joined > 0 && stream.Append(bytes, joined) != joined) joined = n;  // no room: as if all were joined
    FrameScanner scanner;
    TBlock* frame = resumable ? scanner.Resume(&stream, before, known.candidate) : scanner.Start(&stream);
    stream.scannedTail = FrameStream::ScannedTail();
    const bool goOn = Deliver(scanner, frame, sink, context);
    if (joined < n && !goOn) {
      // The sink stopped at the completed frame: the rest of the read stays
      // behind whatever is left of stream.
      const int64_t consumedAt = scanner.consumed - stream.data;
      stream.Append(bytes + joined, n - joined);
      scanner.consumed = stream.data + consumedAt;
      joined = n;
    }
    if (joined == n) {
      KeepRest(stream, scanner, goOn);
      return goOn;
    }
    // All of stream is consumed; its buffer is kept for the next tail.
    stream.Clear();
    bytes += joined;
    n -= joined;
  }
  // Nothing kept from earlier reads: frames are cut out of the bytes where
  // they lie, which stay untouched until the cycle ends.
  FrameScanner scanner;
  TBlock view(bytes, n);
  stream.scannedTail = FrameStream::ScannedTail();
  const bool goOn = Deliver(scanner, scanner.Start(&view), sink, context);
  KeepRest(stream, scanner, goOn);
  return goOn;
}

void DiscardStream(FrameStream& stream) {
  stream.Release();
  stream.scannedTail = FrameStream::ScannedTail();
}

}  // namespace natter
