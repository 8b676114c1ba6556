#include "wire/receive.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "unit/guarded_pages.h"
#include "wire/codec.h"
#include "wire/codec_paths.h"
#include "wire/scan_paths.h"
#include "worker/link.h"

namespace natter {
namespace {

using std::string;

string Encode(const void* bytes, size_t n) {
  string out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(n))) + 1, '\0');
  out.resize(static_cast<size_t>(
      SixBitEncode(bytes, &out[0], static_cast<uint32_t>(n), static_cast<int>(out.size()))));
  return out;
}
string Encode(const string& s) { return Encode(s.data(), s.size()); }

// The 16 header characters of a server message about subjectId, of type 7007.
string HeaderText(int32_t subjectId) {
  const uint32_t id = static_cast<uint32_t>(subjectId);
  const uint8_t bytes[12] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                             static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24),
                             0x5F, 0x1B, 0, 0, 0, 0, 0xFF, 0xFF};
  return Encode(bytes, 12);
}

// A server frame: no sequence digit.
string Frame(int32_t subjectId, const string& body = "") { return "#" + HeaderText(subjectId) + body + "!"; }

struct Delivered {
  int32_t subjectId;
  string body;
  bool operator==(const Delivered& o) const { return subjectId == o.subjectId && body == o.body; }
};
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << d.subjectId << ":\"" << d.body << "\"";
}

struct Collector {
  std::vector<Delivered> frames;
  size_t stopAfter = 0;  // 0: never stop

  static bool Sink(const MsgHeader& h, const TBlock& body, void* context) {
    auto* self = static_cast<Collector*>(context);
    EXPECT_EQ(h.type, 7007);
    EXPECT_EQ(h.arg3, -1);
    self->frames.push_back({h.subjectId, string(body.data, static_cast<size_t>(body.length))});
    return self->stopAfter == 0 || self->frames.size() < self->stopAfter;
  }
};

// What streamBlock holds between cycles.
string Stream() {
  return streamBlock.data == nullptr ? string() : string(streamBlock.data, static_cast<size_t>(streamBlock.length));
}

bool Feed(Collector& c, const string& bytes) {
  return ReceiveCycle(bytes.data(), static_cast<int32_t>(bytes.size()), Collector::Sink, &c);
}

// The scan paths this processor runs.
std::vector<ScanPath> ScanPathsHere() {
  std::vector<ScanPath> paths;
  for (ScanPath path : {ScanPath::kPortable, ScanPath::kSse2}) {
    if (ScanPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

// Scanning, header decode and field splitting on one path while in scope.
class ScopedScanPath {
 public:
  explicit ScopedScanPath(ScanPath path) : before_(SwitchScanPath(path)) {}
  ~ScopedScanPath() { SwitchScanPath(before_); }
  ScopedScanPath(const ScopedScanPath&) = delete;
  ScopedScanPath& operator=(const ScopedScanPath&) = delete;

 private:
  ScanPath before_;
};

// streamBlock is shared: every test starts and ends with it empty.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override { streamBlock.Release(); }
  void TearDown() override { streamBlock.Release(); }
};

TEST_F(ReceiveTest, OneReadTable) {
  const string h1 = HeaderText(1);
  const struct {
    const char* name;
    string input;
    std::vector<Delivered> frames;
    string rest;
    int32_t restCapacity;
  } cases[] = {
      {"garbage around a frame", "xx#" + h1 + "ABC!yy#abcde", {{1, "ABC"}}, "yy#abcde", 16},
      {"a later # abandons the earlier", "#abc" + Frame(1), {{1, ""}}, "", 0},
      {"! before any #", "!" + Frame(1), {{1, ""}}, "", 0},
      {"fields stay in the body", Frame(1, "AAA/BBB/"), {{1, "AAA/BBB/"}}, "", 0},
      {"three frames back to back", Frame(1, "A") + Frame(2) + Frame(3, "CC"),
       {{1, "A"}, {2, ""}, {3, "CC"}}, "", 0},
      {"15 characters are no frame", "#" + string(15, 'a') + "!", {}, "", 0},
      {"a short candidate holds nothing back", "#" + string(15, 'a') + "!" + Frame(2), {{2, ""}}, "", 0},
      {"a NUL abandons its candidate", "#" + h1.substr(0, 8) + string(1, '\0') + h1.substr(8) + "B!",
       {}, h1.substr(8) + "B!", 16},
      {"a NUL between frames", Frame(1) + string(1, '\0') + Frame(2), {{1, ""}, {2, ""}}, "", 0},
      {"a NUL drops what is before it", "junk" + string(1, '\0') + "#abcd", {}, "#abcd", 8},
      {"incomplete frame waits", "#" + h1 + "AB", {}, "#" + h1 + "AB", 32},
      {"nothing", "", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamBlock.Release();
    Collector got;
    EXPECT_TRUE(Feed(got, c.input));
    EXPECT_EQ(got.frames, c.frames);
    EXPECT_EQ(Stream(), c.rest);
    EXPECT_EQ(streamBlock.capacity, c.restCapacity);
    EXPECT_EQ(streamBlock.data == nullptr, c.restCapacity == 0);
  }
}

// Every frame is delivered exactly once, in order, wherever the reads cut the
// stream: all two- and three-piece cuts of a stream with garbage, short
// candidates and NUL bytes in it.
TEST_F(ReceiveTest, EverySplitDeliversEachFrameOnce) {
  const string stream = "xx" + Frame(1, "AAA/B") + "#short!" + "junk" + Frame(2) + string(1, '\0') + "#" +
                        HeaderText(9).substr(0, 5) + string(1, '\0') + Frame(3, "C") + "!!" + Frame(4, "DD") +
                        "#" + HeaderText(5).substr(0, 7);
  const std::vector<Delivered> expected = {{1, "AAA/B"}, {2, ""}, {3, "C"}, {4, "DD"}};
  const string rest = "#" + HeaderText(5).substr(0, 7);
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      streamBlock.Release();
      Collector got;
      Feed(got, stream.substr(0, i));
      Feed(got, stream.substr(i, j - i));
      Feed(got, stream.substr(j));
      ASSERT_EQ(got.frames, expected) << "cut at " << i << " and " << j;
      ASSERT_EQ(Stream(), rest) << "cut at " << i << " and " << j;
    }
  }
}

// A frame far longer than one read, behind an abandoned candidate and in
// front of another frame and an unfinished one, arrives once whatever the
// read size; between reads streamBlock holds the tail in a buffer of the
// smallest power of two above its length.
TEST_F(ReceiveTest, FrameGrowingOverManyReads) {
  const string longBody = string(100000, 'x') + "/" + string(5000, 'y');
  const string stream =
      "junk#abandoned" + Frame(6, longBody) + "zz" + Frame(7, "Q") + "#" + HeaderText(8).substr(0, 3);
  for (size_t piece : {3, 1000, 65536}) {
    SCOPED_TRACE(piece);
    streamBlock.Release();
    Collector got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      Feed(got, stream.substr(at, piece));
      if (streamBlock.length > 0) {
        int32_t smallest = 1;
        while (smallest <= streamBlock.length) smallest *= 2;
        ASSERT_EQ(streamBlock.capacity, smallest) << "after the read at " << at;
      }
    }
    EXPECT_EQ(got.frames, (std::vector<Delivered>{{6, longBody}, {7, "Q"}}));
    EXPECT_EQ(Stream(), "#" + HeaderText(8).substr(0, 3));
  }
}

// A sink that stops the cycle has its frame consumed; the frames after it
// stay for the next cycle and are delivered there once.
TEST_F(ReceiveTest, StoppedCycleKeepsLaterFrames) {
  Collector got;
  got.stopAfter = 2;
  EXPECT_FALSE(Feed(got, "zz" + Frame(1) + Frame(2, "B") + "yy" + Frame(3)));
  EXPECT_EQ(got.frames, (std::vector<Delivered>{{1, ""}, {2, "B"}}));
  EXPECT_EQ(Stream(), "yy" + Frame(3));

  got.stopAfter = 0;
  EXPECT_TRUE(ReceiveCycle(nullptr, 0, Collector::Sink, &got));
  EXPECT_EQ(got.frames, (std::vector<Delivered>{{1, ""}, {2, "B"}, {3, ""}}));
  EXPECT_EQ(Stream(), "");
}

// A read that completes the frame kept from the read before, with more frames
// behind it, and a sink that stops at any of them: every frame arrives once
// and in order, and streamBlock ends with the same unfinished tail wherever
// the first read ended.
TEST_F(ReceiveTest, StopAfterACompletedTailKeepsTheRest) {
  const string stream = Frame(1, "AB") + "zz" + Frame(2, "CCC") + Frame(3) + "#" + HeaderText(4).substr(0, 6);
  const std::vector<Delivered> expected = {{1, "AB"}, {2, "CCC"}, {3, ""}};
  const string rest = "#" + HeaderText(4).substr(0, 6);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    for (size_t stop = 1; stop <= expected.size(); ++stop) {
      streamBlock.Release();
      Collector got;
      got.stopAfter = stop;
      // Once the sink has stopped it stops after every frame; a stopped
      // cycle is followed by cycles without new bytes, as the worker does.
      for (const string& read : {stream.substr(0, cut), stream.substr(cut)}) {
        bool goOn = Feed(got, read);
        while (!goOn) goOn = ReceiveCycle(nullptr, 0, Collector::Sink, &got);
      }
      ASSERT_EQ(got.frames, expected) << "cut " << cut << " stop " << stop;
      ASSERT_EQ(Stream(), rest) << "cut " << cut << " stop " << stop;
    }
  }
}

// streamBlock never keeps more than kStreamLimit bytes between reads, and a
// frame sent after the bound was hit still arrives, however the excess came
// about. 17 reads of 64 KiB overflow the bound in the last one.
TEST_F(ReceiveTest, StreamBound) {
  constexpr size_t kRead = 65536;
  constexpr int kReads = 17;
  const string junk(kRead, 'j');
  const string frame = Frame(7, "TAIL");
  const struct {
    const char* name;
    string before;     // sent ahead of the junk
    string lastExtra;  // appended to the last junk read
    size_t frameHead;  // characters of the frame sent in the last junk read
  } cases[] = {
      {"junk without #", "", "", 0},
      {"a # that never ends", "#", "", 0},
      {"a frame starting in the read that overflows", "", "", 10},
      {"a frame after a fresh stale #", "", "#" + string(100, 'q'), 1},
      {"a stale # kept, the frame in the next read", "", "#" + string(100, 'q'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamBlock.Release();
    Collector got;
    Feed(got, c.before);
    for (int r = 0; r < kReads; ++r) {
      Feed(got, r + 1 < kReads ? junk : junk + c.lastExtra + frame.substr(0, c.frameHead));
      ASSERT_LE(streamBlock.length, kStreamLimit);
      if (streamBlock.length > 0) {
        ASSERT_GT(streamBlock.capacity, streamBlock.length);
      }
    }
    Feed(got, frame.substr(c.frameHead));
    EXPECT_EQ(got.frames, (std::vector<Delivered>{{7, "TAIL"}}));
    EXPECT_EQ(Stream(), "");
  }
}

// What MoveRemainderTo keeps of an unconsumed tail around the bound.
TEST_F(ReceiveTest, RemainderAtTheBound) {
  const size_t limit = static_cast<size_t>(kStreamLimit);
  const struct {
    const char* name;
    string tail;
    size_t keptFrom;  // index into tail; tail.size() when nothing is kept
  } cases[] = {
      {"exactly the limit, no #", string(limit, 'j'), 0},
      {"one past the limit, no #", string(limit + 1, 'j'), limit + 1},
      {"# suffix exactly the limit", string(10, 'j') + "#" + string(limit - 1, 'j'), 10},
      {"# suffix one past the limit", string(10, 'j') + "#" + string(limit, 'j'), limit + 11},
      {"the last # counts", "#" + string(limit, 'j') + "#abc", limit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBlock block;
    block.Append(c.tail.data(), static_cast<int32_t>(c.tail.size()));
    FrameScanner scanner;
    EXPECT_EQ(scanner.Start(&block), nullptr);
    TBlock target;
    scanner.MoveRemainderTo(target);
    const string kept = c.tail.substr(c.keptFrom);
    EXPECT_EQ(target.length, static_cast<int32_t>(kept.size()));
    EXPECT_TRUE(target.length == 0 ? target.data == nullptr
                                   : string(target.data, target.length) == kept);
  }
}

TEST_F(ReceiveTest, ScannerWithoutBuffer) {
  FrameScanner scanner;
  EXPECT_EQ(scanner.Start(nullptr), nullptr);
  TBlock empty;
  EXPECT_EQ(scanner.Start(&empty), nullptr);
  EXPECT_EQ(scanner.NextFrame(), nullptr);
  TBlock target;
  target.Append("old", 3);
  scanner.MoveRemainderTo(target);
  EXPECT_EQ(target.data, nullptr);
  EXPECT_EQ(target.length, 0);
}

TEST_F(ReceiveTest, ScannerReturnsFrameContent) {
  const string h = HeaderText(3);
  TBlock block;
  const string bytes = "#" + h + "X/Y!" + "#" + h.substr(0, 4);
  block.Append(bytes.data(), static_cast<int32_t>(bytes.size()));
  FrameScanner scanner;
  TBlock* frame = scanner.Start(&block);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->data, block.data + 1);
  EXPECT_EQ(string(frame->data, frame->length), h + "X/Y");
  EXPECT_EQ(frame->owns, 0);
  MsgHeader header;
  DecodeFrameHeader(*frame, &header);
  EXPECT_EQ(header.subjectId, 3);
  EXPECT_EQ(header.type, 7007);
  const TBlock body = FrameBody(*frame);
  EXPECT_EQ(string(body.data, body.length), "X/Y");
  EXPECT_EQ(scanner.NextFrame(), nullptr);

  TBlock target;
  scanner.MoveRemainderTo(target);
  EXPECT_EQ(string(target.data, target.length), "#" + h.substr(0, 4));
  EXPECT_EQ(target.capacity, 8);
}

// The scanner against the frame rule written out character by character, on
// random blocks of every length up to 300 with frame marks, NUL bytes and other
// low characters at random places: the scanner takes the marks of 64
// characters at a time, and those of the last ones from the 64 that end the
// block, so frames near 64-character borders and at the end are the cases.
// The path switch: the active path is the one chosen, an unavailable one
// gives the portable path, and every x86-64 processor has SSE2.
TEST(ScanPaths, SwitchChoosesAnAvailablePath) {
  EXPECT_TRUE(ScanPathAvailable(ScanPath::kPortable));
#if defined(__x86_64__)
  EXPECT_TRUE(ScanPathAvailable(ScanPath::kSse2));
#endif
  EXPECT_STREQ(ScanPathName(ScanPath::kPortable), "portable");
  EXPECT_STREQ(ScanPathName(ScanPath::kSse2), "sse2");
  const ScanPath first = ActiveScanPath();
  EXPECT_TRUE(ScanPathAvailable(first));
  {
    ScopedScanPath use(ScanPath::kPortable);
    EXPECT_EQ(ActiveScanPath(), ScanPath::kPortable);
  }
  EXPECT_EQ(ActiveScanPath(), first);
  {
    ScopedScanPath use(ScanPath::kSse2);
    EXPECT_EQ(ActiveScanPath(), ScanPathAvailable(ScanPath::kSse2) ? ScanPath::kSse2 : ScanPath::kPortable);
  }
  EXPECT_EQ(ActiveScanPath(), first);
}

// Random characters of the alphabet with frame marks, NUL bytes and other low
// characters at random places, one in about `density`.
void RandomBlock(std::mt19937& rng, char* bytes, size_t n, unsigned density) {
  static const char marks[] = {'#', '!', '\0', ' ', '"'};
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = rng() % density == 0 ? marks[rng() % sizeof marks] : static_cast<char>('<' + rng() % 64);
  }
}

// The frame rule written out character by character: "#" starts a candidate
// (dropping an open one), NUL drops it, "!" ends it and it is a frame when it
// holds 16 characters or more. *open: the offset of the unfinished
// candidate's content, -1 if none.
std::vector<string> RuleFrames(const char* bytes, size_t n, long* open) {
  std::vector<string> frames;
  long start = -1;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == '#') {
      start = static_cast<long>(i) + 1;
    } else if (bytes[i] == '\0') {
      start = -1;
    } else if (bytes[i] == '!' && start >= 0) {
      if (static_cast<long>(i) - start >= kEncodedHeaderLength) {
        frames.push_back(string(&bytes[static_cast<size_t>(start)], i - static_cast<size_t>(start)));
      }
      start = -1;
    }
  }
  *open = start;
  return frames;
}

// The frames a scanner cuts out of the block, and the unfinished candidate.
std::vector<string> ScannedFrames(const char* bytes, size_t n, long* open) {
  TBlock block(bytes, static_cast<int32_t>(n));
  FrameScanner scanner;
  std::vector<string> got;
  for (TBlock* frame = scanner.Start(&block); frame != nullptr && got.size() <= n; frame = scanner.NextFrame()) {
    got.push_back(string(frame->data, static_cast<size_t>(frame->length)));
  }
  *open = scanner.openStart == nullptr ? -1 : scanner.openStart - bytes;
  return got;
}

TEST(FrameScannerRule, FindsWhatTheCharacterRuleFinds) {
  for (ScanPath path : ScanPathsHere()) {
    SCOPED_TRACE(ScanPathName(path));
    ScopedScanPath use(path);
    std::mt19937 rng(0xF4A3);
    for (int round = 0; round < 20000; ++round) {
      const size_t n = rng() % 301;
      std::vector<char> bytes(n);  // exactly the block: a read outside it shows under the sanitizer
      RandomBlock(rng, bytes.data(), n, 2 + rng() % 60);
      long start = -1;
      const std::vector<string> expected = RuleFrames(bytes.data(), n, &start);
      long open = -1;
      ASSERT_EQ(ScannedFrames(bytes.data(), n, &open), expected) << "round " << round << ", " << n << " bytes";
      if (n > 0) {
        ASSERT_EQ(open, start) << "round " << round;
      }
    }
  }
}

// Fields of a body by the splitter, "" for an empty one.
std::vector<string> SplitFields(const TBlock& body) {
  msUserDataSplit split(&body);
  std::vector<string> out;
  for (int guard = 0; split.data != nullptr && guard < 100; ++guard) {
    out.push_back(split.IsEmpty() ? "" : string(split.data, static_cast<size_t>(split.length)));
    split.NextField();
  }
  return out;
}

struct ReceivedFrame {
  MsgHeader header;
  std::vector<string> fields;
};

bool KeepFrame(const MsgHeader& header, const TBlock& body, void* context) {
  static_cast<std::vector<ReceivedFrame>*>(context)->push_back({header, SplitFields(body)});
  return true;
}

// Blocks of every length up to 300 that end where readable memory ends, and
// that start where it starts, on every path: the scanner, the header decode,
// the field splitter and the receive cycle read nothing outside the block,
// without a sanitizer (the 16 and 64 characters looked at in one step are
// where a read past either end would come from), and find what the rule
// finds.
TEST(FrameScannerRule, ReadsNothingOutsideTheBlock) {
  using testing_support::GuardedPages;
  GuardedPages area(4096);
  GuardedPages later(4096);
  for (ScanPath path : ScanPathsHere()) {
    SCOPED_TRACE(ScanPathName(path));
    ScopedScanPath use(path);
    std::mt19937 rng(0x6A4D);
    for (size_t n = 0; n <= 300; ++n) {
      for (int variant = 0; variant < 3; ++variant) {
        std::vector<char> bytes(n);
        RandomBlock(rng, bytes.data(), n, variant == 0 ? 80 : 3 + rng() % 20);
        long start = -1;
        const std::vector<string> expected = RuleFrames(bytes.data(), n, &start);
        // Cut at a random place into a first read and a second one, for the
        // cycle that resumes on a kept tail.
        const size_t cut = n == 0 ? 0 : rng() % (n + 1);
        for (bool atEnd : {true, false}) {
          char* block = reinterpret_cast<char*>(area.Place(n, atEnd));
          if (n > 0) memcpy(block, bytes.data(), n);
          char* tail = reinterpret_cast<char*>(later.Place(n - cut, atEnd));
          if (n > cut) memcpy(tail, bytes.data() + cut, n - cut);
          std::vector<string> got;
          long open = -1;
          std::vector<ReceivedFrame> received;
          std::vector<ReceivedFrame> receivedInTwo;
          const auto scanAndReceive = [&] {
            got = ScannedFrames(block, n, &open);
            DiscardStream();
            ReceiveCycle(block, static_cast<int32_t>(n), KeepFrame, &received);
            DiscardStream();
            ReceiveCycle(block, static_cast<int32_t>(cut), KeepFrame, &receivedInTwo);
            ReceiveCycle(tail, static_cast<int32_t>(n - cut), KeepFrame, &receivedInTwo);
            DiscardStream();
          };
          ASSERT_TRUE(GuardedPages::Run(scanAndReceive))
              << "read outside the block: " << n << " bytes, variant " << variant
              << (atEnd ? ", block at the end of readable memory" : ", block at its start");
          ASSERT_EQ(got, expected) << n << " bytes, variant " << variant;
          if (n > 0) {
            ASSERT_EQ(open, start);
          }
          ASSERT_EQ(received.size(), expected.size());
          ASSERT_EQ(receivedInTwo.size(), expected.size()) << n << " bytes cut at " << cut;
          for (size_t i = 0; i < expected.size(); ++i) {
            const TBlock content(expected[i].data(), static_cast<int32_t>(expected[i].size()));
            MsgHeader header;
            SwitchScanPath(ScanPath::kPortable);
            DecodeFrameHeader(content, &header);
            const std::vector<string> fields = SplitFields(FrameBody(content));
            SwitchScanPath(path);
            for (const std::vector<ReceivedFrame>* r : {&received, &receivedInTwo}) {
              EXPECT_EQ(memcmp(&(*r)[i].header, &header, sizeof header), 0) << n << " bytes, frame " << i;
              EXPECT_EQ((*r)[i].fields, fields) << n << " bytes, frame " << i;
            }
          }
        }
      }
    }
  }
}

// The header decoder against the general codec on the same characters: random
// characters of every value (outside the alphabet too) and every content length
// around the 16 header characters, also the shorter ones the scanner never
// returns.
TEST(FrameHeader, DecodesAsTheCodecDoes) {
  for (ScanPath path : ScanPathsHere()) {
    SCOPED_TRACE(ScanPathName(path));
    ScopedScanPath use(path);
    std::mt19937 rng(0x4EAD);
    for (int round = 0; round < 20000; ++round) {
      string content(static_cast<size_t>(rng() % 24), '\0');
      for (char& c : content) c = static_cast<char>(rng());
      const TBlock frame(content.data(), static_cast<int32_t>(content.size()));
      uint8_t raw[12] = {0};
      if (!content.empty()) {
        SixBitDecodeOn(CodecPath::kPortable, content.data(), raw,
                       static_cast<uint32_t>(content.size() < 16 ? content.size() : 16), 12);
      }
      MsgHeader expected;
      memcpy(&expected, raw, sizeof expected);  // little-endian, packed: the layout on the wire
      MsgHeader got;
      memset(&got, 0x5A, sizeof got);
      DecodeFrameHeader(frame, &got);
      ASSERT_EQ(memcmp(&got, &expected, sizeof got), 0) << "round " << round << ", " << content.size() << " characters";
    }
  }
}

// Walks a body field by field: "" stands for an empty field.
std::vector<string> Fields(const string& body, bool* atEndAfterFirst = nullptr) {
  TBlock view(body.data(), static_cast<int32_t>(body.size()));
  if (atEndAfterFirst != nullptr) *atEndAfterFirst = msUserDataSplit(&view).AtEnd();
  return SplitFields(view);
}

// The field splitter against the rule written out character by character, on
// random bodies of every length up to 100 with separators, NUL bytes and frame
// marks at random places (the splitter looks at sixteen characters at a time
// and at the last ones before the end in one overlapping step).
TEST(MsUserDataSplit, SplitsAsTheCharacterRuleDoes) {
  for (ScanPath path : ScanPathsHere()) {
    SCOPED_TRACE(ScanPathName(path));
    ScopedScanPath use(path);
    std::mt19937 rng(0x5B17);
    const char marks[] = {'/', '!', '\0', '#', '0'};
    for (int round = 0; round < 20000; ++round) {
      const size_t n = rng() % 101;
      const unsigned density = 1 + rng() % 40;  // one mark in this many characters
      // Lies inside a larger buffer, so the overlapping step has bytes before it.
      string storage(n + 32, 'Z');
      for (size_t i = 0; i < n; ++i) {
        storage[16 + i] = rng() % density == 0 ? marks[rng() % sizeof marks] : static_cast<char>('<' + rng() % 64);
      }
      const string body = storage.substr(16, n);

      // The rule: a field ends at "/" or "!"; a NUL ends the search and the field
      // runs to the end; an empty field is passed by one character.
      std::vector<string> expected;
      for (size_t at = 0; at < n && expected.size() < 100;) {
        size_t stop = at;
        while (stop < n && body[stop] != '\0' && body[stop] != '/' && body[stop] != '!') ++stop;
        if (stop < n && body[stop] != '\0') {
          expected.push_back(body.substr(at, stop - at));
          at = stop + 1;
        } else {
          expected.push_back(body.substr(at));
          break;
        }
      }
      const TBlock view(&storage[16], static_cast<int32_t>(n));
      ASSERT_EQ(SplitFields(view), expected) << "round " << round << ", body of " << n;
    }
  }
}

TEST(MsUserDataSplit, FieldsTable) {
  const struct {
    string body;
    std::vector<string> fields;
    bool atEndAfterFirst;
  } cases[] = {
      {"AAA/BBB", {"AAA", "BBB"}, false},
      {"AAA/", {"AAA"}, false},
      {"AAA//BBB", {"AAA", "", "BBB"}, false},
      {"/BBB", {"", "BBB"}, false},
      {"AAA", {"AAA"}, false},
      {"/", {""}, true},
      {"", {}, false},
      {"AAA!BBB", {"AAA", "BBB"}, false},
      {"A//", {"A", ""}, false},
      {string("AA\0B/C", 6), {string("AA\0B/C", 6)}, false},  // a NUL ends the search
  };
  for (const auto& c : cases) {
    bool atEnd = false;
    EXPECT_EQ(Fields(c.body, &atEnd), c.fields) << c.body;
    EXPECT_EQ(atEnd, c.atEndAfterFirst) << c.body;
  }
}

TEST(MsUserDataSplit, NullAndEmptyBody) {
  msUserDataSplit none(nullptr);
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_FALSE(none.AtEnd());
  none.NextField();
  EXPECT_EQ(none.data, nullptr);

  // A header-only frame's body.
  const string frame = HeaderText(1);
  TBlock content(frame.data(), static_cast<int32_t>(frame.size()));
  const TBlock body = FrameBody(content);
  msUserDataSplit split(&body);
  EXPECT_TRUE(split.IsEmpty());
  char buffer[4] = {'*', '*', '*', '*'};
  EXPECT_EQ(ReadField(split, buffer, 4), 0);
  EXPECT_EQ(string(buffer, 4), "****");
}

TEST(ReadField, IntoFixedBuffers) {
  const struct {
    const char* name;
    string value;
    int32_t size;
    int32_t result;
    bool written;
    bool nul;
  } cases[] = {
      {"shorter: NUL follows", "abcdef", 12, 6, true, true},
      {"exact fit: no NUL", "abcdefghijkl", 12, 12, true, false},
      {"too long: untouched", "abcdefghijklm", 12, 13, false, false},
      {"much too long: untouched", string(200, 'x'), 12, 200, false, false},
      {"record of 32 into 32", string(32, 'r'), 32, 32, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const string body = Encode(c.value) + "/" + Encode("next");
    TBlock view(body.data(), static_cast<int32_t>(body.size()));
    msUserDataSplit split(&view);
    string buffer(static_cast<size_t>(c.size) + 1, '*');
    EXPECT_EQ(ReadField(split, &buffer[0], c.size), c.result);
    if (c.written) {
      EXPECT_EQ(buffer.substr(0, c.value.size()), c.value);
      EXPECT_EQ(buffer[c.value.size()], c.nul ? '\0' : '*');
    } else {
      EXPECT_EQ(buffer, string(buffer.size(), '*'));
    }
    // ReadField does not advance; NextField does.
    EXPECT_EQ(ReadField(split, &buffer[0], c.size), c.result);
    split.NextField();
    char next[8];
    EXPECT_EQ(ReadField(split, next, 8), 4);
    EXPECT_STREQ(next, "next");
  }
}

}  // namespace
}  // namespace natter
