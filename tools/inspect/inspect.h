// natter-inspect: turns a captured natter byte stream (either direction) into
// one readable line per frame. Frames are cut out with the plug-in's own
// scanner and decoded with its codec; texts are converted from GBK to UTF-8.
//
// Line format (docs/protocol.md, "Reading a capture"):
//
//   [@OFFSET ]client #DIGIT TYPE subjectId=N arg1=N arg2=N arg3=N [NAME=VALUE ...][ | FIELD ...]
//   [@OFFSET ]server TYPE subjectId=N arg1=N arg2=N arg3=N [NAME=VALUE ...][ | FIELD ...]
//   [@OFFSET ]garbage N byte(s) "..."
//   [@OFFSET ]incomplete N byte(s) "..."
//
// OFFSET is the position of the frame's "#" (or of the first garbage byte) in
// the stream. Header fields are shown as the client reads them (16-bit fields
// sign-extended); the NAME=VALUE pairs after them interpret the header for the
// frame's type (a 32-bit value split over arg1 and arg2, a result, a kind).
// Everything after " | " is the body, field by field.
//
// A login key is a secret: in C2S_LOGIN and C2S_RELOGIN frames, arg1, arg2
// (the key's halves), the loginKey interpretation and the key field of the
// body print as <hidden> unless Options::showKeys asks for them.
#ifndef NATTER_TOOLS_INSPECT_INSPECT_H_
#define NATTER_TOOLS_INSPECT_INSPECT_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace natter {
namespace inspect {

enum class Direction {
  kAuto,    // a digit after "#" marks a client frame, anything else a server frame
  kClient,  // client to server: "#", sequence digit, header, body, "!"
  kServer,  // server to client: "#", header, body, "!"
};

struct Options {
  Direction from = Direction::kAuto;
  bool offsets = true;    // prefix every line with "@" and the stream offset
  bool showKeys = false;  // print login keys instead of <hidden>
  std::string offsetTag;  // written between "@" and the offset ("0:" for one side of a conversation)
};

// What a login key prints as unless it is asked for.
extern const char kHiddenKey[];

// The name of a message type ("C2S_CHAT_TEXT"), or "UNKNOWN(7005)".
std::string TypeName(int16_t type);

// Describes one frame, given its content: the characters between "#" and "!".
// Never fails: malformed content is shown as it is. Login keys are hidden
// unless showKeys is true.
std::string DescribeFrame(const char* content, size_t n, Direction from, bool showKeys = false);

// Feeds a byte stream in pieces of any size and reports every frame, every run
// of bytes outside frames and, at Finish, an unfinished frame. The lines do
// not depend on how the stream was cut into pieces.
class StreamInspector {
 public:
  using Sink = std::function<void(const std::string& line)>;

  StreamInspector(Options options, Sink sink);

  void Feed(const char* bytes, size_t n);
  // Reports what is left: bytes outside frames, and a "#" that never got its "!".
  void Finish();

  size_t frameCount() const { return frames_; }
  size_t garbageBytes() const { return garbage_; }

 private:
  void Emit(uint64_t offset, const std::string& text);
  void ReportGarbage(uint64_t offset, const char* bytes, size_t n);

  Options options_;
  Sink sink_;
  std::string pending_;         // bytes after the last frame reported
  uint64_t pendingOffset_ = 0;  // stream offset of pending_[0]
  size_t frames_ = 0;
  size_t garbage_ = 0;
};

// Texts: GBK bytes as a quoted UTF-8 string. '"' and '\' are escaped with a
// backslash, CR, LF and TAB as \r, \n, \t, other control characters and bytes
// that are not GBK as \xNN.
std::string QuoteGbk(const char* bytes, size_t n);
// Raw bytes as a quoted string: printable ASCII as is, everything else \xNN.
std::string QuoteBytes(const char* bytes, size_t n);
// Lower-case hex, no separators.
std::string Hex(const char* bytes, size_t n);

// Parses a hex dump: pairs of hex digits separated by any white space. A line
// may start with an offset that ends in ':' (as xxd prints it), and whatever
// follows two consecutive spaces after hex data on a line is ignored (the text
// column of xxd). Returns false with a message for anything else.
bool ParseHexDump(const std::string& text, std::string* bytes, std::string* error);

// A TCP conversation as tshark's "follow" statistics print it
// (tshark -q -z follow,tcp,raw,N or follow,tcp,hex,N): a header between lines
// of "=", then the data in the order captured, one line per segment (raw) or
// per 16 bytes (hex), the lines of the second node indented by a tab.
struct FollowChunk {
  int node;  // 0: lines flush left (tshark's node 0), 1: tab-indented (node 1)
  std::string bytes;
};

// True when text looks like tshark's follow output: it has a line of "=" or
// a "Follow: " header line.
bool IsFollowDump(const std::string& text);
// Parses it into chunks in their order. Header lines ("Follow:", "Filter:",
// "Node 0:", "Node 1:") and separators are passed over. Returns false with a
// message for anything else.
bool ParseFollowDump(const std::string& text, std::vector<FollowChunk>* chunks, std::string* error);

}  // namespace inspect
}  // namespace natter

#endif  // NATTER_TOOLS_INSPECT_INSPECT_H_
