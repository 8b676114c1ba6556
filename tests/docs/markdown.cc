/*
 * Finds marker comments "<!-- kind: argument -->" in Markdown text and takes the block after each:
 * a fenced code block as text, or a table's body rows split into cells. Trim and Cells serve
 * MarkedBlocks only; ReadFile supplies the text.
 */
#include "markdown.h"

#include <fstream>
#include <sstream>

namespace natter {
namespace testing {

namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// "| a | `b` |" -> {"a", "b"}. Inline code keeps its "|" characters; code
// that holds a backquote is written between double backquotes, with a space
// inside each end (`` `x ``), as Markdown has it.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  const std::string r = Trim(row);
  // Starts at 1 to skip the leading "|"; each later "|" ends a cell, and text after the last one
  // is dropped. Example: "| a | `b|c` |" gives {"a", "b|c"}.
  for (size_t i = 1; i < r.size(); ++i) {
    const char c = r[i];
    if (c == '`') {
      size_t n = 0;
      while (i + n < r.size() && r[i + n] == '`') ++n;
      const std::string fence(n, '`');
      // The close is the same run of backquotes; without one the rest of the row joins the cell.
      // Example: "`` `x ``" has n = 2 and code " `x ", trimmed to "`x".
      const size_t close = r.find(fence, i + n);
      if (close == std::string::npos) {
        cell += r.substr(i);
        break;
      }
      std::string code = r.substr(i + n, close - i - n);
      if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ') code = code.substr(1, code.size() - 2);
      cell += code;
      // Leaves i on the fence's last backquote so the loop's ++i steps past it.
      i = close + n - 1;
      continue;
    }
    if (c == '|') {
      cells.push_back(Trim(cell));
      cell.clear();
      continue;
    }
    cell += c;
  }
  return cells;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  // An unreadable path gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<Marked> MarkedBlocks(const std::string& markdown, const std::string& kind) {
  std::vector<Marked> found;
  const std::vector<std::string> lines = SplitLines(markdown);
  const std::string open = "<!-- " + kind + ":";
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string marker = Trim(lines[i]);
    // The marker must start the trimmed line; with no "-->" the rest of the line is the argument.
    if (marker.compare(0, open.size(), open) != 0) continue;
    const size_t close = marker.find("-->");
    Marked m;
    m.kind = kind;
    m.argument = Trim(marker.substr(open.size(), close == std::string::npos ? std::string::npos : close - open.size()));
    m.line = static_cast<int>(i + 1);
    size_t j = i + 1;
    while (j < lines.size() && Trim(lines[j]).empty()) ++j;
    if (j < lines.size() && Trim(lines[j]).compare(0, 3, "```") == 0) {
      m.isCode = true;
      for (++j; j < lines.size() && Trim(lines[j]).compare(0, 3, "```") != 0; ++j) m.code += lines[j] + "\n";
    } else if (j < lines.size() && Trim(lines[j]).compare(0, 1, "|") == 0) {
      // The two rows are skipped without checking that they are a header and a separator.
      j += 2;  // header row and separator row
      for (; j < lines.size() && Trim(lines[j]).compare(0, 1, "|") == 0; ++j) m.rows.push_back(Cells(lines[j]));
    }
    found.push_back(m);
  }
  return found;
}

}  // namespace testing
}  // namespace natter
