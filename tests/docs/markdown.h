// Reading the checked parts of the documentation: code blocks and tables that
// follow a marker comment such as "<!-- example: frame -->".
#ifndef NATTER_TESTS_DOCS_MARKDOWN_H_
#define NATTER_TESTS_DOCS_MARKDOWN_H_

#include <string>
#include <vector>

namespace natter {
namespace testing {

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

struct Marked {
  std::string kind;      // the word after "<!-- ": "example", "include"
  std::string argument;  // what follows "kind:" up to "-->", trimmed
  int line = 0;          // 1-based line of the marker
  // A fenced code block: its text (lines joined with "\n", ending in "\n").
  bool isCode = false;
  std::string code;
  // A table: its rows without the header and the separator row, as cells
  // with surrounding spaces trimmed and `backquotes` removed.
  std::vector<std::vector<std::string>> rows;
};

// Every block that follows a marker comment of the given kind (blank lines
// may stand between them). A marker followed by neither a fenced block nor a
// table gives an entry with no code and no rows.
std::vector<Marked> MarkedBlocks(const std::string& markdown, const std::string& kind);

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_DOCS_MARKDOWN_H_
