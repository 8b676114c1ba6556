// The plug-in's cost in the game's process, measured on the library loaded
// with dlopen and logged in to a loopback peer that plays the server:
//
//   natter_bench_plugin alloc     heap allocations per frame, steady state
//   natter_bench_plugin receive   chat frames per second against a plain recv loop
//   natter_bench_plugin idle [S]  worker CPU time on an idle connection (S seconds, 10)
//   natter_bench_plugin scale     friend and group lists of growing size
//
// Results go to standard output as one JSON object per line (kit.h, Row).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "kit.h"

namespace natter {
namespace bench {
namespace {

constexpr int32_t kUserId = 4711;
constexpr uint32_t kLoginKey = 0x9A3C5E71u;
constexpr int32_t kSender = 777;
constexpr int kWaitMs = 30000;

void Fail(const std::string& what) {
  fprintf(stderr, "natter_bench_plugin: %s\n", what.c_str());
  exit(1);
}

// Loads the library, starts it against the peer and answers the login and
// both list requests: the group list empty, the friend list as given.
void LogIn(Peer& peer, Plugin& plugin, const std::string& library, const std::string& friendList,
           const std::string& groupList) {
  std::string error;
  if (!peer.Listen()) Fail("cannot listen on loopback");
  if (!plugin.Load(library, &error)) Fail(error);
  plugin.Prepare(peer.port(), kUserId, kLoginKey);
  const uint64_t lists = callbacks.friendLists.load();
  if (plugin.Start() != 0) Fail("startupchatclient refused");
  if (!peer.AcceptAndLogIn(kWaitMs)) Fail("no login");
  bool friendsAsked = false, groupsAsked = false;
  while (!friendsAsked || !groupsAsked) {
    InFrame f;
    if (!peer.Next(&f, kWaitMs)) Fail("no list requests");
    friendsAsked = friendsAsked || f.header.type == 6002;
    groupsAsked = groupsAsked || f.header.type == 6003;
  }
  if (!groupList.empty() && !peer.Send(groupList)) Fail("send");
  if (!friendList.empty() && !peer.Send(friendList)) Fail("send");
  if (!friendList.empty() && !WaitAtLeast(callbacks.friendLists, lists + 1, kWaitMs)) Fail("no friend list");
}

std::string OneFriend() {
  return ServerFrame(Header(7002, kUserId, 0, 0, 1), {UserRecordBytes(kSender, "sender")});
}
std::string NoGroups() { return ServerFrame(Header(7003, kUserId, 0, 0, 0)); }

// Reads and drops whatever the plug-in writes, until stopped.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] {
      char buffer[65536];
      while (!stop_.load()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    }) {}
  ~Drain() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Text(size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t += static_cast<char>('a' + i % 26);
  return t;
}

// ---- alloc -----------------------------------------------------------------

void MarkWorker() { TrackThisThread(true); }

void RunAlloc(const std::string& library) {
  constexpr int kFrames = 10000;
  Plugin::SetWorkerStartHook(MarkWorker);
  Peer peer;
  Plugin plugin;
  LogIn(peer, plugin, library, OneFriend(), NoGroups());
  const std::string text = Text(40);

  {
    // Requests: the host's thread builds and sends chat frames.
    Drain drain(peer.fd());
    auto send = plugin.record().sendChatText;
    for (int i = 0; i < 100; ++i) send(kSender, 0, text.c_str(), nullptr);
    TrackThisThread(true);
    SetCounting(true);
    for (int i = 0; i < kFrames; ++i) send(kSender, 0, text.c_str(), nullptr);
    SetCounting(false);
    TrackThisThread(false);
    const double perFrame = static_cast<double>(TrackedAllocations()) / kFrames;
    Emit({"allocations per request frame built and sent (sendChatText, 40-byte text)", perFrame, "allocs/frame",
          "", 0, "", 0, "== 0", perFrame == 0 ? 1 : 0});
  }

  // One chat frame per read: the frame is sent when the previous one was
  // dispatched.
  const std::string frame = ChatFrame(kSender, text);
  uint64_t seen = callbacks.chatTexts.load();
  for (int i = 0; i < 100; ++i) {
    peer.Send(frame);
    if (!WaitAtLeast(callbacks.chatTexts, ++seen, kWaitMs)) Fail("chat frame not dispatched");
  }
  uint64_t before = TrackedAllocations();
  SetCounting(true);
  for (int i = 0; i < kFrames; ++i) {
    peer.Send(frame);
    if (!WaitAtLeast(callbacks.chatTexts, ++seen, kWaitMs)) Fail("chat frame not dispatched");
  }
  SetCounting(false);
  double perFrame = static_cast<double>(TrackedAllocations() - before) / kFrames;
  Emit({"allocations per chat frame received and dispatched, one frame per read", perFrame, "allocs/frame", "", 0,
        "", 0, "== 0", perFrame == 0 ? 1 : 0});

  // A continuous stream: reads end anywhere inside frames.
  std::string stream;
  for (int i = 0; i < kFrames; ++i) stream += frame;
  for (int round = 0; round < 2; ++round) {
    before = TrackedAllocations();
    SetCounting(round == 1);
    peer.Send(stream);
    seen += kFrames;
    if (!WaitAtLeast(callbacks.chatTexts, seen, kWaitMs)) Fail("stream not dispatched");
    SetCounting(false);
  }
  perFrame = static_cast<double>(TrackedAllocations() - before) / kFrames;
  Emit({"allocations per chat frame received and dispatched, continuous stream (reads split frames)", perFrame,
        "allocs/frame", "", 0, "", 0, "", -1});
  plugin.Unload();
}

// ---- receive ---------------------------------------------------------------

// Where the threads run (see PinToProcessor): the sender on one processor,
// the receiver (the plug-in's worker, or the plain loop) on another, the same
// two for both.
constexpr int kProcessors = 2;
constexpr int kSenderSide = 0, kReceiverSide = 1;

void PinReceiver() { PinToProcessor(kReceiverSide, kProcessors); }

// Sends the buffer `rounds` times on fd from a thread of its own.
std::thread Blast(int fd, const std::string& buffer, int rounds) {
  return std::thread([fd, &buffer, rounds] {
    PinToProcessor(kSenderSide, kProcessors);
    for (int r = 0; r < rounds; ++r) {
      const char* p = buffer.data();
      size_t n = buffer.size();
      while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        p += sent;
        n -= static_cast<size_t>(sent);
      }
    }
  });
}

// The anchor: a plain loop draining the same bytes with recv, 64 KiB at a
// time, from the same kind of loopback connection. Returns seconds.
double PlainLoop(const std::string& buffer, int rounds) {
  Peer listener;
  if (!listener.Listen()) Fail("listen");
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.port());
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !listener.Accept(kWaitMs)) {
    Fail("connect");
  }
  const uint64_t total = static_cast<uint64_t>(buffer.size()) * static_cast<uint64_t>(rounds);
  std::vector<char> in(65536);
  const uint64_t start = NowNs();
  std::thread blaster = Blast(listener.fd(), buffer, rounds);
  uint64_t got = 0;
  while (got < total) {
    const ssize_t n = recv(client, in.data(), in.size(), 0);
    if (n <= 0) Fail("plain loop recv");
    got += static_cast<uint64_t>(n);
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  blaster.join();
  close(client);
  return seconds;
}

// Frames per second of the plug-in and of the plain loop, measured in pairs:
// each repetition runs both on the same bytes right after each other (which
// goes first alternates), and the ratio is taken within the pair, so that a
// busy moment of the machine falls on both sides of a ratio. This machine
// runs a thread at one of two speeds, far apart, for seconds at a time, and
// the plug-in's work loses more in the slow one than the kernel's copy does:
// the pairs go on for `seconds` per load, hundreds of them, so that the
// median of their ratios (reported with their spread) takes in both.
// scripts/bench.sh runs this three times, minutes apart, and reports the
// run with the median ratio. The worker's own CPU time (its thread clock,
// recv calls included) is taken over the same runs.
void RunReceive(const std::string& library, double seconds) {
  PinReceiver();  // the plain loop runs on this thread
  Plugin::SetWorkerStartHook(PinReceiver);
  Peer peer;
  Plugin plugin;
  LogIn(peer, plugin, library, OneFriend(), NoGroups());
  const std::vector<pthread_t> workers = plugin.Workers();
  if (workers.empty()) Fail("no worker thread");
  const pthread_t worker = workers.back();
  const struct {
    size_t textBytes;
    int frames;
  } loads[] = {{40, 20000}, {1000, 4000}};
  constexpr int kMinPairs = 7;
  for (const auto& load : loads) {
    const std::string frame = ChatFrame(kSender, Text(load.textBytes));
    std::string buffer;
    for (int i = 0; i < load.frames; ++i) buffer += frame;
    const int rounds = 16;
    const uint64_t perRun = static_cast<uint64_t>(load.frames) * rounds;
    auto runPlugin = [&](double* cpuNsPerFrame) {
      const uint64_t target = callbacks.chatTexts.load() + perRun;
      const uint64_t cpu = ThreadCpuNs(worker);
      const uint64_t start = NowNs();
      std::thread blaster = Blast(peer.fd(), buffer, rounds);
      if (!WaitAtLeast(callbacks.chatTexts, target, 120000)) Fail("frames not dispatched");
      const double seconds = static_cast<double>(NowNs() - start) / 1e9;
      *cpuNsPerFrame = static_cast<double>(ThreadCpuNs(worker) - cpu) / static_cast<double>(perRun);
      blaster.join();
      return seconds;
    };
    double cpu = 0;
    runPlugin(&cpu);  // warm-up: caches, the codec path, the socket buffers
    PlainLoop(buffer, rounds);
    std::vector<double> pluginRates, plainRates, ratios, cpus;
    const uint64_t pairsStart = NowNs();
    for (int pair = 0; pair < kMinPairs || static_cast<double>(NowNs() - pairsStart) / 1e9 < seconds;
         ++pair) {
      double pluginSeconds, plainSeconds;
      if (pair % 2 == 0) {
        pluginSeconds = runPlugin(&cpu);
        plainSeconds = PlainLoop(buffer, rounds);
      } else {
        plainSeconds = PlainLoop(buffer, rounds);
        pluginSeconds = runPlugin(&cpu);
      }
      pluginRates.push_back(static_cast<double>(perRun) / pluginSeconds);
      plainRates.push_back(static_cast<double>(perRun) / plainSeconds);
      ratios.push_back(plainSeconds / pluginSeconds);
      cpus.push_back(cpu);
    }
    const double ratio = Median(ratios);
    const std::string what = std::to_string(frame.size()) + "-byte frames, " + std::to_string(load.textBytes) +
                             "-byte text";
    Row row{"receive path: chat frames dispatched to the host (" + what + ")", Median(pluginRates), "frames/s",
            "plain recv loop draining the same bytes", Median(plainRates), "plug-in / plain loop", ratio, ">= 0.5",
            ratio >= 0.5 ? 1 : 0};
    std::string note;
    if (load.textBytes == 40 && ratio < 0.5) {
      note = "the plain loop's time per frame is the kernel copying the frame out of the socket, which the "
             "worker's reads do as well; the ratio reaches 0.5 only when the worker's own work per frame costs no "
             "more than that copy. That work is in the stage table, with its own target (<= 60 ns per frame)";
    }
    Emit(row, Spread(ratios), note);
    Emit({"receive path: worker thread CPU per frame over the same runs, recv calls included (" + what + ")",
          Median(cpus), "ns/frame", "", 0, "", 0, "", -1},
         Spread(cpus));
  }
  plugin.Unload();
}

// ---- idle ------------------------------------------------------------------

// The worker and the bare thread below share one processor: a wake-up's cost
// depends on the processor it happens on (and, in a virtual machine, on what
// the host does with it meanwhile), so only threads placed alike compare.
void PinIdle() { PinToProcessor(0, 1); }

void RunIdle(const std::string& library, int seconds) {
  Plugin::SetWorkerStartHook(PinIdle);
  Peer peer;
  Plugin plugin;
  LogIn(peer, plugin, library, OneFriend(), NoGroups());
  Drain drain(peer.fd());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the login's aftermath
  const std::vector<pthread_t> workers = plugin.Workers();
  if (workers.empty()) Fail("no worker thread");
  const pthread_t worker = workers.back();

  // The anchor: a thread waiting on an idle socket in 100 ms passes, as the
  // worker does, and nothing else.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) Fail("socketpair");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bareCpu{0};
  std::thread bare([&] {
    PinIdle();
    const uint64_t start = ThreadCpuNs(pthread_self());
    while (!stop.load()) {
      pollfd p = {pair[0], POLLIN, 0};
      poll(&p, 1, 100);
    }
    bareCpu.store(ThreadCpuNs(pthread_self()) - start);
  });
  const uint64_t cpuStart = ThreadCpuNs(worker);
  const uint64_t wallStart = NowNs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t cpu = ThreadCpuNs(worker) - cpuStart;
  const uint64_t wall = NowNs() - wallStart;
  stop.store(true);
  bare.join();
  close(pair[0]);
  close(pair[1]);
  const double percent = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
  const double barePercent = 100.0 * static_cast<double>(bareCpu.load()) / static_cast<double>(wall);
  Emit({"idle: worker CPU time on a logged-in idle connection, " + std::to_string(seconds) + " s", percent,
        "% of one core", "a bare thread in 100 ms socket waits, same time", barePercent, "worker / bare",
        barePercent > 0 ? percent / barePercent : 0, "< 0.5 % of one core", percent < 0.5 ? 1 : 0});
  plugin.Unload();
}

// ---- scale -----------------------------------------------------------------

std::string FriendList(int users) {
  std::vector<std::string> records;
  records.reserve(static_cast<size_t>(users));
  for (int i = 0; i < users; ++i) records.push_back(UserRecordBytes(100000 + i, "user" + std::to_string(i)));
  return ServerFrame(Header(7002, kUserId, 0, 0, static_cast<int16_t>(users > 32767 ? 32767 : users)), records);
}

std::string GroupList(int groups) {
  std::vector<std::string> fields;
  for (int g = 0; g < groups; ++g) {
    const int32_t head[3] = {500000 + g, kUserId, 50};
    fields.push_back(std::string(reinterpret_cast<const char*>(head), sizeof head));
    fields.push_back("group" + std::to_string(g));
    fields.push_back("text of group " + std::to_string(g));
  }
  return ServerFrame(Header(7003, kUserId, 0, 0, static_cast<int16_t>(groups)), fields);
}

constexpr int kMembersPerGroup = 50;
int scaleUsers = 0;
const NatterTestHooks* scaleHooks = nullptr;

// The worker asks for the next group's members 3 s after an answer; on the
// virtual clock those 3 s pass as soon as the answer's last member is in.
void AdvanceAfterLastMember(int32_t, const NatterMemberEntry*) {
  if (callbacks.membersAdded.load() % kMembersPerGroup == 0) scaleHooks->advance(3001);
}

std::string MemberList(int32_t groupId, int users) {
  std::vector<std::string> members;
  const int g = groupId - 500000;
  for (int m = 0; m < kMembersPerGroup; ++m) {
    const int i = (g * kMembersPerGroup + m) % users;
    members.push_back(MemberEntryBytes(100000 + i, "user" + std::to_string(i)));
  }
  return ServerFrame(Header(7004, groupId), members);
}

struct ScaleResult {
  double friendsSeconds = 0;
  double friendsPeakBytes = 0;
  double groupsSeconds = 0;
  double groupsCpuSeconds = 0;
  double groupsPeakBytes = 0;
};

// The friend list alone: its time from the first byte sent to onFriendList.
void FriendsOnce(const std::string& library, int users, ScaleResult* result) {
  ScaleResult& r = *result;
  const std::string friends = FriendList(users);
  {
    Peer peer;
    Plugin plugin;
    LogIn(peer, plugin, library, "", NoGroups());
    Drain drain(peer.fd());
    const uint64_t lists = callbacks.friendLists.load();
    const int64_t base = LiveBytes();
    ResetPeak();
    const uint64_t start = NowNs();
    peer.Send(friends);
    if (!WaitAtLeast(callbacks.friendLists, lists + 1, 120000)) Fail("friend list not taken in");
    r.friendsSeconds = static_cast<double>(NowNs() - start) / 1e9;
    r.friendsPeakBytes = static_cast<double>(PeakBytes() - base);
    if (callbacks.lastFriendCount.load() != users) Fail("friend list count differs");
    plugin.Unload();
  }
}

// The group list and every group's members, after the friend list.
void GroupsOnce(const std::string& library, int users, int groups, ScaleResult* result) {
  ScaleResult& r = *result;
  const std::string friends = FriendList(users);
  {
    Peer peer;
    Plugin plugin;
    LogIn(peer, plugin, library, friends, "");
    if (plugin.hooks() == nullptr) Fail("scale needs the test build of the library (virtual clock)");
    scaleHooks = plugin.hooks();
    scaleUsers = users;
    callbacks.onMemberAdded = AdvanceAfterLastMember;
    const std::string list = GroupList(groups);
    const uint64_t members = callbacks.membersAdded.load();
    const pthread_t worker = plugin.Workers().back();
    const int64_t base = LiveBytes();
    ResetPeak();
    const uint64_t cpuStart = ThreadCpuNs(worker);
    const uint64_t start = NowNs();
    peer.Send(list);
    for (int answered = 0; answered < groups;) {
      InFrame f;
      if (!peer.Next(&f, kWaitMs)) Fail("member requests stopped");
      if (f.header.type != 6004) continue;
      peer.Send(MemberList(f.header.subjectId, users));
      ++answered;
    }
    if (!WaitAtLeast(callbacks.membersAdded, members + static_cast<uint64_t>(groups) * kMembersPerGroup, kWaitMs)) {
      Fail("members not taken in");
    }
    r.groupsSeconds = static_cast<double>(NowNs() - start) / 1e9;
    r.groupsCpuSeconds = static_cast<double>(ThreadCpuNs(worker) - cpuStart) / 1e9;
    r.groupsPeakBytes = static_cast<double>(PeakBytes() - base);
    callbacks.onMemberAdded = nullptr;
    plugin.Unload();
  }
}

void RunScale(const std::string& library) {
  // Times: the best of several trials, the machine being shared; peaks: the
  // most. A friend list is taken in within milliseconds, where one late
  // wake-up counts, so it gets more trials than the paced group lists.
  constexpr int kFriendTrials = 9, kGroupTrials = 3;
  ScaleResult small, large;
  for (int trial = 0; trial < kFriendTrials; ++trial) {
    for (int size = 0; size < 2; ++size) {
      ScaleResult r;
      FriendsOnce(library, size == 0 ? 1000 : 10000, &r);
      ScaleResult& best = size == 0 ? small : large;
      if (trial == 0 || r.friendsSeconds < best.friendsSeconds) best.friendsSeconds = r.friendsSeconds;
      best.friendsPeakBytes = std::max(best.friendsPeakBytes, r.friendsPeakBytes);
    }
  }
  for (int trial = 0; trial < kGroupTrials; ++trial) {
    for (int size = 0; size < 2; ++size) {
      ScaleResult r;
      if (size == 0) {
        GroupsOnce(library, 1000, 100, &r);
      } else {
        GroupsOnce(library, 10000, 1000, &r);
      }
      ScaleResult& best = size == 0 ? small : large;
      if (trial == 0 || r.groupsCpuSeconds < best.groupsCpuSeconds) best.groupsCpuSeconds = r.groupsCpuSeconds;
      if (trial == 0 || r.groupsSeconds < best.groupsSeconds) best.groupsSeconds = r.groupsSeconds;
      best.groupsPeakBytes = std::max(best.groupsPeakBytes, r.groupsPeakBytes);
    }
  }
  const double friendsRatio = large.friendsSeconds / small.friendsSeconds;
  Emit({"scale: friend list of 10,000 users taken in (one frame, first byte sent to onFriendList)",
        large.friendsSeconds * 1e3, "ms", "the same for 1,000 users", small.friendsSeconds * 1e3,
        "10,000-user time / 1,000-user time", friendsRatio, "near 10 (<= 15)", friendsRatio <= 15 ? 1 : 0});
  Emit({"scale: peak heap growth taking in 10,000 users", large.friendsPeakBytes / 1048576.0, "MiB",
        "the same for 1,000 users", small.friendsPeakBytes / 1048576.0, "10,000 / 1,000",
        large.friendsPeakBytes / small.friendsPeakBytes, "", -1});
  const double groupsRatio = large.groupsCpuSeconds / small.groupsCpuSeconds;
  Emit({"scale: 1,000 groups x 50 members taken in, worker CPU time (member requests paced by the virtual clock)",
        large.groupsCpuSeconds * 1e3, "ms", "the same for 100 groups", small.groupsCpuSeconds * 1e3,
        "1,000-group time / 100-group time", groupsRatio, "near 10 (<= 15)", groupsRatio <= 15 ? 1 : 0});
  Emit({"scale: 1,000 groups x 50 members, wall time group list sent to last member", large.groupsSeconds * 1e3,
        "ms", "the same for 100 groups", small.groupsSeconds * 1e3, "1,000 / 100",
        large.groupsSeconds / small.groupsSeconds, "", -1});
  Emit({"scale: peak heap growth taking in 1,000 groups x 50 members", large.groupsPeakBytes / 1048576.0, "MiB",
        "the same for 100 groups", small.groupsPeakBytes / 1048576.0, "1,000 / 100",
        large.groupsPeakBytes / small.groupsPeakBytes, "", -1});
}

}  // namespace
}  // namespace bench
}  // namespace natter

int main(int argc, char** argv) {
  using namespace natter::bench;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "alloc") {
    RunAlloc(NATTER_BENCH_PRODUCT_LIBRARY);
  } else if (what == "receive") {
    RunReceive(NATTER_BENCH_PRODUCT_LIBRARY, argc > 2 ? atof(argv[2]) : 10);
  } else if (what == "idle") {
    RunIdle(NATTER_BENCH_PRODUCT_LIBRARY, argc > 2 ? atoi(argv[2]) : 10);
  } else if (what == "scale") {
    RunScale(NATTER_BENCH_TEST_LIBRARY);
  } else {
    fprintf(stderr, "usage: natter_bench_plugin alloc|receive [SECONDS]|idle [SECONDS]|scale\n");
    return 2;
  }
  return 0;
}
