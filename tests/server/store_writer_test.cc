// Writes off the event loop: the store's writer runs them in the order they
// were posted, many to one commit, and hands each result back only once it is
// committed; meanwhile the loop serves everyone else.
#include "server/store/store_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hostile/common.h"
#include "server/store/sqlite_store.h"
#include "server/store/store_view.h"

namespace natter {
namespace server_test {
namespace {

// Holds the writer's thread before its next batch until Open.
class Gate {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

// Everything posted while the writer was busy goes into one commit (with
// synchronous = FULL: one flush to the disk), in the order posted; each
// result comes back on the poster's side only once another connection to the
// database sees the write, that is once it is committed.
TEST(StoreWriter, WritesInOrderManyToACommitAnsweringAfterIt) {
  TempDir dir;
  const std::string path = dir.path() + "/writer.db";
  server::StoreView view(std::unique_ptr<server::Store>(new server::SqliteStore(true)));
  std::string error;
  ASSERT_TRUE(view.Open(path, true, &error)) << error;
  server::SqliteStore reader;  // another connection: it sees committed rows only
  ASSERT_TRUE(reader.Open(path, false, &error)) << error;

  Gate gate;
  std::atomic<int> wakes{0};
  server::StoreWriter::Returns returns([&] { ++wakes; });
  server::StoreWriter writer(&view, gate.Hook());
  constexpr int kTexts = 100;
  constexpr int32_t kRecipient = kWang, kSender = kZhang;
  std::vector<int> answered;
  std::vector<int> seenByReader;
  for (int i = 0; i < kTexts; ++i) {
    writer.Post(
        &returns,
        [i](server::StoreView& s) { return s.StoreText(kRecipient, kSender, 0, std::to_string(i), 1000) ? i : -2; },
        [&](int result) {
          answered.push_back(result);
          seenByReader.push_back(reader.CountTexts(kRecipient));
        });
  }
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(reader.CountTexts(kRecipient), 0) << "nothing is written while the writer is held";
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    returns.Run();
    return answered.size() == static_cast<size_t>(kTexts);
  }));
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_EQ(answered[i], i) << "answered in the order posted";
    EXPECT_EQ(seenByReader[i], kTexts) << "answered only once committed";
  }
  EXPECT_EQ(writer.writes(), static_cast<uint64_t>(kTexts));
  EXPECT_EQ(writer.commits(), 1u) << "one commit for everything that waited";
  EXPECT_GE(wakes.load(), 1);
  const std::vector<server::StoredText> kept = reader.KeptTexts(kRecipient);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) EXPECT_EQ(kept[i].text, std::to_string(i)) << "kept in the order posted";

  // Drain waits for what is posted; a write made through the view by another
  // thread meanwhile commits on its own, after the batch.
  writer.Post(&returns, [](server::StoreView& s) { return s.DeleteTexts(kRecipient, INT64_MAX) ? 1 : 0; }, nullptr);
  writer.Drain();
  EXPECT_EQ(reader.CountTexts(kRecipient), 0);
  view.Close();
}

// In the server: while the writer is held, a kept text is neither counted
// nor refused, and other players' texts flow; once it goes on, the text is
// kept and reaches its recipient at his login.
TEST(StoreWriter, TheLoopServesOthersWhileTheStoreWrites) {
  Gate gate;
  server::TestHooks hooks;
  hooks.beforeStoreBatch = gate.Hook();
  ServerThread server(server::ServerOptions(), nullptr, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  auto li = Online(server, kLi);
  auto alice = Online(server, kAlice);

  zhang->Chat(kWang, Gbk("for later"));  // wang is offline: to be kept
  ASSERT_TRUE(gate.WaitEntered());
  std::string profile(server::kProfileSize, 'p');
  alice->Send(H(0, C2S_OWN_PROFILE), {FrameSegment{profile.data(), static_cast<uint32_t>(profile.size()), false}});
  for (int i = 0; i < 5; ++i) {
    li->Chat(kZhang, Gbk("hello " + std::to_string(i)));
    Frame text;
    ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, &text)) << i << ": texts flow while the store is held";
    EXPECT_EQ(text.Text(), Gbk("hello " + std::to_string(i)));
  }
  EXPECT_EQ(server.group().Totals().textsKept, 0u) << "not counted before it is committed";
  EXPECT_TRUE(zhang->Quiet(S2C_ERROR, 50));

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().textsKept == 1u; }));
  auto wang = Online(server, kWang);
  Frame kept;
  ASSERT_TRUE(wang->Wait(S2C_CHAT_TEXT, &kept));
  EXPECT_EQ(kept.Text(), Gbk("for later"));
  server::UserRow row;
  ASSERT_TRUE(server.group().store().FindUser(kAlice, &row));
  EXPECT_EQ(row.profile, profile) << "the profile written after the hold";
}

}  // namespace
}  // namespace server_test
}  // namespace natter
