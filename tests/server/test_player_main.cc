// natter_test_player PORT ID KEY: a player logged in to a natter-server on
// 127.0.0.1:PORT, for the tests that are not C++ (tests/api, the console's
// browser test) to see what an API call does to an online player. Prints
// "logged in" (or "login refused" and exits 1), "profile HEX" (the login
// answer's profile), then one line a frame it
// receives, "frame TYPE SUBJECT ARG1 ARG2 ARG3", then "closed" when the
// server closes the connection. A line "send TYPE SUBJECT ARG1 ARG2 ARG3" on
// its standard input sends that frame (no body). Ends when its standard
// input closes.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: natter_test_player PORT ID KEY\n");
    return 2;
  }
  natter::server_test::Client client(static_cast<uint16_t>(atoi(argv[1])));
  std::string profile;
  if (!client.Login(atoi(argv[2]), static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)), &profile)) {
    printf("login refused\n");
    return 1;
  }
  printf("logged in\n");
  printf("profile ");
  for (unsigned char b : profile) printf("%02x", b);
  printf("\n");
  fflush(stdout);
  std::string command;  // a line of standard input being read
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
      if (c != '\n') {
        command += c;
        continue;
      }
      // "send TYPE SUBJECT ARG1 ARG2 ARG3": a frame without a body.
      int type = 0, subject = 0, arg1 = 0, arg2 = 0, arg3 = 0;
      if (sscanf(command.c_str(), "send %d %d %d %d %d", &type, &subject, &arg1, &arg2, &arg3) == 5) {
        client.Send(natter::server_test::H(subject, static_cast<int16_t>(type), static_cast<int16_t>(arg1),
                                           static_cast<int16_t>(arg2), static_cast<int16_t>(arg3)));
      }
      command.clear();
    }
  }
}
