// The operators' HTTP API against the real natter-server (natter_bench_api):
// - import: 100,000 new users in one POST /v1/users/import (NDJSON), each
//   with a login key the server hashes off its event loop, on as many
//   threads as a loop has for checking login keys; the call's time, users a
//   second and the server's processor time (less sensitive to the machine's
//   load than the time);
// - load: 1,000 players, each texting the next one every 2 s (500 private
//   texts a second), with and without 1,000 API calls a second beside them
//   (user gets, name searches, session lists, relations and groups, 5 % status
//   changes of users not playing): the players' private-text p99 with the
//   calls against the same without them. Each contender runs once per round,
//   kRounds rounds one after the other (the machine is shared); each figure
//   is the best of its rounds, the spread that of the ratios within each
//   round.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kit.h"
#include "server/store/key_hash.h"
#include "server/store/sqlite_store.h"
#include "server_process.h"
#include "wire/codec.h"
#include "wire/protocol.h"

namespace natter {
namespace bench {
namespace {

// The imported ids run from 1,000,001 to 1,100,000, and each user's key is the id itself.
constexpr int kImportUsers = 100000;
constexpr int32_t kImportFirst = 1000001;

constexpr int kRounds = 3;
constexpr int kPlayers = 1000;
constexpr int kApiUsers = 100;      // users the API's writes change, never online
constexpr int kTextEveryMs = 2000;  // each player
constexpr int kCallsPerSecond = 1000;
constexpr int kCallers = 4;  // keep-alive connections, under the server's 8
constexpr int kWarmUpMs = 2000;
constexpr int kMeasureMs = 10000;
constexpr int kDrainMs = 2000;
// Players hold ids 30001 to 31000 and the API's users 31001 to 31100. Load creates them in this
// layout and Call relies on it.
constexpr int32_t kFirstUser = 30001;

// Set in main to a fresh temporary directory. Token files, databases and server logs all go under
// it, and main removes it at the end.
std::string dir;

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "natter_bench_api: %s\n", why.c_str());
  exit(1);
}

// A token file with one admin token; the token.
std::string MakeToken(const std::string& tokens) {
  // Runs the server binary's new-token command and reads everything it prints, then picks two
  // labelled values out of that output.
  const std::string command = std::string(NATTER_BENCH_SERVER_BINARY) + " new-token bench admin";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) Fail("new-token");
  std::string out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  // Returns the text after the label, up to the next newline or the end of the output. A missing
  // label ends the program and shows the output.
  auto field = [&out](const std::string& name) {
    const size_t at = out.find(name);
    if (at == std::string::npos) Fail("new-token said: " + out);
    const size_t from = at + name.size();
    return out.substr(from, out.find('\n', from) - from);
  };
  FILE* f = fopen(tokens.c_str(), "w");
  if (f == nullptr) Fail("cannot write " + tokens);
  // The token file gets the line the server reads; the token itself is returned for the bearer
  // header.
  fprintf(f, "%s\n", field("line for the token file: ").c_str());
  fclose(f);
  return field("token: ");
}

uint16_t ApiPort(ServerProcess& server) {
  // Waits up to 60 s for the API's listening line in the server log.
  const std::string line = server.WaitLog("api: listening on http://127.0.0.1:", 60000);
  const size_t at = line.find("127.0.0.1:");
  if (at == std::string::npos) Fail("the API did not start:\n" + server.Log());
  return static_cast<uint16_t>(atoi(line.c_str() + at + 10));
}

// ---- Import ----------------------------------------------------------------------

void Import(double load) {
  const std::string tokens = dir + "/import-tokens";
  const std::string token = MakeToken(tokens);
  const std::string db = dir + "/import.db";
  // The API port is picked here; the chat port comes from server.port().
  const std::string apiAddress = "127.0.0.1:" + std::to_string(FreePort());
  ServerProcess server(NATTER_BENCH_SERVER_BINARY, {"--db", db, "--api", apiAddress, "--api-tokens", tokens},
                       dir + "/import.log");
  if (!server.WaitListening()) Fail("the server did not start:\n" + server.Log());
  const uint16_t port = ApiPort(server);
  std::string body;
  body.reserve(static_cast<size_t>(kImportUsers) * 48);
  for (int i = 0; i < kImportUsers; ++i) {
    const int32_t id = kImportFirst + i;
    // The key equals the id, which is why the login check below passes the user's own id as the
    // key.
    body += "{\"id\":" + std::to_string(id) + ",\"name\":\"imp" + std::to_string(id) + "\",\"key\":" +
            std::to_string(id) + "}\n";
  }
  httplib::Client client("127.0.0.1", port);
  // The answer comes only after every user is imported, so the read timeout is long: 1,200 s.
  client.set_read_timeout(1200, 0);
  client.set_write_timeout(600, 0);
  client.set_bearer_token_auth(token);
  // The server's processor time is read just around the POST, so it covers the import alone.
  const uint64_t cpuBefore = ProcessCpuNsOf(server.pid());
  const uint64_t start = NowNs();
  httplib::Result r = client.Post("/v1/users/import", body, "application/x-ndjson");
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  const double cpu = static_cast<double>(ProcessCpuNsOf(server.pid()) - cpuBefore) / 1e9;
  if (!r) Fail("import: no answer (" + httplib::to_string(r.error()) + ")");
  // Success needs status 200 and a body reporting all 100,000 users imported.
  if (r->status != 200 || r->body.find("\"imported\":" + std::to_string(kImportUsers)) == std::string::npos) {
    Fail("import answered " + std::to_string(r->status) + ": " + r->body.substr(0, 500));
  }
  // One of them logs in with his key: the hashes are the real thing.
  server_test::Client player(server.port());
  const int32_t last = kImportFirst + kImportUsers - 1;
  // A login over the chat port with the last imported user checks that the stored hashes verify.
  if (!player.Login(last, static_cast<uint32_t>(last))) Fail("an imported user cannot log in");
  server.Stop();
  // Users per second over the call's own time: 100,000 in 50 s gives 2,000.
  const double rate = kImportUsers / seconds;
  fprintf(stderr, "natter_bench_api: import of %d users: %.1f s, %.0f users/s, server CPU %.1f s\n", kImportUsers,
          seconds, rate, cpu);
  char note[400];
  snprintf(note, sizeof note,
           "%.0f users a second; the server's processor time %.1f s (%.2f ms a user, nearly all of it the key "
           "hashes, PBKDF2-HMAC-SHA256 with 2,000 rounds, on as many threads as the key-check pool has); one run; "
           "%u processors shared with other builds (the time is what was left of them); load average %.1f when "
           "the run began",
           rate, cpu, cpu * 1000 / kImportUsers, std::thread::hardware_concurrency(), load);
  Emit({"natter-server API: import of 100,000 users in one call (NDJSON, SQLite, keys hashed off the event loop "
        "on the key-check threads' count): the call's time",
        seconds, "s", "", 0, "", 0, "", -1},
       "", note);
}

// ---- Players beside API calls ---------------------------------------------------

struct Result {
  // Text latencies in ms; lost counts texts that had not arrived when texting stopped.
  double p50Ms = 0, p99Ms = 0;
  size_t texts = 0;
  size_t lost = 0;
  double callsPerSecond = 0;
  double callP99Ms = 0;
  // Calls that got no answer or any status other than 200.
  uint64_t callErrors = 0;
};

// Logs in kPlayers clients from kFirstUser on. Any failure ends the program with the count of
// failed logins.
std::vector<std::unique_ptr<server_test::Client>> LogIn(uint16_t port) {
  std::vector<std::unique_ptr<server_test::Client>> players;
  int32_t failed = 0;
  if (!LogInPlayers(port, kFirstUser, kPlayers, &players, &failed)) {
    Fail("login of " + std::to_string(failed) + " failed");
  }
  return players;
}

// Every player texts the next one (the last the first) every kTextEveryMs.
void Text(std::vector<std::unique_ptr<server_test::Client>>& players, std::atomic<int>& phase, PacedTexts* out) {
  std::vector<int32_t> to;
  // With 1,000 players, player 999 (id 31000) texts (0 + 30001), closing the ring.
  for (size_t i = 0; i < players.size(); ++i) to.push_back(kFirstUser + static_cast<int32_t>((i + 1) % players.size()));
  TextAtPace(players, to, kTextEveryMs, phase, out);
}

// One caller: kCallsPerSecond / kCallers calls a second on one keep-alive
// connection (the client opens a new one when the server closes it), the
// n-th call chosen by n % 20.
void Call(uint16_t port, const std::string& token, int caller, std::atomic<int>& phase,
          std::vector<uint64_t>* times, std::atomic<uint64_t>* made, std::atomic<uint64_t>* errors) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_bearer_token_auth(token);
  client.set_read_timeout(10, 0);
  // 1e9 × 4 / 1000 = 4,000,000 ns: each of the four callers makes a call every 4 ms, 1,000 a
  // second together.
  const uint64_t period = 1000000000ull * kCallers / kCallsPerSecond;
  // Callers start staggered by a quarter period: caller 2 starts 2 ms after caller 0, so calls are
  // spread evenly.
  uint64_t due = NowNs() + period * static_cast<uint64_t>(caller) / kCallers;
  // Different starting points put each caller at a different place in the call mix and the id
  // sequences.
  uint64_t n = static_cast<uint64_t>(caller) * 7919;
  while (phase.load() < 2) {
    const uint64_t now = NowNs();
    if (due > now) {
      usleep(static_cast<useconds_t>((due - now) / 1000));
      continue;
    }
    // due advances from its last value, not from now, so after a slow call the late calls go out
    // back to back and the rate holds.
    due += period;
    ++n;
    // Multiplying by 37 spreads the reads over the players: n = 1 gives 30001 + 37 = 30038.
    const int32_t player = kFirstUser + static_cast<int32_t>((n * 37) % kPlayers);
    // Status changes go only to ids 31001 to 31100, users who are never online.
    const int32_t apiUser = kFirstUser + kPlayers + static_cast<int32_t>(n % kApiUsers);
    const std::string id = std::to_string(player);
    const uint64_t sent = NowNs();
    httplib::Result r = [&]() {
      // Of every 20 calls: 11 user gets (55 %), 3 name searches, 1 session list, 2 relation lists,
      // 2 group lists, and 1 status change.
      switch (n % 20) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
          return client.Get("/v1/users/" + id);
        case 11: case 12: case 13:
          return client.Get("/v1/users?prefix=api" + std::to_string(n % 10) + "&limit=20");
        case 14:
          return client.Get("/v1/sessions");
        case 15: case 16:
          return client.Get("/v1/users/" + id + "/relations");
        case 17: case 18:
          return client.Get("/v1/users/" + id + "/groups");
        default:
          return client.Patch("/v1/users/" + std::to_string(apiUser),
                              "{\"status_text\":\"round " + std::to_string(n % 1000) + "\"}", "application/json");
      }
    }();
    const uint64_t took = NowNs() - sent;
    // Only calls finished while phase is 1 count. Calls during the warm-up, or ending after the
    // window, are left out.
    if (phase.load() != 1) continue;
    made->fetch_add(1);
    // Each caller has its own vector, so no lock is needed; made and errors are shared atomics.
    times->push_back(took);
    if (!r || r->status != 200) errors->fetch_add(1);
  }
}

// Starts a fresh server on the shared database for every run, so each run begins with a new
// process.
Result Measure(const std::string& db, const std::string& tokens, const std::string& token, bool calls,
               const std::string& name) {
  const std::string apiAddress = "127.0.0.1:" + std::to_string(FreePort());
  ServerProcess server(NATTER_BENCH_SERVER_BINARY, {"--db", db, "--api", apiAddress, "--api-tokens", tokens},
                       dir + "/" + name + ".log");
  if (!server.WaitListening()) Fail("the server did not start:\n" + server.Log());
  const uint16_t apiPort = ApiPort(server);
  auto players = LogIn(server.port());
  // 0 is the warm-up, 1 the measuring window, 2 stops the callers, and 3 lets the texting thread
  // be joined.
  std::atomic<int> phase{0};
  PacedTexts texts;
  std::thread texting(Text, std::ref(players), std::ref(phase), &texts);
  std::vector<std::vector<uint64_t>> times(kCallers);
  std::atomic<uint64_t> made{0}, errors{0};
  std::vector<std::thread> callers;
  if (calls) {
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back(Call, apiPort, token, c, std::ref(phase), &times[static_cast<size_t>(c)], &made, &errors);
    }
  }
  usleep(kWarmUpMs * 1000);
  const uint64_t from = NowNs();
  phase.store(1);
  usleep(kMeasureMs * 1000);
  phase.store(2);
  // The window's real length is used for the call rate instead of kMeasureMs.
  const double seconds = static_cast<double>(NowNs() - from) / 1e9;
  for (std::thread& t : callers) t.join();
  // The 2 s drain gives texts sent in the window time to arrive before texting stops. The ones
  // still missing are reported as lost.
  usleep(kDrainMs * 1000);
  phase.store(3);
  texting.join();
  // A cut-off connection or a refused text fails the whole benchmark rather than skewing its
  // figures.
  if (texts.sendFailed) Fail("a player was cut off (send)");
  if (texts.readFailed) Fail("a player was cut off");
  if (texts.refused > 0) Fail("a text was refused");
  Result r;
  r.texts = texts.latencies.size();
  r.lost = texts.lost;
  if (r.texts == 0) Fail(name + ": no text sent");
  r.p50Ms = Percentile(texts.latencies, 50) / 1e6;
  r.p99Ms = Percentile(texts.latencies, 99) / 1e6;
  // 9,950 calls in a 10.0 s window give 995 a second.
  r.callsPerSecond = static_cast<double>(made.load()) / seconds;
  r.callErrors = errors.load();
  std::vector<uint64_t> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  // Stays 0 in quiet runs, which make no calls.
  if (!all.empty()) r.callP99Ms = Percentile(all, 99) / 1e6;
  server.Stop();
  fprintf(stderr,
          "natter_bench_api: %s: %zu texts (%zu not arrived), p50 %.2f ms, p99 %.2f ms; %.0f API calls/s "
          "(p99 %.2f ms, %llu not 200)\n",
          name.c_str(), r.texts, r.lost, r.p50Ms, r.p99Ms, r.callsPerSecond, r.callP99Ms,
          static_cast<unsigned long long>(r.callErrors));
  return r;
}

void Load(double load) {
  const std::string tokens = dir + "/load-tokens";
  const std::string token = MakeToken(tokens);
  const std::string db = dir + "/load.db";
  {
    // The users and their key hashes are written straight into SQLite before any server starts.
    // The store closes at the end of this block.
    std::vector<server::ImportedUser> users(kPlayers + kApiUsers);
    for (int i = 0; i < kPlayers + kApiUsers; ++i) {
      server::ImportedUser& u = users[static_cast<size_t>(i)];
      u.id = kFirstUser + i;
      // Names are player1 to player1000 and then api1001 to api1100, since i + 1 keeps counting.
      u.name = (i < kPlayers ? "player" : "api") + std::to_string(i + 1);
      if (!server::HashNewKey(static_cast<uint32_t>(u.id), &u.hash)) Fail("no random bytes");
    }
    server::SqliteStore store;
    std::string error;
    if (!store.Open(db, false, &error) || !store.AddUsers(users, &error)) Fail("database: " + error);
  }
  std::vector<Result> quiet, busy;
  // Quiet and busy runs take turns within each round, so a change in the machine's load touches
  // both.
  for (int round = 0; round < kRounds; ++round) {
    quiet.push_back(Measure(db, tokens, token, false, "quiet-" + std::to_string(round)));
    busy.push_back(Measure(db, tokens, token, true, "api-" + std::to_string(round)));
  }
  // The lowest value of one field over the rounds, because for latency lower is better.
  auto best = [](const std::vector<Result>& rs, double Result::*field) {
    double b = rs.front().*field;
    for (const Result& r : rs) b = std::min(b, r.*field);
    return b;
  };
  std::vector<double> ratios;
  // Each round's busy p99 over the same round's quiet p99; Spread is computed from these ratios.
  for (size_t i = 0; i < busy.size(); ++i) ratios.push_back(busy[i].p99Ms / quiet[i].p99Ms);
  const double value = best(busy, &Result::p99Ms), anchor = best(quiet, &Result::p99Ms);
  // The ratio of the two bests, not the best of the ratios. A best busy p99 of 3.0 ms against 2.6
  // ms gives 1.15, under the 1.2 target.
  const double ratio = value / anchor;
  // For the note, the worst of the busy rounds: the lowest call rate, the highest call p99, and
  // the most errors and lost texts.
  double rate = 1e9, callP99 = 0;
  uint64_t errors = 0;
  size_t lost = 0;
  for (const Result& r : busy) {
    rate = std::min(rate, r.callsPerSecond);
    callP99 = std::max(callP99, r.callP99Ms);
    errors = std::max(errors, r.callErrors);
    lost = std::max(lost, r.lost);
  }
  char note[600];
  snprintf(note, sizeof note,
           "best of %d rounds, with and without the calls taking turns; p50 %.2f ms against %.2f ms; %zu texts "
           "measured a round, at most %zu not arrived %d s after the end; the calls: at least %.0f a second, "
           "p99 at most %.1f ms, at most %llu a round not answered 200; load average %.1f when the run began "
           "(other builds on the machine)",
           kRounds, best(busy, &Result::p50Ms), best(quiet, &Result::p50Ms), busy.front().texts, lost,
           kDrainMs / 1000, rate, callP99, static_cast<unsigned long long>(errors), load);
  Emit({"natter-server with 1,000 API calls a second (55 % user gets, 15 % name searches, 5 % session lists, 20 % "
        "relations and groups, 5 % status changes; 4 keep-alive connections) beside 1,000 players texting (500 "
        "private texts a second): the players' private text p99",
        value, "ms", "the same players without the API calls", anchor, "with / without the calls", ratio, "< 1.2",
        ratio < 1.2 ? 1 : 0},
       Spread(ratios), note);
}

}  // namespace
}  // namespace bench
}  // namespace natter

// natter_bench_api [import|load]: both rows, or one.
int main(int argc, char** argv) {
  using namespace natter::bench;
  // Ignoring SIGPIPE makes a send on a closed socket fail with an error instead of killing the
  // program.
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const std::string only = argc > 1 ? argv[1] : "";
  const double load = LoadAverage();
  // mkdtemp fills in the X's in place, so the buffer must be writable.
  char tmp[] = "/tmp/natter-bench-api-XXXXXX";
  if (mkdtemp(tmp) == nullptr) Fail("mkdtemp");
  dir = tmp;
  // No argument runs both benchmarks; any argument other than import or load runs neither.
  if (only.empty() || only == "import") Import(load);
  if (only.empty() || only == "load") Load(load);
  // Removing the directory through the shell only warns on failure; the exit status stays 0.
  const std::string cleanup = "rm -rf " + dir;
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "natter_bench_api: %s left behind\n", dir.c_str());
  return 0;
}
