/*
 * Starts a child with three close-on-exec pipes, and two reader threads then drain its standard
 * output and error into strings under mu_, waking cv_ on each piece and at end of stream. ReadLine
 * hands out standard output one line at a time by moving lineStart_ along the shared buffer. Wait
 * reaps the child, records status_ and joins the readers, so Stdout and Stderr after Wait hold
 * everything. RunProgram writes the input, closes stdin and then waits, because a child that reads
 * to end of input ends only after that close.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace natter {
namespace testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  // Ignored so that writing to a child that has exited makes Write fail instead of ending the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // On any failure pid_ stays -1, so started() is false; each later pipe failure closes the pipes
  // already made.
  if (argv.empty() || pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    return;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_ = fork();
  // Child side: dup2 copies drop close-on-exec, so only fds 0, 1 and 2 survive the exec; 127
  // reports an exec that failed.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent's copies of the child's ends are closed so the readers see end of file once the
  // child closes its own.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return;
  }
  in_ = in[1];
  outReader_ = std::thread(&ChildProcess::Pump, this, out[0], true);
  errReader_ = std::thread(&ChildProcess::Pump, this, err[0], false);
}

ChildProcess::~ChildProcess() {
  // status_ < 0 means Wait has not yet reaped the child.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Wait(Millis(5000));
  }
  CloseStdin();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::Pump(int fd, bool isStdout) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // Only EINTR retries; an error or 0 bytes ends the stream like end of file.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      (isStdout ? outClosed_ : errClosed_) = true;
      cv_.notify_all();
      break;
    }
    (isStdout ? out_ : err_).append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

bool ChildProcess::Write(const std::string& bytes) {
  size_t done = 0;
  // Loops over partial writes; returns false on an error such as EPIPE, or when stdin is already
  // closed.
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return in_ >= 0;
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> ChildProcess::ReadLine(Millis timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Ready on a full line or closed output; a last line without "\n" is never returned. Example:
  // out_ "a\nb" gives "a", lineStart_ becomes 2, then nullopt after close.
  const bool ready = cv_.wait_for(lock, timeout, [&] {
    return out_.find('\n', lineStart_) != std::string::npos || outClosed_;
  });
  const size_t eol = out_.find('\n', lineStart_);
  if (!ready || eol == std::string::npos) return std::nullopt;
  std::string line = out_.substr(lineStart_, eol - lineStart_);
  lineStart_ = eol + 1;
  return line;
}

int ChildProcess::Wait(Millis timeout) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  // Polls every 5 ms; at the deadline it kills and reaps the child and stores 128 + SIGKILL, so
  // this call returns -1 but later calls return that status.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      status_ = 128 + SIGKILL;
      CloseStdin();
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return -1;
    }
    std::this_thread::sleep_for(Millis(5));
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  CloseStdin();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string ChildProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& pieces, Millis pause,
              Millis timeout) {
  ChildProcess child(argv);
  RunResult result;
  if (!child.started()) return result;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The pause comes only between pieces; Write's result is not checked.
    if (i > 0) std::this_thread::sleep_for(pause);
    child.Write(pieces[i]);
  }
  child.CloseStdin();
  result.status = child.Wait(timeout);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Example: "a\n\nb\n" gives {"a", "", "b"}; a final "\n" adds no empty line, and empty text
  // gives none.
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(start, eol - start));
    start = eol + 1;
  }
  return lines;
}

}  // namespace testing
}  // namespace natter
