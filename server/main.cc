// natter-server: the message server for natter clients.
//
//   natter-server [--db PATH] [--listen ADDRESS:PORT] [--load-users N] [--sync full|normal]
//
// Commands are read from standard input, one a line (try "help"). SIGINT,
// SIGTERM and the command "quit" stop the server cleanly.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "server/server.h"

namespace {

// Set only after Start succeeds and cleared once Run returns. A signal outside that window finds
// no server and is ignored.
natter::server::Server* running = nullptr;

// The handler itself only asks the server to stop; the shutdown then runs in the server's own
// loop.
void OnSignal(int) {
  if (running != nullptr) running->RequestStop();
}

void Usage(FILE* to) {
  fprintf(to,
          "usage: natter-server [--db PATH] [--listen ADDRESS:PORT] [--load-users N]\n"
          "  --db PATH              SQLite database; created with a sample roster\n"
          "                         when it does not exist (default natter.db)\n"
          "  --listen ADDRESS:PORT  IPv4 address and port to listen on\n"
          "                         (default 127.0.0.1:7000; port 0 picks a free one)\n"
          "  --load-users N         development and load tests: a NEW database also gets\n"
          "                         users 30001..30000+N named load1..loadN, login key = id\n"
          "  --sync full|normal     full: every commit waits for the disk (default normal)\n"
          "Standard input takes admin commands; type help for the list.\n");
}

bool ParseListen(const std::string& text, natter::server::ServerOptions* options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  const long port = strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535) return false;
  // An IPv4 address in dotted form only: names are not resolved.
  const std::string address = text.substr(0, colon);
  in_addr parsed;
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  options->listenAddress = address;
  options->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  natter::server::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag that needs a value but comes last, as in "natter-server --db", fails this test and is
    // reported as an unknown argument, with exit code 2.
    if ((arg == "--db" || arg == "--listen" || arg == "--load-users" || arg == "--sync") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--db") {
        options.dbPath = value;
      } else if (arg == "--sync") {
        if (value != "full" && value != "normal") {
          fprintf(stderr, "natter-server: --sync wants full or normal, not '%s'\n", value.c_str());
          // Exit code 2 marks a bad command line, 1 a server that failed to start and 0 a normal
          // stop.
          return 2;
        }
        options.fullSync = value == "full";
      } else if (arg == "--load-users") {
        char* end = nullptr;
        const long n = strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 1 || n > natter::server::kMaxLoadUsers) {
          fprintf(stderr, "natter-server: --load-users wants 1 to %d, not '%s'\n", natter::server::kMaxLoadUsers,
                  value.c_str());
          return 2;
        }
        options.loadUsers = static_cast<int>(n);
      } else if (!ParseListen(value, &options)) {
        fprintf(stderr, "natter-server: --listen wants IPV4-ADDRESS:PORT (names are not resolved), not '%s'\n",
                value.c_str());
        return 2;
      }
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "natter-server: unknown argument '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Admin commands are read from descriptor 0 and answered on descriptor 1.
  options.adminIn = 0;
  options.adminOut = 1;

  natter::server::Server server(options);
  std::string error;
  if (!server.Start(&error)) {
    fprintf(stderr, "natter-server: %s\n", error.c_str());
    return 1;
  }
  running = &server;
  // The memset leaves sa_flags at zero, so no SA_RESTART is set for these handlers.
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, a write to a peer that has closed fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  server.Run();
  // running is cleared before server is destroyed at the end of main, so a late signal never
  // reaches a dead object.
  running = nullptr;
  return 0;
}
