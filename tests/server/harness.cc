/*
 * Implements the test harness: a polling wait, a temporary directory removed on destruction, and a
 * server runner whose log callback records every line under a mutex and wakes any waiters. That
 * callback can also park the server's loop thread inside a matching log line until ReleaseLoop
 * clears held_, so input from several clients queues up meanwhile. Start stops any running group,
 * then reuses the port of the first start. Stop releases a held loop before stopping the group, so
 * that no loop is left parked in the callback.
 */
#include "harness.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "text/gbk.h"

namespace natter {
namespace server_test {

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // done() is checked before the deadline, so a condition that already holds returns true even
    // with timeoutMs 0.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TempDir::TempDir() {
  char templ[] = "/tmp/natter-server-test-XXXXXX";
  const char* made = mkdtemp(templ);
  // If mkdtemp fails, the path falls back to "/tmp", which the destructor recognises and leaves
  // alone.
  path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
  if (path_ == "/tmp") return;
  // FTW_DEPTH visits contents before their directory, so remove finds each directory empty;
  // FTW_PHYS removes symlinks instead of following them; 8 caps the descriptors the walk holds
  // open.
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
      FTW_DEPTH | FTW_PHYS);
}

ServerThread::ServerThread(server::ServerOptions options, server::Clock* clock, server::TestHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), clock_(clock) {
  // A PostgreSQL database the test made stays; anything else becomes a
  // SQLite file in the test's directory.
  if (options_.dbPath.compare(0, 8, "postgres") != 0) options_.dbPath = dir_.path() + "/natter.db";
  // The tests log in as the sample users unless they ask for an empty database.
  options_.seed = true;
  options_.listenAddress = "127.0.0.1";
  // With port 0 the kernel picks a free port; Start reads the bound one back.
  options_.port = 0;
  options_.log = [this](const std::string& line) {
    std::unique_lock<std::mutex> lock(logMutex_);
    log_.push_back(line);
    // Only the first matching line holds, because holdAt_ is cleared first; waiting releases
    // logMutex_ so tests can read the log and call ReleaseLoop.
    if (!holdAt_.empty() && line.find(holdAt_) != std::string::npos) {
      holdAt_.clear();
      held_ = true;
      logged_.notify_all();
      logged_.wait(lock, [this] { return !held_; });
    }
    logged_.notify_all();
  };
}

ServerThread::~ServerThread() { Stop(); }

bool ServerThread::Start() {
  Stop();
  // Restarts come back on the port of the first start, like a real restart.
  if (port_ != 0) options_.port = port_;
  group_.reset(new server::ServerGroup(options_, clock_, hooks_));
  if (!group_->Start(&error_)) {
    // A group that failed to start is dropped so that Stop and the destructor skip it.
    group_.reset();
    return false;
  }
  port_ = group_->port();
  ports_ = group_->ports();
  metricsPort_ = group_->metricsPort();
  group_->RunInBackground();
  return true;
}

void ServerThread::Stop() {
  if (!group_) return;
  ReleaseLoop();
  group_->Stop();
  group_.reset();
}

// Blocks on the future until the loop has run the command; the server must be started, since
// group_ is dereferenced.
std::string ServerThread::Admin(const std::string& line) { return group_->PostAdmin(line).get(); }

std::vector<std::string> ServerThread::Log() {
  std::lock_guard<std::mutex> lock(logMutex_);
  return log_;
}

bool ServerThread::Logged(const std::string& part) {
  for (const std::string& line : Log()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

bool ServerThread::WaitLogged(const std::string& part, int timeoutMs) {
  std::unique_lock<std::mutex> lock(logMutex_);
  // The predicate is checked before sleeping, so a line logged before this call counts.
  return logged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& line : log_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

bool ServerThread::WaitLoggedCount(const std::string& part, size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(logMutex_);
  return logged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    // Counts lines, not occurrences: a line containing part twice adds 1.
    for (const std::string& line : log_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n >= count;
  });
}

void ServerThread::HoldLoopAt(const std::string& part) {
  std::lock_guard<std::mutex> lock(logMutex_);
  holdAt_ = part;
}

bool ServerThread::WaitLoopHeld(int timeoutMs) {
  std::unique_lock<std::mutex> lock(logMutex_);
  return logged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return held_; });
}

void ServerThread::ReleaseLoop() {
  std::lock_guard<std::mutex> lock(logMutex_);
  holdAt_.clear();
  held_ = false;
  logged_.notify_all();
}

std::string Gbk(const std::string& utf8) {
  text::GbkConverter converter;
  std::string out;
  converter.ToGbk(utf8, &out);
  return out;
}

}  // namespace server_test
}  // namespace natter
