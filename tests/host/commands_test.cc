// The command language and the command-line options of natter-host.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "session.h"

namespace natter_host {
namespace {

// One line the parser must accept, and the Command fields it must produce. Fields a verb does not
// use are expected to stay zero or empty, so each row also checks that nothing spills into them.
struct GoodCase {
  const char* line;
  Verb verb;
  int32_t id;
  int32_t number;
  const char* name;
  const char* text;
};

// Blank, all-blank and "#" lines parse to kNothing. Outer blanks and a trailing carriage return
// are dropped. Text keeps its inner runs of blanks but loses trailing ones, and multibyte UTF-8
// passes through unchanged. A bare "users" gives number -1, which sets it apart from any kind
// given. A word that is not a number, even "-bob", goes to name rather than id.
TEST(ParseCommandTest, AcceptsEveryCommand) {
  const GoodCase cases[] = {
      {"", Verb::kNothing, 0, 0, "", ""},
      {"   \t ", Verb::kNothing, 0, 0, "", ""},
      {"# a comment", Verb::kNothing, 0, 0, "", ""},
      {"friends", Verb::kFriends, 0, 0, "", ""},
      {"  friends  \r", Verb::kFriends, 0, 0, "", ""},
      {"users", Verb::kUsers, 0, -1, "", ""},
      {"users 1", Verb::kUsers, 0, 1, "", ""},
      {"users 127", Verb::kUsers, 0, 127, "", ""},
      {"groups", Verb::kGroups, 0, 0, "", ""},
      {"members -5", Verb::kMembers, -5, 0, "", ""},
      {"msg 1002 hello  there ", Verb::kMsg, 1002, 0, "", "hello  there"},
      {"msg 1002 你好", Verb::kMsg, 1002, 0, "", "你好"},
      {"msgname 小明 hi", Verb::kMsgName, 0, 0, "小明", "hi"},
      {"gmsg 3001 大家好 !", Verb::kGroupMsg, 3001, 0, "", "大家好 !"},
      {"invite 1002", Verb::kInvite, 1002, 0, "", ""},
      {"invite bob", Verb::kInvite, 0, 0, "bob", ""},
      {"invite -bob", Verb::kInvite, 0, 0, "-bob", ""},
      {"ginvite 3001 1002", Verb::kGroupInvite, 3001, 1002, "", ""},
      {"ginvite 3001 小明", Verb::kGroupInvite, 3001, 0, "小明", ""},
      {"kind 1002 3", Verb::kKind, 1002, 3, "", ""},
      {"profile", Verb::kProfile, 0, 0, "", ""},
      {"profile 我的 签名", Verb::kProfile, 0, 0, "", "我的 签名"},
      {"y", Verb::kYes, 0, 0, "", ""},
      {"yes", Verb::kYes, 0, 0, "", ""},
      {"n", Verb::kNo, 0, 0, "", ""},
      {"wait 0", Verb::kWait, 0, 0, "", ""},
      {"wait 600000", Verb::kWait, 0, 600000, "", ""},
      {"help", Verb::kHelp, 0, 0, "", ""},
      {"quit", Verb::kQuit, 0, 0, "", ""},
      {"exit", Verb::kQuit, 0, 0, "", ""},
  };
  // Each case gets a fresh Command and error, so a field left over from an earlier case cannot
  // make a later one pass.
  for (const GoodCase& c : cases) {
    Command cmd;
    std::string error;
    // ASSERT rather than EXPECT: a refused line stops here before its fields, which the parser may
    // never have filled, are compared.
    ASSERT_TRUE(ParseCommand(c.line, &cmd, &error)) << c.line << ": " << error;
    EXPECT_EQ(cmd.verb, c.verb) << c.line;
    EXPECT_EQ(cmd.id, c.id) << c.line;
    EXPECT_EQ(cmd.number, c.number) << c.line;
    EXPECT_EQ(cmd.name, c.name) << c.line;
    EXPECT_EQ(cmd.text, c.text) << c.line;
  }
}

// Only the start of the message is fixed; the check below is a prefix match, so the message may
// add detail after it.
struct BadCase {
  const char* line;
  const char* error;  // the start of the message
};

// The rows fix the accepted ranges. A users kind runs from 0 to 127, wait from 0 to 600000 ms, and
// a kind value of 200 is refused. Id 0 is refused for msg and invite, as are trailing junk and
// numbers past int32. Verbs are case-sensitive, so "Friends" is unknown.
TEST(ParseCommandTest, RefusesWithOneUsageLine) {
  const BadCase cases[] = {
      {"frobnicate", "unknown command \"frobnicate\""},
      {"Friends", "unknown command \"Friends\""},
      {"friends now", "usage: friends (no arguments)"},
      {"users x", "usage: users [KIND]"},
      {"users 128", "usage: users [KIND]"},
      {"users -1", "usage: users [KIND]"},
      {"users 1 2", "usage: users [KIND]"},
      {"members", "usage: members GROUPID"},
      {"members 12abc", "usage: members GROUPID"},
      {"members 99999999999", "usage: members GROUPID"},
      {"msg", "usage: msg ID TEXT"},
      {"msg 1002", "usage: msg ID TEXT"},
      {"msg bob hi", "usage: msg ID TEXT"},
      {"msg 0 hi", "usage: msg ID TEXT"},
      {"msgname bob", "usage: msgname NAME TEXT"},
      {"gmsg 3001", "usage: gmsg GROUPID TEXT"},
      {"gmsg x hi", "usage: gmsg GROUPID TEXT"},
      {"invite", "usage: invite ID|NAME"},
      {"invite 0", "usage: invite ID|NAME"},
      {"invite bob alice", "usage: invite ID|NAME"},
      {"ginvite 3001", "usage: ginvite GROUPID ID|NAME"},
      {"ginvite x 1002", "usage: ginvite GROUPID ID|NAME"},
      {"kind 1002", "usage: kind USERID KIND"},
      {"kind 1002 200", "usage: kind USERID KIND"},
      {"y please", "usage: y (no arguments)"},
      {"wait", "usage: wait MS"},
      {"wait -1", "usage: wait MS"},
      {"wait 600001", "usage: wait MS"},
      {"wait 1e3", "usage: wait MS"},
      {"quit now", "usage: quit (no arguments)"},
  };
  for (const BadCase& c : cases) {
    Command cmd;
    std::string error;
    EXPECT_FALSE(ParseCommand(c.line, &cmd, &error)) << c.line;
    // compare(0, n, prefix) is 0 only when the error begins with exactly those n bytes; a shorter
    // error compares unequal and fails.
    EXPECT_EQ(error.compare(0, strlen(c.error), c.error), 0) << c.line << " gave: " << error;
    // The message must fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.line;
  }
}

// "msg 1 " is 6 bytes, so the first line is exactly kMaxLineBytes long and is accepted. One byte
// more is refused with a message containing "too long", so the limit includes kMaxLineBytes
// itself.
TEST(ParseCommandTest, RefusesOverlongLines) {
  Command cmd;
  std::string error;
  EXPECT_TRUE(ParseCommand("msg 1 " + std::string(kMaxLineBytes - 6, 'a'), &cmd, &error)) << error;
  EXPECT_FALSE(ParseCommand("msg 1 " + std::string(kMaxLineBytes - 5, 'a'), &cmd, &error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

// Only an optional sign followed by decimal digits filling the whole word is accepted, over the
// full inclusive int32 range. Blanks, hex, trailing letters and overflow are all refused.
TEST(ParseInt32Test, IsStrict) {
  const struct {
    const char* word;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},           {"-1", true, -1},  {"+7", true, 7},    {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},            {"2147483648", false, 0},
      {"", false, 0},           {"-", false, 0},   {"1 ", false, 0},   {"0x10", false, 0},
      {"12a", false, 0},        {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // The sentinel 12345 shows whether a success really wrote the value; the value left after a
    // failure is not checked.
    int32_t v = 12345;
    EXPECT_EQ(ParseInt32(c.word, &v), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.word;
    }
  }
}

// HelpLines returns a null-terminated array. Only lines indented by two blanks describe commands;
// each one's explanation must start in the same column as the first.
TEST(HelpTest, ExplanationsStartInOneColumn) {
  size_t column = 0;
  int commands = 0;
  for (const char* const* l = HelpLines(); *l; ++l) {
    const std::string line = *l;
    if (line.rfind("  ", 0) != 0) continue;  // the heading and the closing note
    ++commands;
    // The command and its arguments hold single blanks; two or more end them.
    const size_t gap = line.find("  ", 2);
    ASSERT_NE(gap, std::string::npos) << line;
    const size_t at = line.find_first_not_of(' ', gap);
    ASSERT_NE(at, std::string::npos) << line;
    // The first command line sets the column; every later one must match it.
    if (column == 0) column = at;
    EXPECT_EQ(at, column) << line;
  }
  // The lower bound keeps a help text that lost its command lines from passing with nothing
  // checked.
  EXPECT_GE(commands, 16);
}

// Only a dotted quad of exactly four parts, each 0 to 255, with a port from 1 to 65535 is
// accepted. The port cannot be left out, and names are refused.
TEST(OptionsTest, ServerAddressInRecordForm) {
  const struct {
    const char* text;
    bool ok;
    unsigned char bytes[4];
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:7000", true, {127, 0, 0, 1}, 7000},
      {"localhost:80", false, {}, 0},  // the plug-in never resolves names
      {"10.1.2.255:65535", true, {10, 1, 2, 255}, 65535},
      {"127.0.0.1", false, {}, 0},
      {"127.0.0.1:0", false, {}, 0},
      {"127.0.0.1:65536", false, {}, 0},
      {"127.0.0.256:7000", false, {}, 0},
      {"127.0.0:7000", false, {}, 0},
      {"127.0.0.1.5:7000", false, {}, 0},
      {"example.com:7000", false, {}, 0},
      {":7000", false, {}, 0},
  };
  for (const auto& c : cases) {
    uint32_t addr = 0;
    uint16_t port = 0;
    EXPECT_EQ(ParseServerAddress(c.text, &addr, &port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(memcmp(&addr, c.bytes, 4), 0) << c.text;  // network order: bytes as written
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// Keys are decimal or 0x hex and must fit 32 bits. "0x123456789" has nine hex digits, so it is
// refused, as are a sign and an empty hex part.
TEST(OptionsTest, LoginKeys) {
  const struct {
    const char* text;
    bool ok;
    uint32_t key;
  } cases[] = {
      {"0", true, 0},
      {"4242", true, 4242},
      {"4294967295", true, 0xFFFFFFFFu},
      {"0xDEADBEEF", true, 0xDEADBEEFu},
      {"4294967296", false, 0},
      {"-1", false, 0},
      {"0x", false, 0},
      {"0x123456789", false, 0},
      {"key", false, 0},
  };
  for (const auto& c : cases) {
    // Starting at 7 proves that a parsed 0 was actually written.
    uint32_t key = 7;
    EXPECT_EQ(ParseLoginKey(c.text, &key), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.text;
    }
  }
}

TEST(OptionsTest, CommandLine) {
  // The lambda owns args by value, so the &a[0] pointers stay valid until ParseOptions returns.
  // The program name comes first, as in a real argv.
  auto parse = [](std::vector<std::string> args, Options* o, std::string* error) {
    std::vector<char*> argv;
    static char program[] = "natter-host";
    argv.push_back(program);
    for (std::string& a : args) argv.push_back(&a[0]);
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
  };
  Options o;
  std::string error;
  // Return codes are 0 for success, 2 for an error with a message, and 1 for help. Values are
  // accepted both as "--key=0x10" and as a separate word.
  ASSERT_EQ(parse({"--server", "127.0.0.2:7001", "--user", "1001", "--key=0x10", "--lib", "/x/libnatter.so", "--echo"},
                  &o, &error),
            0)
      << error;
  EXPECT_EQ(o.userId, 1001);
  EXPECT_EQ(o.loginKey, 16u);
  EXPECT_EQ(o.serverPort, 7001);
  EXPECT_EQ(o.library, "/x/libnatter.so");
  EXPECT_TRUE(o.echo);
  EXPECT_EQ(o.loginWaitMs, kDefaultLoginWaitMs);
  // A new user with a wrong key hears about it within ten seconds.
  EXPECT_LE(kDefaultLoginWaitMs, 10000u);
  // The same Options is parsed again; only loginWaitMs is checked to change, here to 250.
  ASSERT_EQ(parse({"--user", "1", "--key", "1", "--login-wait", "250"}, &o, &error), 0) << error;
  EXPECT_EQ(o.loginWaitMs, 250u);

  Options d;
  ASSERT_EQ(parse({"--user", "5", "--key", "6"}, &d, &error), 0) << error;
  EXPECT_EQ(d.serverPort, 7000);  // the default server

  const std::vector<std::vector<std::string>> bad = {
      {"--key", "1"},                                // no user
      {"--user", "1"},                               // no key
      {"--user", "x", "--key", "1"},                 // bad user
      {"--user", "1", "--key", "-1"},                // bad key
      {"--user", "1", "--key", "1", "--server", "nowhere"},
      {"--user", "1", "--key", "1", "--frobnicate"},
      {"--user", "1", "--key"},                      // value missing
      {"--user", "1", "--key", "1", "--login-wait", "-5"},
      {"--user", "1", "--key", "1", "--login-wait", "soon"},
      {"--user", "1", "--key", "1", "--login-wait", "3600001"},
  };
  for (const auto& args : bad) {
    Options b;
    // Clearing first means each bad case must write its own message.
    error.clear();
    EXPECT_EQ(parse(args, &b, &error), 2) << args.back();
    EXPECT_FALSE(error.empty());
  }
  Options h;
  // --help alone returns 1 even without the user and key that every other run requires.
  EXPECT_EQ(parse({"--help"}, &h, &error), 1);
}

// ChoosePlugin takes the given path first. Otherwise it takes PluginFileName() in the folder if
// that file exists, and otherwise the fallback. An empty folder goes straight to the fallback.
// mkdtemp gives a fresh directory, so no stale file can be "beside" before the test creates one.
TEST(OptionsTest, ChoosesThePlugin) {
  char dir[] = "/tmp/natter-host-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = std::string(dir) + "/";
  const std::string beside = folder + PluginFileName();

  EXPECT_EQ(ChoosePlugin("/given/lib.so", folder, "/build/libnatter.so"), "/given/lib.so");
  EXPECT_EQ(ChoosePlugin("", folder, "/build/libnatter.so"), "/build/libnatter.so");  // nothing beside yet
  EXPECT_EQ(ChoosePlugin("", "", "/build/libnatter.so"), "/build/libnatter.so");
  FILE* f = fopen(beside.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(ChoosePlugin("", folder, "/build/libnatter.so"), beside);
  EXPECT_EQ(ChoosePlugin("/given/lib.so", folder, "/build/libnatter.so"), "/given/lib.so");
  // The file is removed first because rmdir only removes an empty directory.
  unlink(beside.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace natter_host
