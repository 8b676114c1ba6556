// StoreWriter: the writes of the event loops, off the loops. One thread runs
// them in the order they were posted (so a user's changes keep their order),
// as many as are waiting in one transaction of the engine (group commit: one
// commit and one flush to the disk for all of them, StoreView::BeginBatch),
// and hands each result back to the loop that posted it, after the commit,
// as an event: the loop's Returns collects them and wakes the loop, which
// runs them on its own thread. A loop thus never waits for the disk or the
// database on a write; a change is answered only once it is committed.
//
// Reads that must see a loop's earlier writes go the same way (posted as a
// "write" that only reads): they run after those writes. A write may run
// twice: when its batch fails to commit (nothing of it kept), each write of
// the batch is made again on its own.
#ifndef NATTER_SERVER_STORE_STORE_WRITER_H_
#define NATTER_SERVER_STORE_STORE_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/store/store_view.h"

namespace natter {
namespace server {

// The result of a write whose batch could not be committed.
constexpr int kWriteFailed = -1;

class StoreWriter {
 public:
  // Where the results of one loop's writes come back.
  class Returns {
   public:
    // wake: called on the writer's thread when a result has arrived.
    explicit Returns(std::function<void()> wake) : wake_(std::move(wake)) {}
    // On the loop's thread: runs the results that have arrived, in order.
    void Run();

   private:
    friend class StoreWriter;
    void Put(std::vector<std::function<void()>>* results);
    std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<std::function<void()>> ready_;
  };

  // Runs on the writer's thread, through the view; returns what done gets.
  using Write = std::function<int(StoreView&)>;
  // Runs on the loop's thread after the commit, with the write's result (or
  // kWriteFailed when the commit failed).
  using Done = std::function<void(int)>;

  // store outlives the writer. beforeBatch, when set, runs on the writer's
  // thread before each batch (tests hold the writer there). At most maxBatch
  // writes go into one commit.
  explicit StoreWriter(StoreView* store, std::function<void()> beforeBatch = nullptr, size_t maxBatch = 512);
  // Writes what was posted, then joins.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Any thread. to outlives the write (Drain before destroying it).
  void Post(Returns* to, Write write, Done done);
  // Waits until everything posted before has been written and handed back.
  void Drain();

  // Writes made, and commits they took (from any thread).
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  uint64_t commits() const { return commits_.load(std::memory_order_relaxed); }
  // Writes made again on their own after their batch failed to commit.
  uint64_t retried() const { return retried_.load(std::memory_order_relaxed); }
  // Posted and not handed back yet.
  size_t waiting() const;

 private:
  struct Job {
    Returns* to;
    Write write;
    Done done;
  };
  void Work();

  StoreView* store_;
  std::function<void()> beforeBatch_;
  const size_t maxBatch_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;
  uint64_t postedCount_ = 0;
  uint64_t finishedCount_ = 0;
  bool stopping_ = false;
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> retried_{0};
  std::thread thread_;  // last: starts once the rest stands
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_STORE_WRITER_H_
