/*
 * Tests for the host's request functions. The fixture plugs a FrameTap socket into sendBlock and
 * installs a recording host, so every frame a request sends can be read back byte for byte. The
 * tests check the exact frames each request sends, and that refused requests return 1 and leave
 * the sequence and sendBlock untouched. They also check return values while the connection is
 * down, the pause before sendIdText6019, and how setUserKind updates the roster kind and reports
 * through onUserState.
 */
#include "requests/host_requests.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_harness.h"
#include "platform/clock.h"
#include "requests/worker_requests.h"
#include "worker/link.h"

namespace natter {
namespace {

using namespace test_support;  // NOLINT

// The tap member is built before SetUp runs. TearDown installs a silent host so code that runs
// after a test calls no recording callback.
class HostRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRosterAndTimers();
    rec.Reset();
    SetHostRecord(RecordingHost());
  }
  void TearDown() override {
    rec.Reset();
    ResetRosterAndTimers();
    SetHostRecord(SilentHost());
  }

  // Both readers take frameMutex, the lock the send path uses for sendBlock and frameSequence.
  static std::string SendBlockBytes() {
    platform::MutexLock lock(frameMutex);
    return std::string(sendBlock.data, static_cast<size_t>(sendBlock.length));
  }
  static int32_t Sequence() {
    platform::MutexLock lock(frameMutex);
    return frameSequence.value;
  }

  FrameTap tap;
  Recorder& rec = Recorder::Get();
};

// Fills kOwnProfileSize bytes with a position-dependent pattern, so a shifted or dropped byte
// changes the encoded body.
std::string Profile() {
  std::string p(kOwnProfileSize, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 7 + 1);
  return p;
}

// Requests that take a player id or a name send the name only when the id is 0, and arg3 keeps
// only the low 16 bits (0x12345 gives 0x2345). sendGroupPlayer splits its second argument over
// arg1 and arg2 (0x00012345 gives 0x2345 and 0x0001). Only sendOwnProfile and sendIdText6019
// return the socket write's count; the rest return 0.
TEST_F(HostRequestTest, EachRequestSendsItsFrameByteForByte) {
  static const std::string profile = Profile();
  const std::string abc = Enc(std::string("abc"));
  const std::string hello = Enc(std::string("hello"));
  struct Row {
    const char* what;
    std::function<int32_t()> call;
    bool returnsWrite;  // the result is the socket write's, not 0
    MsgHeader header;
    std::string body;
  };
  const Row rows[] = {
      // A non-zero id wins: the name is not sent. #dH!
      {"6015 by id", [] { return sendPlayerValue6015(42, 0x12345, "abc"); }, false,
       Hdr(C2S_PLAYER_VALUE_6015, 42, 0, 0, 0x2345), ""},
      // By name: #dHN/!
      {"6015 by name", [] { return sendPlayerValue6015(0, 7, "abc"); }, false, Hdr(C2S_PLAYER_VALUE_6015, 0, 0, 0, 7),
       abc + "/"},
      {"6008 by id", [] { return sendPlayerValue6008(42, 7, "abc"); }, false, Hdr(C2S_PLAYER_VALUE_6008, 42, 0, 0, 7),
       ""},
      {"6008 by name", [] { return sendPlayerValue6008(0, -1, "abc"); }, false, Hdr(C2S_PLAYER_VALUE_6008, 0, 0, 0, -1),
       abc + "/"},
      {"6009 by id", [] { return sendPlayerValue6009(-42, 7, nullptr); }, false,
       Hdr(C2S_PLAYER_VALUE_6009, -42, 0, 0, 7), ""},
      {"6009 by name", [] { return sendPlayerValue6009(0, 7, "abc"); }, false, Hdr(C2S_PLAYER_VALUE_6009, 0, 0, 0, 7),
       abc + "/"},
      {"group player by id", [] { return sendGroupPlayer(0, 0x00012345, 3, "abc"); }, false,
       Hdr(C2S_GROUP_PLAYER, 0, 0x2345, 0x0001, 3), ""},
      {"group player by name", [] { return sendGroupPlayer(77, 0, 0x10002, "abc"); }, false,
       Hdr(C2S_GROUP_PLAYER, 77, 0, 0, 2), abc + "/"},
      {"6005 by id", [] { return sendPlayer6005(42, "abc"); }, false, Hdr(C2S_PLAYER_6005, 42), ""},
      {"6005 by name", [] { return sendPlayer6005(0, "abc"); }, false, Hdr(C2S_PLAYER_6005, 0), abc + "/"},
      {"6006", [] { return sendId6006(-9); }, false, Hdr(C2S_ID_6006, -9), ""},
      // #dHT!
      {"chat by id", [] { return sendChatText(42, 5, "hello", "abc"); }, false, Hdr(C2S_CHAT_TEXT, 42, 0, 0, 5), hello},
      // #dHN/T!
      {"chat by name", [] { return sendChatText(0, 5, "hello", "abc"); }, false, Hdr(C2S_CHAT_TEXT, 0, 0, 0, 5),
       abc + "/" + hello},
      {"set kind", [] { return setUserKind(31, 0x105); }, false, Hdr(C2S_SET_USER_KIND, 31, 0, 0, 0x105), ""},
      {"own profile", [] { return sendOwnProfile(profile.data()); }, true, Hdr(C2S_OWN_PROFILE, 0),
       Enc(profile)},
      {"id text", [] { return sendIdText6019(8, "hello"); }, true, Hdr(C2S_ID_TEXT_6019, 8), hello},
      {"id text empty", [] { return sendIdText6019(8, ""); }, true, Hdr(C2S_ID_TEXT_6019, 8), ""},
      {"id text null", [] { return sendIdText6019(8, nullptr); }, true, Hdr(C2S_ID_TEXT_6019, 8), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The expected digit is read before the call, because the call advances the counter.
    const std::string expected = ClientFrame(NextDigit(), row.header, row.body);
    const int32_t result = row.call();
    EXPECT_EQ(tap.TakeRaw(), expected);
    EXPECT_EQ(result, row.returnsWrite ? static_cast<int32_t>(expected.size()) : 0);
  }
  // The profile encodes to 224 characters, the same as the 168-byte record in the frame tests.
  EXPECT_EQ(Enc(profile).size(), 224u);
}

// A first send puts the counter and sendBlock into a known, non-empty state. Each refusal must
// then return 1 with both unchanged, which shows it stops before a frame is built.
TEST_F(HostRequestTest, RefusedRequestsSendNothingAndKeepTheSequence) {
  sendId6006(1);
  tap.TakeRaw();
  const std::string sendBlockBefore = SendBlockBytes();
  const int32_t sequenceBefore = Sequence();
  struct Row {
    const char* what;
    std::function<int32_t()> call;
  };
  const Row rows[] = {
      {"6005 empty name", [] { return sendPlayer6005(0, ""); }},
      {"6005 null name", [] { return sendPlayer6005(0, nullptr); }},
      {"6015 null name", [] { return sendPlayerValue6015(0, 1, nullptr); }},
      {"6008 empty name", [] { return sendPlayerValue6008(0, 1, ""); }},
      {"6009 null name", [] { return sendPlayerValue6009(0, 1, nullptr); }},
      {"group player without player", [] { return sendGroupPlayer(5, 0, 1, ""); }},
      {"chat empty text", [] { return sendChatText(42, 0, "", "abc"); }},
      {"chat null text", [] { return sendChatText(42, 0, nullptr, "abc"); }},
      {"chat without player", [] { return sendChatText(0, 0, "hi", nullptr); }},
      {"profile null", [] { return sendOwnProfile(nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(), 1);
    EXPECT_EQ(tap.TakeRaw(), "");
    EXPECT_EQ(Sequence(), sequenceBefore);
    EXPECT_EQ(SendBlockBytes(), sendBlockBefore);
  }
}

// While unplugged, the requests that ignore the write still return 0, and the two that return the
// write's result give −1.
TEST_F(HostRequestTest, RequestsWhileTheConnectionIsDownReturnAsUsual) {
  static const std::string profile = Profile();
  tap.Unplug();
  EXPECT_EQ(sendPlayer6005(42, nullptr), 0);
  EXPECT_EQ(sendChatText(0, 1, "hi", "abc"), 0);
  EXPECT_EQ(sendGroupPlayer(1, 2, 3, nullptr), 0);
  EXPECT_EQ(sendId6006(4), 0);
  EXPECT_EQ(setUserKind(4, 1), 0);
  EXPECT_EQ(sendOwnProfile(profile.data()), -1);
  EXPECT_EQ(sendIdText6019(4, "x"), -1);
  EXPECT_EQ(tap.TakeRaw(), "");
}

// sendId6006 returns in under 100 ticks, while sendIdText6019 takes at least 100. Both frames are
// sent.
TEST_F(HostRequestTest, IdTextPausesBeforeItIsSent) {
  uint32_t before = clock::TickCount();
  sendId6006(1);
  EXPECT_LT(clock::TickCount() - before, 100u);

  before = clock::TickCount();
  sendIdText6019(1, "");
  EXPECT_GE(clock::TickCount() - before, 100u);
  EXPECT_EQ(tap.Take().size(), 2u);
}

// Each row replaces the kind bits and keeps 0x80: 0x81 with 5 gives 0x85, and 0x0c with 0x105
// gives 0x05, since only the kind bits of the argument are kept. Byte 7 of the reported record
// copy holds the kind.
TEST_F(HostRequestTest, SetUserKindReplacesTheKindBitsAndKeepsTheOnlineBit) {
  struct Row {
    uint8_t before;
    int32_t kind;
    uint8_t after;
  };
  const Row rows[] = {{0x81, 5, 0x85}, {0x01, 5, 0x05}, {0x8c, 0x7f, 0xff}, {0x0c, 0x105, 0x05}, {0x83, 0, 0x80}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    rec.Reset();
    UserRecord* user = PutUser(31, row.before);
    size_t framesAtReport = 0;
    int32_t usersOfKindAtReport = -1;
    rec.hook = [&](const Report&) {
      // At report time the frame has already been sent, so the roster update and report follow the
      // send.
      framesAtReport = tap.Take().size();
      // The roster lock is free while the host hears of the change.
      usersOfKindAtReport = copyUsersOfKind(row.after & kKindBits, nullptr, 0);
    };
    EXPECT_EQ(setUserKind(31, row.kind), 0);
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"onUserState"});
    EXPECT_EQ(rec.reports[0].a, 31);
    EXPECT_EQ(rec.reports[0].pointer, user);
    EXPECT_EQ(static_cast<uint8_t>(rec.reports[0].bytes[7]), row.after);
    EXPECT_EQ(framesAtReport, 1u);
    EXPECT_EQ(usersOfKindAtReport, 1);
    UserRecord u;
    ASSERT_TRUE(UserSnapshot(31, &u));
    EXPECT_EQ(u.kind, row.after);
  }
}

// onUserState runs on the thread that called setUserKind, not on a worker.
TEST_F(HostRequestTest, SetUserKindReportsOnTheCallingThread) {
  PutUser(31, 0x01);
  std::thread::id callbackThread;
  rec.hook = [&](const Report&) { callbackThread = std::this_thread::get_id(); };
  std::thread::id callerThread;
  std::thread caller([&] {
    callerThread = std::this_thread::get_id();
    setUserKind(31, 2);
  });
  caller.join();
  EXPECT_EQ(callbackThread, callerThread);
}

// For an id not in the roster, the frame still goes out with arg3 5, but no user is created and
// nothing is reported.
TEST_F(HostRequestTest, SetUserKindForAnUnknownUserOnlySends) {
  EXPECT_EQ(setUserKind(999, 5), 0);
  EXPECT_TRUE(rec.reports.empty());
  UserRecord u;
  EXPECT_FALSE(UserSnapshot(999, &u));
  const std::vector<SentFrame> frames = tap.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, C2S_SET_USER_KIND);
  EXPECT_EQ(frames[0].header.subjectId, 999);
  EXPECT_EQ(frames[0].header.arg3, 5);
}

// With onUserState unset, no report is made, yet the kind still changes (0x81 with 3 gives 0x83)
// and one frame is sent.
TEST_F(HostRequestTest, SetUserKindWithoutOnUserStateStillChangesTheKind) {
  SetHostRecord(SilentHost());
  PutUser(31, 0x81);
  EXPECT_EQ(setUserKind(31, 3), 0);
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(31, &u));
  EXPECT_EQ(u.kind, 0x83);
  EXPECT_EQ(tap.Take().size(), 1u);
}

}  // namespace
}  // namespace natter
