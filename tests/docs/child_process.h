// Runs a program of this build as a child process with pipes on its standard
// input, output and error: for tests that drive a finished program the way a
// user does (natter-inspect, the minimal host of docs/integration.md).
#ifndef NATTER_TESTS_DOCS_CHILD_PROCESS_H_
#define NATTER_TESTS_DOCS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace natter {
namespace testing {

using Millis = std::chrono::milliseconds;

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no "/").
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  bool Write(const std::string& bytes);
  void CloseStdin();

  // The next line of standard output without its "\n"; nothing at the end of
  // the output or when no line came within timeout.
  std::optional<std::string> ReadLine(Millis timeout);
  // Waits for the child to end and for its output to be read. Returns the
  // exit status, 128 + signal when it was killed by one, or -1 when it did not
  // end within timeout (it is killed then).
  int Wait(Millis timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  void Pump(int fd, bool isStdout);

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread outReader_;
  std::thread errReader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  size_t lineStart_ = 0;
  bool outClosed_ = false;
  bool errClosed_ = false;
  int status_ = -1;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv to its end with input on its standard input. When pieces has more
// than one element they are written one after the other, pause apart.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& pieces = {},
              Millis pause = Millis(0), Millis timeout = Millis(30000));

// Splits text into lines ("\n"); a last line without "\n" counts too.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_DOCS_CHILD_PROCESS_H_
