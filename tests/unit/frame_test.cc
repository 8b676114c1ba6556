/*
 * Tests for building and sending client frames. BuildFrame writes "#", a digit from frameSequence,
 * the 16-character encoded header, each segment's encoded value with an optional "/", and a
 * closing "!" into the shared sendBlock under frameMutex. SendFrame writes that frame to
 * sendBlock's socket. The fixture resets the counter and the send buffer around each test, so
 * every test's first frame carries digit 1 and each expected string can be written out in full.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "socket_pair.h"
#include "wire/codec.h"
#include "wire/receive.h"
#include "worker/link.h"

namespace natter {
namespace {

// Sizes the string for SixBitEncodedLength(n) plus one spare character, then shrinks it to the
// count SixBitEncode reports having written.
std::string Encode(const void* bytes, size_t n) {
  std::string out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(n))) + 1, '\0');
  out.resize(static_cast<size_t>(
      SixBitEncode(bytes, &out[0], static_cast<uint32_t>(n), static_cast<int>(out.size()))));
  return out;
}

// The three args default to zero, so Header(1, 6001) fills only subjectId and type.
MsgHeader Header(int32_t subjectId, int16_t type, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0) {
  MsgHeader h;
  h.subjectId = subjectId;
  h.type = type;
  h.arg1 = arg1;
  h.arg2 = arg2;
  h.arg3 = arg3;
  return h;
}

// Every test here starts from a counter whose next digit is "1", an empty
// send buffer without a socket, and puts them back that way.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetShared(); }
  void TearDown() override { ResetShared(); }

  // frameMutex guards both globals because the send path reads and writes them under the same
  // lock.
  static void ResetShared() {
    platform::MutexLock lock(frameMutex);
    frameSequence.Restart();
    sendBlock.Clear();
    sendBlock.socket.Set(platform::kNoSocket);
  }

  // Holds the lock across the build and the copy, so the returned text is the frame just built.
  // The check ties BuildFrame's return value to sendBlock.length.
  static std::string Build(const MsgHeader& h, const std::vector<FrameSegment>& segments = {}) {
    platform::MutexLock lock(frameMutex);
    const int32_t n = BuildFrame(h, segments.data(), static_cast<int>(segments.size()));
    EXPECT_EQ(n, sendBlock.length);
    return std::string(sendBlock.data, static_cast<size_t>(sendBlock.length));
  }
};

// Nineteen calls give 1 to 9, 1 to 9, then 1, so the digit wraps to 1 and never yields 0. Restart
// makes the next value 1 even in the middle of a cycle.
TEST(SequenceCounter, RunsOneToNineAndRestarts) {
  SequenceCounter counter;
  std::string digits;
  for (int i = 0; i < 19; ++i) digits += std::to_string(counter.Next());
  EXPECT_EQ(digits, "1234567891234567891");
  counter.Next();
  counter.Restart();
  EXPECT_EQ(counter.Next(), 1);
}

TEST_F(FrameTest, KnownHeaderEncodings) {
  EXPECT_EQ(Build(Header(1, 6001)), "#1=<<<<UAG<<<<<<<<!");
  // Restarting here lets the second frame also start "#1".
  frameSequence.Restart();
  EXPECT_EQ(Build(Header(0, 8001)), "#1<<<<<MC?<<<<<<<<!");
}

TEST_F(FrameTest, SequenceDigitInEveryFrame) {
  std::string digits;
  // Index 1 of every frame is the sequence digit; ten frames show the wrap from 9 back to 1.
  for (int i = 0; i < 10; ++i) digits += Build(Header(0, 8001))[1];
  EXPECT_EQ(digits, "1234567891");
  {
    platform::MutexLock lock(frameMutex);
    frameSequence.Restart();
  }
  EXPECT_EQ(Build(Header(0, 8001))[1], '1');
}

// A FrameSegment is {bytes, length, slash}. A null pointer or zero length adds no characters, and
// the flag appends "/" after the value, even an empty one.
TEST_F(FrameTest, SegmentsAndSizes) {
  const std::string head = Encode("\x07\0\0\0\x77\x17\0\0\0\0\0\0", 12);  // id 7, type 6007
  const uint8_t four[4] = {1, 2, 3, 4};
  const std::string record(168, '\x5C');
  const std::string text = "hello";
  const struct {
    const char* name;
    std::vector<FrameSegment> segments;
    std::string body;
  } cases[] = {
      {"no body", {}, ""},
      {"empty value, no slash", {{"", 0, false}}, ""},
      {"empty value, slash", {{"", 0, true}}, "/"},
      {"null bytes count as empty", {{nullptr, 5, true}}, "/"},
      {"4-byte value", {{four, 4, false}}, "=>==@<"},
      {"168-byte record", {{record.data(), 168, false}}, Encode(record.data(), 168)},
      {"text, empty, text with trailing slash",
       {{text.data(), 5, true}, {"", 0, true}, {four, 4, true}},
       Encode(text.data(), 5) + "//" + "=>==@<" + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the counter so its frame begins "#1".
    ResetShared();
    EXPECT_EQ(Build(Header(7, 6007), c.segments), "#1" + head + c.body + "!");
  }
  // The sizes that follow: 19, 20, 25 and 243 characters.
  ResetShared();
  // Sizes are 19 = 2 + 16 + 1 with no body, +1 for a lone "/", +6 for four bytes, and +224 for 168
  // bytes (243 − 19).
  EXPECT_EQ(Build(Header(7, 6007)).size(), 19u);
  EXPECT_EQ(Build(Header(7, 6007), {{"", 0, true}}).size(), 20u);
  EXPECT_EQ(Build(Header(7, 6007), {{four, 4, false}}).size(), 25u);
  EXPECT_EQ(Build(Header(7, 6007), {{record.data(), 168, false}}).size(), 243u);
}

// A warm pool serves a frame of any number of segments with one block: each
// piece goes back to the pool before the next is encoded.
TEST_F(FrameTest, OneBlockOutAtATime) {
  // Draining blockPool under the lock and deleting each block makes count show exactly how many
  // blocks BuildFrame returns to the pool.
  platform::MutexLock lock(frameMutex);
  UserGlobeBlock::UserBlock* b = nullptr;
  while (blockPool.Take(b)) delete b;
  const FrameSegment segments[] = {{"a", 1, true}, {"bb", 2, true}, {"ccc", 3, false}};
  BuildFrame(Header(1, 6011), segments, 3);
  EXPECT_EQ(blockPool.count, 1);
  BuildFrame(Header(1, 6011), segments, 3);
  EXPECT_EQ(blockPool.count, 1);
}

// A 9000-byte value needs more than 8192 characters, so sendBlock must grow. The substring from 18
// that drops the final "!" is the body alone.
TEST_F(FrameTest, LongBodyGrowsSendBlock) {
  const std::string body(9000, 'z');
  const std::string frame = Build(Header(1, 6007), {{body.data(), 9000, false}});
  EXPECT_EQ(frame.size(), 2u + 16u + static_cast<size_t>(SixBitEncodedLength(9000)) + 1u);
  EXPECT_GT(sendBlock.capacity, 8192);
  EXPECT_EQ(frame.substr(18, frame.size() - 19), Encode(body.data(), body.size()));
}

// What a sender puts in the header is what a receiver reads: 16-bit fields
// sign-extend, a 32-bit value survives the split over arg1/arg2.
TEST_F(FrameTest, HeaderSurvivesTheWire) {
  // The 32-bit value is split into arg1 and arg2 with LowHalf and HighHalf. Casting 0xFFFF into
  // arg3 must decode back as −1.
  const int32_t wide = -123456789;
  const MsgHeader sent = Header(-2, 7999, LowHalf(wide), HighHalf(wide), static_cast<int16_t>(0xFFFF));
  const std::string frame = Build(sent);
  // The receiver sees the content after "#" and the digit.
  TBlock content(frame.data() + 2, static_cast<int32_t>(frame.size()) - 3);
  MsgHeader got;
  DecodeFrameHeader(content, &got);
  EXPECT_EQ(got.subjectId, -2);
  EXPECT_EQ(got.type, 7999);
  EXPECT_EQ(got.arg3, -1);
  EXPECT_EQ(static_cast<int>(got.arg3), -1);
  EXPECT_EQ(JoinArgs(got.arg1, got.arg2), wide);
}

// The second frame returns 23: 2 + 16 header characters, 3 for "hi", 1 for "/", and 1 for "!". Its
// digit is 2 because the counter runs on between sends.
TEST_F(FrameTest, SendFrameWritesTheWholeFrameOnce) {
  test_support::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  {
    platform::MutexLock lock(frameMutex);
    sendBlock.socket.Set(pair.near());
  }
  const std::string text = "hi";
  const FrameSegment segments[] = {{text.data(), 2, true}};
  EXPECT_EQ(SendFrame(Header(0, 8001)), 19);
  EXPECT_EQ(SendFrame(Header(5, 6007), segments, 1), 2 + 16 + 3 + 1 + 1);
  EXPECT_EQ(pair.ReadFar(), "#1<<<<<MC?<<<<<<<<!#2" + Encode("\x05\0\0\0\x77\x17\0\0\0\0\0\0", 12) +
                                Encode("hi", 2) + "/!");
}

// The fourth argument makes the call take at least that many ticks; the whole 19-character frame
// still arrives.
TEST_F(FrameTest, SendFramePausesOnTheClock) {
  test_support::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  {
    platform::MutexLock lock(frameMutex);
    sendBlock.socket.Set(pair.near());
  }
  const uint32_t before = clock::TickCount();
  EXPECT_EQ(SendFrame(Header(0, 8001), nullptr, 0, 2000), 19);
  EXPECT_GE(clock::TickCount() - before, 2000u);
  EXPECT_EQ(pair.ReadFar().size(), 19u);
}

// Without a connection the frame is lost; the next one is built cleanly.
TEST_F(FrameTest, SendFrameWithoutConnection) {
  // With no socket the send returns a negative value, yet the digit is used up: the next frame
  // carries 2.
  EXPECT_LT(SendFrame(Header(0, 8001)), 0);
  test_support::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  {
    platform::MutexLock lock(frameMutex);
    sendBlock.socket.Set(pair.near());
  }
  EXPECT_EQ(SendFrame(Header(0, 8001)), 19);
  EXPECT_EQ(pair.ReadFar(), "#2<<<<<MC?<<<<<<<<!");
}

}  // namespace
}  // namespace natter
