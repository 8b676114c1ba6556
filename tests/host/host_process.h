// natter-host run as a child process with its standard input, output and
// error on pipes, the way a script drives it. Output lines are collected by
// reader threads; tests wait for lines with a time limit.
#ifndef NATTER_TESTS_HOST_HOST_PROCESS_H_
#define NATTER_TESTS_HOST_HOST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace natter_host_test {

using Millis = std::chrono::milliseconds;

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts program with args (argv[0] is the program). False when it could
  // not be started.
  bool Start(const std::string& program, const std::vector<std::string>& args);

  // Writes to the child's standard input.
  bool Write(const std::string& bytes);
  bool WriteLine(const std::string& line) { return Write(line + "\n"); }
  void CloseInput();

  // Standard output lines so far, each without its timestamp when it had one.
  std::vector<std::string> Lines() const;
  std::string Stderr() const;
  // True when every standard output line so far began with "HH:MM:SS.mmm ".
  bool AllLinesStamped() const;

  // The index of the first line at or after from that contains needle,
  // waiting up to timeout; nullopt on time-out (or when the output ended).
  std::optional<size_t> WaitForLine(const std::string& needle, Millis timeout, size_t from = 0) const;
  std::optional<std::string> LineAt(size_t index) const;
  // Waits up to timeout until standard error contains needle.
  bool WaitForStderr(const std::string& needle, Millis timeout) const;
  size_t LineCount() const;

  // Waits for the child to exit. Returns its exit code, 128 + signal when a
  // signal ended it, or -1 when it did not end in time (it is then killed).
  int WaitExit(Millis timeout);

 private:
  void ReadOutput(int fd, bool isStdout);

  pid_t pid_ = -1;
  int in_ = -1;
  int exitCode_ = -1;
  bool exited_ = false;
  std::thread outReader_;
  std::thread errReader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string stderr_;
  bool outClosed_ = false;
  bool allStamped_ = true;
};

}  // namespace natter_host_test

#endif  // NATTER_TESTS_HOST_HOST_PROCESS_H_
