// natter-inspect on the streams of a sample conversation (tests/inspect/
// exchange.cc): every frame of either direction, texts in GBK, bytes outside
// frames, a frame that arrives in two reads, and the same stream given as a
// file, on standard input and as a hex dump.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docs/child_process.h"
#include "docs/markdown.h"
#include "exchange.h"
#include "inspect.h"
#include "wire/codec.h"
#include "wire/frame.h"
#include "wire/protocol.h"

namespace natter {
namespace testing {
namespace {

// The path to the natter-inspect binary under test, supplied by the build.
const char kInspect[] = NATTER_INSPECT_BINARY;

// A frame left unfinished at the end of the client's stream.
const char kUnfinished[] = "#3<<<<<";

// One direction of the conversation, joined into a single byte string, together with the exact
// lines expected for it.
struct Stream {
  std::string bytes;
  std::vector<std::string> lines;  // what natter-inspect prints, offsets included
  size_t splitAt = 0;              // a cut inside a frame, for the two-read cases
};

// Each expected line gets the byte offset at which its piece starts. On the client side the first
// piece is the 7 garbage bytes, so the login line starts "@7 ".
Stream StreamOf(Side side) {
  Stream s;
  for (const Piece& p : Exchange()) {
    if (p.from != side) continue;
    // The cut falls halfway through the first piece that is longer than 20 bytes and starts with
    // '#', so it always lands inside a real frame.
    if (s.splitAt == 0 && p.bytes.size() > 20 && p.bytes[0] == '#') s.splitAt = s.bytes.size() + p.bytes.size() / 2;
    s.lines.push_back("@" + std::to_string(s.bytes.size()) + " " + p.line);
    s.bytes += p.bytes;
  }
  // Only the client stream ends with the unfinished frame, which the inspector must report as
  // incomplete after everything before it.
  if (side == Side::kClient) {
    s.lines.push_back("@" + std::to_string(s.bytes.size()) + " incomplete 7 bytes \"#3<<<<<\"");
    s.bytes += kUnfinished;
  }
  return s;
}

// mkstemp fills in the XXXXXX part. A failure is reported through EXPECT but the path is still
// returned, and the caller removes the file after the run.
std::string TempFile(const std::string& bytes) {
  char path[] = "/tmp/natter-inspect-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  return path;
}

// xxd's layout: offset, eight groups of two bytes, two spaces, the text column.
std::string XxdDump(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    char buf[32];
    snprintf(buf, sizeof buf, "%08zx: ", at);
    std::string line = buf;
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      if (at + i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[at + i]);
        snprintf(buf, sizeof buf, "%02x", c);
        line += buf;
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
      } else {
        line += "  ";
      }
      if (i % 2 == 1) line += ' ';
    }
    out += line + " " + text + "\n";
  }
  return out;
}

// xxd -p: plain hex, 30 bytes a line.
std::string PlainHex(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 30) {
    out += inspect::Hex(bytes.data() + at, std::min<size_t>(30, bytes.size() - at)) + "\n";
  }
  return out;
}

// Each value names one way of handing the same stream to the tool. Every way must give the same
// lines.
enum class Input { kFile, kStdin, kStdinTwoReads, kXxd, kPlainHex, kForcedDirection };

struct Case {
  const char* name;
  Side side;
  Input input;
};

// gtest prints the case name in failure messages instead of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InspectStream : public ::testing::TestWithParam<Case> {};

TEST_P(InspectStream, PrintsOneLinePerFrameAndReportsWhatLiesBetween) {
  const Case& c = GetParam();
  const Stream s = StreamOf(c.side);
  RunResult r;
  switch (c.input) {
    case Input::kFile: {
      const std::string path = TempFile(s.bytes);
      // Given a file argument, the tool reads the whole file.
      r = RunProgram({kInspect, path});
      unlink(path.c_str());
      break;
    }
    case Input::kStdin:
      r = RunProgram({kInspect}, {s.bytes});
      break;
    // Feeds the two halves as separate writes to stdin, with "-" naming stdin explicitly.
    case Input::kStdinTwoReads:
      // The second half of a frame arrives 300 ms after the first.
      ASSERT_GT(s.splitAt, 0u);
      r = RunProgram({kInspect, "-"}, {s.bytes.substr(0, s.splitAt), s.bytes.substr(s.splitAt)}, Millis(300));
      break;
    case Input::kXxd:
      // The xxd layout and the plain hex below both go through --hex; the second also names stdin
      // with "-".
      r = RunProgram({kInspect, "--hex"}, {XxdDump(s.bytes)});
      break;
    case Input::kPlainHex:
      r = RunProgram({kInspect, "--hex", "-"}, {PlainHex(s.bytes)});
      break;
    case Input::kForcedDirection:
      // Forcing the direction must give the same lines that detection gives.
      r = RunProgram({kInspect, "--from", c.side == Side::kClient ? "client" : "server"}, {s.bytes});
      break;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  // A clean run writes nothing to stderr.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), s.lines);
}

// The name lambda turns each Case into its test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Exchange, InspectStream,
    ::testing::Values(Case{"ClientFile", Side::kClient, Input::kFile}, Case{"ServerFile", Side::kServer, Input::kFile},
                      Case{"ClientStdin", Side::kClient, Input::kStdin},
                      Case{"ServerStdinTwoReads", Side::kServer, Input::kStdinTwoReads},
                      Case{"ClientStdinTwoReads", Side::kClient, Input::kStdinTwoReads},
                      Case{"ServerXxd", Side::kServer, Input::kXxd},
                      Case{"ClientPlainHex", Side::kClient, Input::kPlainHex},
                      Case{"ClientForced", Side::kClient, Input::kForcedDirection},
                      Case{"ServerForced", Side::kServer, Input::kForcedDirection}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Every protocol type must appear in at least one expected line of the conversation.
TEST(InspectStream, ExchangeCoversEveryMessageType) {
  // The conversation shows every type of the protocol at least once, so the
  // dissector's capture of it does too.
  std::vector<std::string> all;
  for (const Piece& p : Exchange()) all.push_back(p.line);
  const int16_t types[] = {
      C2S_LOGIN, C2S_GET_FRIEND_LIST, C2S_GET_GROUP_LIST, C2S_GET_GROUP_MEMBERS, C2S_PLAYER_6005, C2S_ID_6006,
      C2S_CHAT_TEXT, C2S_PLAYER_VALUE_6008, C2S_PLAYER_VALUE_6009, C2S_SET_USER_KIND, C2S_GROUP_PLAYER,
      C2S_GET_USER, C2S_OWN_PROFILE, C2S_PLAYER_VALUE_6015, C2S_PERIODIC, C2S_ID_TEXT_6019, C2S_RELOGIN,
      S2C_RELOGIN_RESULT, S2C_RECONNECT, C2S_FRIEND_LIST_RECEIVED, C2S_PROMPT_ANSWER, S2C_LOGIN_RESULT,
      S2C_FRIEND_LIST, S2C_GROUP_LIST, S2C_GROUP_MEMBERS, S2C_USER_ONLINE, S2C_CHAT_TEXT, S2C_USER_RESET,
      S2C_GROUP_MEMBER_CHANGE, S2C_USER_RECORD, S2C_USER_STATUS, S2C_GROUP_CHANGE, S2C_PROMPT, S2C_ERROR,
      C2S_KEEPALIVE, S2C_KEEPALIVE_ANSWER};
  for (int16_t t : types) {
    // The spaces around the name stop one type name from being matched inside a longer one.
    const std::string name = " " + inspect::TypeName(t) + " ";
    bool found = false;
    for (const std::string& line : all) found = found || line.find(name) != std::string::npos;
    EXPECT_TRUE(found) << name;
  }
}

// Runs the library directly on the same bytes cut in different ways; the lines must not change.
TEST(StreamInspector, LinesDoNotDependOnHowTheStreamIsCut) {
  for (Side side : {Side::kClient, Side::kServer}) {
    const Stream s = StreamOf(side);
    // Fixed seeds make every run repeatable.
    std::mt19937 random(side == Side::kClient ? 1 : 2);
    for (int run = 0; run < 4; ++run) {
      std::vector<std::string> lines;
      // Default options, so the lines carry "@offset " prefixes just as the expected Stream lines
      // do.
      inspect::StreamInspector inspector({}, [&](const std::string& line) { lines.push_back(line); });
      size_t at = 0;
      while (at < s.bytes.size()) {
        // Run 0 feeds byte by byte, the others in random pieces of 1..64.
        const size_t n = run == 0 ? 1 : 1 + random() % 64;
        const size_t take = std::min(n, s.bytes.size() - at);
        inspector.Feed(s.bytes.data() + at, take);
        at += take;
      }
      // Finish flushes the unfinished tail, which is where the client's "incomplete" line comes
      // from.
      inspector.Finish();
      EXPECT_EQ(lines, s.lines) << "run " << run;
      // Client: the 7 leading bytes. Server: 6 bytes of "junk\r\n" plus the 5-byte "#<<<!". The
      // incomplete tail is not counted as garbage.
      EXPECT_EQ(inspector.garbageBytes(), side == Side::kClient ? 7u : 11u);
    }
  }
}

// ---- Malformed input ------------------------------------------------------

std::string Enc(const std::string& bytes) {
  // The buffer is one byte larger than the encoded length, then cut down to the length
  // SixBitEncode returns.
  std::string out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(bytes.size()))) + 1, '\0');
  out.resize(static_cast<size_t>(
      SixBitEncode(bytes.data(), &out[0], static_cast<uint32_t>(bytes.size()), static_cast<int>(out.size()))));
  return out;
}

std::string Head(int16_t type, int32_t subjectId = 0, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0) {
  // The brace order follows MsgHeader's member order, subjectId first, which is not the order of
  // Head's parameters.
  MsgHeader h{subjectId, type, arg1, arg2, arg3};
  return Enc(std::string(reinterpret_cast<const char*>(&h), sizeof h));
}

// One malformed input, with extra arguments and the exact lines expected.
struct OddCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> lines;
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class InspectOdd : public ::testing::TestWithParam<OddCase> {};

TEST_P(InspectOdd, ShowsWhatItFindsAndGoesOn) {
  const OddCase& c = GetParam();
  // --no-offsets removes the "@n " prefix, so the expected lines below carry none.
  std::vector<std::string> argv = {kInspect, "--no-offsets"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult r = RunProgram(argv, {c.input});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), c.lines);
}

// A valid client keepalive, put after malformed bytes to show the tool picks up again.
const std::string kKeepAlive = "#1" + Head(C2S_KEEPALIVE) + "!";
const char kKeepAliveLine[] = "client #1 C2S_KEEPALIVE subjectId=0 arg1=0 arg2=0 arg3=0";

// Worked sizes: "#1<<<<<" (7 bytes), NUL (1 byte) and "MC?<<<<<<<<!" (12 bytes) make 20 bytes of
// garbage. arg1=1 and arg2=2 form groupId 2 * 65536 + 1 = 131073. Seventy bytes of garbage are
// shown as the first 64 followed by "...".
INSTANTIATE_TEST_SUITE_P(
    Malformed, InspectOdd,
    ::testing::Values(
        OddCase{"NulAbandonsTheFrameItFallsIn", {}, "#1<<<<<" + std::string(1, '\0') + "MC?<<<<<<<<!" + kKeepAlive,
                {R"(garbage 20 bytes "#1<<<<<\x00MC?<<<<<<<<!")", kKeepAliveLine}},
        OddCase{"LaterHashAbandonsAnEarlierStart", {}, "#1<<<" + kKeepAlive,
                {R"(garbage 5 bytes "#1<<<")", kKeepAliveLine}},
        OddCase{"ClientFrameWithoutDigit", {"--from", "client"}, "#" + Head(S2C_KEEPALIVE_ANSWER) + "!",
                {"client #? S2C_KEEPALIVE_ANSWER subjectId=0 arg1=0 arg2=0 arg3=0"}},
        OddCase{"ClientFrameTooShortForAHeader", {}, "#1" + std::string(15, '<') + "!",
                {R"(client #1 short 15 characters "<<<<<<<<<<<<<<<")"}},
        OddCase{"RecordOfTheWrongSize", {}, "#" + Head(S2C_USER_ONLINE) + Enc("abcde") + "!",
                {"server S2C_USER_ONLINE subjectId=0 arg1=0 arg2=0 arg3=0 | user(5)=6162636465"}},
        OddCase{"FieldsNoLayoutClaims", {}, "#" + Head(S2C_USER_RESET, 9) + Enc("x") + "//" + Enc("yz") + "!",
                {"server S2C_USER_RESET subjectId=9 arg1=0 arg2=0 arg3=0 | field1(1)=78 field2(0)= field3(2)=797a"}},
        OddCase{"EmptyName", {}, "#4" + Head(C2S_PLAYER_6005) + "/!",
                {R"(client #4 C2S_PLAYER_6005 subjectId=0 arg1=0 arg2=0 arg3=0 | name="")"}},
        OddCase{"BytesThatAreNoGbk", {}, "#" + Head(S2C_CHAT_TEXT) + Enc("\xff" "A\"\\\t") + "!",
                {R"(server S2C_CHAT_TEXT subjectId=0 arg1=0 arg2=0 arg3=0 kind=server | text="\xffA\"\\\t")"}},
        OddCase{"AllOnesFieldReadsMinusOne", {}, "#" + Head(S2C_USER_STATUS, -1, -1, -1, 0) + "!",
                {"server S2C_USER_STATUS subjectId=-1 arg1=-1 arg2=-1 arg3=0 change=presence online=yes"}},
        OddCase{"GroupIdSplitOverTwoArgs", {}, "#" + Head(S2C_CHAT_TEXT, 7, 1, 2, 2) + Enc("hi") + "!",
                {R"(server S2C_CHAT_TEXT subjectId=7 arg1=1 arg2=2 arg3=2 kind=group groupId=131073 | text="hi")"}},
        OddCase{"OnlyGarbage", {}, "hello!\r\n", {R"(garbage 8 bytes "hello!\r\n")"}},
        OddCase{"OneByteOfGarbageAndAnOpenHash", {}, "x" + kKeepAlive + "#",
                {R"(garbage 1 byte "x")", kKeepAliveLine, R"(incomplete 1 byte "#")"}},
        OddCase{"LongGarbageIsShortened", {}, std::string(70, 'z'),
                {"garbage 70 bytes \"" + std::string(64, 'z') + "\"..."}},
        OddCase{"Empty", {}, "", {}}),
    [](const ::testing::TestParamInfo<OddCase>& info) { return std::string(info.param.name); });

// ---- Login keys ------------------------------------------------------------

std::string KeyBytes(uint32_t key) {
  // Little-endian regardless of the host, matching what Bytes(kKey) gives in the conversation on a
  // little-endian host.
  std::string b;
  for (int i = 0; i < 4; ++i) b += static_cast<char>((key >> (8 * i)) & 0xFF);
  return b;
}

// The key halves go into arg1 and arg2 and the digit is always 1. An empty body gives a
// header-only frame.
std::string LoginFrame(int16_t type, int32_t player, uint32_t key, const std::string& body) {
  return "#1" + Head(type, player, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))) + body +
         "!";
}

// One login-related frame, with its expected line both with keys hidden and with keys shown.
struct KeyCase {
  const char* name;
  std::string input;
  std::string hidden;  // the line without --show-keys
  std::string shown;   // the line with --show-keys
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class InspectKeys : public ::testing::TestWithParam<KeyCase> {};

// Runs the binary twice, with and without --show-keys, and then runs the library once with default
// options.
TEST_P(InspectKeys, HidesLoginKeysUnlessAskedFor) {
  const KeyCase& c = GetParam();
  const RunResult hidden = RunProgram({kInspect, "--no-offsets"}, {c.input});
  EXPECT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_EQ(Lines(hidden.out), std::vector<std::string>{c.hidden});
  const RunResult shown = RunProgram({kInspect, "--no-offsets", "--show-keys"}, {c.input});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(Lines(shown.out), std::vector<std::string>{c.shown});
  // The library hides them by default too.
  std::vector<std::string> lines;
  inspect::StreamInspector inspector({}, [&](const std::string& line) { lines.push_back(line); });
  inspector.Feed(c.input.data(), c.input.size());
  inspector.Finish();
  // The library keeps offsets by default, so its line starts "@0 ".
  EXPECT_EQ(lines, std::vector<std::string>{"@0 " + c.hidden});
}

// Worked halves: 0x12345678 gives arg1 0x5678 = 22136 and arg2 0x1234 = 4660. 0xFEDCBA98 gives
// -17768 and -292 as int16_t, and its 5-byte body dumps as 98badcfe78. 0x00BC614E = 12345678 gives
// 24910 and 188. For the last case, arg2=1 and arg1=10006 give playerId 65536 + 10006 = 75542.
INSTANTIATE_TEST_SUITE_P(
    LoginKeys, InspectKeys,
    ::testing::Values(
        KeyCase{"Login", LoginFrame(C2S_LOGIN, 10005, 55555, Enc(KeyBytes(55555))),
                "client #1 C2S_LOGIN subjectId=10005 arg1=<hidden> arg2=<hidden> arg3=0 loginKey=<hidden> | "
                "loginKey=<hidden>",
                "client #1 C2S_LOGIN subjectId=10005 arg1=-9981 arg2=0 arg3=0 loginKey=55555 | loginKey=55555"},
        KeyCase{"LoginKeyWithBothHalves", LoginFrame(C2S_LOGIN, 10002, 0x12345678u, Enc(KeyBytes(0x12345678u))),
                "client #1 C2S_LOGIN subjectId=10002 arg1=<hidden> arg2=<hidden> arg3=0 loginKey=<hidden> | "
                "loginKey=<hidden>",
                "client #1 C2S_LOGIN subjectId=10002 arg1=22136 arg2=4660 arg3=0 loginKey=305419896 | "
                "loginKey=305419896"},
        KeyCase{"LoginKeyFieldOfTheWrongSize", LoginFrame(C2S_LOGIN, 7, 0xFEDCBA98u, Enc(KeyBytes(0xFEDCBA98u) + "x")),
                "client #1 C2S_LOGIN subjectId=7 arg1=<hidden> arg2=<hidden> arg3=0 loginKey=<hidden> | "
                "loginKey(5)=<hidden>",
                "client #1 C2S_LOGIN subjectId=7 arg1=-17768 arg2=-292 arg3=0 loginKey=4275878552 | "
                "loginKey(5)=98badcfe78"},
        KeyCase{"Relogin", LoginFrame(C2S_RELOGIN, 10005, 0x00BC614Eu, ""),
                "client #1 C2S_RELOGIN subjectId=10005 arg1=<hidden> arg2=<hidden> arg3=0 loginKey=<hidden>",
                "client #1 C2S_RELOGIN subjectId=10005 arg1=24910 arg2=188 arg3=0 loginKey=12345678"},
        // Other frames' arguments are no secret.
        KeyCase{"OtherTypesKeepTheirArguments", "#1" + Head(C2S_GROUP_PLAYER, 20002, 10006, 1, 1) + "!",
                "client #1 C2S_GROUP_PLAYER subjectId=20002 arg1=10006 arg2=1 arg3=1 playerId=75542",
                "client #1 C2S_GROUP_PLAYER subjectId=20002 arg1=10006 arg2=1 arg3=1 playerId=75542"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The first help line is the usage line and must name the option.
TEST(InspectTool, HelpAndReferenceNameTheKeyOption) {
  const RunResult help = RunProgram({kInspect, "--help"});
  EXPECT_EQ(help.status, 0);
  const std::vector<std::string> lines = Lines(help.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("[--show-keys]"), std::string::npos) << lines[0];
  EXPECT_NE(help.out.find("hidden unless asked for"), std::string::npos) << help.out;
  // docs/protocol.md shows the same usage line.
  const std::string doc = ReadFile(std::string(NATTER_SOURCE_DIR) + "/docs/protocol.md");
  // The usage line without its "usage: " prefix must appear in the reference as a whole line.
  EXPECT_NE(doc.find(lines[0].substr(std::string("usage: ").size()) + "\n"), std::string::npos);
}

// The examples in docs/protocol.md ("Reading a capture"): their output lines
// are what natter-inspect prints for their input, given their args.
TEST(InspectTool, PrintsWhatTheProtocolReferenceShows) {
  const std::string doc = ReadFile(std::string(NATTER_SOURCE_DIR) + "/docs/protocol.md");
  // Only blocks marked "example" whose argument is "inspect" are run.
  const std::vector<Marked> examples = MarkedBlocks(doc, "example");
  int checked = 0;
  for (const Marked& m : examples) {
    if (m.argument != "inspect") continue;
    SCOPED_TRACE("docs/protocol.md:" + std::to_string(m.line));
    std::vector<std::string> argv = {kInspect};
    std::string input;
    std::vector<std::string> output;
    std::string key;
    for (const std::string& line : Lines(m.code)) {
      // A line starting with a space continues the previous key. Otherwise its first word is the
      // key and the rest is the value.
      const bool more = !line.empty() && line[0] == ' ';
      const std::string value = line.substr(line.find_first_not_of(' ', more ? 0 : line.find(' ')));
      if (!more) key = line.substr(0, line.find(' '));
      if (key == "args") argv.push_back(value);
      // Input lines are joined with no separator, while each output line stays separate.
      if (key == "input") input += value;
      if (key == "output") output.push_back(value);
    }
    ASSERT_FALSE(input.empty());
    const RunResult r = RunProgram(argv, {input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lines(r.out), output);
    ++checked;
  }
  // Exactly three examples must be found, so one that is dropped or mislabelled fails the test.
  EXPECT_EQ(checked, 3);
}

// tshark's follow output of the committed capture (tshark -q -z
// follow,tcp,raw,N and follow,tcp,hex,N for its two connections): both sides
// in capture order, each line marked with its node; --from picks one side.
// The lines are those recorded with the capture for the dissector.
TEST(InspectTool, ReadsTsharkFollowOutput) {
  // exchange.expected holds the lines recorded together with the capture, without offsets.
  const std::string fixtures = std::string(NATTER_SOURCE_DIR) + "/tests/inspect/fixtures/";
  const std::vector<std::string> expected = Lines(ReadFile(fixtures + "exchange.expected"));
  auto side = [](const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> rawLines;
  for (const char* format : {"raw", "hex"}) {
    SCOPED_TRACE(format);
    const std::string path = fixtures + "exchange.follow-" + format;
    // On follow output, each line is marked with its node, "@0:" or "@1:", before the offset.
    const RunResult both = RunProgram({kInspect, "--hex", path});
    ASSERT_EQ(both.status, 0) << both.err;
    const std::vector<std::string> lines = Lines(both.out);
    if (rawLines.empty()) rawLines = lines;
    // The raw format sets the reference lines and the hex format must match them.
    EXPECT_EQ(lines, rawLines) << "raw and hex give the same lines";

    // Without the offsets: each direction's frames in the recorded order, and
    // all lines the recorded ones (garbage is reported when the next frame of
    // its side comes, so its place among the other side's lines may differ).
    std::vector<std::string> bare;
    for (const std::string& l : lines) {
      ASSERT_TRUE(l.rfind("@0:", 0) == 0 || l.rfind("@1:", 0) == 0) << l;
      // Everything up to the first space, the node and offset, is removed.
      bare.push_back(l.substr(l.find(' ') + 1));
    }
    EXPECT_EQ(side(bare, "client "), side(expected, "client "));
    EXPECT_EQ(side(bare, "server "), side(expected, "server "));
    // The sorted comparison checks the whole set of lines, while the per-side comparisons above
    // check order within each direction.
    EXPECT_EQ(sorted(bare), sorted(expected));

    // One side alone: its lines, with plain offsets.
    for (const char* from : {"client", "server"}) {
      const RunResult one = RunProgram({kInspect, "--hex", "--from", from, path});
      ASSERT_EQ(one.status, 0) << one.err;
      std::vector<std::string> want;
      const std::string tag = std::string(from) == "client" ? "@0:" : "@1:";
      // "@0:123 client ..." becomes "@123 client ...": with --from, the node mark disappears and
      // the rest of the offset stays.
      for (const std::string& l : side(lines, tag)) want.push_back("@" + l.substr(3));
      EXPECT_EQ(Lines(one.out), want) << from;
    }
  }
}

// Unreadable input exits with 1 and a misused option exits with 2; in both cases stdout stays
// empty and stderr names the problem.
TEST(InspectTool, RefusesWhatItCannotRead) {
  struct Bad {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;
  };
  const Bad cases[] = {
      {{"/nonexistent/capture.bin"}, "", 1, "cannot open /nonexistent/capture.bin"},
      {{"--hex"}, "2331 3c3x\n", 1, "line 1: not a hex digit: 'x'"},
      {{"--hex"}, "2331\n3c3\n", 1, "line 2: odd number of hex digits"},
      {{"--hex"}, "Follow: tcp,raw\n2331\n\t23zz\n", 1, "not tshark's follow output: line 3: not a hex digit"},
      {{"--hex"}, "=====\n2331\n\t233\n", 1, "not tshark's follow output: line 3: odd number of hex digits"},
      {{"--hex"}, "=====\n00000000  2331 3c\n", 1, "line 2: not a hex byte at column 13"},
      {{"--hex"}, "=====\n0000000x  23 31\n", 1, "line 2: expected an offset and hex bytes"},
      {{"--from", "sideways"}, "", 2, "--from takes client, server or auto"},
      {{"--colour"}, "", 2, "unknown option '--colour'"},
  };
  for (const Bad& b : cases) {
    std::vector<std::string> argv = {kInspect};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    const RunResult r = RunProgram(argv, {b.input});
    // Reporting the first argument is enough to tell which case failed.
    EXPECT_EQ(r.status, b.status) << b.args[0];
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace testing
}  // namespace natter
