// game_loop.cc: a game's main loop with natter::Client (include/natter.hpp).
// It logs a player in, lists his friends and groups, answers every private and
// group text, says yes to every question, and stops at a text "bye".
//
//   game_loop SERVER-IPV4 PORT USER-ID LOGIN-KEY LIBRARY
#include <cstdio>
#include <cstdlib>

#include "natter.hpp"

int main(int argc, char** argv) {
  if (argc < 6) return std::fprintf(stderr, "usage: game_loop SERVER-IPV4 PORT USER-ID LOGIN-KEY LIBRARY\n"), 2;
  natter::Client chat;
  natter::Status status = chat.load(argv[5]);
  if (status == natter::Status::Ok) {
    natter::Login login(std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10), argv[1], std::atoi(argv[2]));
    status = chat.start(login);
  }
  if (status != natter::Status::Ok) return std::fprintf(stderr, "natter: %s\n", chat.error().c_str()), 1;

  bool playing = true;
  while (playing) {
    chat.wait(16);  // a game draws a frame here instead
    chat.poll([&](const natter::Event& e) {  // every event, on this thread, in order
      if (e.type == natter::EventType::FriendList) {
        for (const natter::User& u : chat.usersOfKind(1)) std::printf("friend %s%s\n", u.name.c_str(), u.online ? " online" : "");
      } else if (e.type == natter::EventType::GroupList) {
        for (const natter::Group& g : chat.groups()) std::printf("group %d %s\n", g.id, g.name.c_str());
      } else if (e.type == natter::EventType::ChatText && e.hasUser) {
        std::printf("%s says in %d: %s\n", e.user.name.c_str(), e.groupId, e.text.c_str());
        if (e.text == "bye") playing = false;
        else if (e.textKind == natter::kPrivateText) chat.sendChatText(e.user.id, 0, "收到 " + e.text);
        else chat.sendIdText6019(e.groupId, "收到 " + e.text);  // natter takes 100 ms; the wrapper's thread waits
      } else if (e.type == natter::EventType::Question) {
        std::printf("question: %s\n", e.text.c_str());
        chat.answer(e.question, true);  // any time later, from any thread
      } else if (e.type == natter::EventType::Notice) {
        std::printf("notice: %s\n", e.text.c_str());
      }
      std::fflush(stdout);
    });
  }
  std::printf("stopped, %u requests unsent\n", static_cast<unsigned>(chat.stop()));
  return 0;
}
