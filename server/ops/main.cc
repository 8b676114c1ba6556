// natter-server: the message server for natter clients.
//
//   natter-server [--config FILE] [--db PATH|URL] [--listen ADDRESS:PORT] ...
//   natter-server --admin SOCKET COMMAND...
//   natter-server --upgrade SOCKET
//   natter-server new-token NAME ROLE | hash-token
//
// Commands are read from standard input, one a line (try "help"), and from
// the admin socket when one is set. SIGINT, SIGTERM and the command "quit"
// stop the server cleanly; SIGUSR2, the command "upgrade" and --upgrade hand
// every connection over to a new natter-server (ops/upgrade.h). Every flag may also be given in the config file
// as "name = value" (the flag without its dashes); flags on the command line
// win over the file.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/api/api_server.h"
#include "server/api/tokens.h"
#include "server/net/proxy_header.h"
#include "server/ops/migrate.h"
#include "server/ops/server_group.h"
#include "server/ops/upgrade.h"
#include "server/route/nats_router.h"
#include "server/server.h"
#include "server/store/store_factory.h"

namespace {

using natter::server::ServerOptions;

// The settings of natter-server: the server's own and its HTTP API's.
struct Options {
  ServerOptions server;
  natter::server::ApiOptions api;
  bool apiOn = false;
};

std::atomic<natter::server::ServerGroup*> running{nullptr};
// A SIGUSR2 that arrives while the server is still starting (or taking
// over): whichever of the signal thread and the start sees the server
// running last acts on it, so the request is neither lost nor done twice.
std::atomic<bool> upgradeAsked{false};
// A SIGINT or SIGTERM that arrives while the server is still starting: it is
// acted on as soon as the server runs, so a service manager's stop right
// after the start is never lost nor kills the process unflushed.
volatile sig_atomic_t stopAsked = 0;

void OnSignal(int) {
  stopAsked = 1;
  natter::server::ServerGroup* server = running.load();
  if (server != nullptr) server->RequestStop();
}

bool ParseAddress(const std::string& text, std::string* address, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  const long value = strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || value < 0 || value > 65535) return false;
  // An IPv4 address in dotted form only: names are not resolved.
  const std::string host = text.substr(0, colon);
  in_addr parsed;
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  *address = host;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseInt(const std::string& text, long min, long max, long* out) {
  char* end = nullptr;
  const long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

struct Setting {
  const char* name;
  const char* value;
  const char* help;
  // Applies value; false with *why set when it is not acceptable.
  std::function<bool(const std::string& value, Options* all, std::string* why)> apply;
};

std::function<bool(const std::string&, Options*, std::string*)> IntSetting(long min, long max,
                                                                         std::function<void(ServerOptions*, long)> set) {
  return [=](const std::string& v, Options* all, std::string* why) {
    ServerOptions* o = &all->server;
    long n = 0;
    if (!ParseInt(v, min, max, &n)) {
      *why = "wants " + std::to_string(min) + " to " + std::to_string(max);
      return false;
    }
    set(o, n);
    return true;
  };
}

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"db", "PATH|URL",
       "SQLite database, created empty when it does not exist (default natter.db); or a "
       "postgresql:// (postgres://) URL for a PostgreSQL database that several servers may share (the password "
       "is best given in PGPASSWORD or ~/.pgpass, or in a config file only its user can read)",
       [](const std::string& v, Options* all, std::string*) {
         ServerOptions* o = &all->server;
         o->dbPath = v;
         return true;
       }},
      {"sample-roster", "true|false",
       "a database this start creates gets six sample users (10001..10006, keys 11111..66666) and two groups, for "
       "development and demonstrations; an existing database is left as it is (default false; the flag alone: true)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants true or false";
         if (v != "true" && v != "false") return false;
         o->seed = v == "true";
         return true;
       }},
      {"listen", "ADDRESS:PORT",
       "IPv4 address (dotted, names are not resolved) and port for clients (default 127.0.0.1:7000; port 0 picks "
       "a free one)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants IPV4-ADDRESS:PORT (names are not resolved)";
         return ParseAddress(v, &o->listenAddress, &o->port);
       }},
      {"sync", "full|normal", "full: every commit waits for the disk (default normal)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants full or normal";
         if (v != "full" && v != "normal") return false;
         o->fullSync = v == "full";
         return true;
       }},
      {"admin-socket", "PATH", "unix socket for admin commands (natter-server --admin PATH COMMAND)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants a path";
         o->adminSocket = v;
         return !v.empty();
       }},
      {"metrics", "ADDRESS:PORT", "serve Prometheus metrics on http://ADDRESS:PORT/metrics (a loopback address)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants 127.x.y.z:PORT";
         return ParseAddress(v, &o->metricsAddress, &o->metricsPort) && o->metricsAddress.compare(0, 4, "127.") == 0;
       }},
      {"health", "ADDRESS:PORT",
       "answer GET /healthz on http://ADDRESS:PORT/healthz (any IPv4 address; it tells nothing but \"ok\") for "
       "a load balancer's health checks: the event loop itself answers, so a stalled or stopped node fails them "
       "(port 0 picks a free one)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants IPV4-ADDRESS:PORT";
         return ParseAddress(v, &o->healthAddress, &o->healthPort);
       }},
      {"proxy-from", "ADDRESS[,ADDRESS...]",
       "IPv4 addresses of TCP load balancers (HAProxy with send-proxy-v2 or send-proxy): their connections must "
       "begin with a PROXY header, whose client address then counts for the logs, the budgets of connections not "
       "logged in and the failed-login lock-outs; nobody else's PROXY header is believed (default: none)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants dotted IPv4 addresses separated by commas";
         o->proxyFrom.clear();
         size_t from = 0;
         for (;;) {
           const size_t comma = v.find(',', from);
           const std::string address =
               natter::server::CanonicalIPv4(Trim(v.substr(from, comma == std::string::npos ? comma : comma - from)));
           if (address.empty()) return false;
           o->proxyFrom.push_back(address);
           if (comma == std::string::npos) return true;
           from = comma + 1;
         }
       }},
      {"loops", "N",
       "event loops, each on a thread of its own with the clients the kernel gives it (one per core, up to the "
       "cores there are; default 1); the budgets of connections are divided among them; not with --nats (run "
       "a node per core instead)",
       IntSetting(1, 256, [](ServerOptions* o, long n) { o->loops = static_cast<int>(n); })},
      {"max-connections", "N",
       "client connections in all (default: the descriptor limit, which natter-server raises to its hard "
       "limit, less about 60 for its own files and sockets); at the limit, the oldest connection not logged in "
       "and not waiting for its key check makes room for a new one",
       IntSetting(1, 10000000, [](ServerOptions* o, long n) { o->maxConnections = static_cast<int>(n); })},
      {"max-prelogin", "N",
       "connections not logged in yet, logins waiting for their key check included (default: as many as "
       "--max-connections; each costs a few hundred bytes); beyond, the oldest idle one is closed",
       IntSetting(1, 10000000, [](ServerOptions* o, long n) { o->maxPreLogin = static_cast<int>(n); })},
      {"max-prelogin-per-address", "N", "of those, from one address (default: a 64th of --max-prelogin, at least 64)",
       IntSetting(1, 10000000, [](ServerOptions* o, long n) { o->maxPreLoginPerAddress = static_cast<int>(n); })},
      {"log-lines-per-address", "N",
       "log lines the doings of one client address may cause at once (default 20), then 2 a second; the rest are "
       "counted and summarised once a minute",
       IntSetting(1, 1 << 30, [](ServerOptions* o, long n) { o->logLinesBurst = static_cast<uint32_t>(n); })},
      {"backlog", "N",
       "connections the kernel queues for accepting (default: the system's maximum, net.core.somaxconn, which "
       "caps it anyway)",
       IntSetting(1, 1 << 30, [](ServerOptions* o, long n) { o->listenBacklog = static_cast<int>(n); })},
      {"key-check-threads", "N", "threads per loop that check login keys (default: the cores divided among the loops)",
       IntSetting(1, 1024, [](ServerOptions* o, long n) { o->keyCheckThreads = static_cast<int>(n); })},
      {"idle-timeout", "SECONDS", "a logged-in client must send something within this (default 900)",
       IntSetting(660, 86400, [](ServerOptions* o, long n) { o->idleTimeoutMs = static_cast<uint64_t>(n) * 1000; })},
      {"login-free-failures-address", "N", "failed logins from one address before lock-outs (default 20)",
       IntSetting(1, 100000, [](ServerOptions* o, long n) { o->loginFreeFailuresPerAddress = static_cast<int>(n); })},
      {"login-free-failures-user", "N", "failed logins for one user id before lock-outs (default 5)",
       IntSetting(1, 100000, [](ServerOptions* o, long n) { o->loginFreeFailuresPerUser = static_cast<int>(n); })},
      {"nats", "URL",
       "run as a node of a cluster: the NATS server(s) the nodes meet on (nats://HOST:PORT, several separated by "
       "commas; a password or token in the URL is never logged); wants --node and, to be useful, a postgresql:// "
       "--db shared by the nodes",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants nats://HOST:PORT";
         o->natsUrl = v;
         return !v.empty();
       }},
      {"node", "NAME", "this node's name in the cluster, unique among its nodes (letters, digits, - and _)",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         *why = "wants 1 to 64 letters, digits, - or _";
         o->node = v;
         return natter::server::ValidNodeName(v);
       }},
      {"node-timeout", "SECONDS",
       "in a cluster: a node that has not been heard of for this long is taken for gone, its users for offline "
       "(default 5; each node tells the others its users every second)",
       IntSetting(2, 600, [](ServerOptions* o, long n) { o->clusterNodeTimeoutMs = static_cast<uint64_t>(n) * 1000; })},
      {"upgrade-binary", "PATH",
       "live upgrades (admin upgrade, SIGUSR2, natter-server --upgrade SOCKET) start this binary to take every "
       "connection over (default: the binary this process was started from, at the path it had at the start)",
       [](const std::string& v, Options* o, std::string* why) {
         *why = "wants a path";
         o->server.upgradeBinary = v;
         return !v.empty();
       }},
      {"word-list", "MODE:PATH",
       "a word list applied to everything players write: a UTF-8 file, one word a line (# comments); MODE mask "
       "(matched characters become *) or refuse (the text is refused with error 12); may be given several times; "
       "read again on SIGHUP and the admin command reload",
       [](const std::string& v, Options* all, std::string* why) {
         ServerOptions* o = &all->server;
         natter::server::WordListSpec spec;
         if (!natter::server::ParseWordListSpec(v, &spec, why)) return false;
         o->wordLists.push_back(spec);
         return true;
       }},
      {"load-users", "N",
       "development and load tests: a NEW database also gets users 30001..30000+N named load1..loadN, login key = id",
       IntSetting(1, natter::server::kMaxLoadUsers, [](ServerOptions* o, long n) { o->loadUsers = static_cast<int>(n); })},
      {"api", "ADDRESS:PORT",
       "serve the HTTP/JSON API (docs/api.md) and the moderators' console (/console/) on this IPv4 address and "
       "port; plain HTTP on a loopback address only, TLS (--api-cert, --api-key) anywhere",
       [](const std::string& v, Options* all, std::string* why) {
         *why = "wants IPV4-ADDRESS:PORT";
         all->apiOn = true;
         return ParseAddress(v, &all->api.address, &all->api.port);
       }},
      {"api-cert", "FILE", "the API's TLS certificate chain (PEM)",
       [](const std::string& v, Options* all, std::string* why) {
         *why = "wants a file";
         all->api.certFile = v;
         return !v.empty();
       }},
      {"api-key", "FILE", "the API's TLS private key (PEM)",
       [](const std::string& v, Options* all, std::string* why) {
         *why = "wants a file";
         all->api.keyFile = v;
         return !v.empty();
       }},
      {"api-tokens", "FILE",
       "the API's bearer tokens, one \"NAME ROLE sha256:HEX [until=YYYY-MM-DDTHH:MM:SSZ]\" a line (natter-server "
       "new-token NAME ROLE makes one); roles: read, moderate, write, admin; read again on SIGHUP",
       [](const std::string& v, Options* all, std::string* why) {
         *why = "wants a file";
         all->api.tokenFile = v;
         return !v.empty();
       }},
      {"api-max-connections", "N", "API connections served at once (default 8; as many again may wait)",
       [](const std::string& v, Options* all, std::string* why) {
         long n = 0;
         *why = "wants 1 to 1024";
         if (!ParseInt(v, 1, 1024, &n)) return false;
         all->api.threads = static_cast<int>(n);
         all->api.queued = static_cast<int>(n);
         return true;
       }},
      {"api-header-timeout", "SECONDS",
       "an API request's line and headers must arrive within this (default 10), or 408 and the connection closes",
       [](const std::string& v, Options* all, std::string* why) {
         long n = 0;
         *why = "wants 1 to 600";
         if (!ParseInt(v, 1, 600, &n)) return false;
         all->api.headerTimeoutMs = static_cast<int>(n * 1000);
         return true;
       }},
      {"api-max-body", "BYTES", "the largest API request body but an import's (default 1048576)",
       [](const std::string& v, Options* all, std::string* why) {
         long n = 0;
         *why = "wants 1024 to 1073741824";
         if (!ParseInt(v, 1024, 1L << 30, &n)) return false;
         all->api.maxBody = static_cast<size_t>(n);
         return true;
       }},
  };
  return settings;
}

void Usage(FILE* to) {
  fprintf(to,
          "usage: natter-server [--config FILE] [--NAME VALUE]...\n       natter-server --admin SOCKET COMMAND...\n"
          "       natter-server new-token NAME ROLE   a new API token, and its line for the --api-tokens file\n"
          "       natter-server hash-token            the --api-tokens hash of a token read from standard input\n"
          "       natter-server --upgrade SOCKET      a live upgrade of the server on that admin socket\n");
  fprintf(to, "  --config FILE  settings, one \"NAME = VALUE\" a line (# comments); flags win over it\n");
  for (const Setting& s : Settings()) fprintf(to, "  --%s %s\n      %s\n", s.name, s.value, s.help);
  fprintf(to, "Standard input (and the admin socket) take admin commands; type help for the list.\n");
}

const Setting* Find(const std::string& name) {
  for (const Setting& s : Settings()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// A config file larger than this is refused unread: a settings file is a few
// hundred bytes, and a path such as /dev/zero must not fill the memory.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Reads "name = value" lines; false with a message on the first bad line.
bool ReadConfig(const std::string& path, std::vector<std::pair<std::string, std::string>>* out, std::string* why) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *why = "cannot read " + path;
    return false;
  }
  // At most one byte beyond the limit is read, however long the file.
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) {
    *why = path + ": larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB; not a config file";
    return false;
  }
  if (file.bad()) {
    *why = "cannot read " + path;
    return false;
  }
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *why = path + ":" + std::to_string(number) + ": wants NAME = VALUE";
      return false;
    }
    out->emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return true;
}

// natter-server --admin SOCKET COMMAND...: one command, its answer printed.
int AdminClient(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: natter-server --admin SOCKET COMMAND...\n");
    return 2;
  }
  std::string command;
  for (int i = 3; i < argc; ++i) command += std::string(i > 3 ? " " : "") + argv[i];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(argv[2]) >= sizeof addr.sun_path) {
    fprintf(stderr, "natter-server: socket path too long\n");
    return 2;
  }
  strcpy(addr.sun_path, argv[2]);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "natter-server: connect %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  command += "\n";
  if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    fprintf(stderr, "natter-server: write %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  close(fd);
  return 0;
}

// natter-server new-token NAME ROLE: a new token and its line for the token
// file, both on standard output. The token is shown this once: the server
// keeps only its hash.
int NewToken(int argc, char** argv) {
  natter::server::Role role;
  if (argc != 4 || !natter::server::ParseRole(argv[3], &role)) {
    fprintf(stderr, "usage: natter-server new-token NAME read|moderate|write|admin\n");
    return 2;
  }
  const std::string token = natter::server::NewTokenText();
  if (token.empty()) {
    fprintf(stderr, "natter-server: no random bytes for a token\n");
    return 1;
  }
  natter::server::TokenTable check;
  std::string why;
  const std::string line = std::string(argv[2]) + " " + argv[3] + " " + natter::server::HashTokenText(token);
  if (!check.AddLine(line, &why)) {
    fprintf(stderr, "natter-server: %s\n", why.c_str());
    return 2;
  }
  printf("token: %s\nline for the token file: %s\n", token.c_str(), line.c_str());
  return 0;
}

// natter-server hash-token: the hash of the token on standard input's first line.
int HashToken() {
  char buffer[1024];
  if (fgets(buffer, sizeof buffer, stdin) == nullptr) {
    fprintf(stderr, "usage: echo TOKEN | natter-server hash-token\n");
    return 2;
  }
  printf("%s\n", natter::server::HashTokenText(Trim(std::string(buffer).substr(0, strcspn(buffer, "\n")))).c_str());
  return 0;
}

// Applies the arguments (the program's name left out) to *all. 0 when they
// are good; otherwise the exit status, after a message on standard error (or
// the usage on standard output for --help: then -1, exit 0).
int ParseArguments(const std::vector<std::string>& args, Options* all) {
  ServerOptions* options = &all->server;
  std::string config;
  std::vector<std::pair<std::string, std::string>> flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
    }
    const std::string name = arg.compare(0, 2, "--") == 0 ? arg.substr(2) : std::string();
    if (name == "sample-roster") {
      // A switch: the flag alone turns it on; an explicit value may follow.
      const bool valued = i + 1 < args.size() && (args[i + 1] == "true" || args[i + 1] == "false");
      flags.emplace_back(name, valued ? args[++i] : "true");
      continue;
    }
    if ((name == "config" || Find(name) != nullptr) && i + 1 < args.size()) {
      (name == "config" ? config : (flags.emplace_back(name, ""), flags.back().second)) = args[++i];
      continue;
    }
    fprintf(stderr, "natter-server: unknown argument '%s'\n", arg.c_str());
    Usage(stderr);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> settings;
  std::string why;
  if (!config.empty() && !ReadConfig(config, &settings, &why)) {
    fprintf(stderr, "natter-server: %s\n", why.c_str());
    return 2;
  }
  settings.insert(settings.end(), flags.begin(), flags.end());
  for (const auto& s : settings) {
    const Setting* setting = Find(s.first);
    if (setting == nullptr) {
      fprintf(stderr, "natter-server: %s: unknown setting '%s'\n", config.c_str(), s.first.c_str());
      return 2;
    }
    if (!setting->apply(s.second, all, &why)) {
      fprintf(stderr, "natter-server: --%s %s, not '%s'\n", s.first.c_str(), why.c_str(), s.second.c_str());
      return 2;
    }
  }
  if (!options->natsUrl.empty() && options->node.empty()) {
    fprintf(stderr, "natter-server: --nats wants --node NAME as well\n");
    return 2;
  }
  if (!options->natsUrl.empty() && !natter::server::IsPostgresLocation(options->dbPath)) {
    // Nodes with a database each would each have their own users and texts.
    fprintf(stderr, "natter-server: --nats wants a postgresql:// --db that every node shares\n");
    return 2;
  }
  if (!options->natsUrl.empty() && options->loops > 1) {
    // A node of a cluster is one loop: the cluster's routing knows nodes, not
    // the loops inside one.
    fprintf(stderr, "natter-server: --loops and --nats do not go together: run one node per core instead\n");
    return 2;
  }
  return 0;
}

// Tells the service manager (systemd, Type=notify) how things stand, when
// it gave a socket for that ($NOTIFY_SOCKET): READY=1 once the server
// serves, and this process's id, which changes with every live upgrade.
void NotifyServiceManager(const std::string& state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@') || strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(path));
  ssize_t ignored = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  (void)ignored;
  close(fd);
}

// SIGUSR2 asks for a live upgrade. It is kept blocked on every thread and
// taken by this one, which may do what a signal handler may not.
void WaitForUpgradeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    upgradeAsked.store(true);
    natter::server::ServerGroup* server = running.load();
    if (server != nullptr && upgradeAsked.exchange(false)) {
      natter::server::LogToStderr("SIGUSR2: " + server->RequestUpgrade());
    }
  }
}

// natter-server migrate --from SQLITE-PATH --to postgresql://...: copies the
// whole database into a new one and checks the counts.
int MigrateCommand(int argc, char** argv) {
  std::string from, to;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--from") == 0) from = argv[i + 1];
    if (strcmp(argv[i], "--to") == 0) {
      to = argv[i + 1];
      natter::server::ScrubPassword(argv[i + 1]);
    }
  }
  if (from.empty() || to.empty() || argc != 6) {
    fprintf(stderr, "usage: natter-server migrate --from SQLITE-PATH|URL --to postgresql://...|PATH\n");
    return 2;
  }
  std::unique_ptr<natter::server::Store> source = natter::server::MakeEngine(from, false);
  std::unique_ptr<natter::server::Store> target = natter::server::MakeEngine(to, false);
  std::string why, report;
  struct stat st;
  if (!natter::server::IsPostgresLocation(from) && stat(from.c_str(), &st) != 0) {
    fprintf(stderr, "natter-server: migrate: %s does not exist\n", from.c_str());
    return 1;
  }
  if (!source->Open(from, false, &why) || !target->Open(to, false, &why)) {
    fprintf(stderr, "natter-server: migrate: %s\n", why.c_str());
    return 1;
  }
  if (!natter::server::Migrate(source.get(), target.get(), &report, &why)) {
    fprintf(stderr, "natter-server: migrate: %s\n", why.c_str());
    return 1;
  }
  printf("%s\n", report.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--admin") == 0) return AdminClient(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "migrate") == 0) return MigrateCommand(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "new-token") == 0) return NewToken(argc, argv);
  if (argc == 2 && strcmp(argv[1], "hash-token") == 0) return HashToken();
  if (argc >= 2 && strcmp(argv[1], "--upgrade") == 0) {
    if (argc != 3) {
      fprintf(stderr, "usage: natter-server --upgrade SOCKET\n");
      return 2;
    }
    char command[] = "upgrade";
    char* adminArgs[] = {argv[0], argv[1], argv[2], command, nullptr};
    return AdminClient(4, adminArgs);
  }
  // A live upgrade's new process: its arguments come from the old one.
  std::unique_ptr<natter::server::Takeover> takeover;
  std::vector<std::string> args;
  if (argc == 3 && strcmp(argv[1], "--takeover") == 0) {
    long fd = 0;
    std::string why;
    if (!ParseInt(argv[2], 3, 1 << 20, &fd)) {
      fprintf(stderr, "natter-server: --takeover wants the descriptor of the old process's socket\n");
      return 2;
    }
    takeover.reset(new natter::server::Takeover(static_cast<int>(fd)));
    if (!takeover->ReceiveArguments(&args, &why)) {
      fprintf(stderr, "natter-server: taking over: %s\n", why.c_str());
      return 1;
    }
  } else {
    args.assign(argv + 1, argv + argc);
    for (int i = 1; i + 1 < argc; ++i) {
      // A password in a database URL is not left readable in the process listing.
      if (strcmp(argv[i], "--db") == 0) natter::server::ScrubPassword(argv[i + 1]);
      if (strcmp(argv[i], "--nats") == 0) natter::server::ScrubNatsUrl(argv[i + 1]);
    }
  }
  Options all;
  ServerOptions& options = all.server;
  const int parsed = ParseArguments(args, &all);
  if (parsed != 0) {
    if (takeover) takeover->Refuse("its arguments are not good for it (see its log)");
    return parsed < 0 ? 0 : parsed;
  }
  options.adminIn = 0;
  options.adminOut = 1;
  // A live upgrade's new process opens the database the old one has served
  // from: load users the old one was started with are in it already.
  if (takeover) options.loadUsers = 0;
  // Read now: once a package upgrade has replaced the file, the running
  // binary's own link names it no more.
  if (options.upgradeBinary.empty()) options.upgradeBinary = natter::server::OwnBinary();

  // SIGHUP (reload the word lists) is taken by a thread of its own with
  // sigwait: blocked here, before any thread starts, so every thread inherits
  // the block and none runs a handler for it.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

  // The handlers go in before the server starts: its start announces the
  // listening address, and whoever reads that may stop it at once.
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t upgradeSignal;
  sigemptyset(&upgradeSignal);
  sigaddset(&upgradeSignal, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &upgradeSignal, nullptr);
  std::thread(WaitForUpgradeSignals).detach();

  // The soft descriptor limit goes up to the hard one: every connection is a
  // descriptor, and the budgets are derived from the limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  natter::server::ServerGroup server(options);
  server.SetUpgradeArguments(args);
  std::string error;
  if (takeover) {
    natter::server::HandedState state;
    std::vector<int> fds;
    takeover->Ready();
    if (!takeover->ReceiveState(&state, &fds, &error)) {
      fprintf(stderr, "natter-server: taking over: %s\n", error.c_str());
      return 1;
    }
    server.Adopt(std::move(state), std::move(fds));
  }
  // The API runs on threads of its own beside the loops; it stops first,
  // while the loops it calls still stand. A live upgrade stops it before the
  // loops stop (its requests wait on them), and starts it again when the
  // hand-over fails.
  std::unique_ptr<natter::server::ApiServer> api;
  auto startApi = [&](std::string* why) {
    if (!all.apiOn) return true;
    api.reset(new natter::server::ApiServer(all.api, &server, natter::server::LogToStderr));
    return api->Start(why);
  };
  server.SetUpgradeServices(
      [&] {
        if (api) api->Stop();
        api.reset();
      },
      startApi);
  if (!server.Start(&error) || !startApi(&error)) {
    if (takeover) {
      // The old process serves on; nothing here has touched its sessions.
      takeover->Refuse(error);
      fprintf(stderr, "natter-server: taking over: %s\n", error.c_str());
      _exit(1);
    }
    fprintf(stderr, "natter-server: %s\n", error.c_str());
    api.reset();
    server.Stop();
    return 1;
  }
  // Before the old process ends: the service manager follows this one.
  NotifyServiceManager("READY=1\nMAINPID=" + std::to_string(getpid()));
  if (takeover) {
    // Nothing is read or sent until the old process has gone.
    takeover->Taken(options.upgradeTimeoutMs);
    takeover.reset();
  }
  running.store(&server);
  if (stopAsked) server.RequestStop();
  if (upgradeAsked.exchange(false)) natter::server::LogToStderr("SIGUSR2: " + server.RequestUpgrade());

  // Reloads off the loops: reading and compiling large lists never holds up
  // a client, and the new lists replace the old ones in one swap.
  std::atomic<bool> ended{false};
  natter::server::WordFilters& filters = server.wordFilters();
  std::thread reloader([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&hangup, &sig) != 0) continue;
      if (ended.load()) return;
      std::string why;
      if (filters.Load(&why)) {
        natter::server::LogToStderr("SIGHUP: word lists reloaded (" + std::to_string(filters.Describe().size()) +
                                    " lists)");
      } else {
        natter::server::LogToStderr("SIGHUP: word lists not reloaded: " + why);
      }
      if (api) {
        if (api->ReloadTokens(&why)) {
          natter::server::LogToStderr("SIGHUP: API tokens reloaded");
        } else {
          natter::server::LogToStderr("SIGHUP: API tokens not reloaded: " + why);
        }
      }
    }
  });

  if (server.Run() == natter::server::ServerGroup::Ended::kHandedOver) {
    // The connections are the new process's now: this one ends without a
    // word to any of them (no close, no goodbye to the other nodes).
    fflush(nullptr);
    _exit(0);
  }
  ended.store(true);
  pthread_kill(reloader.native_handle(), SIGHUP);
  reloader.join();
  running.store(nullptr);
  if (api) api->Stop();
  return 0;
}
