/*
 * Turns natter frames into readable text lines. Fields splits a frame body into fields with the
 * plug-in's field splitter and six-bit decoder, then hands them out one at a time. DescribeMessage
 * takes the fields that each message type is known to carry and reads meaning from the header
 * arguments; whatever it leaves becomes opaque hex through DescribeRest. DescribeFrame works out
 * the direction, drops the sequence digit, decodes the header and builds the line, hiding login
 * key parts unless showKeys is set. StreamInspector collects pieces in pending_, cuts frames out
 * with FrameScanner, reports the bytes between frames as garbage and keeps the tail for the next
 * Feed or for Finish.
 */
#include "inspect.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "natter.h"
#include "text/texts.h"
#include "wire/codec.h"
#include "wire/frame.h"
#include "wire/protocol.h"
#include "wire/receive.h"

namespace natter {
namespace inspect {

namespace {

struct TypeEntry {
  int16_t type;
  const char* name;
};

// TypeName scans this table from the top and returns the first match. Order does not matter, but a
// repeated type value would hide every later row. A type that is not listed prints as UNKNOWN(n).
const TypeEntry kTypes[] = {
    {C2S_LOGIN, "C2S_LOGIN"},
    {C2S_GET_FRIEND_LIST, "C2S_GET_FRIEND_LIST"},
    {C2S_GET_GROUP_LIST, "C2S_GET_GROUP_LIST"},
    {C2S_GET_GROUP_MEMBERS, "C2S_GET_GROUP_MEMBERS"},
    {C2S_PLAYER_6005, "C2S_PLAYER_6005"},
    {C2S_ID_6006, "C2S_ID_6006"},
    {C2S_CHAT_TEXT, "C2S_CHAT_TEXT"},
    {C2S_PLAYER_VALUE_6008, "C2S_PLAYER_VALUE_6008"},
    {C2S_PLAYER_VALUE_6009, "C2S_PLAYER_VALUE_6009"},
    {C2S_SET_USER_KIND, "C2S_SET_USER_KIND"},
    {C2S_GROUP_PLAYER, "C2S_GROUP_PLAYER"},
    {C2S_GET_USER, "C2S_GET_USER"},
    {C2S_OWN_PROFILE, "C2S_OWN_PROFILE"},
    {C2S_PLAYER_VALUE_6015, "C2S_PLAYER_VALUE_6015"},
    {C2S_PERIODIC, "C2S_PERIODIC"},
    {C2S_ID_TEXT_6019, "C2S_ID_TEXT_6019"},
    {C2S_RELOGIN, "C2S_RELOGIN"},
    {S2C_RELOGIN_RESULT, "S2C_RELOGIN_RESULT"},
    {S2C_RECONNECT, "S2C_RECONNECT"},
    {C2S_FRIEND_LIST_RECEIVED, "C2S_FRIEND_LIST_RECEIVED"},
    {C2S_PROMPT_ANSWER, "C2S_PROMPT_ANSWER"},
    {S2C_LOGIN_RESULT, "S2C_LOGIN_RESULT"},
    {S2C_FRIEND_LIST, "S2C_FRIEND_LIST"},
    {S2C_GROUP_LIST, "S2C_GROUP_LIST"},
    {S2C_GROUP_MEMBERS, "S2C_GROUP_MEMBERS"},
    {S2C_USER_ONLINE, "S2C_USER_ONLINE"},
    {S2C_CHAT_TEXT, "S2C_CHAT_TEXT"},
    {S2C_USER_RESET, "S2C_USER_RESET"},
    {S2C_GROUP_MEMBER_CHANGE, "S2C_GROUP_MEMBER_CHANGE"},
    {S2C_USER_RECORD, "S2C_USER_RECORD"},
    {S2C_USER_STATUS, "S2C_USER_STATUS"},
    {S2C_GROUP_CHANGE, "S2C_GROUP_CHANGE"},
    {S2C_PROMPT, "S2C_PROMPT"},
    {S2C_ERROR, "S2C_ERROR"},
    {C2S_KEEPALIVE, "C2S_KEEPALIVE"},
    {S2C_KEEPALIVE_ANSWER, "S2C_KEEPALIVE_ANSWER"},
};

// At most this many bytes are quoted in a garbage or incomplete line. A longer run gets "..."
// appended, while its byte count still gives the full length.
constexpr size_t kShownGarbage = 64;

std::string Num(int64_t v) { return std::to_string(v); }

// Only the low byte is printed, so 0x1ff prints as 0xff.
std::string HexByte(unsigned v) {
  char buf[8];
  snprintf(buf, sizeof buf, "0x%02x", v & 0xFFu);
  return buf;
}

// A fixed-size text inside a record: up to its first NUL.
std::string RecordText(const char* p, size_t size) {
  // Stops at size when there is no NUL, so a name that fills its whole array is still read within
  // bounds.
  size_t n = 0;
  while (n < size && p[n] != '\0') ++n;
  return QuoteGbk(p, n);
}

// An opaque field: name(N)=hex, with trailing zero bytes left out.
std::string Opaque(const std::string& name, const std::string& bytes) {
  // The count in parentheses is the full size, but the hex stops at the last nonzero byte. For
  // example "ab\0\0" prints name(4)=6162, and an all-zero field prints name(4)= with no hex.
  size_t used = bytes.size();
  while (used > 0 && bytes[used - 1] == '\0') --used;
  return name + "(" + Num(static_cast<int64_t>(bytes.size())) + ")=" + Hex(bytes.data(), used);
}

// An empty range counts as all zero.
bool IsAllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A field is laid over NatterUserRecord only when it is exactly the record's size; any other size
// falls back to opaque hex. memcpy copies it into an aligned local. The spare bytes appear only
// when one of them is nonzero.
std::string DescribeUser(const std::string& bytes) {
  if (bytes.size() != sizeof(NatterUserRecord)) return Opaque("user", bytes);
  NatterUserRecord r;
  memcpy(&r, bytes.data(), sizeof r);
  std::string s = "user={id=" + Num(r.id) + " attribute=" + Num(r.attribute) +
                  " statusDetail=" + Num(r.statusDetail) + " kind=" + HexByte(r.kind) + " status=" + Num(r.status) +
                  " name=" + RecordText(r.name, sizeof r.name) +
                  " statusText=" + RecordText(r.statusText, sizeof r.statusText);
  if (!IsAllZero(r.spare, sizeof r.spare)) {
    s += " spare=" + Hex(reinterpret_cast<const char*>(r.spare), sizeof r.spare);
  }
  return s + "}";
}

// Same rule as DescribeUser: an exact size match is decoded, any other size prints as opaque hex.
std::string DescribeMember(const std::string& bytes) {
  if (bytes.size() != sizeof(NatterMemberEntry)) return Opaque("member", bytes);
  NatterMemberEntry e;
  memcpy(&e, bytes.data(), sizeof e);
  return "member={id=" + Num(e.id) + " status=" + Num(e.status) + " statusDetail=" + Num(e.statusDetail) +
         " kind=" + HexByte(e.kind) + " name=" + RecordText(e.name, sizeof e.name) + "}";
}

// Reads four bytes as little-endian: the loop starts at the highest byte, so 01 00 00 00 gives 1.
// Callers check the size first (12 or 4), so at+4 never passes the end.
int32_t Int32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

// The fields of one body, decoded, and the reading position of a layout.
class Fields {
 public:
  // Every field gets an entry, an empty one as an empty string, so positions line up with the
  // layout that DescribeMessage expects.
  explicit Fields(const TBlock& body) {
    msUserDataSplit split(&body);
    while (split.data != nullptr) {
      std::string bytes;
      if (!split.IsEmpty()) {
        // The buffer gets room for one byte beyond the decoded length, then is cut to the count
        // that ReadField reports.
        bytes.assign(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(split.length))) + 1, '\0');
        const int32_t n = ReadField(split, &bytes[0], static_cast<int32_t>(bytes.size()));
        bytes.resize(static_cast<size_t>(n));
      }
      fields_.push_back(bytes);
      split.NextField();
    }
  }

  bool More() const { return next_ < fields_.size(); }
  // Take does not check bounds; each caller checks More() first.
  const std::string& Take() { return fields_[next_++]; }
  // Fields that no layout claimed: fieldN(length)=hex, N counted from 1.
  void DescribeRest(std::vector<std::string>& out) {
    // Numbers fields by their absolute position: if a layout took two fields, the first leftover
    // prints as field3.
    for (; next_ < fields_.size(); ++next_) out.push_back(Opaque("field" + Num(static_cast<int64_t>(next_ + 1)), fields_[next_]));
  }

 private:
  std::vector<std::string> fields_;
  size_t next_ = 0;
};

// Quotes every byte of the field, including any NULs.
std::string TextField(const std::string& name, const std::string& bytes) {
  return name + "=" + QuoteGbk(bytes.data(), bytes.size());
}

// A group on the wire: head (12 bytes), name, text.
void DescribeGroup(Fields& fields, std::vector<std::string>& out) {
  // Takes the head without checking; callers call DescribeGroup only when More() is true. A
  // 12-byte head reads as three little-endian int32s; the name and text that follow are optional.
  const std::string head = fields.Take();
  std::string s;
  if (head.size() == 12) {
    s = "group={id=" + Num(Int32At(head, 0)) + " attribute1=" + Num(Int32At(head, 4)) +
        " attribute2=" + Num(Int32At(head, 8));
  } else {
    s = "group={" + Opaque("head", head);
  }
  if (fields.More()) {
    const std::string& name = fields.Take();
    s += " name=" + QuoteGbk(name.data(), name.size());
  }
  if (fields.More()) {
    const std::string& text = fields.Take();
    s += " text=" + QuoteGbk(text.data(), text.size());
  }
  out.push_back(s + "}");
}

// Known prompt kinds are 1 to 3. Any other kind returns nullptr, so callers print the number
// instead, or nothing. S2C_PROMPT uses the same check to keep kPromptFormats[kind - 1] within its
// three entries.
const char* PromptName(int kind) {
  switch (kind) {
    case 1: return "invite-friend";
    case 2: return "join-request";
    case 3: return "invite-to-group";
    default: return nullptr;
  }
}

// What the plug-in shows the player for an S2C_ERROR code.
std::string Notice(int16_t code) {
  // Codes 1 to kKnownErrorCodes index kErrorTexts starting from 0. Any other code, including 0 and
  // negative codes, goes through kErrorUnknownFormat. A negative snprintf result quotes an empty
  // string.
  if (code >= 1 && code <= kKnownErrorCodes) {
    const char* text = kErrorTexts[code - 1];
    return QuoteGbk(text, strlen(text));
  }
  char buf[256];
  const int n = snprintf(buf, sizeof buf, kErrorUnknownFormat, static_cast<int>(code));
  return QuoteGbk(buf, static_cast<size_t>(n < 0 ? 0 : n));
}

bool CarriesLoginKey(int16_t type) { return type == C2S_LOGIN || type == C2S_RELOGIN; }

// The login key field of a C2S_LOGIN body: 4 bytes, or opaque when it has
// another size; its value only when asked for.
std::string LoginKeyField(const std::string& key, bool showKeys) {
  // A 4-byte key decodes to an unsigned value. A key of any other size prints as hex when showKeys
  // is set, and otherwise only its size is shown.
  if (key.size() == 4) {
    return "loginKey=" + (showKeys ? Num(static_cast<uint32_t>(Int32At(key, 0))) : std::string(kHiddenKey));
  }
  if (showKeys) return Opaque("loginKey", key);
  return "loginKey(" + Num(static_cast<int64_t>(key.size())) + ")=" + kHiddenKey;
}

// Adds the header interpretation (head) and the body fields (body) of a frame.
void DescribeMessage(const MsgHeader& h, Fields& fields, bool showKeys, std::vector<std::string>& head,
                     std::vector<std::string>& body) {
  // arg1 and arg2 joined into one 32-bit value. Depending on the type it is read as the key, a
  // player id, a pair, a group id or a member id.
  const int32_t joined = JoinArgs(h.arg1, h.arg2);
  // Each case takes only the fields whose layout it knows. Anything left over is printed by
  // DescribeRest at the end.
  switch (h.type) {
    case C2S_LOGIN:
    case C2S_RELOGIN:
      head.push_back("loginKey=" + (showKeys ? Num(static_cast<uint32_t>(joined)) : std::string(kHiddenKey)));
      // Only C2S_LOGIN carries the key as a body field; for C2S_RELOGIN it is shown from the
      // header alone.
      if (h.type == C2S_LOGIN && fields.More()) body.push_back(LoginKeyField(fields.Take(), showKeys));
      break;
    case S2C_LOGIN_RESULT:
    case S2C_RELOGIN_RESULT:
      head.push_back(h.arg3 == 0 ? "result=accepted" : "result=refused");
      if (h.type == S2C_LOGIN_RESULT && fields.More()) body.push_back(Opaque("profile", fields.Take()));
      break;
    case C2S_PLAYER_6005:
    case C2S_PLAYER_VALUE_6008:
    case C2S_PLAYER_VALUE_6009:
    case C2S_PLAYER_VALUE_6015:
      // When subjectId is 0, the body is read as starting with a name field.
      if (h.subjectId == 0 && fields.More()) body.push_back(TextField("name", fields.Take()));
      break;
    case C2S_GROUP_PLAYER:
      head.push_back("playerId=" + Num(joined));
      if (joined == 0 && fields.More()) body.push_back(TextField("name", fields.Take()));
      break;
    case C2S_CHAT_TEXT:
      if (h.subjectId == 0 && fields.More()) body.push_back(TextField("name", fields.Take()));
      if (fields.More()) body.push_back(TextField("text", fields.Take()));
      break;
    case C2S_OWN_PROFILE:
      if (fields.More()) body.push_back(Opaque("profile", fields.Take()));
      break;
    case C2S_ID_TEXT_6019:
      if (fields.More()) body.push_back(TextField("text", fields.Take()));
      break;
    case C2S_PROMPT_ANSWER: {
      head.push_back("pair=" + Num(joined));
      // arg3 is cast to uint16 first, so a sign-extended value still splits cleanly into its high
      // and low bytes. For example, 0x0201 gives kind 2 (join-request) and answer 1 (yes).
      const int kind = (static_cast<uint16_t>(h.arg3) >> 8) & 0xFF;
      const int answer = static_cast<uint16_t>(h.arg3) & 0xFF;
      const char* prompt = PromptName(kind);
      head.push_back(std::string("prompt=") + (prompt != nullptr ? prompt : Num(kind).c_str()));
      head.push_back(std::string("answer=") + (answer == 1 ? "yes" : answer == 0 ? "no" : Num(answer).c_str()));
      break;
    }
    case S2C_FRIEND_LIST:
      while (fields.More()) body.push_back(DescribeUser(fields.Take()));
      break;
    case S2C_GROUP_LIST:
      while (fields.More()) DescribeGroup(fields, body);
      break;
    case S2C_GROUP_MEMBERS:
      while (fields.More()) body.push_back(DescribeMember(fields.Take()));
      break;
    case S2C_USER_ONLINE:
    case S2C_USER_RECORD:
      if (fields.More()) body.push_back(DescribeUser(fields.Take()));
      break;
    case S2C_CHAT_TEXT:
      // An unknown chat kind adds nothing; its raw value still shows as arg3 in the line.
      switch (h.arg3) {
        case 0: head.push_back("kind=server"); break;
        case 1: head.push_back("kind=private"); break;
        case 2:
          head.push_back("kind=group");
          head.push_back("groupId=" + Num(joined));
          break;
        default: break;
      }
      if (fields.More()) body.push_back(TextField("text", fields.Take()));
      break;
    case S2C_GROUP_MEMBER_CHANGE:
      head.push_back("memberId=" + Num(joined));
      // Only a member who joined carries a member entry in the body; a member who left has only
      // the header.
      if (h.arg3 == 0) {
        head.push_back("change=joined");
        if (fields.More()) body.push_back(DescribeMember(fields.Take()));
      } else if (h.arg3 == 1) {
        head.push_back("change=left");
      }
      break;
    case S2C_USER_STATUS:
      // Kind 0 reads presence from arg1. Kind 2 reads the status from arg1 and the detail from the
      // low byte of arg2: arg2 = -255 is 0xFF01 as a uint16, which gives detail 1.
      if (h.arg3 == 0) {
        head.push_back("change=presence");
        head.push_back(h.arg1 != 0 ? "online=yes" : "online=no");
      } else if (h.arg3 == 1) {
        head.push_back("change=none");
      } else if (h.arg3 == 2) {
        head.push_back("change=status");
        head.push_back("status=" + Num(h.arg1));
        head.push_back("statusDetail=" + Num(static_cast<uint16_t>(h.arg2) & 0xFF));
        if (fields.More()) body.push_back(TextField("statusText", fields.Take()));
      }
      break;
    case S2C_GROUP_CHANGE:
      if (h.arg3 == 0) {
        head.push_back("change=described");
        if (fields.More()) DescribeGroup(fields, body);
      } else if (h.arg3 == 1) {
        head.push_back("change=closed");
      } else if (h.arg3 == 2) {
        head.push_back("change=text");
        if (fields.More()) body.push_back(TextField("text", fields.Take()));
      }
      break;
    case S2C_PROMPT: {
      const char* prompt = PromptName(h.arg3);
      if (prompt != nullptr) head.push_back(std::string("prompt=") + prompt);
      if (fields.More()) {
        const std::string name = fields.Take();
        body.push_back(TextField("name", name));
        if (prompt != nullptr && !name.empty()) {
          // When the name has no NUL, find returns npos and substr keeps the whole name.
          const std::string cut = name.substr(0, name.find('\0'));
          char question[512];
          // The format index is safe here because prompt is non-null only for arg3 values 1 to 3.
          const int n = snprintf(question, sizeof question, kPromptFormats[h.arg3 - 1], cut.c_str());
          head.push_back("question=" + QuoteGbk(question, static_cast<size_t>(n < 0 ? 0 : n)));
        }
      }
      break;
    }
    case S2C_ERROR:
      head.push_back("notice=" + Notice(h.arg3));
      break;
    default:
      break;
  }
  // Always runs, so frames of unknown type and fields that no case claimed still show as fieldN.
  fields.DescribeRest(body);
}

}  // namespace

const char kHiddenKey[] = "<hidden>";

// A linear search of kTypes.
std::string TypeName(int16_t type) {
  for (const TypeEntry& e : kTypes) {
    if (e.type == type) return e.name;
  }
  return "UNKNOWN(" + Num(type) + ")";
}

std::string DescribeFrame(const char* content, size_t n, Direction from, bool showKeys) {
  // In auto mode, a digit right after "#" marks a client frame. With an explicit kClient and no
  // digit, the line shows "#?" and the header is read from position 0; with kServer, a leading
  // digit is read as part of the header.
  const bool digitFirst = n > 0 && content[0] >= '0' && content[0] <= '9';
  const bool client = from == Direction::kAuto ? digitFirst : from == Direction::kClient;
  std::string line = client ? "client" : "server";
  size_t at = 0;
  if (client) {
    if (digitFirst) {
      line += " #";
      line += content[0];
      at = 1;
    } else {
      line += " #?";
    }
  }
  // at is 1 only when n > 0, so n - at never wraps around. Content too short for a header is
  // quoted whole.
  if (n - at < static_cast<size_t>(kEncodedHeaderLength)) {
    return line + " short " + Num(static_cast<int64_t>(n - at)) + " characters " + QuoteBytes(content + at, n - at);
  }

  // The header is the fixed-length encoded prefix; everything after it is the body.
  const TBlock headerText(content + at, kEncodedHeaderLength);
  MsgHeader h;
  DecodeFrameHeader(headerText, &h);
  const TBlock bodyText(content + at + kEncodedHeaderLength,
                        static_cast<int32_t>(n - at - kEncodedHeaderLength));
  Fields fields(bodyText);

  std::vector<std::string> head;
  std::vector<std::string> body;
  DescribeMessage(h, fields, showKeys, head, body);

  // arg1 and arg2 of a login frame are the key's halves.
  const bool hide = CarriesLoginKey(h.type) && !showKeys;
  // The header fields print as the client reads them, before the interpretations in head.
  line += " " + TypeName(h.type) + " subjectId=" + Num(h.subjectId) + " arg1=" + (hide ? kHiddenKey : Num(h.arg1)) +
          " arg2=" + (hide ? kHiddenKey : Num(h.arg2)) + " arg3=" + Num(h.arg3);
  for (const std::string& s : head) line += " " + s;
  // The " |" separator appears only when at least one body field was described.
  if (!body.empty()) {
    line += " |";
    for (const std::string& s : body) line += " " + s;
  }
  return line;
}

StreamInspector::StreamInspector(Options options, Sink sink) : options_(options), sink_(std::move(sink)) {}

// Without a sink, lines are dropped. With offsets on, the prefix is "@", the tag and the offset:
// tag "0:" and offset 42 give "@0:42 ".
void StreamInspector::Emit(uint64_t offset, const std::string& text) {
  if (!sink_) return;
  if (options_.offsets) {
    sink_("@" + options_.offsetTag + std::to_string(offset) + " " + text);
  } else {
    sink_(text);
  }
}

// Every byte is added to garbage_, even those cut from the quoted text.
void StreamInspector::ReportGarbage(uint64_t offset, const char* bytes, size_t n) {
  garbage_ += n;
  std::string shown = QuoteBytes(bytes, n < kShownGarbage ? n : kShownGarbage);
  if (n > kShownGarbage) shown += "...";
  Emit(offset, "garbage " + std::to_string(n) + (n == 1 ? " byte " : " bytes ") + shown);
}

void StreamInspector::Feed(const char* bytes, size_t n) {
  // A call with null or zero bytes adds nothing and only scans pending_ again.
  if (bytes != nullptr && n > 0) pending_.append(bytes, n);
  if (pending_.empty()) return;
  // The scanner skips what lies outside frames; what it skipped between two
  // frames is reported here as garbage. Everything after the last frame is
  // scanned again with the next piece, so the lines do not depend on where
  // the pieces were cut.
  TBlock view(pending_.data(), static_cast<int32_t>(pending_.size()));
  FrameScanner scanner;
  size_t reported = 0;
  for (TBlock* frame = scanner.Start(&view); frame != nullptr; frame = scanner.NextFrame()) {
    // frame->data points just past the "#", so hash is the index of that "#" within pending_.
    const size_t hash = static_cast<size_t>(frame->data - pending_.data()) - 1;
    // Bytes between the end of the last reported frame and this "#" are garbage.
    if (hash > reported) ReportGarbage(pendingOffset_ + reported, pending_.data() + reported, hash - reported);
    ++frames_;
    Emit(pendingOffset_ + hash,
         DescribeFrame(frame->data, static_cast<size_t>(frame->length), options_.from, options_.showKeys));
    // Moves past the "#", the content and the closing byte. For example, "#" at 10 with length 20
    // gives reported = 32.
    reported = hash + 1 + static_cast<size_t>(frame->length) + 1;
  }
  // Only consumed bytes are dropped. Any tail after the last frame, garbage or a partial frame,
  // stays and is scanned again, so each garbage run is reported once: when a later frame follows
  // it, or at Finish.
  pending_.erase(0, reported);
  // Keeps pendingOffset_ at the stream position of pending_[0].
  pendingOffset_ += reported;
}

void StreamInspector::Finish() {
  if (pending_.empty()) return;
  // Only the last "#" can still start a frame, and only when neither a "!"
  // (which made it a candidate too short for a header) nor a NUL follows it.
  size_t open = pending_.rfind('#');
  // The std::string is built with length 2, so the NUL is one of the searched characters; a plain
  // "!\0" literal would end at the NUL.
  if (open != std::string::npos && pending_.find_first_of(std::string("!\0", 2), open) != std::string::npos) {
    open = std::string::npos;
  }
  // Everything before the open "#" is garbage; with no open "#", all of pending_ is.
  const size_t garbageEnd = open == std::string::npos ? pending_.size() : open;
  if (garbageEnd > 0) ReportGarbage(pendingOffset_, pending_.data(), garbageEnd);
  if (open != std::string::npos) {
    const size_t n = pending_.size() - open;
    std::string shown = QuoteBytes(pending_.data() + open, n < kShownGarbage ? n : kShownGarbage);
    if (n > kShownGarbage) shown += "...";
    Emit(pendingOffset_ + open, "incomplete " + std::to_string(n) + (n == 1 ? " byte " : " bytes ") + shown);
  }
  // pending_ is left empty with the offset at the end of the stream, so a later Feed continues the
  // offsets from there.
  pendingOffset_ += pending_.size();
  pending_.clear();
}

}  // namespace inspect
}  // namespace natter
