// wrapper_check: a scripted host on natter::Client for the end-to-end tests
// (run_wrapper_session.py). It logs one player in and carries out one command
// per line of its standard input; every event it polls is printed as one
// "event: ..." line, in UTF-8.
//
//   wrapper_check SERVER-IPV4 PORT USER-ID LOGIN-KEY LIBRARY
//
// Commands:
//   msg ID TEXT      private text          gmsg ID TEXT   group text (6019)
//   invite ID        friend invitation     answer yes|no  the last question seen
//   expect WORDS     polls until an event line contains WORDS (60 s at most)
//   hold N           polls nothing until N events are queued (60 s at most)
//   stop             stops, prints how long it took, then polls what is left
//   second           tries to start a second client in this process
//   limits           the checks of texts and names on this system's conversion
//   quit             stops and ends
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#  include <windows.h>
#else
#  include <time.h>
#endif

#include <string>

#include "natter.hpp"

namespace {

void Say(const std::string& line) {
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

std::string Num(long long n) { return std::to_string(n); }

void Nap() {
#ifdef _WIN32
  Sleep(5);
#else
  timespec t = {0, 5000000L};
  nanosleep(&t, nullptr);
#endif
}

std::string Describe(const natter::Event& e) {
  switch (e.type) {
    case natter::EventType::ChatText:
      if (!e.hasUser) return "server text: " + e.text;
      if (e.textKind == natter::kGroupText) {
        return "group " + Num(e.groupId) + " from " + Num(e.user.id) + " " + e.user.name + ": " + e.text;
      }
      return "private from " + Num(e.user.id) + " " + e.user.name + ": " + e.text;
    case natter::EventType::UserAdded:
      return "user added " + Num(e.user.id) + " " + e.user.name + " kind " + Num(e.user.kind) +
             (e.user.online ? " online" : "");
    case natter::EventType::UserChanged: return "user changed " + Num(e.userId);
    case natter::EventType::GroupInfo: return "group info " + Num(e.group.id) + " " + e.group.name + ": " + e.group.text;
    case natter::EventType::GroupClosed: return "group closed " + Num(e.groupId);
    case natter::EventType::GroupMemberAdded:
      return "member " + Num(e.member.id) + " " + e.member.name + " in " + Num(e.groupId);
    case natter::EventType::GroupMemberRemoved: return "member " + Num(e.userId) + " left " + Num(e.groupId);
    case natter::EventType::UserState:
      return "user state " + Num(e.userId) + " " + e.user.name + (e.user.online ? " online" : " offline");
    case natter::EventType::FriendList: return "friend list " + Num(e.count);
    case natter::EventType::GroupList: return "group list " + Num(e.count);
    case natter::EventType::Notice: return "notice: " + e.text;
    case natter::EventType::Question: return "question " + Num(e.question) + " [" + e.title + "]: " + e.text;
    case natter::EventType::NotSent: return "not sent " + Num(e.messageType);
    case natter::EventType::Lost: return "lost " + Num(e.count);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: wrapper_check SERVER-IPV4 PORT USER-ID LOGIN-KEY LIBRARY\n");
    return 2;
  }
  const natter::Login login(atoi(argv[3]), static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)), argv[1],
                            static_cast<uint16_t>(atoi(argv[2])));
  natter::Client chat;
  natter::Status s = chat.load(argv[5]);
  if (s == natter::Status::Ok) s = chat.start(login);
  if (s != natter::Status::Ok) {
    fprintf(stderr, "wrapper_check: %s: %s\n", natter::describe(s), chat.error().c_str());
    return 1;
  }
  Say("started");

  uint32_t question = 0;
  auto show = [&](const natter::Event& e) {
    if (e.type == natter::EventType::Question) question = e.question;
    Say("event: " + Describe(e));
  };

  char buffer[4096];
  while (fgets(buffer, sizeof buffer, stdin) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    char* after = nullptr;
    const long id = strtol(rest.c_str(), &after, 10);
    const std::string text = (after != nullptr && *after == ' ') ? std::string(after + 1) : "";
    if (verb == "msg") {
      Say("msg: " + std::string(natter::describe(chat.sendChatText(static_cast<int32_t>(id), 0, text))));
    } else if (verb == "gmsg") {
      Say("gmsg: " + std::string(natter::describe(chat.sendIdText6019(static_cast<int32_t>(id), text))));
    } else if (verb == "invite") {
      Say("invite: " + std::string(natter::describe(chat.sendPlayer6005(static_cast<int32_t>(id)))));
    } else if (verb == "answer") {
      Say("answer: " + std::string(natter::describe(chat.answer(question, rest == "yes"))));
    } else if (verb == "expect") {
      bool seen = false;
      auto check = [&](const natter::Event& e) {
        show(e);
        if (Describe(e).find(rest) != std::string::npos) seen = true;
      };
      for (int waited = 0; !seen && waited < 60000; waited += 50) {
        chat.wait(50);
        while (!seen && chat.poll(check, 1) > 0) {
        }
      }
      Say((seen ? "expected: " : "timeout: ") + rest);
    } else if (verb == "hold") {
      const size_t want = static_cast<size_t>(id);
      int waited = 0;
      while (chat.pending() < want && waited < 60000) {
        Nap();
        waited += 5;
      }
      Say(chat.pending() >= want ? "held " + Num(static_cast<long long>(chat.pending())) : "timeout: hold");
    } else if (verb == "stop" || verb == "quit") {
      const uint64_t before = natter::detail::nowMs();
      const size_t queued = chat.pending();
      const size_t unsent = chat.stop();
      const uint64_t took = natter::detail::nowMs() - before;
      Say("stopped in " + Num(static_cast<long long>(took)) + " ms with " + Num(static_cast<long long>(queued)) +
          " events queued, " + Num(static_cast<long long>(unsent)) + " requests unsent");
      chat.poll(show);
      Say("drained, lost " + Num(static_cast<long long>(chat.lost())));
      if (verb == "quit") break;
    } else if (verb == "limits") {
      // The checks of UTF-8 requests on this system's GBK conversion, on a
      // client that is not started (a request that passes is NotRunning).
      natter::Client idle;
      std::string zhong511, name11;
      for (int i = 0; i < 511; ++i) zhong511 += "中";
      for (int i = 0; i < 11; ++i) name11 += "张";
      const natter::Status results[] = {
          idle.sendChatText(7, 0, zhong511),
          idle.sendChatText(7, 0, zhong511 + "中"),
          idle.sendIdText6019(7, "hi \xF0\x9F\x98\x80"),
          idle.sendChatText(7, 0, "\xFF\xFE"),
          idle.sendChatText(0, 0, "hi", name11),
          idle.sendChatText(0, 0, "hi", name11 + "张"),
      };
      std::string line = "limits:";
      for (natter::Status r : results) line += std::string(" ") + natter::describe(r) + ";";
      Say(line);
    } else if (verb == "second") {
      natter::Client other;
      natter::Status r = other.load(argv[5]);
      if (r == natter::Status::Ok) r = other.start(login);
      Say("second: " + (r == natter::Status::Ok ? std::string("started") : other.error()));
    } else if (!verb.empty()) {
      Say("unknown command: " + verb);
    }
  }
  return 0;
}
