#include "server/store/store_writer.h"

#include <utility>

namespace natter {
namespace server {

void StoreWriter::Returns::Run() {
  std::vector<std::function<void()>> results;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    results.swap(ready_);
  }
  for (auto& result : results) result();
}

void StoreWriter::Returns::Put(std::vector<std::function<void()>>* results) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& result : *results) ready_.push_back(std::move(result));
  }
  results->clear();
  if (wake_) wake_();
}

StoreWriter::StoreWriter(StoreView* store, std::function<void()> beforeBatch, size_t maxBatch)
    : store_(store),
      beforeBatch_(std::move(beforeBatch)),
      maxBatch_(maxBatch == 0 ? 1 : maxBatch),
      thread_([this] { Work(); }) {}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_all();
  thread_.join();
}

void StoreWriter::Post(Returns* to, Write write, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{to, std::move(write), std::move(done)});
    ++postedCount_;
  }
  posted_.notify_one();
}

void StoreWriter::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = postedCount_;
  finished_.wait(lock, [&] { return finishedCount_ >= target; });
}

size_t StoreWriter::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(postedCount_ - finishedCount_);
}

void StoreWriter::Work() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
    }
    if (beforeBatch_) beforeBatch_();
    std::vector<Job> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // What was posted is written before the writer ends.
      if (jobs_.empty()) return;
      while (!jobs_.empty() && batch.size() < maxBatch_) {
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
    }
    std::vector<int> results(batch.size());
    // One transaction for the batch when the engine takes one; else each
    // write commits on its own, one after the other.
    const bool batched = store_->BeginBatch();
    for (size_t i = 0; i < batch.size(); ++i) results[i] = batch[i].write(*store_);
    uint64_t commits = batched ? 1 : batch.size();
    if (batched && !store_->EndBatch()) {
      // None of the batch was kept. One write the database refused (or a
      // connection lost meanwhile) must not cost the others theirs: each is
      // made again on its own and answered as it fares then.
      if (batch.size() == 1) {
        results[0] = kWriteFailed;
      } else {
        for (size_t i = 0; i < batch.size(); ++i) results[i] = batch[i].write(*store_);
        commits += batch.size();
        retried_.fetch_add(batch.size(), std::memory_order_relaxed);
      }
    }
    writes_.fetch_add(batch.size(), std::memory_order_relaxed);
    commits_.fetch_add(commits, std::memory_order_relaxed);
    // Handed back in order, loop by loop, with one wake-up for each run.
    std::vector<std::function<void()>> run;
    Returns* to = nullptr;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (to != nullptr && batch[i].to != to) to->Put(&run);
      to = batch[i].to;
      if (batch[i].done) {
        Done done = std::move(batch[i].done);
        const int r = results[i];
        run.push_back([done, r] { done(r); });
      }
    }
    if (to != nullptr && !run.empty()) to->Put(&run);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishedCount_ += batch.size();
    }
    finished_.notify_all();
  }
}

}  // namespace server
}  // namespace natter
