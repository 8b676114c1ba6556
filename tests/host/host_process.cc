/*
 * Runs a program as a child with its stdin, stdout and stderr on pipes. Two reader threads collect
 * stdout as lines, dropping a leading "HH:MM:SS.mmm " stamp and noting any line without one, and
 * stderr as a single string. Both work under mu_ and wake cv_ after each read. The waiting methods
 * block on cv_ until their text appears, stdout closes or time runs out. Start must be called
 * first; WaitExit reaps the child and joins the readers, and the destructor kills a child that is
 * still running.
 */
#include "host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, handed unchanged to posix_spawn.
extern char** environ;

namespace natter_host_test {
namespace {

// Each 'd' matches any digit, so the values are not range-checked: "99:99:99.999 " counts as a
// stamp. sizeof kShape - 1 excludes the terminating null, leaving 13 characters.
bool Stamped(const std::string& line) {
  // "HH:MM:SS.mmm "
  static const char kShape[] = "dd:dd:dd.ddd ";
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

}  // namespace

// Input is closed first so a child reading stdin sees end of file. The kill happens only if
// WaitExit has not already reaped the child, and the joins follow it so the readers' reads can
// end.
HostProcess::~HostProcess() {
  CloseInput();
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

bool HostProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  // A child that has exited must not kill the test through a write.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps every pipe end out of the child except the three that dup2 places on 0, 1
  // and 2, since the duplicated descriptors do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; a write end of out or err still held here would keep its
  // reader from ever seeing end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Setting pid_ to -1 makes WaitExit and the destructor skip a child that never started.
  if (rc != 0) {
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return false;
  }
  in_ = in[1];
  // Each reader owns its descriptor and closes it on end of file.
  outReader_ = std::thread([this, fd = out[0]] { ReadOutput(fd, true); });
  errReader_ = std::thread([this, fd = err[0]] { ReadOutput(fd, false); });
  return true;
}

void HostProcess::ReadOutput(int fd, bool isStdout) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    // stderr is kept raw, without splitting or stamp checks.
    if (!isStdout) {
      stderr_.append(buffer, static_cast<size_t>(n));
      cv_.notify_all();
      continue;
    }
    partial_.append(buffer, static_cast<size_t>(n));
    size_t nl;
    // Only complete lines are taken; any tail after the last newline waits in partial_. A read of
    // "12:00:00.000 a\nb" yields the line "a" and leaves "b" pending.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      std::string line = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      if (Stamped(line)) {
        // 13 is the length of the stamp shape.
        line.erase(0, 13);
      } else {
        // Once a line without a stamp is seen, the flag stays false; nothing sets it back.
        allStamped_ = false;
      }
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  close(fd);
  if (isStdout) {
    std::lock_guard<std::mutex> lock(mu_);
    // A last line without a newline is still kept, but counts as unstamped.
    if (!partial_.empty()) {
      lines_.push_back(partial_);
      allStamped_ = false;
      partial_.clear();
    }
    // This lets WaitForLine give up as soon as no more lines can come.
    outClosed_ = true;
    cv_.notify_all();
  }
}

bool HostProcess::Write(const std::string& bytes) {
  if (in_ < 0) return false;
  size_t done = 0;
  // Partial writes are looped over. The method returns false once input is closed or a write
  // fails.
  while (done < bytes.size()) {
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void HostProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::vector<std::string> HostProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string HostProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

bool HostProcess::AllLinesStamped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return allStamped_;
}

// Returns the index of the first line at or after from that contains needle. It scans again after
// a timeout, since lines may have arrived just as the wait ended. It returns nullopt once stdout
// has closed with no match.
std::optional<size_t> HostProcess::WaitForLine(const std::string& needle, Millis timeout, size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) return i;
    }
    if (outClosed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(needle) != std::string::npos) return i;
      }
      return std::nullopt;
    }
  }
}

bool HostProcess::WaitForStderr(const std::string& needle, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before waiting, and its final value is returned even on timeout.
  return cv_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

std::optional<std::string> HostProcess::LineAt(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= lines_.size()) return std::nullopt;
  return lines_[index];
}

size_t HostProcess::LineCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_.size();
}

// Polls every 10 ms. The code is the exit status, or 128 plus the signal number for a killed
// child, or -1 if the timeout forced a kill. Later calls return the stored code. The readers are
// joined, so Lines() then holds all output.
int HostProcess::WaitExit(Millis timeout) {
  if (pid_ <= 0) return -1;
  if (exited_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
      exitCode_ = -1;
      break;
    }
    std::this_thread::sleep_for(Millis(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return exitCode_;
}

}  // namespace natter_host_test
