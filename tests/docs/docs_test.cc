// docs/integration.md: its C++ game loop and its C host are the files that
// are built and run (tests/wrapper/game_loop.cc, tests/docs/minimal_host.c),
// and it names every slot and callback of the record in include/natter.h.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "markdown.h"

namespace natter {
namespace testing {
namespace {

std::string Source(const std::string& path) { return ReadFile(std::string(NATTER_SOURCE_DIR) + "/" + path); }

// The guide's two programs are copies of files that the tests build and run:
// the C++ game loop (tests/wrapper) first, then the plain C host.
TEST(IntegrationGuide, IncludesItsProgramsVerbatim) {
  const std::string guide = Source("docs/integration.md");
  ASSERT_FALSE(guide.empty());
  const std::vector<Marked> includes = MarkedBlocks(guide, "include");
  ASSERT_EQ(includes.size(), 2u);
  EXPECT_EQ(includes[0].argument, "tests/wrapper/game_loop.cc");
  EXPECT_EQ(includes[1].argument, "tests/docs/minimal_host.c");
  for (const Marked& include : includes) {
    ASSERT_TRUE(include.isCode) << include.argument;
    const std::string file = Source(include.argument);
    ASSERT_FALSE(file.empty()) << include.argument;
    // On a difference, the first line that differs.
    if (include.code != file) {
      size_t at = 0;
      while (at < file.size() && at < include.code.size() && file[at] == include.code[at]) ++at;
      const size_t line = 1 + static_cast<size_t>(std::count(file.begin(), file.begin() + static_cast<long>(at), '\n'));
      ADD_FAILURE() << "the guide's copy of " << include.argument << " differs from line " << line
                    << " of the file; paste the file into the guide again";
    }
  }
  // The game loop stays short enough to read at a glance.
  const std::string loop = Source("tests/wrapper/game_loop.cc");
  EXPECT_LE(std::count(loop.begin(), loop.end(), '\n'), 45);
}

TEST(IntegrationGuide, NamesEverySlotAndCallbackOfTheRecord) {
  const std::string guide = Source("docs/integration.md");
  const std::string header = Source("include/natter.h");
  const size_t start = header.find("typedef struct ChatClientInterface {");
  const size_t end = header.find("} ChatClientInterface;", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string record = header.substr(start, end - start);
  const std::regex field(R"(\b(Natter\w+Fn)\s+(\w+);)");
  int count = 0;
  for (std::sregex_iterator it(record.begin(), record.end(), field), none; it != none; ++it) {
    const std::string name = (*it)[2];
    EXPECT_NE(guide.find("`" + name + "`"), std::string::npos) << name << " is not in docs/integration.md";
    ++count;
  }
  EXPECT_EQ(count, 14 + 13);  // the request slots, and the callbacks but the unused one at offset 104
}

}  // namespace
}  // namespace testing
}  // namespace natter
