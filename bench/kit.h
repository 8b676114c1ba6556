// What the whole-process bench programs share: the plug-in loaded with dlopen
// as a game loads it, a loopback peer that plays the message server, server
// frames built with the project's codec, time and result lines.
#ifndef NATTER_BENCH_KIT_H_
#define NATTER_BENCH_KIT_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "natter.h"
#include "platform/test_hooks.h"
#include "wire/frame.h"

namespace natter {
namespace bench {

// ---- Time ------------------------------------------------------------------

uint64_t NowNs();  // CLOCK_MONOTONIC, comparable between processes
uint64_t ThreadCpuNs(pthread_t thread);
uint64_t ProcessCpuNs();
// The processor time another process has used so far, from /proc (0 when
// unknown).
uint64_t ProcessCpuNsOf(pid_t pid);

// p in 0..100 of unsorted samples (sorted in place).
double Percentile(std::vector<uint64_t>& samples, double p);
// The median of values (0 for none), and their range as "min-max (N runs)".
double Median(std::vector<double> values);
std::string Spread(const std::vector<double>& values);

// ---- Placement ---------------------------------------------------------------

// Pins the calling thread, and the threads it starts afterwards, to one of
// the last `of` processors this process may run on: slot 0 the first of them.
// False, leaving the thread where it was, when fewer than `of` are allowed.
// A wake-up between two threads costs a different amount depending on
// whether they share a processor (and, in a virtual machine, on whether the
// other one sleeps), so a figure and its anchor are only comparable, run
// after run, with their threads placed alike.
bool PinToProcessor(int slot, int of);

// ---- Results ---------------------------------------------------------------

// One line of the results table, printed as one JSON object on standard
// output (scripts/bench.sh collects them). anchorValue 0: no anchor.
struct Row {
  std::string figure;     // what was measured
  double value = 0;
  std::string unit;
  std::string anchor;     // what it is compared with
  double anchorValue = 0;
  std::string ratioNote;  // how the ratio is formed, e.g. "value / anchor"
  double ratio = 0;
  std::string target;     // e.g. ">= 0.5"; empty: none
  int met = -1;           // 1 met, 0 missed, -1 no target
};
// spread: the ratio's (or the value's) range over repetitions, e.g.
// "0.16-0.19 (7 runs)"; note: why a target is missed, or what the figure
// leaves out. Both may be empty.
void Emit(const Row& row, const std::string& spread = "", const std::string& note = "");

// ---- Wire ------------------------------------------------------------------

std::string EncodeBytes(const void* bytes, size_t n);
std::string EncodeBytes(const std::string& bytes);
MsgHeader Header(int16_t type, int32_t subjectId = 0, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0);
// A server frame: "#", the header, the fields encoded and joined by "/", "!".
std::string ServerFrame(const MsgHeader& header, const std::vector<std::string>& fields = {});
// A client frame: the same with the sequence digit after "#".
std::string ClientFrame(int digit, const MsgHeader& header, const std::vector<std::string>& fields = {});
// A 68-byte user record and a 32-byte member entry (kind 1, online).
std::string UserRecordBytes(int32_t id, const std::string& name);
std::string MemberEntryBytes(int32_t id, const std::string& name);
// A private chat text from sender, as the server delivers it.
std::string ChatFrame(int32_t sender, const std::string& text);

// A client frame as a peer receives it: header and raw body.
struct InFrame {
  MsgHeader header{};
  std::string body;
};

// Cuts frames out of a byte stream (a sequence digit after "#" is skipped).
class FrameReader {
 public:
  // Appends bytes and moves every complete frame to out.
  void Feed(const char* bytes, size_t n, std::vector<InFrame>* out);

 private:
  std::string pending_;
};

// ---- A peer playing the message server --------------------------------------

// One loopback listener and the connection accepted on it, used from one
// thread at a time.
class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Listen();
  uint16_t port() const { return port_; }
  bool Accept(int timeoutMs);
  int fd() const { return fd_; }

  // The next client frame, waiting up to timeoutMs.
  bool Next(InFrame* frame, int timeoutMs);
  // Waits for a frame of this type, dropping others.
  bool WaitFor(int16_t type, InFrame* frame, int timeoutMs);
  bool Send(const std::string& bytes);
  bool Send(const void* bytes, size_t n);
  // Accepts the connection, waits for C2S_LOGIN and accepts it.
  bool AcceptAndLogIn(int timeoutMs);
  void Close();

 private:
  int listen_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  FrameReader reader_;
  std::vector<InFrame> queue_;
};

// ---- The plug-in --------------------------------------------------------------

// Counts of host callbacks, written on the worker thread.
struct Callbacks {
  std::atomic<uint64_t> chatTexts{0};
  std::atomic<uint64_t> userStates{0};
  std::atomic<uint64_t> friendLists{0};
  std::atomic<uint64_t> groupLists{0};
  std::atomic<uint64_t> membersAdded{0};
  std::atomic<int32_t> lastFriendCount{-1};
  std::atomic<int32_t> lastGroupCount{-1};
  // Optional hooks, called on the worker thread after counting.
  void (*onChatText)(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId) = nullptr;
  void (*onMemberAdded)(int32_t groupId, const NatterMemberEntry* member) = nullptr;
};
extern Callbacks callbacks;

class Plugin {
 public:
  Plugin() = default;
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Loads the library (dlopen); false with the reason in *error.
  bool Load(const std::string& path, std::string* error);
  // The record: identity, 127.0.0.1:port, the counting callbacks and a
  // createThread whose threads the Plugin knows (and joins at Unload).
  void Prepare(uint16_t port, int32_t userId, uint32_t loginKey);
  ChatClientInterface& record() { return record_; }
  int32_t Start();
  void Stop();      // shutdownchatclient
  void Unload();    // Stop, join the workers, dlclose
  // The virtual clock of the test build; null for the product.
  const NatterTestHooks* hooks() const { return hooks_; }
  // Worker threads started so far (the newest last).
  std::vector<pthread_t> Workers();
  // Runs first on every worker thread the plug-in starts.
  static void SetWorkerStartHook(void (*hook)());

 private:
  void* handle_ = nullptr;
  NatterStartupFn startup_ = nullptr;
  NatterShutdownFn shutdown_ = nullptr;
  const NatterTestHooks* hooks_ = nullptr;
  ChatClientInterface record_{};
  bool started_ = false;
};

// ---- Sockets and the machine -------------------------------------------------

// Sends all of bytes on fd, waiting while a non-blocking socket is full;
// false when the peer is gone.
bool SendWhole(int fd, const std::string& bytes);
// The soft descriptor limit raised to the hard one; with want > the hard
// limit, the hard one raised too where this process may (as root). The soft
// limit in force afterwards.
uint64_t RaiseFileLimit(uint64_t want = 0);
// The machine's load average over the last minute (0 when unknown), which
// the results note beside figures taken on a shared machine.
double LoadAverage();

// ---- Clients of a message server on raw sockets ---------------------------------

// A client of natter-server driven by a load generator: its socket, its user,
// the sequence digit of its last frame and what has come of its stream.
struct LoadClient {
  int fd = -1;
  int32_t id = 0;
  int digit = 0;
  FrameReader reader;
};

// A connection to 127.0.0.1:port without Nagle's delay; -1 when refused.
int ConnectLoopback(uint16_t port);
// c's login (6001, the key in the header and the body), the first frame a
// plug-in sends (digit 1).
std::string LoginFrame(LoadClient& c, uint32_t key);
// Appends c's next private text to `to`, whose body is the time it was
// written (NowNs), to *out.
void AppendTimedChat(LoadClient& c, int32_t to, std::string* out);
// Reads c until at least one whole frame has come (into *frames), waiting up
// to timeoutMs for each read: 0 then, -1 when nothing came in time, -2 when
// the connection closed.
int AwaitFrames(LoadClient& c, int timeoutMs, std::vector<InFrame>* frames);

// ---- A message bus -----------------------------------------------------------

constexpr const char* kNatsServer = "/usr/sbin/nats-server";
// nats-server on a free loopback port; its pid and port. False when it did
// not start (not installed, or it exited).
bool StartNats(pid_t* pid, uint16_t* port);

// Waits until counter reaches value (or timeoutMs passes); true when reached.
bool WaitAtLeast(const std::atomic<uint64_t>& counter, uint64_t value, int timeoutMs);

}  // namespace bench
}  // namespace natter

#endif  // NATTER_BENCH_KIT_H_
