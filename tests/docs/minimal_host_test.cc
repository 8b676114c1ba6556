// The minimal host of docs/integration.md, built from tests/docs/minimal_host.c
// and run against the product library and a scripted server: it logs in,
// lists its friends from inside a callback, prints private texts in UTF-8 and
// answers them from the callback, answers a question, shows a notice, sends
// what is typed, and stops cleanly at the end of its input.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "gbk.h"
#include "support/fake_server.h"
#include "wire/protocol.h"

namespace natter {
namespace testing {
namespace {

const Millis kWait(10000);

std::vector<std::string> HostCommand(uint16_t port) {
  std::vector<std::string> argv;
  const std::string emulator = NATTER_DOCS_EMULATOR;
  if (!emulator.empty()) argv.push_back(emulator);
  argv.insert(argv.end(), {NATTER_MINIMAL_HOST, "127.0.0.1", std::to_string(port), "10005", "55555",
                           NATTER_PLUGIN_LIBRARY});
  return argv;
}

// Reads lines until one equals want; the lines passed over are kept in seen.
bool WaitForLine(ChildProcess& host, const std::string& want, std::vector<std::string>& seen) {
  for (;;) {
    std::optional<std::string> line = host.ReadLine(kWait);
    if (!line) return false;
    seen.push_back(*line);
    if (*line == want) return true;
  }
}

std::string Dump(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

TEST(MinimalHost, RunsASessionAndStopsAtTheEndOfItsInput) {
  FakeServer server;
  ChildProcess host(HostCommand(server.port()));
  ASSERT_TRUE(host.started());
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitForLine(host, "started", seen)) << Dump(seen) << host.Stderr();

  // The login carries the id and key from the command line.
  std::optional<ReceivedFrame> login = server.WaitForFrame(C2S_LOGIN, kWait);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->header.subjectId, 10005);
  ASSERT_EQ(login->fields.size(), 1u);
  EXPECT_EQ(login->fields[0], Int32Bytes(55555));

  // The friend list is read back with a query from inside onFriendList.
  ASSERT_TRUE(server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait).has_value());
  ASSERT_TRUE(server.SendFrame(Header(S2C_FRIEND_LIST, 0, 0, 0, 3),
                               {UserRecordBytes(10001, 0x81, Gbk("张伟")), UserRecordBytes(10006, 0x01, "bob"),
                                UserRecordBytes(10009, 0x02, "carol")}));
  ASSERT_TRUE(WaitForLine(host, "friend list: 3 users, 2 of kind 1", seen)) << Dump(seen);
  std::optional<std::string> first = host.ReadLine(kWait);
  std::optional<std::string> second = host.ReadLine(kWait);
  EXPECT_EQ(first.value_or(""), "  10001 张伟 (online)");
  EXPECT_EQ(second.value_or(""), "  10006 bob");

  // A private text is printed in UTF-8 and answered from the callback.
  const size_t before = server.FrameCount();
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 10001, 0, 0, 1), {Gbk("你好")}));
  ASSERT_TRUE(WaitForLine(host, "private from 10001 张伟: 你好", seen)) << Dump(seen);
  std::optional<ReceivedFrame> reply = server.WaitForFrame(C2S_CHAT_TEXT, kWait, before);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.subjectId, 10001);
  EXPECT_EQ(reply->fields, std::vector<std::string>{Gbk("收到")});

  // A question is shown and answered no.
  ASSERT_TRUE(server.SendFrame(Header(S2C_PROMPT, 10006, 5, 0, 1), {"bob"}));
  ASSERT_TRUE(WaitForLine(host, "question: 玩家 bob 邀请你加为好友. (answered no)", seen)) << Dump(seen);
  std::optional<ReceivedFrame> answer = server.WaitForFrame(C2S_PROMPT_ANSWER, kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header.subjectId, 10006);
  EXPECT_EQ(answer->header.arg3, 0x0100);

  // An error notice arrives as a ready Chinese text.
  ASSERT_TRUE(server.SendFrame(Header(S2C_ERROR, 0, 0, 0, 1)));
  ASSERT_TRUE(WaitForLine(host, "notice: 该用户不存在!", seen)) << Dump(seen);

  // A typed line goes out as a chat text in GBK, from the host's own thread.
  const size_t typed = server.FrameCount();
  ASSERT_TRUE(host.Write("10002 晚上好\n"));
  std::optional<ReceivedFrame> chat = server.WaitForFrame(C2S_CHAT_TEXT, kWait, typed);
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->header.subjectId, 10002);
  EXPECT_EQ(chat->fields, std::vector<std::string>{Gbk("晚上好")});

  // The end of input stops the plug-in, which closes its connection.
  host.CloseStdin();
  ASSERT_TRUE(WaitForLine(host, "stopped", seen)) << Dump(seen);
  EXPECT_EQ(host.Wait(kWait), 0) << host.Stderr();
  EXPECT_TRUE(server.WaitForConnectionClosed(1, kWait));
  EXPECT_TRUE(server.Connection(1).closedByPeer);
  EXPECT_EQ(host.Stderr(), "");
}

TEST(MinimalHost, RefusesALibraryThatIsNoPlugIn) {
  std::vector<std::string> argv = HostCommand(1);
  argv.back() = "/nonexistent/libnatter.so";
  ChildProcess host(argv);
  host.CloseStdin();
  EXPECT_EQ(host.Wait(kWait), 1);
  EXPECT_NE(host.Stderr().find("cannot load /nonexistent/libnatter.so"), std::string::npos) << host.Stderr();
}

}  // namespace
}  // namespace testing
}  // namespace natter
