// Every example of docs/protocol.md, decoded and encoded with the wire code of
// the plug-in (wire/codec.h, wire/frame.h, wire/receive.h). An example is a
// table or a code block right after a marker comment:
//
//   <!-- example: codec -->     | bytes (hex) | character values | text |
//   <!-- example: decode -->    | text | bytes (hex) |
//   <!-- example: lengths -->   | bytes | characters |
//   <!-- example: header -->    | subjectId | type | arg1 | arg2 | arg3 | bytes (hex) | text |
//   <!-- example: types -->     | type | name | direction |
//   <!-- example: frame NAME --> a block with "frame", "header" and "body" lines
//   <!-- example: stream -->    a block with "read", "frame" and "kept" lines
//
// Frame and stream blocks: each line is "key value"; a line starting with
// white space continues the previous one ("frame", "read" and "kept" values
// without a space, "body" values with one). Body segments are separated by
// " / "; a body ending in " /" has a "/" after its last segment. Segments:
//   i32:N                 4 bytes, little-endian
//   hex:HEX  hex(N):HEX   bytes; with (N), zero bytes up to N
//   "text"                the text in GBK (written as UTF-8 in the document)
//   user{k=v ...}         a 68-byte user record (id attribute statusDetail kind status name statusText)
//   member{k=v ...}       a 32-byte member entry (id status statusDetail kind name)
//   head{k=v ...}         a 12-byte group head (id attribute1 attribute2)
//   (empty)               an empty segment
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gbk.h"
#include "markdown.h"
#include "natter.h"
#include "platform/platform.h"
#include "wire/codec.h"
#include "wire/frame.h"
#include "wire/protocol.h"
#include "wire/receive.h"
#include "worker/link.h"

namespace natter {
namespace testing {
namespace {

// Reads docs/protocol.md once into a function-local static that every test shares. An unreadable
// file gives an empty text, so no markers are found and each test fails on its first assertion
// that examples exist.
const std::string& Doc() {
  static const std::string text = ReadFile(std::string(NATTER_SOURCE_DIR) + "/docs/protocol.md");
  return text;
}

// Keeps the "example" markers whose argument begins with argumentPrefix. The match is on the
// prefix only, so "frame" selects "frame C2S_LOGIN" as well as a bare "frame". An argument shorter
// than the prefix never matches.
std::vector<Marked> Examples(const std::string& argumentPrefix) {
  std::vector<Marked> out;
  for (const Marked& m : MarkedBlocks(Doc(), "example")) {
    if (m.argument.compare(0, argumentPrefix.size(), argumentPrefix) == 0) out.push_back(m);
  }
  return out;
}

// Names the marker's 1-based line, for SCOPED_TRACE and failure messages.
std::string Where(const Marked& m) { return "docs/protocol.md:" + std::to_string(m.line); }

// ---- Values -----------------------------------------------------------------

std::string Encode(const std::string& bytes) {
  // The buffer is one character longer than SixBitEncodedLength reports. It is then cut to the
  // length SixBitEncode returns, so only the characters it wrote remain.
  std::string out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(bytes.size()))) + 1, '\0');
  out.resize(static_cast<size_t>(
      SixBitEncode(bytes.data(), &out[0], static_cast<uint32_t>(bytes.size()), static_cast<int>(out.size()))));
  return out;
}

// Mirrors Encode: the buffer is sized from SixBitDecodedLength plus one, then cut to the count
// SixBitDecode returns.
std::string Decode(const std::string& text) {
  std::string out(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(text.size()))) + 1, '\0');
  out.resize(static_cast<size_t>(
      SixBitDecode(text.data(), &out[0], static_cast<uint32_t>(text.size()), static_cast<int>(out.size()))));
  return out;
}

// "61 62 63", "616263" or "(none)".
std::string FromHex(const std::string& text) {
  // Turns hex into bytes. Spaces are skipped and digits are read in either case. Two digits make
  // one byte as high * 16 + v, so "a7" gives 10 * 16 + 7 = 167. A digit left without its partner
  // throws.
  std::string out;
  int high = -1;
  if (text == "(none)") return out;
  for (char c : text) {
    if (c == ' ') continue;
    const char* digits = "0123456789abcdef";
    const char* p = strchr(digits, tolower(static_cast<unsigned char>(c)));
    // strchr also finds the terminating NUL of digits, so a NUL character would yield a non-null
    // p. The explicit c == '\0' test is what rejects it.
    if (p == nullptr || c == '\0') throw std::runtime_error("not hex: " + text);
    const int v = static_cast<int>(p - digits);
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) throw std::runtime_error("odd hex: " + text);
  return out;
}

std::string ToHex(const std::string& bytes) {
  // Writes the inverse of FromHex: lowercase pairs separated by single spaces, or "(none)" for no
  // bytes. Tests compare ToHex strings so a mismatch prints readable bytes.
  std::string out;
  // Holds " xx" and its terminating NUL.
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out.empty() ? "(none)" : out;
}

long Number(const std::string& text) {
  // Base 0 lets the document write decimal, "0x" hex or leading-zero octal, so "017" reads as 15.
  // The whole text must be used, so "12a" throws. An empty text throws even though strtol would
  // stop at once.
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') throw std::runtime_error("not a number: " + text);
  return v;
}

// "k=v k2="text with spaces"" -> map.
std::map<std::string, std::string> Pairs(const std::string& text) {
  // Splits space-separated key=value pairs. A quoted value runs to the next quote and keeps both
  // quotes, so Text can check them later. For example, id=7 name="a b" gives id → 7 and name → "a
  // b" with its quotes. A value cannot itself contain a quote. A key given twice throws.
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    const size_t eq = text.find('=', i);
    if (eq == std::string::npos) throw std::runtime_error("no '=' in: " + text);
    const std::string key = text.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string::npos) throw std::runtime_error("unclosed quote in: " + text);
      value = text.substr(i, close - i + 1);
      i = close + 1;
    } else {
      const size_t space = text.find(' ', i);
      value = text.substr(i, space == std::string::npos ? std::string::npos : space - i);
      i = space == std::string::npos ? text.size() : space;
    }
    if (!out.emplace(key, value).second) throw std::runtime_error("twice: " + key);
  }
  return out;
}

// A quoted text: its GBK bytes.
std::string Text(const std::string& quoted) {
  // Needs the quotes that Pairs keeps. The inner UTF-8 text is returned as GBK bytes through Gbk.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    throw std::runtime_error("not a quoted text: " + quoted);
  }
  return Gbk(quoted.substr(1, quoted.size() - 2));
}

template <typename T>
std::string Bytes(const T& value) {
  // The raw object bytes in host byte order, including any padding. This is why the record
  // builders below zero their structs first.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutText(char* to, size_t size, const std::string& quoted) {
  const std::string text = Text(quoted);
  // Requires at least one byte to spare, so the name always ends in a zero byte left by the
  // caller's memset. No terminator is copied here.
  if (text.size() >= size) throw std::runtime_error("too long for " + std::to_string(size) + " bytes: " + quoted);
  memcpy(to, text.data(), text.size());
}

// Takes the known keys out of pairs; anything left over is an error.
class Fields {
 public:
  // Each getter removes the key it reads. Whatever is left when the object is destroyed names a
  // field the document misspelled or the code does not know.
  explicit Fields(const std::string& text) : pairs_(Pairs(text)) {}
  // Destructors are noexcept by default, so noexcept(false) is needed for this throw to reach the
  // test. Throwing is skipped while another exception is already unwinding, since a second one
  // would call std::terminate.
  ~Fields() noexcept(false) {
    if (!pairs_.empty() && !std::uncaught_exceptions()) throw std::runtime_error("unknown field: " + pairs_.begin()->first);
  }
  // A missing key reads as 0, which matches the zeroed record, so examples may leave out zero
  // fields.
  long Num(const std::string& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return 0;
    const long v = Number(it->second);
    pairs_.erase(it);
    return v;
  }
  // A missing key gives an empty quoted text, which Text turns into no bytes.
  std::string Quoted(const std::string& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return "\"\"";
    const std::string v = it->second;
    pairs_.erase(it);
    return v;
  }

 private:
  std::map<std::string, std::string> pairs_;
};

// Turns one body segment, written as in the file's opening comment, into its bytes. The prefixes
// are tried in a fixed order. Record kinds are filled through the natter.h structs and returned as
// their raw bytes.
std::string Segment(const std::string& s) {
  if (s == "(empty)") return "";
  if (s.compare(0, 4, "i32:") == 0) return Bytes(static_cast<int32_t>(Number(s.substr(4))));
  if (s.compare(0, 4, "hex:") == 0) return FromHex(s.substr(4));
  if (s.compare(0, 4, "hex(") == 0) {
    const size_t close = s.find("):");
    if (close == std::string::npos) throw std::runtime_error("bad segment: " + s);
    std::string bytes = FromHex(s.substr(close + 2));
    // Pads to exactly N bytes: hex(4):0102 gives 01 02 00 00. More than N given bytes throws
    // rather than being cut.
    const size_t n = static_cast<size_t>(Number(s.substr(4, close - 4)));
    if (bytes.size() > n) throw std::runtime_error("more than " + std::to_string(n) + " bytes: " + s);
    bytes.resize(n, '\0');
    return bytes;
  }
  if (s.front() == '"') return Text(s);
  const size_t brace = s.find('{');
  if (brace == std::string::npos || s.back() != '}') throw std::runtime_error("bad segment: " + s);
  const std::string kind = s.substr(0, brace);
  // The text between the outer braces. Fields left unread throw when f is destroyed at the end of
  // this call.
  Fields f(s.substr(brace + 1, s.size() - brace - 2));
  if (kind == "user") {
    NatterUserRecord r;
    // Zeroing fixes the padding bytes that Bytes copies, and it supplies the NUL after name and
    // statusText.
    memset(&r, 0, sizeof r);
    r.id = static_cast<int32_t>(f.Num("id"));
    r.attribute = static_cast<int16_t>(f.Num("attribute"));
    r.statusDetail = static_cast<uint8_t>(f.Num("statusDetail"));
    r.kind = static_cast<uint8_t>(f.Num("kind"));
    r.status = static_cast<int16_t>(f.Num("status"));
    PutText(r.name, sizeof r.name, f.Quoted("name"));
    PutText(r.statusText, sizeof r.statusText, f.Quoted("statusText"));
    return Bytes(r);
  }
  if (kind == "member") {
    NatterMemberEntry e;
    memset(&e, 0, sizeof e);
    e.id = static_cast<int32_t>(f.Num("id"));
    e.status = static_cast<int16_t>(f.Num("status"));
    e.statusDetail = static_cast<uint8_t>(f.Num("statusDetail"));
    e.kind = static_cast<uint8_t>(f.Num("kind"));
    PutText(e.name, sizeof e.name, f.Quoted("name"));
    return Bytes(e);
  }
  if (kind == "head") {
    // A head is three int32 values in this order, copied as they lie in memory.
    const int32_t v[3] = {static_cast<int32_t>(f.Num("id")), static_cast<int32_t>(f.Num("attribute1")),
                          static_cast<int32_t>(f.Num("attribute2"))};
    return std::string(reinterpret_cast<const char*>(v), sizeof v);
  }
  throw std::runtime_error("unknown segment kind: " + kind);
}

// One entry per field, already in bytes. slashAfterLast records whether the last field is also
// followed by "/".
struct Body {
  std::vector<std::string> segments;  // bytes
  bool slashAfterLast = false;
};

// Splits on " / " outside quotes and braces.
Body ParseBody(const std::string& text) {
  // Strips a trailing " /" or a lone "/" first, then splits on " / " outside quotes and braces.
  // For example, i32:5 / "a / b" gives two segments. Empty text gives no segments, and "/" alone
  // gives none with slashAfterLast set.
  Body body;
  std::string t = text;
  if (t == "/" || (t.size() >= 2 && t.compare(t.size() - 2, 2, " /") == 0)) {
    body.slashAfterLast = true;
    t = t.size() >= 2 ? t.substr(0, t.size() - 2) : "";
  }
  std::string current;
  bool quoted = false;
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // A quote toggles the quoted state. Quoted braces leave depth alone, so user{name="{"} stays
    // one segment.
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '{') ++depth;
    if (!quoted && c == '}') --depth;
    if (!quoted && depth == 0 && t.compare(i, 3, " / ") == 0) {
      body.segments.push_back(Segment(current));
      current.clear();
      // Together with the loop's ++i, this steps over all three characters of " / ".
      i += 2;
      continue;
    }
    current += c;
  }
  if (!current.empty()) body.segments.push_back(Segment(current));
  return body;
}

// "key value" lines; continuation lines start with white space.
std::vector<std::pair<std::string, std::string>> KeyLines(const std::string& code) {
  // Continuation lines are appended to the last key. body values are joined with a space so
  // segment separators survive line wrapping. Values of other keys, such as long frame texts, are
  // joined directly. Empty lines are ignored, and a key with no value reads as "".
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(code);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (out.empty()) throw std::runtime_error("continuation without a key: " + line);
      const std::string more = line.substr(line.find_first_not_of(" \t"));
      const std::string& key = out.back().first;
      out.back().second += (key == "body" ? " " : "") + more;
      continue;
    }
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', space));
    out.emplace_back(key, value);
  }
  return out;
}

MsgHeader ParseHeader(const std::string& text) {
  // Every header field defaults to 0. A key not listed here throws when f goes out of scope on
  // return.
  Fields f(text);
  MsgHeader h{};
  h.subjectId = static_cast<int32_t>(f.Num("subjectId"));
  h.type = static_cast<int16_t>(f.Num("type"));
  h.arg1 = static_cast<int16_t>(f.Num("arg1"));
  h.arg2 = static_cast<int16_t>(f.Num("arg2"));
  h.arg3 = static_cast<int16_t>(f.Num("arg3"));
  return h;
}

std::string Describe(const MsgHeader& h) {
  // Turns all five fields into one string, so a failed comparison shows every field at once.
  return "subjectId=" + std::to_string(h.subjectId) + " type=" + std::to_string(h.type) +
         " arg1=" + std::to_string(h.arg1) + " arg2=" + std::to_string(h.arg2) + " arg3=" + std::to_string(h.arg3);
}

// The frame as the plug-in's builder writes it; without digit for a server frame.
std::string BuildWithBuilder(const MsgHeader& h, const Body& body, int digit) {
  // Every segment except the last is followed by a slash; the last one only when the document
  // shows it. The plug-in's shared builder state is used under frameMutex. The sequence counter is
  // set one below the document's digit and restored afterwards, so other users of the counter see
  // it unchanged. A result of n ≤ 0 gives an empty frame.
  std::vector<FrameSegment> segments;
  for (size_t i = 0; i < body.segments.size(); ++i) {
    const bool last = i + 1 == body.segments.size();
    segments.push_back(FrameSegment{body.segments[i].data(), static_cast<uint32_t>(body.segments[i].size()),
                                    !last || body.slashAfterLast});
  }
  platform::MutexLock lock(frameMutex);
  const SequenceCounter saved = frameSequence;
  frameSequence.value = digit > 0 ? digit - 1 : 0;
  const int32_t n = BuildFrame(h, segments.data(), static_cast<int>(segments.size()));
  std::string frame(sendBlock.data, static_cast<size_t>(n > 0 ? n : 0));
  frameSequence = saved;
  // Server frames carry no digit after their first character, so for digit 0 that character is
  // removed from what the builder wrote.
  if (digit <= 0 && frame.size() > 1) frame.erase(1, 1);
  return frame;
}

const std::map<std::string, int16_t>& TypesByName() {
  // Maps every message type name to its value. The type table and the frame examples must each
  // cover exactly this set.
  static const std::map<std::string, int16_t> types = {
      {"C2S_LOGIN", C2S_LOGIN}, {"C2S_GET_FRIEND_LIST", C2S_GET_FRIEND_LIST},
      {"C2S_GET_GROUP_LIST", C2S_GET_GROUP_LIST}, {"C2S_GET_GROUP_MEMBERS", C2S_GET_GROUP_MEMBERS},
      {"C2S_PLAYER_6005", C2S_PLAYER_6005}, {"C2S_ID_6006", C2S_ID_6006}, {"C2S_CHAT_TEXT", C2S_CHAT_TEXT},
      {"C2S_PLAYER_VALUE_6008", C2S_PLAYER_VALUE_6008}, {"C2S_PLAYER_VALUE_6009", C2S_PLAYER_VALUE_6009},
      {"C2S_SET_USER_KIND", C2S_SET_USER_KIND}, {"C2S_GROUP_PLAYER", C2S_GROUP_PLAYER},
      {"C2S_GET_USER", C2S_GET_USER}, {"C2S_OWN_PROFILE", C2S_OWN_PROFILE},
      {"C2S_PLAYER_VALUE_6015", C2S_PLAYER_VALUE_6015}, {"C2S_PERIODIC", C2S_PERIODIC},
      {"C2S_ID_TEXT_6019", C2S_ID_TEXT_6019}, {"C2S_RELOGIN", C2S_RELOGIN},
      {"S2C_RELOGIN_RESULT", S2C_RELOGIN_RESULT}, {"S2C_RECONNECT", S2C_RECONNECT},
      {"C2S_FRIEND_LIST_RECEIVED", C2S_FRIEND_LIST_RECEIVED}, {"C2S_PROMPT_ANSWER", C2S_PROMPT_ANSWER},
      {"S2C_LOGIN_RESULT", S2C_LOGIN_RESULT}, {"S2C_FRIEND_LIST", S2C_FRIEND_LIST},
      {"S2C_GROUP_LIST", S2C_GROUP_LIST}, {"S2C_GROUP_MEMBERS", S2C_GROUP_MEMBERS},
      {"S2C_USER_ONLINE", S2C_USER_ONLINE}, {"S2C_CHAT_TEXT", S2C_CHAT_TEXT}, {"S2C_USER_RESET", S2C_USER_RESET},
      {"S2C_GROUP_MEMBER_CHANGE", S2C_GROUP_MEMBER_CHANGE}, {"S2C_USER_RECORD", S2C_USER_RECORD},
      {"S2C_USER_STATUS", S2C_USER_STATUS}, {"S2C_GROUP_CHANGE", S2C_GROUP_CHANGE}, {"S2C_PROMPT", S2C_PROMPT},
      {"S2C_ERROR", S2C_ERROR}, {"C2S_KEEPALIVE", C2S_KEEPALIVE}, {"S2C_KEEPALIVE_ANSWER", S2C_KEEPALIVE_ANSWER},
  };
  return types;
}

// ---- Tables -------------------------------------------------------------------

TEST(ProtocolExamples, CodecTableEncodesAndDecodes) {
  // Each row holds bytes, character values and text. Encoding the bytes must give the text, and
  // decoding the text must give the bytes back. Each character's value is its code minus 60, so
  // the text "<A" must be listed as "0, 5". At least six rows are required across all codec
  // tables.
  const std::vector<Marked> tables = Examples("codec");
  ASSERT_FALSE(tables.empty());
  size_t rows = 0;
  for (const Marked& m : tables) {
    for (const std::vector<std::string>& row : m.rows) {
      SCOPED_TRACE(Where(m) + ": " + row[0]);
      ASSERT_EQ(row.size(), 3u);
      const std::string bytes = FromHex(row[0]);
      const std::string text = row[2];
      EXPECT_EQ(Encode(bytes), text);
      EXPECT_EQ(ToHex(Decode(text)), ToHex(bytes));
      std::string values;
      for (char c : text) values += (values.empty() ? "" : ", ") + std::to_string(c - 60);
      EXPECT_EQ(row[1], values);
      ++rows;
    }
  }
  EXPECT_GE(rows, 6u);
}

TEST(ProtocolExamples, DecodeTableShowsWhatMalformedTextGives) {
  // Each row gives a possibly malformed text and the bytes that decoding it is expected to yield,
  // whatever they are.
  const std::vector<Marked> tables = Examples("decode");
  ASSERT_FALSE(tables.empty());
  for (const Marked& m : tables) {
    ASSERT_FALSE(m.rows.empty()) << Where(m);
    for (const std::vector<std::string>& row : m.rows) {
      SCOPED_TRACE(Where(m) + ": " + row[0]);
      ASSERT_EQ(row.size(), 2u);
      EXPECT_EQ(ToHex(Decode(row[0])), ToHex(FromHex(row[1])));
    }
  }
}

TEST(ProtocolExamples, LengthsTableMatchesTheCodec) {
  // Checks both length functions against each other and against a real encoding of n bytes. Extra
  // columns after the first two are allowed.
  const std::vector<Marked> tables = Examples("lengths");
  ASSERT_FALSE(tables.empty());
  for (const Marked& m : tables) {
    ASSERT_FALSE(m.rows.empty()) << Where(m);
    for (const std::vector<std::string>& row : m.rows) {
      SCOPED_TRACE(Where(m) + ": " + row[0]);
      ASSERT_GE(row.size(), 2u);
      const long n = Number(row[0]);
      const long chars = Number(row[1]);
      EXPECT_EQ(SixBitEncodedLength(static_cast<uint32_t>(n)), chars);
      EXPECT_EQ(SixBitDecodedLength(static_cast<uint32_t>(chars)), n);
      EXPECT_EQ(Encode(std::string(static_cast<size_t>(n), '\x5a')).size(), static_cast<size_t>(chars));
    }
  }
}

TEST(ProtocolExamples, HeaderTablePacksEncodesAndDecodes) {
  // Each row's five fields are packed as a raw MsgHeader and compared with the listed bytes. Those
  // bytes must encode to the listed text, and DecodeFrameHeader on that text must give the same
  // five fields.
  const std::vector<Marked> tables = Examples("header");
  ASSERT_FALSE(tables.empty());
  for (const Marked& m : tables) {
    ASSERT_FALSE(m.rows.empty()) << Where(m);
    for (const std::vector<std::string>& row : m.rows) {
      SCOPED_TRACE(Where(m) + ": " + row[6]);
      ASSERT_EQ(row.size(), 7u);
      MsgHeader h{};
      h.subjectId = static_cast<int32_t>(Number(row[0]));
      h.type = static_cast<int16_t>(Number(row[1]));
      h.arg1 = static_cast<int16_t>(Number(row[2]));
      h.arg2 = static_cast<int16_t>(Number(row[3]));
      h.arg3 = static_cast<int16_t>(Number(row[4]));
      EXPECT_EQ(ToHex(Bytes(h)), ToHex(FromHex(row[5])));
      EXPECT_EQ(Encode(Bytes(h)), row[6]);
      MsgHeader decoded;
      const TBlock text(row[6].data(), static_cast<int32_t>(row[6].size()));
      DecodeFrameHeader(text, &decoded);
      EXPECT_EQ(Describe(decoded), Describe(h));
    }
  }
}

TEST(ProtocolExamples, TypeTableListsEveryMessageTypeOnce) {
  // There must be exactly one types table. Each row must name a known type with its number and the
  // direction implied by its prefix, must appear once, and must have a "#### NUMBER NAME" heading
  // in the document. The final count check catches types that the table leaves out.
  const std::vector<Marked> tables = Examples("types");
  ASSERT_EQ(tables.size(), 1u);
  std::set<std::string> seen;
  for (const std::vector<std::string>& row : tables[0].rows) {
    SCOPED_TRACE(Where(tables[0]) + ": " + row[1]);
    ASSERT_EQ(row.size(), 3u);
    auto it = TypesByName().find(row[1]);
    ASSERT_NE(it, TypesByName().end()) << "no such type";
    EXPECT_EQ(Number(row[0]), it->second);
    EXPECT_EQ(row[2], row[1].compare(0, 4, "C2S_") == 0 ? "client → server" : "server → client");
    EXPECT_TRUE(seen.insert(row[1]).second) << "listed twice";
    // Each type has its own section.
    EXPECT_NE(Doc().find("\n#### " + row[0] + " " + row[1] + "\n"), std::string::npos) << "no section";
  }
  EXPECT_EQ(seen.size(), TypesByName().size());
}

// The glossary's second names of the numbered types are the sources' own,
// for the same numbers.
TEST(ProtocolExamples, AliasTableNamesTheSameTypes) {
  // Each row pairs a type name with a second name from the alias constants. Both must stand for
  // the same number, every second name must appear exactly once, and all four must be listed.
  const std::map<std::string, int16_t> aliases = {
      {"C2S_INVITE_FRIEND", C2S_INVITE_FRIEND},
      {"C2S_ASK_TO_JOIN_GROUP", C2S_ASK_TO_JOIN_GROUP},
      {"C2S_INVITE_TO_GROUP", C2S_INVITE_TO_GROUP},
      {"C2S_GROUP_TEXT", C2S_GROUP_TEXT},
  };
  const std::vector<Marked> tables = Examples("aliases");
  ASSERT_EQ(tables.size(), 1u);
  std::set<std::string> seen;
  for (const std::vector<std::string>& row : tables[0].rows) {
    SCOPED_TRACE(Where(tables[0]) + ": " + row[1]);
    ASSERT_EQ(row.size(), 4u);
    auto type = TypesByName().find(row[1]);
    ASSERT_NE(type, TypesByName().end()) << "no such type";
    EXPECT_EQ(Number(row[0]), type->second);
    auto alias = aliases.find(row[2]);
    ASSERT_NE(alias, aliases.end()) << "no such second name";
    EXPECT_EQ(alias->second, type->second);
    EXPECT_TRUE(seen.insert(row[2]).second) << "listed twice";
  }
  EXPECT_EQ(seen.size(), aliases.size());
}

// ---- Frames -------------------------------------------------------------------

TEST(ProtocolExamples, EveryFrameDecodesToItsFieldsAndIsWhatTheBuilderWrites) {
  // Each frame block is checked both ways. The scanner must find the frame and decode it into the
  // given header and body fields, and the builder must reproduce the frame text.
  const std::vector<Marked> frames = Examples("frame");
  ASSERT_GE(frames.size(), TypesByName().size());
  std::set<std::string> named;
  for (const Marked& m : frames) {
    SCOPED_TRACE(Where(m));
    ASSERT_TRUE(m.isCode);
    std::string text, headerText, bodyText;
    bool hasBody = false;
    for (const auto& kv : KeyLines(m.code)) {
      if (kv.first == "frame") {
        text = kv.second;
      } else if (kv.first == "header") {
        headerText = kv.second;
      } else if (kv.first == "body") {
        bodyText = kv.second;
        hasBody = true;
      } else {
        FAIL() << "unknown key " << kv.first;
      }
    }
    const MsgHeader want = ParseHeader(headerText);
    const Body body = hasBody ? ParseBody(bodyText) : Body{};

    // The type named in the marker, and the direction that goes with it.
    const std::string name = m.argument.size() > 6 ? m.argument.substr(6) : "";
    if (!name.empty()) {
      auto it = TypesByName().find(name);
      ASSERT_NE(it, TypesByName().end()) << name;
      EXPECT_EQ(want.type, it->second);
      named.insert(name);
    }
    // A digit 1 to 9 right after the first character marks a frame written by the client.
    const bool client = text.size() > 1 && text[1] >= '1' && text[1] <= '9';
    if (!name.empty()) {
      EXPECT_EQ(client, name.compare(0, 4, "C2S_") == 0) << "direction of " << name;
    }

    // Decoding: the scanner finds exactly this frame; header and fields.
    TBlock stream(text.data(), static_cast<int32_t>(text.size()));
    FrameScanner scanner;
    TBlock* frame = scanner.Start(&stream);
    ASSERT_NE(frame, nullptr) << text;
    // The scanner must take the whole text as one frame, its data starting just after the first
    // character.
    EXPECT_EQ(frame->data, text.data() + 1);
    EXPECT_EQ(scanner.consumed, text.data() + text.size());
    // The client's digit precedes the header characters, so it is skipped before decoding.
    const int skip = client ? 1 : 0;
    const TBlock content(frame->data + skip, frame->length - skip);
    MsgHeader got;
    DecodeFrameHeader(content, &got);
    EXPECT_EQ(Describe(got), Describe(want));
    const TBlock bodyView = FrameBody(content);
    std::vector<std::string> fields;
    for (msUserDataSplit split(&bodyView); split.data != nullptr; split.NextField()) {
      // Each field is decoded into a buffer sized from its encoded length plus one. An empty field
      // contributes no bytes.
      std::string bytes(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(split.length))) + 1, '\0');
      bytes.resize(static_cast<size_t>(split.IsEmpty() ? 0 : ReadField(split, &bytes[0], static_cast<int32_t>(bytes.size()))));
      fields.push_back(ToHex(bytes));
    }
    std::vector<std::string> wantFields;
    for (const std::string& s : body.segments) wantFields.push_back(ToHex(s));
    EXPECT_EQ(fields, wantFields);
    EXPECT_EQ(bodyView.length > 0 && bodyView.data[bodyView.length - 1] == '/', body.slashAfterLast);

    // Encoding: the plug-in's frame builder writes the same characters.
    EXPECT_EQ(BuildWithBuilder(want, body, client ? text[1] - '0' : 0), text);
  }
  // Every message type has an example.
  for (const auto& type : TypesByName()) EXPECT_EQ(named.count(type.first), 1u) << "no example for " << type.first;
}

// ---- Streams ------------------------------------------------------------------

std::vector<std::string>* received = nullptr;

// Rebuilds the frame as "#" + content + "!" from the body view, stepping back kEncodedHeaderLength
// characters. It returns true for every frame, and the result goes into the vector received points
// to.
bool Collect(const MsgHeader&, const TBlock& body, void*) {
  // The body view follows the 16 header characters of the frame's content.
  received->push_back("#" + std::string(body.data - kEncodedHeaderLength,
                                        static_cast<size_t>(body.length + kEncodedHeaderLength)) + "!");
  return true;
}

TEST(ProtocolExamples, StreamsAreCutIntoFramesAsTheClientCutsThem) {
  // Each read is fed in order to ReceiveCycle, which keeps unfinished input in streamBlock. The
  // frames Collect gets must match the block's frame lines, and the leftover must equal kept.
  // "(nothing)" stands for an empty value.
  const std::vector<Marked> streams = Examples("stream");
  ASSERT_FALSE(streams.empty());
  for (const Marked& m : streams) {
    SCOPED_TRACE(Where(m));
    ASSERT_TRUE(m.isCode);
    std::vector<std::string> reads, frames;
    std::string kept;
    for (const auto& kv : KeyLines(m.code)) {
      const std::string value = kv.second == "(nothing)" ? "" : kv.second;
      if (kv.first == "read") {
        reads.push_back(value);
      } else if (kv.first == "frame") {
        frames.push_back(value);
      } else if (kv.first == "kept") {
        kept = value;
      } else {
        FAIL() << "unknown key " << kv.first;
      }
    }
    ASSERT_FALSE(reads.empty());
    std::vector<std::string> got;
    received = &got;
    // Clears leftover bytes from an earlier example or test, so each stream starts empty. The
    // release at the end leaves nothing behind for later tests.
    streamBlock.Release();
    for (const std::string& r : reads) ReceiveCycle(r.data(), static_cast<int32_t>(r.size()), Collect, nullptr);
    received = nullptr;
    EXPECT_EQ(got, frames);
    // A released block has null data, which reads as an empty leftover.
    EXPECT_EQ(std::string(streamBlock.data == nullptr ? "" : std::string(streamBlock.data, static_cast<size_t>(streamBlock.length))),
              kept);
    streamBlock.Release();
  }
}

}  // namespace
}  // namespace testing
}  // namespace natter
