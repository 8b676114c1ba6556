// Host threads hammering every request slot and query while the worker
// dispatches a flood of user, group and chat messages, with queries and
// setUserKind also called from inside the callbacks. Run under
// ThreadSanitizer it shows that the roster is shared without a data race and
// that no lock is held while the host is called back.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/fake_server.h"
#include "support/host.h"

namespace natter {
namespace testing {
namespace {

constexpr int kUsers = 40;
constexpr int kGroups = 6;

std::string FloodRound(int round) {
  std::string bytes;
  std::vector<std::string> users;
  for (int id = 1; id <= kUsers; ++id) users.push_back(UserRecordBytes(id, static_cast<uint8_t>(id % 5), "u" + std::to_string(id)));
  bytes += Frame(Header(S2C_FRIEND_LIST, 0, 0, 0, kUsers), users);
  std::vector<std::string> groups;
  for (int g = 1; g <= kGroups; ++g) {
    groups.push_back(GroupHeadBytes(g));
    groups.push_back("g" + std::to_string(g));
    groups.push_back("text");
  }
  bytes += Frame(Header(S2C_GROUP_LIST, 0, 0, 0, kGroups), groups);
  for (int g = 1; g <= kGroups; ++g) {
    std::vector<std::string> members;
    for (int id = g; id <= kUsers; id += g) members.push_back(MemberEntryBytes(id, 0x80, "m"));
    bytes += Frame(Header(S2C_GROUP_MEMBERS, g), members);
  }
  for (int id = 1; id <= kUsers; id += 3) {
    bytes += Frame(Header(S2C_USER_ONLINE), {UserRecordBytes(id, 0x02, "on")});
    bytes += Frame(Header(S2C_USER_STATUS, id, 1, 7, 2), {"busy"});
    bytes += Frame(Header(S2C_CHAT_TEXT, id, 0, 0, 1), {"hello " + std::to_string(round)});
    bytes += Frame(Header(S2C_CHAT_TEXT, id, 2, 0, 2), {"group text"});
    bytes += Frame(Header(S2C_GROUP_MEMBER_CHANGE, id % kGroups + 1, static_cast<int16_t>(id), 0, round % 2),
                   {MemberEntryBytes(id, 0x80, "j")});
  }
  // Senders the plug-in does not know yet: held back, then released.
  int stranger = 1000 + round;
  bytes += Frame(Header(S2C_CHAT_TEXT, stranger, 0, 0, 1), {"who am i"});
  bytes += Frame(Header(S2C_USER_RECORD), {UserRecordBytes(stranger, 0x01, "stranger")});
  bytes += Frame(Header(S2C_GROUP_CHANGE, 2, 0, 0, 2), {"new text"});
  bytes += Frame(Header(S2C_USER_RESET, 5));
  // A question for the player, answered from a host thread.
  bytes += Frame(Header(S2C_PROMPT, 3, static_cast<int16_t>(round), 0, 1 + round % 3), {"u3"});
  return bytes;
}

class StressTest : public EndToEndTest {};

TEST_F(StressTest, HostThreadsAndCallbacksRaceTheDispatcher) {
  host.SetCopyUserRecords(false);
  std::atomic<int> callbackCalls{0};
  ChatClientInterface* record = &host.record();
  // Prompts wait here for a host thread to answer them.
  std::mutex promptsMu;
  std::vector<HostEvent> prompts;
  host.SetEventHook([&](const HostEvent& e) {
    if (e.name == "askPlayer") {
      std::lock_guard<std::mutex> lock(promptsMu);
      prompts.push_back(e);
      return;
    }
    // A host calling back from inside its callbacks, on the worker thread.
    NatterUserRecord users[8];
    NatterGroupRecord groups[4];
    NatterMemberEntry members[8];
    record->copyUsersOfKind(2, users, 8);
    record->copyGroups(groups, 4);
    record->copyGroupMembers(3, members, 8);
    if (e.name == "onChatText") record->setUserKind(7, 3);
    callbackCalls.fetch_add(1);
  });
  ASSERT_TRUE(StartAndLogIn());
  // Slow virtual time: a flood that a sanitizer slows down must not look like
  // 150 s of silence to the worker.
  host.SetDivisor(10);

  std::atomic<bool> stop{false};
  std::atomic<long> hostCalls{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t) {
    hosts.emplace_back([&, t] {
      NatterUserRecord users[16];
      NatterGroupRecord groups[8];
      NatterMemberEntry members[16];
      uint8_t profile[NATTER_OWN_PROFILE_SIZE] = {0};
      for (int i = 0; !stop.load(); ++i) {
        int id = (i * 7 + t) % kUsers + 1;
        record->copyUsersOfKind(i % 5, users, 16);
        record->copyGroups(groups, 8);
        record->copyGroupMembers(i % (kGroups + 2), members, 16);
        record->copyOwnProfile(profile);
        record->setUserKind(id, i % 8);
        if (i % 4 == 0) {
          // Frames go out a quarter as often: the fake server records and
          // decodes each one, and must keep up to feed the flood.
          record->sendChatText(id, 0, "hi", nullptr);
          record->sendChatText(0, 1, "by name", "u3");
          record->sendPlayer6005(0, "u4");
          record->sendPlayerValue6008(id, i, nullptr);
          record->sendPlayerValue6009(id, i, "u5");
          record->sendPlayerValue6015(0, i, "u6");
          record->sendGroupPlayer(i % kGroups, id, 1, nullptr);
          record->sendId6006(id);
        }
        if (i % 64 == 0) record->sendOwnProfile(profile);
        if (i % 128 == 0) record->sendIdText6019(id, "text");
        HostEvent prompt;
        {
          std::lock_guard<std::mutex> lock(promptsMu);
          if (!prompts.empty()) {
            prompt = prompts.back();
            prompts.pop_back();
          }
        }
        if (prompt.answer != nullptr) prompt.answer(prompt.context, i % 2);
        hostCalls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // The server's writes may take longer than its command time limit while the
  // plug-in works through the flood (slowly, under a sanitizer); they are
  // finished in the background all the same, and "last" tells when.
  for (int round = 0; round < 15; ++round) server.Send(FloodRound(round));
  server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"last"});
  auto last = host.WaitForEvent("onChatText", std::chrono::seconds(60));
  while (last && last->Text() != "last") last = host.WaitForEvent("onChatText", std::chrono::seconds(60), last->index + 1);
  stop = true;
  for (std::thread& t : hosts) t.join();
  ASSERT_TRUE(last) << "the flood was not dispatched to its end";

  EXPECT_GT(hostCalls.load(), 0);
  EXPECT_GT(callbackCalls.load(), 100);
  // Every frame from every thread went out whole: the server saw nothing
  // between frames, and each held-back text came out once.
  EXPECT_TRUE(server.Garbage().empty());
  size_t released = 0;
  for (const HostEvent& e : host.EventsNamed("onChatText")) released += e.Text() == "who am i";
  EXPECT_EQ(released, 15u);
  // Every question was asked once and its answer went out once.
  {
    std::lock_guard<std::mutex> lock(promptsMu);
    for (const HostEvent& p : prompts) p.answer(p.context, 0);
  }
  EXPECT_EQ(host.Count("askPlayer"), 15u);
  for (int i = 0; i < 500 && server.CountOfType(C2S_PROMPT_ANSWER) < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.CountOfType(C2S_PROMPT_ANSWER), 15u);
  EXPECT_TRUE(host.Shutdown(std::chrono::seconds(10)).returned);
  EXPECT_EQ(host.record().copyUsersOfKind(1, nullptr, 0), 0);
}

}  // namespace
}  // namespace testing
}  // namespace natter
