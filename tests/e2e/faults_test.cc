// A hostile or failing server, seen from the game: refused connections, junk
// around the login answer, connections closed or reset in the middle of a
// frame, a flood of bytes that never ends a frame, fields far larger than the
// buffers they are read into, and a thousand reconnections in a row. The
// plug-in must neither crash nor hang, keep its memory bounded, and deliver
// every frame that arrives whole exactly once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/fake_server.h"
#include "support/host.h"
#include "support/resources.h"
#include "wire/frame.h"

namespace natter {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string ServerText(const std::string& text) { return Frame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {text}); }

// n printable bytes, never NUL and never a frame mark once encoded.
std::string Big(size_t n) {
  std::string out(n, 'a');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// A server that answers the login and then never reads again: its receive
// window closes, and once the plug-in's socket buffer is full a send on the
// connection finds no room. Driven from the test's thread.
class DeafServer {
 public:
  DeafServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeafServer() {
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  uint16_t port() const { return port_; }

  // Accepts the plug-in, reads its login frame and accepts the login.
  bool AcceptLogin(int32_t userId) {
    return !AcceptFirstFrame().empty() && Send(Frame(Header(S2C_LOGIN_RESULT, userId)));
  }
  // Accepts the next connection (the previous one is closed) and returns its
  // first frame; empty when none came within seconds.
  std::string AcceptFirstFrame() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    conn_ = accept(listener_, nullptr, nullptr);
    std::string in;
    char buf[256];
    while (in.find('!') == std::string::npos) {
      pollfd q{conn_, POLLIN, 0};
      if (poll(&q, 1, 10000) != 1) return "";
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<size_t>(n));
    }
    return in.substr(0, in.find('!') + 1);
  }
  bool Send(const std::string& bytes) {
    return send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

class FaultsTest : public EndToEndTest {
 protected:
  bool WaitForVirtual(uint32_t tick) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (static_cast<int32_t>(host.Now() - tick) < 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // The first onChatText whose text satisfies pred.
  std::optional<HostEvent> WaitForChat(const std::function<bool(const std::string&)>& pred,
                                       milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t from = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = host.WaitForEvent("onChatText", left, from);
      if (!e) return std::nullopt;
      if (pred(e->Text())) return e;
      from = e->index + 1;
    }
  }
  std::optional<HostEvent> WaitForText(const std::string& text, milliseconds timeout = kWait) {
    return WaitForChat([&](const std::string& t) { return t == text; }, timeout);
  }

  // How often each text reached onChatText.
  std::map<std::string, int> TextCounts() const {
    std::map<std::string, int> counts;
    for (const HostEvent& e : host.EventsNamed("onChatText")) ++counts[e.Text()];
    return counts;
  }

  std::optional<ReceivedFrame> WaitOn(int connection, int16_t type, size_t from = 0) {
    return server.WaitForFrame(
        [&](const ReceivedFrame& f) { return f.connection == connection && f.type() == type; }, kWait, from);
  }

  // Logs in and makes user 5 known, for the messages that name a known user.
  void LogInWithAFriend() {
    ASSERT_TRUE(StartAndLogIn());
    ASSERT_TRUE(server.SendFrame(Header(S2C_FRIEND_LIST, 0, 0, 0, 1), {UserRecordBytes(5, 0x01, "alice")}));
    ASSERT_TRUE(host.WaitForCount("onFriendList", 1, kWait));
  }

  // Records a figure for the test report and prints it for the log.
  void Figure(const char* name, long long value) {
    RecordProperty(name, std::to_string(value));
    std::printf("figure %s = %lld\n", name, value);
  }
};

TEST_F(FaultsTest, RefusedConnectionsAreRetriedAfterEachBackOffUntilTheServerListens) {
  server.StopListening();
  const uint32_t start = host.Now();
  ASSERT_EQ(host.Start(), 0);
  // Long enough for several refused attempts, 20 to 39 s apart.
  ASSERT_TRUE(WaitForVirtual(start + 150000));
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_EQ(host.LiveWorkers(), 1) << "one worker keeps trying; none pile up";

  const uint32_t listening = host.Now();
  ASSERT_TRUE(server.StartListening());
  auto login = server.WaitForFrame(C2S_LOGIN, kWait);
  ASSERT_TRUE(login);
  EXPECT_LE(login->tick - listening, 39000u + 1000u) << "the next attempt after at most one back-off";
  EXPECT_EQ(login->digit, 1) << "refused connects send nothing";
  EXPECT_TRUE(server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait));
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// The game keeps sending to a server that no longer reads. Sends are
// accepted until the connection is full; the request that then finds no room
// returns -1 within the send limit (3 s of real time), the connection is given
// up (by the request, or by the worker's silence restart, which the test
// clock reaches first), and the worker restarts with a re-login on a new
// connection.
TEST_F(FaultsTest, ARequestToAServerThatStoppedReadingReturnsAndTheWorkerReconnects) {
  DeafServer deaf;
  host.record().serverPort = deaf.port();
  ASSERT_EQ(host.Start(), 0);
  ASSERT_TRUE(deaf.AcceptLogin(kUserId));

  const ChatClientInterface slots = host.record();
  const std::string text = Big(4000);
  long sent = 0;
  int32_t result = 0;
  auto took = milliseconds(0);
  while (sent < 100000) {
    const auto before = std::chrono::steady_clock::now();
    result = slots.sendIdText6019(5, text.c_str());
    took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before);
    if (result < 0) break;
    ++sent;
  }
  ASSERT_EQ(result, -1) << "a request gave up";
  EXPECT_GT(sent, 0);
  // The limit is real time; the ceiling is generous.
  EXPECT_LT(took, seconds(20)) << "the request returned within the send limit";
  EXPECT_EQ(slots.sendChatText(5, 0, "hi", nullptr), 0) << "the requests that return 0 or 1 keep their rule";

  const std::string relogin = deaf.AcceptFirstFrame();
  EXPECT_EQ(relogin, ClientFrame(1, Header(C2S_RELOGIN, kUserId, LowHalf(static_cast<int32_t>(kLoginKey)),
                                           HighHalf(static_cast<int32_t>(kLoginKey)))))
      << "the worker's restart path reconnected";
  ShutdownTiming t = host.Shutdown(seconds(10));
  EXPECT_TRUE(t.returned);
  EXPECT_EQ(host.LiveWorkers(), 0);
  Figure("deaf_texts_sent_before_giving_up", sent);
}

// shutdownchatclient ends a send waiting for room at once, long before its
// time limit. The clock is frozen so that the worker's silence restart does
// not close the connection first; the worker meanwhile asks the server about
// strangers and so also wants the connection.
TEST_F(FaultsTest, ShutdownReturnsWhileARequestWaitsForRoom) {
  DeafServer deaf;
  host.record().serverPort = deaf.port();
  ASSERT_EQ(host.Start(), 0);
  ASSERT_TRUE(deaf.AcceptLogin(kUserId));
  host.SetFrozen(true);

  const ChatClientInterface slots = host.record();
  const std::string text = Big(1000);
  const uint32_t waitsBefore = host.hooks()->writable_timeouts();
  std::atomic<bool> stop{false};
  std::atomic<int32_t> lastResult{0};
  std::atomic<uint32_t> callsStarted{0}, callsDone{0};
  std::thread game([&] {
    while (!stop.load()) {
      ++callsStarted;
      lastResult = slots.sendIdText6019(5, text.c_str());
      ++callsDone;
    }
  });
  // Until a send has waited for room and found none.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (host.hooks()->writable_timeouts() == waitsBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_NE(host.hooks()->writable_timeouts(), waitsBefore) << "the sends never filled the connection";
  for (int32_t stranger = 77; stranger < 80; ++stranger) {
    EXPECT_TRUE(deaf.Send(Frame(Header(S2C_CHAT_TEXT, stranger, 0, 0, 1), {"who am i"})));
  }
  // What the server sends can open its receive window a little, so a waiting
  // send may yet finish and the game send again. Shutdown comes once one and
  // the same call of the game has been waiting across two waits for room.
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    const uint32_t call = callsStarted.load();
    const uint32_t waits = host.hooks()->writable_timeouts();
    while (host.hooks()->writable_timeouts() < waits + 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    waiting = callsStarted.load() == call && callsDone.load() + 1 == call;
  }
  ASSERT_TRUE(waiting) << "no call of the game stayed waiting for room";

  stop = true;
  ShutdownTiming t = host.Shutdown(seconds(10));
  EXPECT_TRUE(t.returned);
  game.join();
  EXPECT_EQ(host.LiveWorkers(), 0);
  Figure("deaf_shutdown_ms", t.real.count());
  // The kernel may yet make room in the deaf server's full receive buffer at
  // any moment (it compacts the queued data now and then): a waiting call
  // can then finish with its whole frame sent just as shutdown comes, and
  // this run has nothing to judge. Any other result than that or giving up
  // fails.
  const int32_t result = lastResult.load();
  if (result > static_cast<int32_t>(text.size())) {
    GTEST_SKIP() << "room came for the waiting call before shutdown ended it (" << result << " bytes sent)";
  }
  EXPECT_EQ(result, -1) << "the waiting request gave up";
}

TEST_F(FaultsTest, LoginAnswerBehindJunkIsFound) {
  const std::string profile = "abcdefghij";
  struct Case {
    const char* name;
    std::string junk;
    size_t pieceSize;  // 0: junk and answer in one write
  };
  const Case cases[] = {
      {"text without frame marks", "hello, player", 0},
      {"frame ends without a start", "!!!", 0},
      {"a candidate too short for a header", "#abc!", 0},
      {"fifteen characters between # and !", "#" + std::string(15, '<') + "!", 0},
      {"a long candidate cut by a NUL", "#" + std::string(20, '<') + std::string(1, '\0') + "<<<<!", 0},
      {"an unfinished start", "#<<<<<<<<", 0},
      {"bytes above 127", "\xff\xfe\x80\x81", 0},
      {"64 KiB without a frame", std::string(64 * 1024, 'x'), 0},
      {"junk and answer in one-byte pieces", "!#ab!x" + std::string(1, '\0'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    LoginReply reply = LoginReply::Raw(c.junk + Frame(Header(S2C_LOGIN_RESULT, kUserId), {profile}));
    reply.pieceSize = c.pieceSize;
    reply.pieceDelay = milliseconds(2);
    server.QueueLoginReply(reply);
    const int connection = server.ConnectionCount() + 1;
    ASSERT_TRUE(StartAndLogIn());
    EXPECT_EQ(server.ConnectionCount(), connection) << "accepted on the first connection";
    std::string stored(NATTER_OWN_PROFILE_SIZE, '\xEE');
    host.record().copyOwnProfile(&stored[0]);
    EXPECT_EQ(stored.substr(0, profile.size() + 1), profile + '\0');
  }
}

TEST_F(FaultsTest, ConnectionClosedInTheMiddleOfAFrameLosesOnlyThatFrame) {
  ASSERT_TRUE(StartAndLogIn());
  const std::string cut = ServerText("never whole");
  // Cut right after "#", inside the header, inside the body, before the "!".
  const size_t cuts[] = {1, 9, 17, cut.size() - 1};
  for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
    SCOPED_TRACE("cut after " + std::to_string(cuts[i]) + " bytes");
    const std::string n = std::to_string(i);
    const int connection = server.ConnectionCount();
    ASSERT_TRUE(server.SendAndClose(ServerText("before " + n) + cut.substr(0, cuts[i])));
    ASSERT_TRUE(WaitOn(connection + 1, C2S_RELOGIN));
    ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"after " + n}));
    ASSERT_TRUE(WaitForText("after " + n));
    std::map<std::string, int> counts = TextCounts();
    EXPECT_EQ(counts["before " + n], 1);
    EXPECT_EQ(counts["after " + n], 1);
  }
  EXPECT_EQ(TextCounts().count("never whole"), 0u);
  EXPECT_EQ(server.CountOfType(C2S_LOGIN), 1u);
}

TEST_F(FaultsTest, ConnectionResetIsSurvivedInEveryPhase) {
  // Reset instead of the login answer: the first login is tried again.
  server.QueueLoginReply(LoginReply::Silent());
  server.SetFrameHandler([this](const ReceivedFrame& f) {
    if (f.type() == C2S_LOGIN && f.connection == 1) server.ResetConnection();
  });
  ASSERT_TRUE(StartAndLogIn());
  EXPECT_EQ(server.ConnectionCount(), 2);
  server.SetFrameHandler(nullptr);

  // Host threads keep sending while the server resets the connection: writes
  // into a reset connection must not raise SIGPIPE in the game, and requests
  // go out again after the re-login.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  ChatClientInterface* record = &host.record();
  std::thread sender([&] {
    while (!stop.load()) {
      record->sendChatText(5, 0, "while resetting", nullptr);
      sent.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  ASSERT_TRUE(server.SendAndReset(ServerText("just before the reset")));
  auto relogin = WaitOn(3, C2S_RELOGIN);
  auto chat = WaitOn(3, C2S_CHAT_TEXT);
  stop = true;
  sender.join();
  ASSERT_TRUE(relogin);
  EXPECT_TRUE(chat) << "requests reach the server again after the re-login";
  EXPECT_GT(sent.load(), 0);

  // Data sent right before a reset may be lost with it, but never doubled.
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"after the reset"}));
  ASSERT_TRUE(WaitForText("after the reset"));
  std::map<std::string, int> counts = TextCounts();
  EXPECT_LE(counts["just before the reset"], 1);
  EXPECT_EQ(counts["after the reset"], 1);
}

TEST_F(FaultsTest, FloodWithoutAFrameEndKeepsMemoryBoundedAndLaterFramesArrive) {
  // NATTER_FLOOD_MB sets the size of the first flood (default 100 MiB).
  const int megabytes = EnvCount("NATTER_FLOOD_MB", 100);
  ASSERT_TRUE(StartAndLogIn());

  const size_t heapBefore = LiveHeapBytes();
  const size_t residentBefore = ResidentBytes();
  std::atomic<size_t> heapPeak{heapBefore};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      size_t now = LiveHeapBytes();
      if (now > heapPeak.load()) heapPeak = now;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });

  // One frame opened and never closed, then no frame mark at all.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Send("#" + EncodeHeader(Header(S2C_CHAT_TEXT, 0, 0, 0, 0))));
  const std::string plain(kMiB, 'x');
  for (int i = 0; i < megabytes; ++i) ASSERT_TRUE(server.Send(plain)) << "megabyte " << i;
  // Frame starts all the way, never an end: only the newest start is kept.
  std::string starts;
  while (starts.size() < kMiB) starts += "#" + std::string(999, 'y');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(server.Send(starts)) << "megabyte of starts " << i;
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"after the flood"}));
  // A bound only for giving up: a sanitizer build on a busy machine is slow.
  auto after = WaitForText("after the flood", seconds(600));
  const auto took = std::chrono::steady_clock::now() - started;
  sampling = false;
  sampler.join();
  ASSERT_TRUE(after) << "a whole frame behind the flood is delivered on the same connection";
  EXPECT_EQ(server.ConnectionCount(), 1);

  const size_t growth = heapPeak.load() - heapBefore;
  EXPECT_LT(growth, 16 * kMiB) << "the kept remainder is bounded by 1 MiB";
  Figure("flood_mib", megabytes + 16);
  Figure("flood_ms", std::chrono::duration_cast<milliseconds>(took).count());
  Figure("flood_heap_peak_growth_kib", static_cast<long long>(growth / 1024));
  if (!Sanitized()) {
    Figure("flood_resident_growth_kib",
           static_cast<long long>((ResidentBytes() - residentBefore) / 1024));
  }

  // And after a reconnection.
  server.CloseConnection();
  ASSERT_TRUE(WaitOn(2, C2S_RELOGIN));
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"after the reconnection"}));
  ASSERT_TRUE(WaitForText("after the reconnection"));
  std::map<std::string, int> counts = TextCounts();
  EXPECT_EQ(counts.size(), 2u) << "nothing of the flood reached the host";
  EXPECT_EQ(counts["after the flood"], 1);
  EXPECT_EQ(counts["after the reconnection"], 1);
}

TEST_F(FaultsTest, OversizedTextFieldsAreCutInsideTheirBuffers) {
  LogInWithAFriend();
  // What is judged here is how fields are cut, not any timer: the clock
  // stands still, so that the real time a sanitizer build on a busy machine
  // takes over megabytes cannot run out the silence limit and cost the
  // connection.
  host.SetFrozen(true);
  const std::string big = Big(256 * 1024);
  const std::string head41 = GroupHeadBytes(41), head42 = GroupHeadBytes(42);
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // sent in one write
    const char* event;                // the callback that shows the text
    std::function<void(const HostEvent&)> check;
  };
  auto chatText = [&](size_t kept) {
    return [&big, kept](const HostEvent& e) { EXPECT_EQ(e.Text(), big.substr(0, kept)); };
  };
  const Case cases[] = {
      {"server text", {Frame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {big})}, "onChatText", chatText(1023)},
      {"private text", {Frame(Header(S2C_CHAT_TEXT, 5, 0, 0, 1), {big})}, "onChatText", chatText(1023)},
      {"group text", {Frame(Header(S2C_CHAT_TEXT, 5, 1, 0, 2), {big})}, "onChatText", chatText(1023)},
      {"text held back for a stranger",
       {Frame(Header(S2C_CHAT_TEXT, 77, 0, 0, 1), {big}), Frame(Header(S2C_USER_RECORD), {UserRecordBytes(77, 1, "s")})},
       "onChatText",
       chatText(255)},
      {"status text",
       {Frame(Header(S2C_USER_STATUS, 5, 1, 0, 2), {big})},
       "onUserState",
       [&big](const HostEvent& e) {
         EXPECT_EQ(std::string(e.As<NatterUserRecord>().statusText), big.substr(0, 31));
       }},
      {"group list name and text",
       {Frame(Header(S2C_GROUP_LIST, 0, 0, 0, 1), {head41, big, big})},
       "onGroupList",
       [this, &big](const HostEvent& e) {
         EXPECT_EQ(e.Int(), 1);
         NatterGroupRecord groups[2];
         ASSERT_EQ(host.record().copyGroups(groups, 2), 1);
         EXPECT_EQ(std::string(groups[0].name), big.substr(0, 31));
         EXPECT_EQ(std::string(groups[0].text), big.substr(0, 127));
       }},
      {"described group",
       {Frame(Header(S2C_GROUP_CHANGE, 0, 0, 0, 0), {head42, big, big})},
       "onGroupInfo",
       [&big](const HostEvent& e) {
         EXPECT_EQ(e.As<NatterGroupRecord>().id, 42);
         EXPECT_EQ(std::string(e.As<NatterGroupRecord>().name), big.substr(0, 31));
         EXPECT_EQ(std::string(e.As<NatterGroupRecord>().text), big.substr(0, 127));
       }},
      {"new group text",
       {Frame(Header(S2C_GROUP_CHANGE, 41, 0, 0, 2), {big})},
       "onGroupInfo",
       [&big](const HostEvent& e) { EXPECT_EQ(std::string(e.As<NatterGroupRecord>().text), big.substr(0, 127)); }},
      {"prompt naming a player",
       {Frame(Header(S2C_PROMPT, 5, 3, 0, 1), {big})},
       "askPlayer",
       [this, &big](const HostEvent& e) {
         EXPECT_NE(e.Text(1).find(big.substr(0, 31)), std::string::npos);
         EXPECT_EQ(e.Text(1).find(big.substr(0, 32)), std::string::npos);
         host.Answer(e, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = host.Events().size();
    std::string bytes;
    for (const std::string& f : c.frames) bytes += f;
    ASSERT_TRUE(server.Send(bytes));
    auto event = host.WaitForEvent(c.event, seconds(20), from);
    ASSERT_TRUE(event);
    c.check(*event);
  }
  for (const HostEvent& e : host.EventsNamed("onChatText")) EXPECT_LE(e.Text().size(), 1023u);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(FaultsTest, OversizedRecordFieldsAreNeverApplied) {
  LogInWithAFriend();
  // What is judged here is how fields are cut, not any timer: the clock
  // stands still, so that the real time a sanitizer build on a busy machine
  // takes over megabytes cannot run out the silence limit and cost the
  // connection.
  host.SetFrozen(true);
  const std::string big = Big(256 * 1024);
  auto user = [&](int32_t id) { return UserRecordBytes(id, 0x01, "ghost") + big; };
  auto member = [&](int32_t id) { return MemberEntryBytes(id, 0x80, "ghost") + big; };
  const std::vector<std::string> frames = {
      Frame(Header(S2C_FRIEND_LIST, 0, 0, 0, 2), {user(900), UserRecordBytes(6, 0x01, "bob")}),
      Frame(Header(S2C_USER_ONLINE), {user(901)}),
      Frame(Header(S2C_USER_RECORD), {user(902)}),
      Frame(Header(S2C_GROUP_LIST, 0, 0, 0, 2), {GroupHeadBytes(40) + big, "n", "t", GroupHeadBytes(41), "guild", "t"}),
      Frame(Header(S2C_GROUP_MEMBERS, 41), {member(950), MemberEntryBytes(5, 0x80, "alice")}),
      Frame(Header(S2C_GROUP_MEMBER_CHANGE, 41, 951, 0, 0), {member(951)}),
      Frame(Header(S2C_GROUP_CHANGE, 0, 0, 0, 0), {GroupHeadBytes(43) + big, "n", "t"}),
      Frame(Header(S2C_USER_RESET, 999), {big}),
      Frame(Header(S2C_ERROR, 0, 0, 0, 3), {big}),
      Frame(Header(S2C_LOGIN_RESULT), {big}),
      Frame(Header(S2C_RELOGIN_RESULT), {big}),
      Frame(Header(S2C_KEEPALIVE_ANSWER), {big}),
      Frame(Header(31000), {big, big}),
  };
  for (const std::string& f : frames) ASSERT_TRUE(server.Send(f));
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"end"}));
  ASSERT_TRUE(WaitForText("end", seconds(20)));

  int32_t users = 0;
  for (int32_t kind = 0; kind <= NATTER_KIND_MASK; ++kind) users += host.record().copyUsersOfKind(kind, nullptr, 0);
  EXPECT_EQ(users, 2) << "alice and bob only";
  NatterUserRecord friends[4];
  ASSERT_EQ(host.record().copyUsersOfKind(1, friends, 4), 2);
  EXPECT_EQ(friends[0].id, 5);
  EXPECT_EQ(friends[1].id, 6);
  for (const HostEvent& e : host.EventsNamed("onUserAdded")) EXPECT_LT(e.As<NatterUserRecord>().id, 900);

  NatterGroupRecord groups[4];
  ASSERT_EQ(host.record().copyGroups(groups, 4), 1);
  EXPECT_EQ(groups[0].id, 41);
  NatterMemberEntry members[4];
  ASSERT_EQ(host.record().copyGroupMembers(41, members, 4), 1);
  EXPECT_EQ(members[0].id, 5);
  EXPECT_EQ(host.Count("onGroupMemberAdded"), 1u);
  EXPECT_EQ(host.Count("onGroupInfo"), 0u);
  // Messages without a body ignore the one they are given.
  EXPECT_EQ(host.Count("onUserChanged"), 1u);
  EXPECT_EQ(host.Count("onNotice"), 1u);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(FaultsTest, FrameLargerThanTheStreamBoundIsDroppedWhole) {
  ASSERT_TRUE(StartAndLogIn());
  // What is judged here is what of an oversized frame arrives, not any timer: the clock
  // stands still, so that the real time a sanitizer build on a busy machine
  // takes over megabytes cannot run out the silence limit and cost the
  // connection.
  host.SetFrozen(true);
  // 1.5 MiB of text: 2 MiB on the wire, twice the bound on kept bytes.
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {Big(1536 * 1024)}));
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"after the huge frame"}));
  ASSERT_TRUE(WaitForText("after the huge frame", seconds(20)));
  EXPECT_EQ(host.Count("onChatText"), 1u);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// A thousand reconnections: the server ends each connection right after the
// re-login with a numbered text, closing it, resetting it, or ordering a
// reconnection with a second text behind the order. Memory and threads stay
// flat, texts arrive in order, none arrives twice, and none that followed an
// order arrives at all: it goes with the connection it came on. NATTER_RECONNECT_CYCLES
// changes the count.
TEST_F(FaultsTest, ThousandReconnectionsKeepMemoryFlatAndDeliverEachFrameOnce) {
  const int cycles = EnvCount("NATTER_RECONNECT_CYCLES", 1000);
  constexpr int kWarm = 100;
  ASSERT_TRUE(StartAndLogIn());
  // Back-offs take no real time; the re-login answer still gets about 4 ms.
  host.SetDivisor(1001);

  struct Sample {
    size_t heap = 0;
    size_t vm = 0;
    int threads = 0;
  };
  std::mutex sampleMu;
  Sample warm;
  std::atomic<int> relogins{0};
  server.SetFrameHandler([&](const ReceivedFrame& f) {
    if (f.type() != C2S_RELOGIN) return;
    const int k = relogins.fetch_add(1);
    if (k == kWarm) {
      std::lock_guard<std::mutex> lock(sampleMu);
      warm = {LiveHeapBytes(), VirtualBytes(), ThreadCount()};
    }
    const std::string n = std::to_string(k);
    if (k >= cycles) {
      server.Send(ServerText("done " + n));
      return;
    }
    switch (k % 3) {
      case 0:
        server.SendAndClose(ServerText("cycle " + n));
        break;
      case 1:
        server.Send(ServerText("cycle " + n) + Frame(Header(S2C_RECONNECT)) + ServerText("cycle " + n + " tail"));
        break;
      default:
        server.SendAndReset(ServerText("cycle " + n));
        break;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  server.CloseConnection();
  auto done = WaitForChat([](const std::string& t) { return t.rfind("done ", 0) == 0; }, seconds(100));
  const auto took = std::chrono::steady_clock::now() - started;
  host.SetDivisor(100);
  server.SetFrameHandler(nullptr);
  // A command run on the server thread: once it is done, no call of the
  // handler above is still under way.
  server.CloseConnection();
  ASSERT_TRUE(done) << "after " << relogins.load() << " re-logins";
  const Sample end{LiveHeapBytes(), VirtualBytes(), ThreadCount()};

  // Each text at most once, heads in order, no tail (counted below).
  std::vector<int> heads;
  int tails = 0;
  std::map<std::string, int> seen;
  for (const HostEvent& e : host.EventsNamed("onChatText")) {
    const std::string t = e.Text();
    EXPECT_EQ(++seen[t], 1) << t << " delivered twice";
    int k = -1;
    char rest[16] = {0};
    if (std::sscanf(t.c_str(), "cycle %d%15s", &k, rest) < 1) continue;
    if (rest[0] == '\0') {
      if (!heads.empty()) {
        EXPECT_LT(heads.back(), k) << "out of order";
      }
      heads.push_back(k);
    } else {
      ++tails;
    }
  }
  const int delivered = static_cast<int>(heads.size());
  // A re-login whose answer takes longer than its (shortened) wait is given
  // up, and the text sent on that connection with it: not every cycle
  // delivers, but many do.
  EXPECT_GE(delivered, cycles / 4);
  // A tail behind an order is dropped with the connection it came on.
  EXPECT_EQ(tails, 0);

  Sample w;
  {
    std::lock_guard<std::mutex> lock(sampleMu);
    w = warm;
  }
  const long long heapGrowth = static_cast<long long>(end.heap) - static_cast<long long>(w.heap);
  const long long vmGrowth = static_cast<long long>(end.vm) - static_cast<long long>(w.vm);
  // The test's own records (frames, events, connections) grow by about a
  // kilobyte per cycle; a worker's receive buffer alone is 64 KiB.
  EXPECT_LT(heapGrowth, static_cast<long long>(4 * kMiB));
  EXPECT_LT(vmGrowth, static_cast<long long>(256 * kMiB)) << "thread stacks left behind";
  EXPECT_LE(end.threads, w.threads + 1);
  EXPECT_LE(host.LiveWorkers(), 1);

  Figure("reconnect_cycles", relogins.load());
  Figure("reconnect_texts_delivered", delivered);
  Figure("reconnect_tails_delivered", tails);
  Figure("reconnect_connections", server.ConnectionCount());
  Figure("reconnect_ms", std::chrono::duration_cast<milliseconds>(took).count());
  Figure("reconnect_heap_growth_kib", heapGrowth / 1024);
  Figure("reconnect_vm_growth_kib", vmGrowth / 1024);
}

}  // namespace
}  // namespace testing
}  // namespace natter
