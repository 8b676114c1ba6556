// natter::Client (include/natter.hpp) on the product library against the
// scripted server: the checks of UTF-8 requests, the bounded event queue and
// its gap marker, questions (answered from the game's thread, refused when
// they cannot be queued, answered no by stop()), one client per process, a
// plug-in started outside the wrapper, and a handler that throws.
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "natter.hpp"
#include "support/fake_server.h"
#include "wire/protocol.h"

namespace natter {
namespace testing {
namespace {

// Ten seconds is the limit for every wait on the server, the queue or the plug-in.
const Millis kWait(10000);

// Every wrapper login uses user 10005 with key 55555, on loopback at the fake server's port.
Login LoginTo(const FakeServer& server) { return Login(10005, 55555, "127.0.0.1", server.port()); }

// Waits (for at most 10 s) until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    timespec nap = {0, 2000000L};
    // The condition is sampled about every 2 ms until it holds or the deadline passes.
    nanosleep(&nap, nullptr);
  }
  return true;
}

// An error notice; the plug-in shows code N above 12 as a text ending in N.
bool SendNotice(FakeServer& server, int code) {
  // The notice code travels in the header's last field, so the notice text can be matched back to
  // the frame sent.
  return server.SendFrame(Header(S2C_ERROR, 0, 0, 0, static_cast<int16_t>(code)));
}

std::string Text(const Event& e) {
  switch (e.type) {
    case EventType::Notice: {
      // Keeps only the last word, so "notice 100" matches what SendNotice sent. A text with no
      // space yields npos, and npos + 1 wraps to 0, which keeps the whole text.
      const size_t colon = e.text.rfind(' ');
      return "notice " + e.text.substr(colon + 1);
    }
    case EventType::Lost: return "lost " + std::to_string(e.count);
    case EventType::Question: return "question " + e.text;
    default: return "other";
  }
}

// When most is left at its default, the largest size_t, poll delivers everything queued.
std::vector<std::string> PollAll(Client& chat, size_t most = static_cast<size_t>(-1)) {
  std::vector<std::string> seen;
  chat.poll([&](const Event& e) { seen.push_back(Text(e)); }, most);
  return seen;
}

class WrapperTest : public ::testing::Test {
 protected:
  void Start(Client& chat, size_t capacity = 4096) {
    ASSERT_EQ(chat.load(NATTER_PLUGIN_LIBRARY), Status::Ok) << chat.error();
    Options options;
    options.queueCapacity = capacity;
    ASSERT_EQ(chat.start(LoginTo(server_), options), Status::Ok) << chat.error();
    // Waiting for the login frame ensures the fake server has the connection before a test sends
    // to it.
    ASSERT_TRUE(server_.WaitForFrame(C2S_LOGIN, kWait).has_value());
  }
  FakeServer server_;
};

// Each case is evaluated in array order when the array is built. Limits are in GBK bytes after
// conversion: texts pass at 1022 or 1023 bytes and fail at 1024. Names pass at 22 bytes and fail
// at 24. A name given beside a nonzero id is neither sent nor checked.
TEST(WrapperRequests, CheckTextsAndNamesBeforeAnythingIsSent) {
  Client chat;  // not started: a request that passes its checks is refused as NotRunning
  std::string zhong511, zhong512;
  for (int i = 0; i < 511; ++i) zhong511 += "中";
  zhong512 = zhong511 + "中";
  std::string name11, name12;
  for (int i = 0; i < 11; ++i) name11 += "张";
  name12 = name11 + "张";
  struct Case {
    const char* what;
    Status got;
    Status want;
  } cases[] = {
      {"1023 ASCII bytes", chat.sendChatText(7, 0, std::string(1023, 'a')), Status::NotRunning},
      {"1024 ASCII bytes", chat.sendChatText(7, 0, std::string(1024, 'a')), Status::TextTooLong},
      {"511 Chinese characters (1022 GBK bytes)", chat.sendChatText(7, 0, zhong511), Status::NotRunning},
      {"512 Chinese characters (1024 GBK bytes)", chat.sendChatText(7, 0, zhong512), Status::TextTooLong},
      {"a group text of 1024 GBK bytes", chat.sendIdText6019(20002, zhong512), Status::TextTooLong},
      {"a character GBK lacks (emoji)", chat.sendChatText(7, 0, "hi \xF0\x9F\x98\x80"), Status::NotGbk},
      {"bytes that are no UTF-8", chat.sendChatText(7, 0, "\xFF\xFE"), Status::NotGbk},
      {"a NUL inside the text", chat.sendChatText(7, 0, std::string("a\0b", 3)), Status::NotGbk},
      {"an empty text", chat.sendChatText(7, 0, ""), Status::EmptyText},
      {"id 0 and no name", chat.sendChatText(0, 0, "hi"), Status::NoRecipient},
      {"a name of 22 GBK bytes", chat.sendChatText(0, 0, "hi", name11), Status::NotRunning},
      {"a name of 24 GBK bytes", chat.sendChatText(0, 0, "hi", name12), Status::NameTooLong},
      {"a name with an emoji", chat.sendPlayer6005(0, "\xF0\x9F\x98\x80"), Status::NotGbk},
      {"a name beside an id is not sent, nor checked", chat.sendPlayer6005(7, name12), Status::NotRunning},
      {"an invitation by a long name", chat.sendGroupPlayer(20002, 0, 0, name12), Status::NameTooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << describe(c.got);
}

TEST_F(WrapperTest, AFullQueueDropsEventsAndMarksTheGapInOrder) {
  Client chat;
  Start(chat, 4);
  for (int code = 100; code < 110; ++code) ASSERT_TRUE(SendNotice(server_, code));
  // With capacity 4, ten notices leave 4 queued and 6 dropped; waiting on the sum avoids reading
  // the counts halfway.
  ASSERT_TRUE(Eventually([&] { return chat.pending() + chat.lost() == 10; }));
  EXPECT_EQ(chat.pending(), 4u);
  EXPECT_EQ(chat.lost(), 6u);

  // Half of the queue read; the next event goes behind the mark of the gap.
  EXPECT_EQ(PollAll(chat, 2), (std::vector<std::string>{"notice 100", "notice 101"}));
  ASSERT_TRUE(SendNotice(server_, 110));
  // Four entries are then pending: the two unread notices, the gap mark and notice 110, matching
  // the poll that follows.
  ASSERT_TRUE(Eventually([&] { return chat.pending() == 4; }));
  EXPECT_EQ(PollAll(chat), (std::vector<std::string>{"notice 102", "notice 103", "lost 6", "notice 110"}));

  // A queue read empty while events were dropped ends with the mark.
  for (int code = 200; code < 206; ++code) ASSERT_TRUE(SendNotice(server_, code));
  // The six new notices find the queue empty: 4 are queued and 2 are dropped. lost() is cumulative
  // (6 + 2 = 8), while the mark reports only the 2 lost since the previous one.
  ASSERT_TRUE(Eventually([&] { return chat.lost() == 8; }));
  EXPECT_EQ(PollAll(chat), (std::vector<std::string>{"notice 200", "notice 201", "notice 202", "notice 203", "lost 2"}));
  EXPECT_TRUE(PollAll(chat).empty());
}

TEST_F(WrapperTest, QuestionsAreAnsweredFromThePollingThreadOrNoWhenTheyCannotBeQueued) {
  Client chat;
  Start(chat, 2);
  // Answered on this thread, after poll() delivered it.
  ASSERT_TRUE(server_.SendFrame(Header(S2C_PROMPT, 10006, 5, 0, 1), {"bob"}));
  uint32_t question = 0;
  ASSERT_TRUE(chat.wait(10000));
  // The prompt arrives as a Question event whose title and text are converted to UTF-8.
  chat.poll([&](const Event& e) {
    ASSERT_EQ(e.type, EventType::Question);
    EXPECT_EQ(e.title, "提示");
    EXPECT_EQ(e.text, "玩家 bob 邀请你加为好友.");
    question = e.question;
  });
  ASSERT_NE(question, 0u);
  EXPECT_EQ(chat.answer(question, true), Status::Ok);
  // An answer consumes its question, so a second answer to the same id is refused.
  EXPECT_EQ(chat.answer(question, true), Status::NoSuchQuestion);
  std::optional<ReceivedFrame> yes = server_.WaitForFrame(C2S_PROMPT_ANSWER, kWait);
  ASSERT_TRUE(yes.has_value());
  EXPECT_EQ(yes->header.subjectId, 10006);
  EXPECT_EQ(yes->header.arg3, 0x0101);

  // The queue full: the question is answered no at once and counted lost.
  const size_t before = server_.FrameCount();
  // The two notices fill the capacity-2 queue, so the prompt sent next cannot be queued.
  ASSERT_TRUE(SendNotice(server_, 100));
  ASSERT_TRUE(SendNotice(server_, 101));
  ASSERT_TRUE(server_.SendFrame(Header(S2C_PROMPT, 10007, 6, 0, 3), {"carol"}));
  // The count taken before the notices lets the wait look only at later frames, so the earlier yes
  // answer cannot satisfy it.
  std::optional<ReceivedFrame> no = server_.WaitForFrame(C2S_PROMPT_ANSWER, kWait, before);
  ASSERT_TRUE(no.has_value());
  EXPECT_EQ(no->header.subjectId, 10007);
  EXPECT_EQ(no->header.arg3, 0x0300);
  // The refused question shows up only as the gap mark behind the queued notices.
  EXPECT_EQ(PollAll(chat), (std::vector<std::string>{"notice 100", "notice 101", "lost 1"}));
}

TEST_F(WrapperTest, StopIsBoundedAnswersOpenQuestionsAndKeepsQueuedEvents) {
  Client chat;
  Start(chat);
  ASSERT_TRUE(server_.SendFrame(Header(S2C_PROMPT, 10006, 5, 0, 1), {"bob"}));
  uint32_t question = 0;
  ASSERT_TRUE(chat.wait(10000));
  chat.poll([&](const Event& e) { question = e.question; });
  ASSERT_NE(question, 0u);
  for (int code = 100; code < 103; ++code) ASSERT_TRUE(SendNotice(server_, code));
  ASSERT_TRUE(Eventually([&] { return chat.pending() == 3; }));

  const auto before = std::chrono::steady_clock::now();
  // stop() returns the number of requests left unsent, which is 0 here.
  EXPECT_EQ(chat.stop(), 0u);
  const auto took = std::chrono::steady_clock::now() - before;
  // natter's own shutdown takes about 100 ms; generous for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(chat.running());
  EXPECT_TRUE(server_.WaitForConnectionClosed(1, kWait));
  // After stop the question is gone and sends are refused, yet events queued before stop remain
  // pollable.
  EXPECT_EQ(chat.answer(question, true), Status::NoSuchQuestion);
  EXPECT_EQ(chat.sendChatText(10006, 0, "hi"), Status::NotRunning);
  EXPECT_EQ(PollAll(chat), (std::vector<std::string>{"notice 100", "notice 101", "notice 102"}));
  // The open question was answered no by stop(): after the connection had
  // closed, so the server heard nothing.
  EXPECT_FALSE(server_.WaitForFrame(C2S_PROMPT_ANSWER, Millis(0)).has_value());
}

TEST_F(WrapperTest, OneClientRunsAtATimeInAProcess) {
  Client first;
  Start(first);
  Client second;
  ASSERT_EQ(second.load(NATTER_PLUGIN_LIBRARY), Status::Ok);
  // A second client in the same process is refused while the first runs, and its error names the
  // reason.
  EXPECT_EQ(second.start(LoginTo(server_)), Status::AnotherClient);
  EXPECT_NE(second.error().find("another natter::Client"), std::string::npos) << second.error();
  // Starting a running client again returns AlreadyRunning rather than a second login.
  EXPECT_EQ(first.start(LoginTo(server_)), Status::AlreadyRunning);
  first.stop();
  EXPECT_EQ(second.start(LoginTo(server_)), Status::Ok) << second.error();
  // The server sees a second connection, which confirms the new client really logged in.
  EXPECT_TRUE(server_.WaitForFrame([](const ReceivedFrame& f) { return f.connection == 2; }, kWait).has_value());
}

TEST_F(WrapperTest, APlugInStartedOutsideTheWrapperIsReportedAndStopped) {
  void* library = dlopen(NATTER_PLUGIN_LIBRARY, RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  // The plug-in is started directly through its exported entry point with a zeroed record,
  // bypassing the wrapper.
  NatterStartupFn startup = detail::functionFrom<NatterStartupFn>(dlsym(library, "startupchatclient"));
  ASSERT_NE(startup, nullptr);
  ChatClientInterface record;
  memset(&record, 0, sizeof record);
  record.userId = 10001;
  record.serverPort = server_.port();
  ASSERT_TRUE(detail::parseIpv4("127.0.0.1", &record.serverAddr));
  ASSERT_EQ(startup(&record), 0);
  ASSERT_TRUE(server_.WaitForFrame(C2S_LOGIN, kWait).has_value());

  Client chat;
  ASSERT_EQ(chat.load(NATTER_PLUGIN_LIBRARY), Status::Ok);
  // The wrapper detects the foreign instance, refuses to start and reports it. The connection then
  // closing shows the wrapper stopped that instance.
  EXPECT_EQ(chat.start(LoginTo(server_)), Status::AlreadyRunning);
  EXPECT_NE(chat.error().find("started outside natter::Client"), std::string::npos) << chat.error();
  EXPECT_FALSE(chat.running());
  EXPECT_TRUE(server_.WaitForConnectionClosed(1, kWait));
  // Stopped: the wrapper now starts it as its own.
  EXPECT_EQ(chat.start(LoginTo(server_)), Status::Ok) << chat.error();
  chat.stop();
  // The library handle is closed only after the wrapper has stopped the plug-in.
  dlclose(library);
}

TEST_F(WrapperTest, WhatTheHandlerThrowsReachesTheCallerAndLeavesTheRestQueued) {
  Client chat;
  Start(chat);
  for (int code = 100; code < 103; ++code) ASSERT_TRUE(SendNotice(server_, code));
  ASSERT_TRUE(Eventually([&] { return chat.pending() == 3; }));
  // The exception leaves poll, and the event being handled (notice 100) is consumed by then.
  EXPECT_THROW(chat.poll([](const Event&) { throw std::runtime_error("game error"); }), std::runtime_error);
  // The events after the one that threw stay queued, in order, for the next poll.
  EXPECT_EQ(PollAll(chat), (std::vector<std::string>{"notice 101", "notice 102"}));
}

}  // namespace
}  // namespace testing
}  // namespace natter
