// natter_test_player PORT ID KEY: a player logged in to a natter-server on
// 127.0.0.1:PORT, for the tests that are not C++ (tests/api, the console's
// browser test) to see what an API call does to an online player. Prints
// "logged in" (or "login refused" and exits 1), then one line a frame it
// receives, "frame TYPE SUBJECT ARG1 ARG2 ARG3", then "closed" when the
// server closes the connection. Ends when its standard input closes.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: natter_test_player PORT ID KEY\n");
    return 2;
  }
  natter::server_test::Client client(static_cast<uint16_t>(atoi(argv[1])));
  if (!client.Login(atoi(argv[2]), static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)))) {
    printf("login refused\n");
    return 1;
  }
  printf("logged in\n");
  fflush(stdout);
  for (;;) {
    const bool open = client.Pump(100);
    while (!client.received().empty()) {
      const auto& f = client.received().front();
      printf("frame %d %d %d %d %d\n", f.h.type, f.h.subjectId, f.h.arg1, f.h.arg2, f.h.arg3);
      client.received().pop_front();
    }
    fflush(stdout);
    if (!open) {
      printf("closed\n");
      fflush(stdout);
      return 0;
    }
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) return 0;
    }
  }
}
