/*
 * Gathers what the bench programs share: clock and CPU-time readings, processor pinning, simple
 * statistics, one-JSON-object-per-line result output, frame builders, and the raw-socket pieces
 * that play the server or the clients. A Peer listens on a loopback port, accepts the plugin's
 * connection and answers its login. Its FrameReader turns received bytes into header-decoded
 * frames. A Plugin dlopens the chat client library and hands it a host record whose callbacks
 * count into the global callbacks and whose createThread starts threads recorded here, so Unload
 * can join them before the library is closed. The order is Listen, Load, Prepare with the
 * listening port, Start, then AcceptAndLogIn.
 */
#include "kit.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "support/wire_text.h"
#include "wire/codec.h"
#include "wire/protocol.h"

namespace natter {
namespace bench {

// ---- Time ------------------------------------------------------------------

namespace {
// Seconds times 1e9 plus nanoseconds: 2 s and 5 ns give 2000000005.
uint64_t ClockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t NowNs() { return ClockNs(CLOCK_MONOTONIC); }

// Returns 0 when no CPU clock can be had for the thread, as ProcessCpuNsOf does when the file
// cannot be read.
uint64_t ThreadCpuNs(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  return ClockNs(id);
}

uint64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

// Another process's user plus system CPU time from /proc/PID/stat, in clock ticks turned into ns:
// utime 150 and stime 50 at 100 ticks per second give 200 * 1e9 / 100 = 2e9 ns. Returns 0 for a
// pid of 0 or below, a missing file or a line that does not parse.
uint64_t ProcessCpuNsOf(pid_t pid) {
  if (pid <= 0) return 0;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char line[1024];
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  // utime and stime are the 14th and 15th fields; the 2nd, the command in
  // parentheses, may hold blanks, so count from its closing parenthesis.
  const char* p = read ? strrchr(line, ')') : nullptr;
  unsigned long long utime = 0, stime = 0;
  // After the parenthesis come the state character, five signed and five unsigned fields (3rd to
  // 13th), then utime and stime.
  if (p == nullptr || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return 0;
  }
  return (utime + stime) * 1000000000ull / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
}

// Pins the calling thread to one of the last `of` allowed processors. With 0..7 allowed and of =
// 2, slot 0 gets processor 6 and slot 1 gets processor 7. Returns false for a slot outside 0..of-1
// or when fewer than `of` processors are allowed.
bool PinToProcessor(int slot, int of) {
  // The processors allowed when the process first asked: a thread pinned
  // earlier passes its single processor on to the threads it starts.
  static const std::vector<int> processors = [] {
    std::vector<int> list;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) list.push_back(cpu);
    }
    return list;
  }();
  if (slot < 0 || slot >= of || static_cast<int>(processors.size()) < of) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processors[processors.size() - static_cast<size_t>(of) + static_cast<size_t>(slot)], &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Nearest rank with rounding, p from 0 to 100, and it sorts the caller's vector in place. For 5
// samples and p = 90, index = 0.9 * 4 + 0.5 = 4.1, which gives 4, the largest. Empty input gives
// 0.
double Percentile(std::vector<uint64_t>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
  return static_cast<double>(samples[std::min(index, samples.size() - 1)]);
}

// Takes a copy, so the caller's order is kept. An even count averages the two middle values: {1,
// 2, 3, 4} gives 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Formats as "min-max (N runs)" with three significant digits, for example "41.2-47.9 (7 runs)".
// Empty input gives an empty string.
std::string Spread(const std::vector<double>& values) {
  if (values.empty()) return "";
  const auto range = std::minmax_element(values.begin(), values.end());
  char text[96];
  snprintf(text, sizeof text, "%.3g-%.3g (%zu runs)", *range.first, *range.second, values.size());
  return text;
}

// ---- Results ---------------------------------------------------------------

namespace {
// Puts a backslash before each quote or backslash so the text stays one JSON string: a"b becomes
// "a\"b".
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

namespace {
// NaN fails x == x, and magnitudes beyond 1e300 (infinities included) also become 0, so printf
// never writes nan or inf, which JSON has no word for.
double Finite(double x) { return x == x && x < 1e300 && x > -1e300 ? x : 0; }
}  // namespace

// Flushes after each row so a reader on a pipe gets every row as it is emitted, not when the
// program ends.
void Emit(const Row& row, const std::string& spread, const std::string& note) {
  printf("{\"figure\": %s, \"value\": %.6g, \"unit\": %s, \"anchor\": %s, \"anchor_value\": %.6g, "
         "\"ratio_note\": %s, \"ratio\": %.6g, \"target\": %s, \"met\": %d, \"spread\": %s, \"note\": %s}\n",
         Quoted(row.figure).c_str(), Finite(row.value), Quoted(row.unit).c_str(), Quoted(row.anchor).c_str(),
         Finite(row.anchorValue), Quoted(row.ratioNote).c_str(), Finite(row.ratio), Quoted(row.target).c_str(),
         row.met, Quoted(spread).c_str(), Quoted(note).c_str());
  fflush(stdout);
}

// ---- Wire ------------------------------------------------------------------

// The builders are the tests' (support/wire_text.h); these keep the bench
// programs' shorter names and defaults.
std::string EncodeBytes(const void* bytes, size_t n) {
  return testing::Encode(std::string(static_cast<const char*>(bytes), n));
}

std::string EncodeBytes(const std::string& bytes) { return testing::Encode(bytes); }

MsgHeader Header(int16_t type, int32_t subjectId, int16_t arg1, int16_t arg2, int16_t arg3) {
  return testing::Header(type, subjectId, arg1, arg2, arg3);
}

std::string ServerFrame(const MsgHeader& header, const std::vector<std::string>& fields) {
  return testing::Frame(header, fields);
}

std::string ClientFrame(int digit, const MsgHeader& header, const std::vector<std::string>& fields) {
  return testing::ClientFrame(digit, header, fields);
}

std::string UserRecordBytes(int32_t id, const std::string& name) {
  return testing::UserRecordBytes(id, 1 | NATTER_KIND_ONLINE, name);
}

std::string MemberEntryBytes(int32_t id, const std::string& name) {
  return testing::MemberEntryBytes(id, NATTER_KIND_ONLINE, name);
}

std::string ChatFrame(int32_t sender, const std::string& text) {
  return ServerFrame(Header(7007, sender, 0, 0, NATTER_TEXT_PRIVATE), {text});
}

// Splits a byte stream into frames running from '#' to the next '!', skipping one digit right
// after '#'. The first 16 characters are decoded into the header, and the rest up to '!' is kept,
// still encoded, as the body. For "#3" + 16 characters + "AB!", content starts two past '#' and
// the body is "AB". Frames with fewer than 16 characters are dropped, and bytes before a '#' are
// discarded.
void FrameReader::Feed(const char* bytes, size_t n, std::vector<InFrame>* out) {
  pending_.append(bytes, n);
  size_t pos = 0;
  for (;;) {
    const size_t start = pending_.find('#', pos);
    // Without a '#' nothing in pending_ can start a frame, so all of it goes.
    if (start == std::string::npos) {
      pos = pending_.size();
      break;
    }
    const size_t stop = pending_.find('!', start);
    // An unfinished frame stays from its '#' so the next Feed can complete it.
    if (stop == std::string::npos) {
      pos = start;
      break;
    }
    size_t content = start + 1;
    if (content < stop && pending_[content] >= '0' && pending_[content] <= '9') ++content;
    if (stop - content >= 16) {
      InFrame f;
      SixBitDecode(pending_.data() + content, &f.header, 16, static_cast<int>(sizeof f.header));
      f.body = pending_.substr(content + 16, stop - content - 16);
      out->push_back(std::move(f));
    }
    pos = stop + 1;
  }
  pending_.erase(0, pos);
}

// ---- Peer ------------------------------------------------------------------

Peer::~Peer() {
  Close();
  if (listen_ >= 0) close(listen_);
}

// The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads
// it into port_ for Plugin::Prepare.
bool Peer::Listen() {
  listen_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_ < 0) return false;
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 16) != 0) return false;
  socklen_t len = sizeof addr;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

bool Peer::Accept(int timeoutMs) {
  pollfd p = {listen_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  fd_ = accept(listen_, nullptr, nullptr);
  if (fd_ < 0) return false;
  int one = 1;
  // Without Nagle's delay, small frames go out at once instead of waiting to be merged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Frames already queued come first; otherwise it polls and reads until one is complete. A poll
// that times out or is interrupted only loops, and the deadline check then ends it. A closed
// connection or recv error returns false.
bool Peer::Next(InFrame* frame, int timeoutMs) {
  const uint64_t deadline = NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
  while (queue_.empty()) {
    const int64_t left = static_cast<int64_t>(deadline - NowNs()) / 1000000;
    if (left < 0 || fd_ < 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reader_.Feed(buffer, static_cast<size_t>(n), &queue_);
  }
  *frame = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return true;
}

// Drops frames of other types until one matches or the deadline passes; a null frame only waits.
bool Peer::WaitFor(int16_t type, InFrame* frame, int timeoutMs) {
  const uint64_t deadline = NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
  InFrame f;
  for (;;) {
    const int64_t left = static_cast<int64_t>(deadline - NowNs()) / 1000000;
    if (left < 0 || !Next(&f, static_cast<int>(left))) return false;
    if (f.header.type == type) {
      if (frame != nullptr) *frame = std::move(f);
      return true;
    }
  }
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a closed peer give an error
// instead of raising SIGPIPE.
bool Peer::Send(const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t sent = send(fd_, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool Peer::Send(const std::string& bytes) { return Send(bytes.data(), bytes.size()); }

// Answers the client's frame of type 6001 with a 7001 frame carrying the same subject id and a
// profile field of NATTER_OWN_PROFILE_SIZE bytes.
bool Peer::AcceptAndLogIn(int timeoutMs) {
  if (!Accept(timeoutMs)) return false;
  InFrame login;
  if (!WaitFor(6001, &login, timeoutMs)) return false;
  return Send(ServerFrame(Header(7001, login.header.subjectId), {std::string(NATTER_OWN_PROFILE_SIZE, 'p')}));
}

void Peer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// ---- Plugin ----------------------------------------------------------------

Callbacks callbacks;

namespace {

// Written by CreateThread on the plugin's threads, emptied and joined by Unload, copied by
// Workers, all under threadsMu.
std::mutex threadsMu;
std::vector<pthread_t> threads;
std::atomic<void (*)()> workerStartHook{nullptr};

struct ThreadStart {
  NatterThreadProc proc;
  void* parameter;
};

// The heap-allocated start record is copied and freed before anything else, and the hook runs on
// the new thread before the plugin's procedure.
void* RunWorker(void* arg) {
  ThreadStart start = *static_cast<ThreadStart*>(arg);
  delete static_cast<ThreadStart*>(arg);
  if (auto hook = workerStartHook.load()) hook();
  start.proc(start.parameter);
  return nullptr;
}

// The handle returned is the thread's 1-based place in the list, or null when pthread_create
// fails. Stack size, flags and the thread-id output are ignored.
void* NATTER_CALL CreateThread(void*, size_t, NatterThreadProc proc, void* parameter, uint32_t, uint32_t*) {
  pthread_t thread;
  auto* start = new ThreadStart{proc, parameter};
  if (pthread_create(&thread, nullptr, RunWorker, start) != 0) {
    delete start;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(threadsMu);
  threads.push_back(thread);
  return reinterpret_cast<void*>(threads.size());
}

// Counts first, then forwards to a test's handler when one is set.
void NATTER_CALL OnChatText(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId) {
  callbacks.chatTexts.fetch_add(1, std::memory_order_relaxed);
  if (callbacks.onChatText != nullptr) callbacks.onChatText(sender, text, kind, groupId);
}
void NATTER_CALL OnUserState(int32_t, const NatterUserRecord*) {
  callbacks.userStates.fetch_add(1, std::memory_order_relaxed);
}
void NATTER_CALL OnFriendList(int32_t count) {
  callbacks.lastFriendCount.store(count);
  callbacks.friendLists.fetch_add(1);
}
void NATTER_CALL OnGroupList(int32_t count) {
  callbacks.lastGroupCount.store(count);
  callbacks.groupLists.fetch_add(1);
}
void NATTER_CALL OnGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member) {
  callbacks.membersAdded.fetch_add(1, std::memory_order_relaxed);
  if (callbacks.onMemberAdded != nullptr) callbacks.onMemberAdded(groupId, member);
}
void NATTER_CALL OnNotice(const char*, int32_t) {}
void NATTER_CALL AskPlayer(NatterAnswerFn, void*, const char*, const char*) {}

}  // namespace

Plugin::~Plugin() { Unload(); }

// RTLD_NOW resolves every symbol at load, so an unresolved one fails here and not in the middle of
// a run. natter_test_hooks is optional, and hooks_ stays null without it. On missing entry points
// the handle is kept for Unload to close.
bool Plugin::Load(const std::string& path, std::string* error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    if (error != nullptr) *error = dlerror();
    return false;
  }
  startup_ = reinterpret_cast<NatterStartupFn>(dlsym(handle_, "startupchatclient"));
  shutdown_ = reinterpret_cast<NatterShutdownFn>(dlsym(handle_, "shutdownchatclient"));
  auto hooks = reinterpret_cast<NatterTestHooksFn>(dlsym(handle_, "natter_test_hooks"));
  hooks_ = hooks != nullptr ? hooks() : nullptr;
  if (startup_ == nullptr || shutdown_ == nullptr) {
    if (error != nullptr) *error = "entry points missing in " + path;
    return false;
  }
  return true;
}

// Zeroing first leaves every callback not set here null. This must come before Start, which passes
// the record to the plugin.
void Plugin::Prepare(uint16_t port, int32_t userId, uint32_t loginKey) {
  memset(&record_, 0, sizeof record_);
  record_.userId = userId;
  record_.loginKey = loginKey;
  record_.serverAddr = htonl(INADDR_LOOPBACK);
  record_.serverPort = port;
  record_.onChatText = OnChatText;
  record_.onUserState = OnUserState;
  record_.onFriendList = OnFriendList;
  record_.onGroupList = OnGroupList;
  record_.onGroupMemberAdded = OnGroupMemberAdded;
  record_.onNotice = OnNotice;
  record_.askPlayer = AskPlayer;
  record_.createThread = CreateThread;
}

int32_t Plugin::Start() {
  // Set before startup runs, so Stop calls shutdown even when startup returned a failure.
  started_ = true;
  return startup_(&record_);
}

void Plugin::Stop() {
  if (started_ && shutdown_ != nullptr) shutdown_();
  started_ = false;
}

// Shuts down first so the plugin's threads can end, joins every thread created through
// CreateThread, and only then closes the library, so no thread still runs its code. Taking the
// list under the lock and joining outside it keeps Workers from blocking during joins.
void Plugin::Unload() {
  Stop();
  std::vector<pthread_t> ended;
  {
    std::lock_guard<std::mutex> lock(threadsMu);
    ended.swap(threads);
  }
  for (pthread_t t : ended) pthread_join(t, nullptr);
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

std::vector<pthread_t> Plugin::Workers() {
  std::lock_guard<std::mutex> lock(threadsMu);
  return threads;
}

void Plugin::SetWorkerStartHook(void (*hook)()) { workerStartHook.store(hook); }

// Checks every 200 microseconds until the counter reaches value; returns false once the deadline
// has passed.
bool WaitAtLeast(const std::atomic<uint64_t>& counter, uint64_t value, int timeoutMs) {
  const uint64_t deadline = NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
  while (counter.load() < value) {
    if (NowNs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The child sends stdout and stderr into the pipe and runs the server; if exec fails it exits with
// 127, and the parent sees end of file and returns false. The parent reads until the listening
// line has ended with a newline, then parses the port after the marker. A port of 0 counts as
// failure.
bool StartNats(pid_t* pid, uint16_t* port) {
  int out[2];
  if (pipe(out) != 0) return false;
  *pid = fork();
  if (*pid == 0) {
    dup2(out[1], 2);
    dup2(out[1], 1);
    close(out[0]);
    execl(kNatsServer, kNatsServer, "-a", "127.0.0.1", "-p", "-1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  const char* marker = "Listening for client connections on 127.0.0.1:";
  while (text.find(marker) == std::string::npos || text.find('\n', text.find(marker)) == std::string::npos) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
  // The rest of its output is not read: it says little more after the start.
  *port = static_cast<uint16_t>(atoi(text.c_str() + text.find(marker) + strlen(marker)));
  return *port != 0;
}

// For non-blocking sockets: on EAGAIN or EINTR it waits up to 100 ms for room to write, then tries
// again.
bool SendWhole(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Asks for `want` only when it exceeds the hard limit. Otherwise, or if that fails, it raises the
// soft limit to the hard one and returns the soft limit now in force, 0 if it cannot be read. With
// want 100000 and a hard limit of 65536 without privilege, it returns 65536; with want below the
// hard limit it returns the hard limit.
uint64_t RaiseFileLimit(uint64_t want) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (want > files.rlim_max) {
    rlimit more = files;
    more.rlim_cur = more.rlim_max = want;
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return want;
  }
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// ---- Clients of a message server on raw sockets ---------------------------------

int ConnectLoopback(uint16_t port) {
  // Returns -1 when the socket cannot be made or the connect fails, closing the socket in the
  // second case.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Starts the client's digit sequence at 1. The key goes into the header as its two halves and into
// the body as its 4 bytes in host order.
std::string LoginFrame(LoadClient& c, uint32_t key) {
  c.digit = 1;
  return ClientFrame(1, Header(6001, c.id, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))),
                     {std::string(reinterpret_cast<const char*>(&key), 4)});
}

void AppendTimedChat(LoadClient& c, int32_t to, std::string* out) {
  // The digit cycles through 1 to 9: 9 % 9 + 1 = 1, and 1 becomes 2. The body is the send time in
  // ns as decimal text.
  c.digit = c.digit % 9 + 1;
  *out += ClientFrame(c.digit, Header(6007, to), {std::to_string(NowNs())});
}

// Returns 0 once at least one frame is in frames, -1 when a poll times out or fails, and -2 when
// the peer closes or recv fails. The timeout applies to each poll, not to the whole wait.
int AwaitFrames(LoadClient& c, int timeoutMs, std::vector<InFrame>* frames) {
  char buffer[4096];
  while (frames->empty()) {
    pollfd p = {c.fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
    if (got <= 0) return -2;
    c.reader.Feed(buffer, static_cast<size_t>(got), frames);
  }
  return 0;
}

// The first field of /proc/loadavg, the one-minute load average; 0 when the file cannot be read or
// parsed.
double LoadAverage() {
  double load = 0;
  FILE* f = fopen("/proc/loadavg", "r");
  if (f != nullptr) {
    if (fscanf(f, "%lf", &load) != 1) load = 0;
    fclose(f);
  }
  return load;
}

}  // namespace bench
}  // namespace natter
