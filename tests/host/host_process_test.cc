// natter-host driven through its standard input and output, as a script
// drives it: the real program loading the real plug-in, talking to a fake
// message server on loopback or to nothing at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host_process.h"
#include "support/fake_server.h"
#include "wire/protocol.h"

namespace natter_host_test {
namespace {

using natter::MsgHeader;
using namespace natter::testing;
using Clock = std::chrono::steady_clock;

// Upper bound for every wait in these tests; a passing wait returns as soon as its line or frame
// appears, so only failures take the full ten seconds.
constexpr Millis kLong{10000};

// The path of the natter-host program, supplied to the compiler as a macro.
const char kHost[] = NATTER_HOST_BINARY;
const char kServer[] = NATTER_SERVER_BINARY;  // empty when this build has no server

// A loopback port on which nothing listens: the plug-in's connection attempts
// are refused at once and it sits in its back-off wait.
uint16_t ClosedPort() {
  // Binding to port 0 lets the system choose a free loopback port; getsockname reads that choice
  // back, and the socket is closed before the number is returned, so nothing listens there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> HostArgs(uint16_t port, int32_t user = 1001, const std::string& key = "4242") {
  return {"--server", "127.0.0.1:" + std::to_string(port), "--user", std::to_string(user), "--key", key};
}

// The same with a short wait for the login, for the tests that judge it.
std::vector<std::string> QuickLoginArgs(uint16_t port, int32_t user = 1001, const std::string& key = "4242") {
  std::vector<std::string> args = HostArgs(port, user, key);
  // 300 ms here is what kNotLoggedIn reports as 0.3 s, so the tests that expect that exact line
  // must use these arguments.
  args.insert(args.end(), {"--login-wait", "300"});
  return args;
}

// The exact line natter-host prints when the login wait set by QuickLoginArgs runs out without a
// login.
const char kNotLoggedIn[] =
    "not logged in yet after 0.3 s: server unreachable, refused, or slow; natter keeps retrying every 20\u201339 s";
// The exact reply to any sending command given before the server has sent a list.
const char kRefusedBeforeLogin[] =
    "not sent: not logged in yet (no list has come from the server); wait for the line \"logged in\"";

// ---- Without a server ---------------------------------------------------------

TEST(HostProcessTest, BadInputGetsOneLineEachAndNothingCrashes) {
  // Uses a closed port, so every reply checked here comes from natter-host itself, without a
  // login.
  HostProcess host;
  ASSERT_TRUE(host.Start(kHost, HostArgs(ClosedPort())));
  ASSERT_TRUE(host.WaitForLine("started", kLong));

  // Each case pairs one input line with the one reply line it must produce; the over-long line is
  // 1 MiB and the NUL case is built with an explicit length of 12 so the NUL byte stays in the
  // string.
  const struct {
    std::string input;
    const char* reply;
  } cases[] = {
      {"frobnicate", "unknown command \"frobnicate\"; type help for the list of commands"},
      {"msg", "usage: msg ID TEXT (ID is a non-zero user id)"},
      {"msg 1002", "usage: msg ID TEXT (TEXT must not be empty)"},
      {"msg x hello", "usage: msg ID TEXT (ID is a non-zero user id)"},
      {"users many", "usage: users [KIND] (KIND is a number from 0 to 127)"},
      {"members 99999999999", "usage: members GROUPID (GROUPID is a number)"},
      {"kind 1002", "usage: kind USERID KIND (KIND is a number from 0 to 127)"},
      {"wait soon", "usage: wait MS (MS is a number from 0 to 600000)"},
      {"ginvite 3001", "usage: ginvite GROUPID ID|NAME"},
      {std::string(1 << 20, 'x'), "line too long (at most 4096 bytes); ignored"},
      {std::string("msg 1002 a\0b", 12), "line holds a NUL byte; ignored"},
      {"msg 1002 hello", kRefusedBeforeLogin},
      {"y", "no open question to answer"},
      {"members 424242", "group 424242 members: 0"},
      {"users 5", "users of kind 5: 0"},
      {"users", "users held: 0"},
      {"friends", "friends (kind 1): 0"},
  };
  // Replies are searched only from here on, so lines printed at start-up cannot match a case.
  size_t from = host.LineCount();
  for (const auto& c : cases) {
    // Because the reply must then sit exactly at from, this also checks that the empty line
    // printed nothing.
    ASSERT_TRUE(host.WriteLine(""));  // empty lines are passed over silently
    ASSERT_TRUE(host.WriteLine(c.input));
    const auto at = host.WaitForLine(c.reply, kLong, from);
    // Only the first 40 characters of the input go into the failure message, which keeps the 1 MiB
    // case readable.
    ASSERT_TRUE(at) << c.input.substr(0, 40) << " did not give: " << c.reply;
    EXPECT_EQ(*host.LineAt(*at), c.reply);
    // The reply must be the very next line after the previous reply; any extra line for the empty
    // line or the command moves it further down.
    EXPECT_EQ(*at, from) << "one line per bad command";
    from = *at + 1;
  }
  ASSERT_TRUE(host.WriteLine("quit"));
  // Exit code 0 is expected after quit; Stderr is printed on failure to show why.
  EXPECT_EQ(host.WaitExit(kLong), 0) << host.Stderr();
  EXPECT_TRUE(host.AllLinesStamped());
}

TEST(HostProcessTest, QuitAndEndOfInputExitPromptly) {
  // Runs the same check twice: once ending with the quit command, once by closing standard input.
  for (const bool byQuit : {true, false}) {
    HostProcess host;
    ASSERT_TRUE(host.Start(kHost, HostArgs(ClosedPort())));
    ASSERT_TRUE(host.WaitForLine("started", kLong));
    // Timing starts only after "started", so start-up time is not counted against the three-second
    // limit.
    const auto t0 = Clock::now();
    if (byQuit) {
      ASSERT_TRUE(host.WriteLine("quit"));
    } else {
      host.CloseInput();
    }
    EXPECT_EQ(host.WaitExit(kLong), 0) << host.Stderr();
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
    // The plug-in notices the stop within a second of its back-off wait.
    EXPECT_LT(took.count(), 3000) << (byQuit ? "quit" : "end of input");
    // A zero timeout just searches the lines already collected; WaitExit has returned, so all
    // output is in.
    EXPECT_TRUE(host.WaitForLine("stopped", Millis(0)));
    EXPECT_EQ(host.Stderr(), "");
  }
}

TEST(HostProcessTest, HelpListsEveryCommand) {
  HostProcess host;
  ASSERT_TRUE(host.Start(kHost, HostArgs(ClosedPort())));
  ASSERT_TRUE(host.WriteLine("help"));
  // Waits for the line mentioning quit; the zero-timeout checks below count on every other
  // command's help line having arrived by then.
  ASSERT_TRUE(host.WaitForLine("quit", kLong));
  for (const char* verb : {"friends", "users [KIND]", "groups", "members GROUPID", "msg ID TEXT", "msgname NAME TEXT",
                           "gmsg GROUPID TEXT", "invite ID|NAME", "ginvite GROUPID ID|NAME", "kind USERID KIND",
                           "profile [TEXT]", "  y ", "  n ", "wait MS", "help"}) {
    // Each entry is matched as a substring anywhere in the output; "  y " and "  n " include
    // spaces so they do not match inside other words.
    EXPECT_TRUE(host.WaitForLine(verb, Millis(0))) << verb;
  }
  host.CloseInput();
  EXPECT_EQ(host.WaitExit(kLong), 0);
}

// Each case starts the program, closes its input and expects a given exit code and a substring in
// standard error: 2 for the bad options here, 1 for a plug-in library that cannot be loaded.
TEST(HostProcessTest, RefusesBadOptionsAndMissingPlugin) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  } cases[] = {
      {{"--user", "1"}, 2, "--user and --key are required"},
      {{"--user", "1", "--key", "1", "--server", "127.0.0.1"}, 2, "--server: expected an IPv4 address"},
      {{"--user", "1", "--key", "1", "--server", "localhost:7000"}, 2, "never resolves host names): localhost:7000"},
      {{"--user", "1", "--key", "1", "--login-wait", "soon"}, 2, "--login-wait: milliseconds"},
      {{"--user", "1", "--key", "1", "--bogus"}, 2, "unknown or incomplete option: --bogus"},
      {{"--user", "1", "--key", "1", "--lib", "/nonexistent/libnatter.so"}, 1, "/nonexistent/libnatter.so"},
  };
  for (const auto& c : cases) {
    HostProcess host;
    // Start succeeds even for bad options, because the child is launched; the refusal shows only
    // in its exit code and standard error.
    ASSERT_TRUE(host.Start(kHost, c.args));
    host.CloseInput();
    EXPECT_EQ(host.WaitExit(kLong), c.exitCode) << c.message;
    EXPECT_NE(host.Stderr().find(c.message), std::string::npos) << host.Stderr();
  }
}

// ---- Not logged in -------------------------------------------------------------

// Nobody listening, a server that refuses the key, one that never answers the
// login: natter-host says the player is not logged in, and refuses to send.
TEST(HostProcessTest, SaysWhenNotLoggedInAndRefusesToSend) {
  const struct {
    const char* what;
    bool listen;
    LoginReply reply;
  } cases[] = {
      {"no server", false, LoginReply::Accept()},
      {"wrong key", true, LoginReply::Refuse()},
      {"silent server", true, LoginReply::Silent()},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.SetDefaultLoginReply(c.reply);
    // In the no-server case the FakeServer is created but unused, and the host is pointed at a
    // closed port instead.
    const uint16_t port = c.listen ? server.port() : ClosedPort();
    HostProcess host;
    ASSERT_TRUE(host.Start(kHost, QuickLoginArgs(port)));
    const auto said = host.WaitForLine("not logged in yet", kLong);
    ASSERT_TRUE(said) << c.what;
    EXPECT_EQ(*host.LineAt(*said), kNotLoggedIn) << c.what;

    // Every command that would send something to the server; each must get the refusal line and
    // nothing may reach the server.
    for (const char* command : {"msg 1002 hello", "msgname bob hello", "gmsg 3001 hello", "invite 1002",
                                "ginvite 3001 bob", "kind 1002 3", "profile my text"}) {
      // Counting lines before writing keeps an earlier refusal from satisfying this command's
      // wait.
      const size_t from = host.LineCount();
      ASSERT_TRUE(host.WriteLine(command));
      const auto at = host.WaitForLine("not sent", kLong, from);
      ASSERT_TRUE(at) << c.what << ": " << command;
      EXPECT_EQ(*host.LineAt(*at), kRefusedBeforeLogin) << c.what << ": " << command;
    }
    // A plug-in waiting for a login answer finishes that wait before it
    // stops; the silent server ends it by closing the connection.
    if (c.listen) server.CloseConnection();
    ASSERT_TRUE(host.WriteLine("quit"));
    EXPECT_EQ(host.WaitExit(kLong), 0) << host.Stderr();
    // The colon tells the success line apart from kNotLoggedIn, which contains "logged in"
    // followed by a space.
    for (const std::string& line : host.Lines()) EXPECT_EQ(line.find("logged in:"), std::string::npos) << line;
    for (const int16_t type : {natter::C2S_CHAT_TEXT, natter::C2S_ID_TEXT_6019, natter::C2S_PLAYER_6005,
                               natter::C2S_GROUP_PLAYER, natter::C2S_SET_USER_KIND, natter::C2S_OWN_PROFILE}) {
      // Checks, by message type, that none of the refused commands got through to the server.
      EXPECT_EQ(server.CountOfType(type), 0u) << c.what << ": type " << type;
    }
  }
}

// ---- Against a fake server ------------------------------------------------------

constexpr int32_t kMe = 1001;

// Turns a literal of raw bytes into a std::string unchanged; the copy stops at the first NUL byte.
std::string Gbk(const char* bytes) { return bytes; }
const std::string kXiaoMing = Gbk("\xD0\xA1\xC3\xF7");               // 小明
const std::string kNiHaoShiJie = Gbk("\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7");  // 你好世界
const std::string kQunLiao = Gbk("\xC8\xBA\xC1\xC4");                // 群聊

// The profile the server hands out at login: the id, the name at byte 4.
std::string ProfileOf(int32_t id, const std::string& gbkName) {
  // The id's four bytes come first and the name follows them; resize pads with NULs to 168 bytes
  // and would cut a longer name.
  std::string p = Int32Bytes(id) + gbkName;
  p.resize(168, '\0');
  return p;
}
const std::string kProfile = ProfileOf(1001, kXiaoMing);

class FakeServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler must be set before the host starts, because the plug-in asks for its lists right
    // after logging in and the fake server answers only through this handler.
    server_.SetDefaultLoginReply(LoginReply::Accept(kProfile));
    server_.SetFrameHandler([this](const ReceivedFrame& f) {
      if (f.type() == natter::C2S_GET_FRIEND_LIST) {
        server_.SendFrame(Header(natter::S2C_FRIEND_LIST, 0, 0, 0, 2),
                          {UserRecordBytes(1002, 0x81, kXiaoMing, "busy"), UserRecordBytes(1003, 0x02, "bob")});
      } else if (f.type() == natter::C2S_GET_GROUP_LIST) {
        server_.SendFrame(Header(natter::S2C_GROUP_LIST, 0, 0, 0, 1),
                          {GroupHeadBytes(3001), kQunLiao, "weekly raid"});
      }
    });
    // Starts the host as kMe against the fake server and waits until both lists have been printed,
    // so every test begins logged in with one friend list and one group known.
    ASSERT_TRUE(host_.Start(kHost, HostArgs(server_.port(), kMe)));
    ASSERT_TRUE(host_.WaitForLine("friend list received; natter holds 2 users", kLong)) << Dump();
    ASSERT_TRUE(host_.WaitForLine("group list received: 1 group", kLong)) << Dump();
  }

  void TearDown() override {
    // The result is not asserted: a test may already have ended the child, and WaitExit is then
    // still expected to report exit code 0.
    host_.WriteLine("quit");
    EXPECT_EQ(host_.WaitExit(kLong), 0) << host_.Stderr();
    EXPECT_TRUE(host_.AllLinesStamped());
  }

  // Collected output and standard error, attached to failure messages.
  std::string Dump() const {
    std::string s = "output:\n";
    for (const std::string& l : host_.Lines()) s += "  " + l + "\n";
    return s + "stderr:\n" + host_.Stderr();
  }

  // Runs a command and waits for the line that confirms it.
  void Run(const std::string& command, const std::string& confirmation) {
    // Taking the count before writing makes sure the confirmation is looked for only among lines
    // printed after the command.
    const size_t from = host_.LineCount();
    ASSERT_TRUE(host_.WriteLine(command));
    ASSERT_TRUE(host_.WaitForLine(confirmation, kLong, from)) << command << "\n" << Dump();
  }

  FakeServer server_;
  HostProcess host_;
};

TEST_F(FakeServerSessionTest, SaysOnceThatItIsLoggedIn) {
  const std::vector<std::string> lines = host_.Lines();
  size_t loggedIn = 0;
  for (const std::string& line : lines) {
    // rfind with position 0 is a prefix test: it counts lines that begin with the text.
    if (line.rfind("logged in: the server sent the ", 0) == 0) ++loggedIn;
    EXPECT_EQ(line.find("not logged in"), std::string::npos) << line;
  }
  EXPECT_EQ(loggedIn, 1u) << Dump();
  // It comes before the first list's own line.
  const auto said = host_.WaitForLine("logged in: the server sent the ", Millis(0));
  const auto list = host_.WaitForLine(" list received", Millis(0));
  ASSERT_TRUE(said && list);
  EXPECT_LT(*said, *list);
}

TEST_F(FakeServerSessionTest, ListsFriendsUsersAndGroupsInUtf8) {
  const size_t from = host_.LineCount();
  ASSERT_TRUE(host_.WriteLine("friends"));
  const auto header = host_.WaitForLine("friends (kind 1): 1", kLong, from);
  ASSERT_TRUE(header) << Dump();
  // Waiting for the entry line makes sure the line after the header has arrived before it is read
  // by index.
  ASSERT_TRUE(host_.WaitForLine("小明(1002)", kLong, *header));
  EXPECT_EQ(*host_.LineAt(*header + 1), "  小明(1002) kind 1 online \"busy\"");

  // Every user held: the friend, bob of kind 2, and the player himself, whom
  // the plug-in holds once his group's members have come.
  server_.SendFrame(Header(natter::S2C_GROUP_MEMBERS, 3001), {MemberEntryBytes(kMe, 0x80, "me")});
  ASSERT_TRUE(host_.WaitForLine("group 3001 (群聊) member: me(1001) online", kLong)) << Dump();
  const size_t before = host_.LineCount();
  ASSERT_TRUE(host_.WriteLine("users"));
  const auto all = host_.WaitForLine("users held: 3", kLong, before);
  ASSERT_TRUE(all) << Dump();
  // bob has the highest id, so once his line is in, the whole listing is, and the lines can be
  // read by index in id order 1001, 1002, 1003.
  ASSERT_TRUE(host_.WaitForLine("bob(1003)", kLong, *all));  // the last of the listing
  EXPECT_EQ(*host_.LineAt(*all + 1), "  me(1001) kind 12 online (you)");  // in id order
  EXPECT_EQ(*host_.LineAt(*all + 2), "  小明(1002) kind 1 online \"busy\"");
  EXPECT_EQ(*host_.LineAt(*all + 3), "  bob(1003) kind 2 offline");

  Run("users 2", "users of kind 2: 1");
  Run("groups", "  3001 \"群聊\" \"weekly raid\"");
}

TEST_F(FakeServerSessionTest, CommandsReachTheServerInGbk) {
  // Each case gives the confirmation line and the frame the server must get; by-name commands
  // carry subject id 0 and put the GBK name in the fields, and ginvite splits 70000 into its low
  // 16 bits (4464) in arg1 and 1 in arg2.
  const struct {
    const char* command;
    const char* confirmation;
    int16_t type;
    int32_t subjectId;
    int16_t arg1, arg2, arg3;
    std::vector<std::string> fields;
  } cases[] = {
      {"msg 1002 你好世界", "handed to natter for 小明(1002): 你好世界", natter::C2S_CHAT_TEXT, 1002, 0, 0, 0,
       {kNiHaoShiJie}},
      {"msgname 小明 hi", "handed to natter for \"小明\": hi", natter::C2S_CHAT_TEXT, 0, 0, 0, 0, {kXiaoMing, "hi"}},
      {"gmsg 3001 大家好", "sent to group 3001 (群聊): 大家好", natter::C2S_ID_TEXT_6019, 3001, 0, 0, 0,
       {Gbk("\xB4\xF3\xBC\xD2\xBA\xC3")}},
      {"invite 1003", "friend invitation handed to natter for bob(1003)", natter::C2S_PLAYER_6005, 1003, 0, 0, 0, {}},
      {"invite 小明", "friend invitation handed to natter for \"小明\"", natter::C2S_PLAYER_6005, 0, 0, 0, 0,
       {kXiaoMing, ""}},
      {"ginvite 3001 70000", "invitation into group 3001 (群聊) handed to natter for 70000", natter::C2S_GROUP_PLAYER,
       3001, static_cast<int16_t>(70000 & 0xFFFF), 1, 0, {}},
      {"kind 1003 5", "kind of bob(1003) set to 5 here; the change is handed to natter for the server",
       natter::C2S_SET_USER_KIND, 1003, 0, 0, 5, {}},
  };
  for (const auto& c : cases) {
    // Frames the server had already received are skipped, so the wait finds the frame this command
    // caused.
    const size_t seen = server_.FrameCount();
    Run(c.command, c.confirmation);
    const auto frame = server_.WaitForFrame(c.type, kLong, seen);
    ASSERT_TRUE(frame) << c.command;
    EXPECT_EQ(frame->header.subjectId, c.subjectId) << c.command;
    EXPECT_EQ(frame->header.arg1, c.arg1) << c.command;
    EXPECT_EQ(frame->header.arg2, c.arg2) << c.command;
    EXPECT_EQ(frame->header.arg3, c.arg3) << c.command;
    EXPECT_EQ(frame->fields, c.fields) << c.command;
  }
  // setUserKind changed the plug-in's record and reported it on this thread.
  EXPECT_TRUE(host_.WaitForLine("user state: bob(1003) kind 5 offline", Millis(0))) << Dump();
}

// Texts longer than a natter message carries, and texts or names that GBK
// cannot write, are refused before anything goes out.
TEST_F(FakeServerSessionTest, RefusesTextsTheProtocolCannotCarry) {
  std::string chinese512, chinese511;
  // Each of these characters takes two bytes in GBK: 512 of them give 1024 bytes, one over the
  // limit of 1023, and 511 plus one ASCII "a" give exactly 1023.
  for (int i = 0; i < 512; ++i) chinese512 += "签";  // 1024 bytes in GBK
  for (int i = 0; i < 511; ++i) chinese511 += "签";  // 1022
  const std::string ascii1024(1024, 'a');
  const struct {
    std::string command;
    const char* reply;
  } cases[] = {
      {"msg 1002 " + chinese512,
       "not sent: the text takes 1024 bytes in GBK; a natter text carries at most 1023 (1023 ASCII characters, 511 "
       "Chinese ones); shorten or split it"},
      {"msg 1002 " + ascii1024, "not sent: the text takes 1024 bytes in GBK; a natter text carries at most 1023"},
      {"msgname 小明 " + chinese512, "not sent: the text takes 1024 bytes in GBK"},
      {"gmsg 3001 " + chinese512, "not sent: the text takes 1024 bytes in GBK"},
      {"msgname abcdefghijklmnopqrstuvwxyz hi", "not sent: a player name takes at most 23 bytes in GBK, this one 26"},
      {"invite 一二三四五六七八九十一二", "not sent: a player name takes at most 23 bytes in GBK, this one 24"},
      {"msg 1002 \xFF\xFE", "not sent: the text is not UTF-8 text that GBK can represent"},
      {"msg 1002 \xF0\x9F\x98\x80", "not sent: the text is not UTF-8 text that GBK can represent"},
      {"invite \xF0\x9F\x98\x80", "not sent: the name is not UTF-8 text that GBK can represent"},
  };
  for (const auto& c : cases) {
    const size_t from = host_.LineCount();
    ASSERT_TRUE(host_.WriteLine(c.command));
    const auto at = host_.WaitForLine("not sent", kLong, from);
    ASSERT_TRUE(at) << c.reply << "\n" << Dump();
    // rfind at position 0 checks that the line starts with the expected text, so cases may give
    // only the start of a long reply.
    EXPECT_EQ(host_.LineAt(*at)->rfind(c.reply, 0), 0u) << *host_.LineAt(*at);
  }
  // The longest text that fits goes out whole, with a word on held-back texts.
  const size_t seen = server_.FrameCount();
  // One ASCII byte plus 511 two-byte characters is exactly 1023 bytes, the longest text that is
  // still sent.
  Run("msg 1002 a" + chinese511, "handed to natter for 小明(1002): a签签");
  ASSERT_TRUE(host_.WaitForLine(
      "note: a player whose natter does not know you yet gets only the first 255 bytes of this 1023-byte text",
      kLong));
  const auto frame = server_.WaitForFrame(natter::C2S_CHAT_TEXT, kLong, seen);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->fields.size(), 1u);
  // The text arrives whole at 1023 bytes, not shortened to 255.
  EXPECT_EQ(frame->fields[0].size(), 1023u);
  // A single chat frame in total shows that none of the refused commands sent anything to the
  // server.
  EXPECT_EQ(server_.CountOfType(natter::C2S_CHAT_TEXT), 1u);
  EXPECT_EQ(server_.CountOfType(natter::C2S_ID_TEXT_6019), 0u);
  EXPECT_EQ(server_.CountOfType(natter::C2S_PLAYER_6005), 0u);
}

TEST_F(FakeServerSessionTest, ProfileKeepsIdAndNameAndCarriesTheText) {
  // With no text, the command shows the profile from the login: the id and name from kProfile and
  // an empty text.
  Run("profile", "own profile: id 1001, name \"小明\", text \"\"");

  const size_t seen = server_.FrameCount();
  Run("profile 我的签名", "profile sent: 我的签名");
  const auto frame = server_.WaitForFrame(natter::C2S_OWN_PROFILE, kLong, seen);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->fields.size(), 1u);
  const std::string text = "\xCE\xD2\xB5\xC4\xC7\xA9\xC3\xFB";  // 我的签名
  // The frame keeps the first 28 bytes of the login profile, which hold the id and name, then the
  // GBK text, then NULs up to 168 bytes.
  EXPECT_EQ(frame->fields[0], kProfile.substr(0, 28) + text + std::string(168 - 28 - text.size(), '\0'));

  std::string tooLong = "profile ";
  // 70 characters at two bytes each are 140 bytes, one over the limit of 139, so the count of
  // profile frames stays at 1.
  for (int i = 0; i < 70; ++i) tooLong += "签";  // 140 bytes in GBK
  Run(tooLong, "not sent: the profile text takes at most 139 bytes in GBK");
  EXPECT_EQ(server_.CountOfType(natter::C2S_OWN_PROFILE), 1u);
}

TEST_F(FakeServerSessionTest, PrintsWhatTheServerSends) {
  const struct {
    MsgHeader header;
    std::vector<std::string> fields;
    const char* line;
  } cases[] = {
      {Header(natter::S2C_CHAT_TEXT, 1002, 0, 0, 1), {kNiHaoShiJie}, "chat from 小明(1002): 你好世界"},
      {Header(natter::S2C_CHAT_TEXT, 1003, 3001, 0, 2), {"gg"}, "group 3001 (群聊) chat from bob(1003): gg"},
      {Header(natter::S2C_CHAT_TEXT, 0, 0, 0, 0), {Gbk("\xCF\xB5\xCD\xB3\r\nok")}, "server says: 系统 ok"},
      {Header(natter::S2C_ERROR, 0, 0, 0, 1), {}, "notice: 该用户不存在!"},
      {Header(natter::S2C_ERROR, 0, 0, 0, 13), {}, "notice: 对不起,游戏出现了一个未知错误! 错误代码: 13"},
      {Header(natter::S2C_USER_ONLINE), {UserRecordBytes(1004, 0x01, "carol")}, "user added: carol(1004) kind 1 offline, state 1"},
      {Header(natter::S2C_USER_STATUS, 1004, 1, 0, 0), {}, "user state: carol(1004) kind 1 online"},
      {Header(natter::S2C_USER_RESET, 1004), {}, "user changed: carol(1004)"},
      {Header(natter::S2C_GROUP_MEMBER_CHANGE, 3001, 1005, 0, 0), {MemberEntryBytes(1005, 0x80, "dave")},
       "group 3001 (群聊) member: dave(1005) online"},
      {Header(natter::S2C_GROUP_MEMBER_CHANGE, 3001, 1003, 0, 1), {}, "group 3001 (群聊) member left: bob(1003)"},
      {Header(natter::S2C_GROUP_CHANGE, 0, 0, 0, 0), {GroupHeadBytes(3002), "Raiders", Gbk("\xC4\xE3\xBA\xC3")},
       "group info: 3002 name \"Raiders\" text \"你好\""},
      {Header(natter::S2C_GROUP_CHANGE, 3001, 0, 0, 2), {"new text"}, "group info: 3001 name \"\" text \"new text\""},
      {Header(natter::S2C_GROUP_CHANGE, 3001, 0, 0, 1), {}, "group 3001 (群聊) closed for you"},
  };
  // Each frame sent by the fake server must produce exactly the given line; the CR LF in a chat
  // text shows up as one space.
  for (const auto& c : cases) {
    const size_t from = host_.LineCount();
    ASSERT_TRUE(server_.SendFrame(c.header, c.fields));
    const auto at = host_.WaitForLine(c.line, kLong, from);
    ASSERT_TRUE(at) << c.line << "\n" << Dump();
    EXPECT_EQ(*host_.LineAt(*at), c.line);
  }
  // The member who joined is in the plug-in's list of the group.
  const size_t from = host_.LineCount();
  ASSERT_TRUE(host_.WriteLine("members 3001"));
  const auto header = host_.WaitForLine("group 3001 (群聊) members: 1", kLong, from);
  ASSERT_TRUE(header) << Dump();
  ASSERT_TRUE(host_.WaitForLine("dave", kLong, *header));
  EXPECT_EQ(*host_.LineAt(*header + 1), "  dave(1005) online");
}

TEST_F(FakeServerSessionTest, QuestionsAreAnsweredOldestFirst) {
  // Two prompts with subject ids 501 and 502 and arg1 values 7 and 8; they are numbered 1 and 2 in
  // arrival order.
  server_.SendFrame(Header(natter::S2C_PROMPT, 501, 7, 0, 1), {kXiaoMing});
  server_.SendFrame(Header(natter::S2C_PROMPT, 502, 8, 0, 3), {"bob"});
  ASSERT_TRUE(host_.WaitForLine("question 1 [提示]: 玩家 小明 邀请你加为好友. (answer y or n)", kLong)) << Dump();
  ASSERT_TRUE(host_.WaitForLine("question 2 [提示]: 玩家 bob 邀请你进群. (answer y or n)", kLong)) << Dump();

  size_t seen = server_.FrameCount();
  // The first y answers question 1, the oldest open one.
  Run("y", "you answered yes to question 1: 玩家 小明 邀请你加为好友.");
  auto answer = server_.WaitForFrame(natter::C2S_PROMPT_ANSWER, kLong, seen);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.subjectId, 501);
  EXPECT_EQ(answer->header.arg1, 7);
  // The answer's arg3 puts the prompt's arg3 in its high byte and 1 for yes in its low byte:
  // prompt value 1 with yes gives 0x0101, prompt value 3 with no gives 0x0300.
  EXPECT_EQ(static_cast<uint16_t>(answer->header.arg3), 0x0101);

  seen = server_.FrameCount();
  Run("n", "you answered no to question 2: 玩家 bob 邀请你进群.");
  answer = server_.WaitForFrame(natter::C2S_PROMPT_ANSWER, kLong, seen);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.subjectId, 502);
  EXPECT_EQ(static_cast<uint16_t>(answer->header.arg3), 0x0300);

  // Both questions have been answered, so a further y finds nothing open.
  Run("y", "no open question to answer");
}

TEST_F(FakeServerSessionTest, LeavingDeclinesOpenQuestions) {
  server_.SendFrame(Header(natter::S2C_PROMPT, 501, 0, 0, 2), {"bob"});
  ASSERT_TRUE(host_.WaitForLine("question 1", kLong));
  // End of input while a question is open: the host must decline it before it stops.
  host_.CloseInput();
  ASSERT_EQ(host_.WaitExit(kLong), 0);
  EXPECT_TRUE(host_.WaitForLine("question 1 answered no on leaving: 玩家 bob 请求加进你的群.", Millis(0))) << Dump();
  EXPECT_TRUE(host_.WaitForLine("stopped", Millis(0)));
  const auto answer = server_.WaitForFrame(natter::C2S_PROMPT_ANSWER, kLong);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.subjectId, 501);
  // The prompt's arg3 of 2 in the high byte and 0 for no in the low byte.
  EXPECT_EQ(static_cast<uint16_t>(answer->header.arg3), 0x0200);
  EXPECT_TRUE(server_.WaitForConnectionClosed(1, kLong));
}

// ---- Against natter-server ----------------------------------------------------

// Two players of the server's sample roster, friends of each other.
constexpr int32_t kAlice = 10005;
constexpr int32_t kBob = 10006;

TEST(RealServerTest, TwoPlayersLogInSeeEachOtherAndChat) {
  // Skipped when the build names no server program or the named file cannot be run.
  if (kServer[0] == '\0' || access(kServer, X_OK) != 0) GTEST_SKIP() << "no natter-server in this build";
  // mkdtemp replaces the X characters in dir itself, so dir then holds the created directory's
  // path.
  char dir[] = "/tmp/natter-host-server-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string db = std::string(dir) + "/natter.db";

  HostProcess server;
  // Listening on port 0 lets the server choose its port, which it reports on standard error.
  ASSERT_TRUE(server.Start(kServer, {"--db", db, "--listen", "127.0.0.1:0", "--sample-roster"}));
  ASSERT_TRUE(server.WaitForStderr("listening on 127.0.0.1:", kLong)) << server.Stderr();
  const std::string log = server.Stderr();
  // atoi reads the digits right after the "listening on" prefix and stops at the first character
  // that is not a digit.
  const int port = atoi(log.c_str() + log.find("listening on 127.0.0.1:") + strlen("listening on 127.0.0.1:"));
  ASSERT_GT(port, 0);

  HostProcess alice;
  // A wrong key: the server refuses it, and natter-host says so.
  HostProcess wrong;
  // Key 12345 is not this player's key, so the server must refuse the login and the host must
  // print kNotLoggedIn.
  ASSERT_TRUE(wrong.Start(kHost, QuickLoginArgs(static_cast<uint16_t>(port), kAlice, "12345")));
  ASSERT_TRUE(wrong.WaitForLine(kNotLoggedIn, kLong)) << server.Stderr();
  ASSERT_TRUE(server.WaitForStderr("login of user 10005 refused", kLong)) << server.Stderr();
  ASSERT_TRUE(wrong.WriteLine("quit"));
  EXPECT_EQ(wrong.WaitExit(kLong), 0);

  // The keys 55555 here and 66666 for bob below are the ones these tests expect the server to
  // accept.
  ASSERT_TRUE(alice.Start(kHost, HostArgs(static_cast<uint16_t>(port), kAlice, "55555")));
  ASSERT_TRUE(alice.WaitForLine("logged in: the server sent the ", kLong)) << server.Stderr();
  ASSERT_TRUE(alice.WaitForLine("friend list received; natter holds 2 users", kLong)) << server.Stderr();
  ASSERT_TRUE(alice.WriteLine("friends"));
  const auto listed = alice.WaitForLine("friends (kind 1): ", kLong);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(alice.WaitForLine("bob(10006) kind 1 offline", kLong, *listed));
  EXPECT_TRUE(alice.WaitForLine("张伟(10001) kind 1 offline \"今天也要加油\"", Millis(0), *listed));

  HostProcess bob;
  ASSERT_TRUE(bob.Start(kHost, HostArgs(static_cast<uint16_t>(port), kBob, "66666")));
  ASSERT_TRUE(bob.WaitForLine("friend list received", kLong));
  // bob logging in reaches alice as a user-added line showing him online.
  ASSERT_TRUE(alice.WaitForLine("user added: bob(10006) kind 1 online", kLong)) << server.Stderr();

  ASSERT_TRUE(alice.WriteLine("msg 10006 你好 bob, 我是 alice"));
  EXPECT_TRUE(bob.WaitForLine("chat from alice(10005): 你好 bob, 我是 alice", kLong)) << server.Stderr();
  ASSERT_TRUE(bob.WriteLine("msgname alice 收到!"));
  EXPECT_TRUE(alice.WaitForLine("chat from bob(10006): 收到!", kLong)) << server.Stderr();

  // alice ends with quit and bob by end of input; the server is told to quit last, and the
  // temporary directory with its database is removed.
  alice.WriteLine("quit");
  bob.CloseInput();
  EXPECT_EQ(alice.WaitExit(kLong), 0);
  EXPECT_EQ(bob.WaitExit(kLong), 0);
  server.WriteLine("quit");
  EXPECT_EQ(server.WaitExit(kLong), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace natter_host_test
