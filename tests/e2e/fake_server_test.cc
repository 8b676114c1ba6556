// The fake server on its own, driven by a plain socket client, so that a
// failure in the end-to-end tests points at the plug-in and not at the kit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/fake_server.h"

namespace natter {
namespace testing {
namespace {

// Bounds each wait on the server's side; the client's 5 s receive time-out is set separately in
// its constructor.
constexpr Millis kTimeout{5000};

// A blocking loopback client with a receive time-out.
class Client {
 public:
  // Failures are never thrown: a refused connect only leaves connected_ false, which lets the last
  // test check that a stopped listener turns the client away.
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    // Without this time-out a missing reply would block Read, ReadFrame or PeerClosed forever
    // instead of failing the test.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE in the test process; a failed
  // ASSERT_EQ here only returns from Write, so the calling test carries on.
  void Write(const std::string& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

  // Reads until n bytes arrived, the peer closed, or the time-out.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asks only for what is still missing, so bytes past n stay queued for the next read; 0
      // (peer closed) or -1 (time-out or error) ends the loop with a short result.
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads up to the first "!".
  std::string ReadFrame() {
    std::string out;
    char c;
    // One byte at a time, so nothing after the "!" is consumed; a close or time-out returns what
    // was read so far.
    while (recv(fd_, &c, 1, 0) == 1) {
      out += c;
      if (c == '!') break;
    }
    return out;
  }
  bool PeerClosed() {
    char c;
    // True only for an orderly end of stream; a data byte, which is then consumed, a reset or the
    // time-out all give false.
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(FakeServerTest, BuildersMatchTheWireLayout) {
  EXPECT_EQ(Encode("abc"), "=VUm");
  EXPECT_EQ(Encode(std::string("\x01\x02\x03\x04", 4)), "=>==@<");
  EXPECT_EQ(Decode("=VUm"), "abc");
  EXPECT_EQ(EncodeHeader(Header(C2S_LOGIN, 1)), "=<<<<UAG<<<<<<<<");
  EXPECT_EQ(ClientFrame(1, Header(C2S_KEEPALIVE)), "#1<<<<<MC?<<<<<<<<!");
  EXPECT_EQ(Frame(Header(C2S_KEEPALIVE), {"abc", ""}), "#<<<<<MC?<<<<<<<<=VUm/!");
  EXPECT_EQ(ClientFrame(2, Header(C2S_KEEPALIVE), {"ab"}, true), "#2<<<<<MC?<<<<<<<<=Vl/!");

  // The 30-character name reads back below as 23 characters, so the builder cuts it to fit its
  // field with a terminator.
  std::string user = UserRecordBytes(77, 0x85, std::string(30, 'n'), "away", 3, 7, -2);
  ASSERT_EQ(user.size(), 68u);
  NatterUserRecord u;
  // Copying the built bytes into the struct checks the builder's layout against the struct's own
  // field layout.
  memcpy(&u, user.data(), sizeof u);
  EXPECT_EQ(u.id, 77);
  EXPECT_EQ(u.kind, 0x85);
  EXPECT_EQ(u.status, 3);
  EXPECT_EQ(u.statusDetail, 7);
  EXPECT_EQ(u.attribute, -2);
  EXPECT_EQ(std::string(u.name), std::string(23, 'n'));
  EXPECT_EQ(std::string(u.statusText), "away");

  std::string member = MemberEntryBytes(5, 0x80, "abc", 9, 2);
  ASSERT_EQ(member.size(), 32u);
  NatterMemberEntry m;
  memcpy(&m, member.data(), sizeof m);
  EXPECT_EQ(m.id, 5);
  EXPECT_EQ(m.kind, 0x80);
  EXPECT_EQ(m.status, 9);
  EXPECT_EQ(std::string(m.name), "abc");

  // Three 32-bit little-endian values: 0x01020304 becomes 04 03 02 01, -1 becomes four 0xff bytes
  // and 2 becomes 02 00 00 00.
  EXPECT_EQ(GroupHeadBytes(0x01020304, -1, 2), std::string("\x04\x03\x02\x01\xff\xff\xff\xff\x02\x00\x00\x00", 12));
}

TEST(FakeServerTest, RecordsClientFramesAndGarbageWhateverThePieces) {
  FakeServer server;
  server.SetDefaultLoginReply(LoginReply::Silent());
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  const std::string frame = ClientFrame(7, Header(C2S_CHAT_TEXT, -3, 1, -1, 2), {"ab", "abc"}, true);
  const std::string stream = "junk" + frame + "#2<<<!" + "#abc" + ClientFrame(8, Header(C2S_KEEPALIVE)) + "#1<<";
  // Three-byte writes split the junk and both frames at arbitrary points, so the server must join
  // pieces across reads.
  for (size_t i = 0; i < stream.size(); i += 3) client.Write(stream.substr(i, 3));

  // Bytes arrive in order, so once the keep-alive is seen, everything written before it has been
  // parsed.
  auto keepAlive = server.WaitForFrame(C2S_KEEPALIVE, kTimeout);
  ASSERT_TRUE(keepAlive);
  std::vector<ReceivedFrame> frames = server.Frames();
  ASSERT_EQ(frames.size(), 2u);
  const ReceivedFrame& f = frames[0];
  EXPECT_EQ(f.connection, 1);
  EXPECT_EQ(f.digit, 7);
  EXPECT_EQ(f.raw, frame);
  EXPECT_EQ(f.header.subjectId, -3);
  EXPECT_EQ(f.header.type, C2S_CHAT_TEXT);
  EXPECT_EQ(f.header.arg1, 1);
  EXPECT_EQ(f.header.arg2, -1);
  EXPECT_EQ(f.header.arg3, 2);
  // The trailing true argument adds an empty last field, recorded as a third entry.
  EXPECT_EQ(f.fields, (std::vector<std::string>{"ab", "abc", ""}));
  EXPECT_EQ(f.rawFields, (std::vector<std::string>{"=Vl", "=VUm", ""}));
  EXPECT_EQ(keepAlive->digit, 8);
  EXPECT_TRUE(keepAlive->fields.empty());
  // Text before a frame, a candidate too short for a header and an abandoned
  // fragment; the unfinished tail stays pending until the connection ends.
  EXPECT_EQ(server.Garbage(), "junk#2<<<!#abc");
}

TEST(FakeServerTest, AnswersLoginsAsScripted) {
  FakeServer server;
  // Queued replies answer logins one each in queue order; once the queue is empty, the default
  // reply (accept) answers, as the last case shows.
  server.QueueLoginReply(LoginReply::Refuse(1));
  server.QueueLoginReply(LoginReply::WrongType());
  server.QueueLoginReply(LoginReply::Accept("P"));
  LoginReply withExtra = LoginReply::Accept();
  withExtra.appended = "tail";
  server.QueueLoginReply(withExtra);
  Client client(server.port());
  ASSERT_TRUE(client.connected());

  struct Case {
    int16_t sent;
    std::string expected;
  };
  const Case cases[] = {
      {C2S_LOGIN, Frame(Header(S2C_LOGIN_RESULT, 9, 0, 0, 1))},
      {C2S_LOGIN, Frame(Header(S2C_RELOGIN_RESULT, 9))},
      {C2S_LOGIN, Frame(Header(S2C_LOGIN_RESULT, 9), {"P"})},
      {C2S_LOGIN, Frame(Header(S2C_LOGIN_RESULT, 9)) + "tail"},
      {C2S_RELOGIN, Frame(Header(S2C_RELOGIN_RESULT, 9))},  // the default: accept
  };
  for (const Case& c : cases) {
    client.Write(ClientFrame(1, Header(c.sent, 9)));
    // Reading exactly the expected length leaves the next reply unread, and it makes the appended
    // "tail" part of this case.
    EXPECT_EQ(client.Read(c.expected.size()), c.expected);
  }
}

TEST(FakeServerTest, SendsPiecesClosesAndRefusesOnCommand) {
  FakeServer server;
  EXPECT_FALSE(server.Send("x")) << "no connection yet";
  {
    Client client(server.port());
    ASSERT_TRUE(server.WaitForConnections(1, kTimeout));
    const std::string frame = Frame(Header(S2C_CHAT_TEXT, 1, 0, 0, 1), {"hello"});
    // Fixed four-byte pieces, then explicit piece sizes; both deliver the same frame, so the
    // client reads the two copies back to back.
    ASSERT_TRUE(server.SendPieces(frame, 4, Millis(2)));
    ASSERT_TRUE(server.SendPieces(frame, std::vector<size_t>{1, 16}, Millis(2)));
    EXPECT_EQ(client.Read(2 * frame.size()), frame + frame);
    ASSERT_TRUE(server.SendAndClose("#<<<"));
    EXPECT_EQ(client.Read(4), "#<<<");
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_TRUE(server.WaitForConnectionClosed(1, kTimeout));
    // The server closed this connection itself, so it is not marked as closed by the peer.
    EXPECT_FALSE(server.Connection(1).closedByPeer);
  }

  server.SetRefuseConnections(true);
  {
    Client client(server.port());
    // A refused connection is accepted and closed at once, yet still counted, here as connection
    // 2.
    EXPECT_TRUE(client.PeerClosed());
    ASSERT_TRUE(server.WaitForConnections(2, kTimeout));
    EXPECT_TRUE(server.Connection(2).refused);
  }
  server.SetRefuseConnections(false);

  {
    Client client(server.port());
    ASSERT_TRUE(server.WaitForConnections(3, kTimeout));
  }
  EXPECT_TRUE(server.WaitForConnectionClosed(3, kTimeout));
  EXPECT_TRUE(server.Connection(3).closedByPeer);

  server.StopListening();
  // With the listener stopped, a connect to the same port fails; after StartListening it succeeds
  // again.
  EXPECT_FALSE(Client(server.port()).connected());
  ASSERT_TRUE(server.StartListening());
  EXPECT_TRUE(Client(server.port()).connected());
}

}  // namespace
}  // namespace testing
}  // namespace natter
