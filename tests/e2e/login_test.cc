// Connecting and logging in, seen from outside: the library loaded as the
// game loads it, talking to the fake server over loopback.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/fake_server.h"
#include "support/host.h"
#include "wire/frame.h"

namespace natter {
namespace testing {
namespace {

using std::chrono::seconds;

// The four bytes of value, least significant first.
std::string LittleEndian(uint32_t value) {
  std::string out;
  // Shifts each byte of value down to the bottom and masks it, so 0x04030201 gives the bytes 01 02
  // 03 04 in that order.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Builds n bytes start, start+7, start+14, … wrapping modulo 256, so Repeat(3, 3) gives 3, 10, 17;
// a run of bytes that change from one to the next shows up when an offset is wrong.
std::string Repeat(size_t n, int start) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>((start + 7 * i) & 0xFF);
  return out;
}

// Adds two polling helpers to the end-to-end fixture. Both give up after kWait of real time, so a
// stuck plug-in fails the test instead of hanging it.
class LoginTest : public EndToEndTest {
 protected:
  // Waits (in real time) until the virtual clock has reached tick.
  bool WaitForVirtual(uint32_t tick) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // The signed difference keeps the test right across the wrap: with Now at 0x00000010 and tick
    // at 0xFFFFFFF0 the difference is +0x20, so the tick counts as reached.
    while (static_cast<int32_t>(host.Now() - tick) < 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Matches on both the connection number and the frame type; from is handed on as the first frame
  // index to look at, so frames from earlier loop cases, counted by FrameCount, are skipped.
  std::optional<ReceivedFrame> WaitOn(int connection, int16_t type, size_t from = 0) {
    return server.WaitForFrame(
        [&](const ReceivedFrame& f) { return f.connection == connection && f.type() == type; }, kWait, from);
  }
};

TEST_F(LoginTest, FirstFrameIsLoginWithIdentityAndKey) {
  struct Case {
    int32_t userId;
    uint32_t loginKey;
    const char* expectedFrame;  // written out where worked out by hand
  };
  // Only the first case's bytes were worked out by hand; the others rely on the ClientFrame
  // comparison alone.
  const Case cases[] = {
      {1, 0x04030201u, "#1=<<<<UAG=>==@<<<=>==@<!"},
      {123456, 0x89ABCDEFu, nullptr},  // top bit set: arg2 negative, no sign spreading
      {-5, 0xFFFF0000u, nullptr},
      {kUserId, 0x0000FFFFu, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("userId " + std::to_string(c.userId) + ", loginKey " + std::to_string(c.loginKey));
    // Each case reloads with its own identity, so its login is the first frame of that load and
    // carries digit 1.
    Reload(c.userId, c.loginKey);
    // Connection numbers start at 1 and keep counting across reloads, so this case's connection is
    // the next one.
    int connection = server.ConnectionCount() + 1;
    ASSERT_EQ(host.Start(), 0);
    auto login = server.WaitForFrame([&](const ReceivedFrame& f) { return f.connection == connection; }, kWait);
    ASSERT_TRUE(login);

    EXPECT_EQ(login->digit, 1);
    EXPECT_EQ(login->raw.size(), 25u);
    EXPECT_EQ(login->type(), C2S_LOGIN);
    EXPECT_EQ(login->header.subjectId, c.userId);
    // The key is split into its low half in arg1 and its high half in arg2: 0x89ABCDEF gives
    // 0xCDEF and 0x89AB. The uint16_t casts compare bits and ignore the sign the int16 fields
    // carry.
    EXPECT_EQ(static_cast<uint16_t>(login->header.arg1), c.loginKey & 0xFFFF);
    EXPECT_EQ(static_cast<uint16_t>(login->header.arg2), c.loginKey >> 16);
    EXPECT_EQ(login->header.arg3, 0);
    ASSERT_EQ(login->fields.size(), 1u);
    // The one field carries the whole key as four little-endian bytes.
    EXPECT_EQ(login->fields[0], LittleEndian(c.loginKey));
    // The int16_t casts make halves with the top bit set negative, as in the frame the plug-in
    // builds.
    EXPECT_EQ(login->raw, ClientFrame(1,
                                      Header(C2S_LOGIN, c.userId, static_cast<int16_t>(c.loginKey & 0xFFFF),
                                             static_cast<int16_t>(c.loginKey >> 16)),
                                      {LittleEndian(c.loginKey)}));
    if (c.expectedFrame) {
      EXPECT_EQ(login->raw, c.expectedFrame);
    }
  }
  // Across all cases the server must have seen no bytes outside well-formed frames.
  EXPECT_EQ(server.Garbage(), "");
}

TEST_F(LoginTest, AcceptedLoginRequestsGroupListThenFriendList) {
  ASSERT_TRUE(StartAndLogIn());

  std::vector<ReceivedFrame> frames = server.FramesOn(1);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].type(), C2S_LOGIN);
  // The two list requests follow with digits 2 and 3, group list first, and carry nothing but the
  // user id in the header.
  EXPECT_EQ(frames[1].raw, ClientFrame(2, Header(C2S_GET_GROUP_LIST, kUserId)));
  EXPECT_EQ(frames[2].raw, ClientFrame(3, Header(C2S_GET_FRIEND_LIST, kUserId)));
  // A frame without fields is 19 bytes, against 25 for the login with its one four-byte field.
  EXPECT_EQ(frames[1].raw.size(), 19u);
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(server.Garbage(), "");
}

TEST_F(LoginTest, ProfileIsTakenFromTheFirstFieldOfTheAnswer) {
  const std::string full = Repeat(NATTER_OWN_PROFILE_SIZE, 3);
  const std::string zeros(NATTER_OWN_PROFILE_SIZE, '\0');
  struct Case {
    const char* name;
    std::string profile;
    std::string expected;
  };
  // The expected profiles are always 168 bytes: 10 text bytes plus 158 zeros. A reload starts from
  // an all-zero profile, which the rejected cases must leave untouched.
  const Case cases[] = {
      {"a full profile fills all 168 bytes", full, full},
      {"a shorter one is followed by a NUL", "abcdefghij", "abcdefghij" + std::string(158, '\0')},
      {"an answer without body leaves the profile as it was", "", zeros},
      {"a field longer than 168 bytes is not taken", Repeat(200, 9), zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    server.QueueLoginReply(LoginReply::Accept(c.profile));
    ASSERT_TRUE(StartAndLogIn());
    ASSERT_NE(host.record().copyOwnProfile, nullptr);
    // Prefilled with 0xEE so that any byte copyOwnProfile does not write makes the comparison
    // fail.
    std::string profile(NATTER_OWN_PROFILE_SIZE, '\xEE');
    host.record().copyOwnProfile(&profile[0]);
    EXPECT_EQ(profile, c.expected);
  }
}

TEST_F(LoginTest, FailedFirstLoginIsRepeatedOnANewConnectionAfterBackOff) {
  struct Case {
    const char* name;
    LoginReply reply;
    uint32_t minWaitMs;  // virtual time from the login frame to the next connection
    uint32_t maxWaitMs;
  };
  // 20000 to 41000 covers the 20–39 s back-off plus a second of slack.
  const Case cases[] = {
      {"refused with arg3 1", LoginReply::Refuse(1), 20000, 41000},
      {"refused with arg3 -1", LoginReply::Refuse(-1), 20000, 41000},
      {"answered with the re-login answer type", LoginReply::WrongType(), 20000, 41000},
      {"connection closed instead of an answer", LoginReply::Close(), 20000, 41000},
      // Without a complete frame the answer wait runs its 30 s first. The
      // server stamps the login frame when its thread has read it, and the
      // wait's 100 ms steps move the clock meanwhile, a step per real
      // millisecond: the lower bound leaves 50 ms for that lag, still above
      // any back-off without the 30 s before it (41000).
      {"no answer within 30 s", LoginReply::Silent(), 45000, 71000},
      {"bytes without a complete frame", LoginReply::Raw("xyz#<<"), 45000, 71000},
      {"candidate shorter than a header", LoginReply::Raw("#" + std::string(15, '<') + "!"), 45000, 71000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    server.QueueLoginReply(c.reply);
    // This case's first connection number and frame index, so leftovers from earlier cases never
    // match.
    int first = server.ConnectionCount() + 1;
    size_t from = server.FrameCount();
    ASSERT_EQ(host.Start(), 0);

    auto login = WaitOn(first, C2S_LOGIN, from);
    auto again = WaitOn(first + 1, C2S_LOGIN, from);
    ASSERT_TRUE(login);
    ASSERT_TRUE(again);
    // The repeated login takes the next sequence digit and is otherwise the same.
    EXPECT_EQ(login->digit, 1);
    EXPECT_EQ(again->digit, 2);
    // Skipping two bytes drops the '#' and the sequence digit (as in "#1…" in the hand-worked
    // frame); the rest must be identical.
    EXPECT_EQ(again->raw.substr(2), login->raw.substr(2));

    // Measured from the server's stamp on the failed login to the acceptance of the next
    // connection; the unsigned subtraction survives a wrap.
    uint32_t waited = server.Connection(first + 1).acceptTick - login->tick;
    EXPECT_GE(waited, c.minWaitMs);
    EXPECT_LE(waited, c.maxWaitMs);

    EXPECT_EQ(server.FramesOn(first).size(), 1u) << "nothing but the login goes out before acceptance";
    EXPECT_TRUE(server.WaitForConnectionClosed(first, kWait)) << "the abandoned connection is closed";
    EXPECT_TRUE(WaitOn(first + 1, C2S_GET_FRIEND_LIST, from)) << "the repeated login is accepted";
  }
}

TEST_F(LoginTest, ServerClosingEveryConnectionAtOnceIsRetriedAfterEachBackOff) {
  server.SetRefuseConnections(true);
  ASSERT_EQ(host.Start(), 0);
  // Three connections give two back-off gaps to measure. Taking the refusal off only after that
  // lets the last attempt succeed.
  ASSERT_TRUE(server.WaitForConnections(3, kWait));
  server.SetRefuseConnections(false);

  std::vector<ConnectionInfo> connections = server.Connections();
  for (size_t i = 1; i < 3; ++i) {
    uint32_t gap = connections[i].acceptTick - connections[i - 1].acceptTick;
    EXPECT_GE(gap, 20000u);
    EXPECT_LE(gap, 41000u);
  }
  EXPECT_TRUE(server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait)) << "logs in once the server accepts again";
}

TEST_F(LoginTest, LoginAnswerArrivingInPiecesIsAccepted) {
  const std::string profile = "abcdefghij";
  // The acceptance arrives in chunks of 1, 5 or 16 bytes, 5 ms apart, so the reader must join a
  // frame read in several pieces.
  for (size_t pieceSize : {1, 5, 16}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize) + " bytes");
    Reload();
    LoginReply reply = LoginReply::Accept(profile);
    reply.pieceSize = pieceSize;
    reply.pieceDelay = std::chrono::milliseconds(5);
    server.QueueLoginReply(reply);
    int connection = server.ConnectionCount() + 1;
    ASSERT_TRUE(StartAndLogIn());
    // Still one connection for this case, so the piecemeal answer was not treated as a failure.
    EXPECT_EQ(server.ConnectionCount(), connection);
    std::string stored(NATTER_OWN_PROFILE_SIZE, '\xEE');
    host.record().copyOwnProfile(&stored[0]);
    // Only the profile and its terminating NUL are compared.
    EXPECT_EQ(stored.substr(0, profile.size() + 1), profile + '\0');
  }
}

TEST_F(LoginTest, FramesBehindTheAcceptanceAreDispatchedAfterLogin) {
  LoginReply accept = LoginReply::Accept();
  // An error frame travels in the same write as the acceptance, behind it.
  accept.appended = Frame(Header(S2C_ERROR, 0, 0, 0, 99));
  server.QueueLoginReply(accept);
  ASSERT_TRUE(StartAndLogIn());
  ASSERT_TRUE(server.SendFrame(Header(S2C_KEEPALIVE_ANSWER)));

  auto notice = host.WaitForEvent("onNotice", kWait);
  ASSERT_TRUE(notice);
  const std::string text = notice->Text();
  ASSERT_GE(text.size(), 4u);
  // The notice text ends with the error frame's arg value.
  EXPECT_EQ(text.substr(text.size() - 4), ": 99");
  EXPECT_EQ(notice->Int(), 1);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(LoginTest, RefusalFollowedByAnAcceptanceInTheSameWriteIsARefusal) {
  LoginReply refuse = LoginReply::Refuse(1);
  // The acceptance follows the refusal in the same write but must not count: the refusal decides.
  refuse.appended = Frame(Header(S2C_LOGIN_RESULT, kUserId));
  server.QueueLoginReply(refuse);
  ASSERT_EQ(host.Start(), 0);

  ASSERT_TRUE(WaitOn(2, C2S_LOGIN));
  // The first connection carried only the login, so the appended acceptance started no list
  // requests.
  EXPECT_EQ(server.FramesOn(1).size(), 1u);
  EXPECT_TRUE(WaitOn(2, C2S_GET_FRIEND_LIST));
}

TEST_F(LoginTest, StartWithNullRecordReturnsOneAndStartsNothing) {
  // A null record is answered with 1 and nothing else.
  EXPECT_EQ(host.StartWith(nullptr), 1);
  EXPECT_FALSE(server.WaitForConnections(1, std::chrono::milliseconds(300)));
  EXPECT_EQ(host.LiveWorkers(), 0);
  // Shutdown after that failed start must still return in under a second of real time.
  ShutdownTiming stop = host.Shutdown(seconds(3));
  EXPECT_TRUE(stop.returned);
  EXPECT_LT(stop.real, seconds(1));

  // Nothing of the library was used up: a real start sends the first frame of
  // its life.
  ASSERT_TRUE(StartAndLogIn());
  // The first frame the server saw carries digit 1, so the failed start used up no sequence
  // number.
  EXPECT_EQ(server.Frames().front().digit, 1);
}

TEST_F(LoginTest, ShutdownReturnsPromptlyInEveryState) {
  enum class State { kNeverStarted, kNoWorker, kAwaitingLoginAnswer, kBackOffAfterRefusal, kServerUnreachable,
                     kLoggedIn };
  struct Case {
    const char* name;
    State state;
    int connections;        // connections the plug-in opens before and during the shutdown
    uint32_t maxVirtualMs;  // what the virtual clock may advance meanwhile
  };
  // Without a worker the virtual clock may move only 1 s; states with a worker allow 5 s for a
  // wait step that is under way.
  const Case cases[] = {
      {"never started", State::kNeverStarted, 0, 1000},
      {"started without a worker", State::kNoWorker, 0, 1000},
      {"waiting for the login answer", State::kAwaitingLoginAnswer, 1, 5000},
      {"in the back-off after a refusal", State::kBackOffAfterRefusal, 1, 5000},
      {"in the back-off after failed connects", State::kServerUnreachable, 0, 5000},
      {"logged in", State::kLoggedIn, 1, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    int before = server.ConnectionCount();
    switch (c.state) {
      case State::kNeverStarted:
        break;
      case State::kNoWorker:
        // The failing thread creator is called once and no worker runs, so shutdown has nothing to
        // stop.
        host.UseHostThreads(/*failing=*/true);
        ASSERT_EQ(host.Start(), 0);
        EXPECT_EQ(host.createThreadCalls(), 1);
        EXPECT_EQ(host.LiveWorkers(), 0);
        break;
      case State::kAwaitingLoginAnswer:
        server.QueueLoginReply(LoginReply::Silent());
        ASSERT_EQ(host.Start(), 0);
        ASSERT_TRUE(WaitOn(before + 1, C2S_LOGIN));
        break;
      case State::kBackOffAfterRefusal: {
        server.QueueLoginReply(LoginReply::Refuse());
        ASSERT_EQ(host.Start(), 0);
        auto login = WaitOn(before + 1, C2S_LOGIN);
        ASSERT_TRUE(login);
        // Three virtual seconds into a back-off of at least 20 s, so the worker is still backing
        // off.
        ASSERT_TRUE(WaitForVirtual(login->tick + 3000));
        break;
      }
      case State::kServerUnreachable: {
        // With nothing listening each connect fails and the worker falls into back-off; none of
        // these attempts counts as a connection.
        server.StopListening();
        uint32_t start = host.Now();
        ASSERT_EQ(host.Start(), 0);
        ASSERT_TRUE(WaitForVirtual(start + 3000));
        break;
      }
      case State::kLoggedIn:
        ASSERT_TRUE(StartAndLogIn());
        break;
    }

    ShutdownTiming stop = host.Shutdown(seconds(3));
    EXPECT_TRUE(stop.returned);
    EXPECT_LE(stop.virtualMs, c.maxVirtualMs);
    // Once shutdownchatclient has returned no worker is left to try again.
    EXPECT_TRUE(host.WaitForLiveWorkers(0, kWait));
    // Listening is restored so the later cases can connect again.
    if (c.state == State::kServerUnreachable) {
      ASSERT_TRUE(server.StartListening());
    }
    // No connection beyond the expected ones may be opened during or after shutdown.
    EXPECT_EQ(server.ConnectionCount(), before + c.connections);
    if (c.connections > 0) {
      EXPECT_TRUE(server.WaitForConnectionClosed(before + c.connections, kWait));
      // closedByPeer shows that the plug-in ended the connection, not the server.
      EXPECT_TRUE(server.Connection(before + c.connections).closedByPeer) << "the plug-in closes its connection";
    }
  }
}

TEST_F(LoginTest, StartAfterShutdownLogsInWithReloginCarryingDigitOne) {
  ASSERT_TRUE(StartAndLogIn());
  host.Shutdown();
  // The restart waits for the first connection to close, so connection 2 holds only the new run's
  // frames.
  ASSERT_TRUE(server.WaitForConnectionClosed(1, kWait));

  size_t from = server.FrameCount();
  ASSERT_EQ(host.Start(), 0);
  auto relogin = server.WaitForFrame([](const ReceivedFrame& f) { return f.connection == 2; }, kWait, from);
  ASSERT_TRUE(relogin);
  // The re-login has the login's header with kLoginKey split by LowHalf and HighHalf, but no
  // field, hence 19 bytes.
  EXPECT_EQ(relogin->raw, ClientFrame(1, Header(C2S_RELOGIN, kUserId, LowHalf(static_cast<int32_t>(kLoginKey)),
                                                HighHalf(static_cast<int32_t>(kLoginKey)))));
  EXPECT_EQ(relogin->raw.size(), 19u);

  // Whatever goes out next carries digit 2; the lists are not requested anew
  // by the re-login (only the unanswered ones keep being retried).
  auto next = server.WaitForFrame([](const ReceivedFrame& f) { return f.connection == 2; }, kWait,
                                  relogin->index + 1);
  ASSERT_TRUE(next);
  // Sequence numbers go on from the re-login's digit 1 on the same connection.
  EXPECT_EQ(next->digit, 2);
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(LoginTest, ReloginAnsweredWithTheLoginAnswerTypeIsRefused) {
  ASSERT_TRUE(StartAndLogIn());
  host.Shutdown();
  server.QueueLoginReply(LoginReply::WrongType());
  size_t from = server.FrameCount();
  ASSERT_EQ(host.Start(), 0);

  auto refused = WaitOn(2, C2S_RELOGIN, from);
  auto again = WaitOn(3, C2S_RELOGIN, from);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(again);
  // The retried re-login on a new connection carries digit 1 again, unlike the repeated first
  // login earlier, which takes digit 2.
  EXPECT_EQ(again->digit, 1);
  uint32_t waited = server.Connection(3).acceptTick - refused->tick;
  EXPECT_GE(waited, 20000u);
  EXPECT_LE(waited, 41000u);
  // The refused connection carried nothing but the re-login.
  EXPECT_EQ(server.FramesOn(2).size(), 1u);
}

TEST_F(LoginTest, LostConnectionIsFollowedByReloginAfterBackOff) {
  ASSERT_TRUE(StartAndLogIn());
  server.CloseConnection();
  auto relogin = WaitOn(2, C2S_RELOGIN);
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->digit, 1);
  // The back-off is measured from the server closing connection 1 to the acceptance of connection
  // 2.
  uint32_t waited = server.Connection(2).acceptTick - server.Connection(1).closeTick;
  EXPECT_GE(waited, 20000u);
  EXPECT_LE(waited, 41000u);
  // Reconnecting within one run sends a re-login, never a second login.
  EXPECT_EQ(server.CountOfType(C2S_LOGIN), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace natter
