// Text helpers of natter-inspect: GBK to UTF-8 (text/gbk.h; on Windows the
// system's code page 936), quoting, hex.
#include <stdio.h>

#include <string>

#include "inspect.h"

#ifdef _WIN32
#  include "os.h"
#else
#  include "text/gbk.h"
#endif

namespace natter {
namespace inspect {

namespace {

void AppendEscapedByte(std::string& out, unsigned char c) {
  char buf[5];
  snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

// Appends UTF-8 (or ASCII) text, escaping quotes, backslashes and controls.
void AppendEscapedText(std::string& out, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendEscapedByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// Appends bytes as they are, every byte from 0x80 up escaped.
void AppendEscapedBytes(std::string& out, const char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      AppendEscapedByte(out, c);
    } else {
      AppendEscapedText(out, bytes + i, 1);
    }
  }
}

#ifdef _WIN32

// Character by character through the system's code page: one byte below 0x80,
// or a lead byte 0x81..0xFE and its trail byte, converted strictly.
class GbkConverter {
 public:
  void AppendQuoted(std::string& out, const char* bytes, size_t n) {
    std::string utf8;
    for (size_t i = 0; i < n;) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c < 0x80) {
        AppendEscapedText(out, bytes + i, 1);
        ++i;
      } else if (c >= 0x81 && c <= 0xFE && i + 1 < n && natter_host::GbkToUtf8Strict(bytes + i, 2, &utf8)) {
        AppendEscapedText(out, utf8.data(), utf8.size());
        i += 2;
      } else {
        AppendEscapedByte(out, c);
        ++i;
      }
    }
  }
};

#else

class GbkConverter {
 public:
  // Converts what it can; a byte that starts no valid GBK character is
  // escaped as \xNN and conversion goes on after it. Without a converter,
  // every byte from 0x80 up is escaped.
  void AppendQuoted(std::string& out, const char* bytes, size_t n) {
    const bool converted = converter_.ToUtf8Lenient(
        bytes, n, [&out](const char* p, size_t k) { AppendEscapedText(out, p, k); },
        [&out](unsigned char c) { AppendEscapedByte(out, c); });
    if (!converted) AppendEscapedBytes(out, bytes, n);
  }

 private:
  natter::text::GbkConverter converter_;
};

#endif

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QuoteGbk(const char* bytes, size_t n) {
  static GbkConverter converter;
  std::string out = "\"";
  converter.AppendQuoted(out, bytes, n);
  out += '"';
  return out;
}

std::string QuoteBytes(const char* bytes, size_t n) {
  std::string out = "\"";
  AppendEscapedBytes(out, bytes, n);
  out += '"';
  return out;
}

std::string Hex(const char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool ParseHexDump(const std::string& text, std::string* bytes, std::string* error) {
  bytes->clear();
  size_t lineStart = 0;
  int lineNumber = 0;
  while (lineStart < text.size()) {
    ++lineNumber;
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;

    // An xxd offset ("00000010:") is dropped.
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      bool offset = colon > 0;
      for (size_t i = 0; i < colon; ++i) offset = offset && HexValue(line[i]) >= 0;
      if (!offset) {
        *error = "line " + std::to_string(lineNumber) + ": ':' after something that is not an offset";
        return false;
      }
      line.erase(0, colon + 1);
    }
    // The text column of xxd starts after two spaces behind hex data.
    bool seenHex = false;
    int pendingNibble = -1;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        if (pendingNibble >= 0) {
          *error = "line " + std::to_string(lineNumber) + ": odd number of hex digits";
          return false;
        }
        if (seenHex && c == ' ' && i + 1 < line.size() && line[i + 1] == ' ') break;
        continue;
      }
      const int v = HexValue(c);
      if (v < 0) {
        *error = "line " + std::to_string(lineNumber) + ": not a hex digit: '" + std::string(1, c) + "'";
        return false;
      }
      seenHex = true;
      if (pendingNibble < 0) {
        pendingNibble = v;
      } else {
        bytes->push_back(static_cast<char>(pendingNibble * 16 + v));
        pendingNibble = -1;
      }
    }
    if (pendingNibble >= 0) {
      *error = "line " + std::to_string(lineNumber) + ": odd number of hex digits";
      return false;
    }
  }
  return true;
}

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool IsSeparator(const std::string& line) {
  return line.size() >= 3 && line.find_first_not_of('=') == std::string::npos;
}

bool IsFollowHeader(const std::string& line) {
  for (const char* h : {"Follow: ", "Filter: ", "Node 0: ", "Node 1: "}) {
    if (line.rfind(h, 0) == 0) return true;
  }
  return false;
}

bool HexPairAt(const std::string& line, size_t at) {
  return at + 1 < line.size() && HexValue(line[at]) >= 0 && HexValue(line[at + 1]) >= 0;
}

}  // namespace

bool IsFollowDump(const std::string& text) {
  for (const std::string& line : SplitLines(text)) {
    if (IsSeparator(line) || line.rfind("Follow: ", 0) == 0) return true;
  }
  return false;
}

bool ParseFollowDump(const std::string& text, std::vector<FollowChunk>* chunks, std::string* error) {
  chunks->clear();
  int lineNumber = 0;
  for (std::string line : SplitLines(text)) {
    ++lineNumber;
    if (line.empty() || IsSeparator(line) || IsFollowHeader(line)) continue;
    const int node = line[0] == '\t' ? 1 : 0;
    if (node == 1) line.erase(0, 1);
    std::string bytes;
    const auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    };
    if (line.find(' ') == std::string::npos) {
      // raw: the segment's bytes as hex digits, nothing else.
      if (line.size() % 2 != 0) return fail("odd number of hex digits");
      for (size_t i = 0; i < line.size(); i += 2) {
        if (!HexPairAt(line, i)) return fail("not a hex digit in '" + line.substr(i, 2) + "'");
        bytes.push_back(static_cast<char>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
      }
    } else {
      // hex: an eight-digit offset, two blanks, up to 16 bytes as pairs of
      // digits with one blank between them and two after the eighth, then the
      // text column.
      if (line.size() < 12 || line.compare(8, 2, "  ") != 0) return fail("expected an offset and hex bytes");
      for (size_t i = 0; i < 8; ++i) {
        if (HexValue(line[i]) < 0) return fail("expected an offset and hex bytes");
      }
      size_t at = 10;
      for (int k = 0; k < 16; ++k) {
        if (k == 8 && at < line.size() && line[at] == ' ') ++at;
        if (!HexPairAt(line, at)) break;
        bytes.push_back(static_cast<char>(HexValue(line[at]) * 16 + HexValue(line[at + 1])));
        at += 2;
        if (at < line.size() && line[at] != ' ') return fail("not a hex byte at column " + std::to_string(at + 1));
        ++at;
      }
      if (bytes.empty()) return fail("no hex bytes after the offset");
    }
    if (!chunks->empty() && chunks->back().node == node) {
      chunks->back().bytes += bytes;
    } else {
      chunks->push_back(FollowChunk{node, bytes});
    }
  }
  return true;
}

}  // namespace inspect
}  // namespace natter
