/*
 * Builds a sample chat-protocol conversation as raw bytes and pairs each piece with the line
 * natter-inspect is expected to print for it. Small helpers turn headers, fixed-size records and
 * GBK texts into byte strings. Built hands these to BuildClientFrame along with the file-level
 * sequence counter and encode pool. ServerFrame reuses the same builder, then restores the counter
 * and strips the digit. Exchange restarts the counter first, so repeated calls give identical
 * bytes, and restarts it again before the reconnect. The expected lines number client frames 1 to
 * 9 and then start over at 1 without a restart.
 */
#include "exchange.h"

#include <string.h>

#include <stdexcept>

#include "docs/gbk.h"
#include "natter.h"
#include "wire/frame.h"
#include "wire/protocol.h"

namespace natter {
namespace testing {

namespace {

// Every argument left out stays zero, so H(type) alone gives the header that the expected lines
// print as subjectId=0 arg1=0 arg2=0 arg3=0.
MsgHeader H(int16_t type, int32_t subjectId = 0, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0) {
  MsgHeader h{};
  h.subjectId = subjectId;
  h.type = type;
  h.arg1 = arg1;
  h.arg2 = arg2;
  h.arg3 = arg3;
  return h;
}

template <typename T>
std::string Bytes(const T& value) {
  // Copies the object's own bytes in host order, sizeof value of them, so an int32_t gives exactly
  // 4 bytes and a record gives its full fixed size.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Copies at most size - 1 bytes and writes no terminator itself, so the caller must zero the
// buffer first. For a 16-byte buffer and a 20-byte text, 15 bytes are copied and the zero in the
// last byte stays.
void CopyText(char* to, size_t size, const std::string& text) {
  memcpy(to, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

std::string User(int32_t id, uint8_t kind, const std::string& name, const std::string& statusText = "",
                 int16_t status = 0, int16_t attribute = 0) {
  // memset clears the whole record, padding included, so two records built from the same values
  // give the same bytes and every text field stays zero-terminated.
  NatterUserRecord r;
  memset(&r, 0, sizeof r);
  r.id = id;
  r.attribute = attribute;
  r.kind = kind;
  r.status = status;
  // The size limit applies to the text after Gbk has converted it, not to the UTF-8 source length.
  CopyText(r.name, sizeof r.name, Gbk(name));
  CopyText(r.statusText, sizeof r.statusText, Gbk(statusText));
  return Bytes(r);
}

// Same pattern as User for the shorter member entry, which has no attribute or status text.
std::string Member(int32_t id, uint8_t kind, const std::string& name, int16_t status = 0) {
  NatterMemberEntry e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.status = status;
  e.kind = kind;
  CopyText(e.name, sizeof e.name, Gbk(name));
  return Bytes(e);
}

// The 12-byte head of a group entry: three 4-byte integers. The group's name and text follow it as
// separate slash-separated fields.
std::string GroupHead(int32_t id, int32_t attribute1 = 0, int32_t attribute2 = 0) {
  return Bytes(id) + Bytes(attribute1) + Bytes(attribute2);
}

// Bytes 0 and 4 are set and the rest stays zero. With fifth=7, the expected line reads
// profile(168)=2a00000007.
std::string Profile(uint8_t fifth) {
  std::string p(NATTER_OWN_PROFILE_SIZE, '\0');
  p[0] = 0x2a;
  p[4] = static_cast<char>(fifth);
  return p;
}

// slashAfter decides whether the builder writes "/" after this segment. ServerFrame sets it on
// every field except the last.
struct Segment {
  std::string bytes;
  bool slashAfter;
};

// A frame as the plug-in's frame builder writes it, with the next digit.
// The client's frame digits and encode buffers.
SequenceCounter sequence;
// These objects live across calls to Exchange, which is why Exchange restarts the counter before
// building anything.
UserGlobeBlock pool;

// Each FrameSegment points into its Segment's string, so the segments must outlive the build call;
// they do, because they are held by const reference until Built returns. A failed build throws
// instead of returning an empty frame.
std::string Built(const MsgHeader& header, const std::vector<Segment>& segments) {
  std::vector<FrameSegment> raw;
  for (const Segment& s : segments) {
    raw.push_back(FrameSegment{s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), s.slashAfter});
  }
  TBlock out;
  // Every client frame consumes one digit from the counter.
  const int32_t n = BuildClientFrame(out, pool, sequence.Next(), header, raw.data(), static_cast<int>(raw.size()));
  if (n <= 0) throw std::runtime_error("BuildClientFrame failed");
  // Exactly out.length bytes are taken from out.data, so embedded zero bytes survive.
  return std::string(out.data, static_cast<size_t>(out.length));
}

// With no segments the frame carries only the header.
std::string ClientFrame(const MsgHeader& header, const std::vector<Segment>& segments = {}) {
  return Built(header, segments);
}

// A server frame: the same grammar without the sequence digit, fields
// separated by "/".
std::string ServerFrame(const MsgHeader& header, const std::vector<std::string>& fields = {}) {
  std::vector<Segment> segments;
  // The slash flag is true for every field except the last. Three fields give true, true, false,
  // so no slash comes before the closing byte.
  for (size_t i = 0; i < fields.size(); ++i) segments.push_back(Segment{fields[i], i + 1 < fields.size()});
  // Built advances the counter; restoring the saved copy means server frames never use up a client
  // digit.
  const SequenceCounter saved = sequence;
  std::string frame = Built(header, segments);
  sequence = saved;
  // The byte at index 1, right after the opening byte, is the sequence digit, and a server frame
  // has none.
  return frame.erase(1, 1);
}

// Tags a piece as written by the client; S reuses it and only changes the side.
Piece C(std::string bytes, std::string line) {
  Piece p;
  p.from = Side::kClient;
  p.bytes = std::move(bytes);
  p.line = std::move(line);
  return p;
}

Piece S(std::string bytes, std::string line) {
  Piece p = C(std::move(bytes), std::move(line));
  p.from = Side::kServer;
  return p;
}

}  // namespace

// The pieces are pushed in the order they are written, and per-side order is what both the stream
// tests and the capture recording replay.
std::vector<Piece> Exchange() {
  constexpr int32_t kAlice = 10005;
  constexpr uint32_t kKey = 55555;
  // The key travels split over arg1 and arg2. 55555 is 0xD903, which reads as -9981 as an int16_t,
  // and its high half is 0.
  const int16_t keyLow = LowHalf(static_cast<int32_t>(kKey));
  const int16_t keyHigh = HighHalf(static_cast<int32_t>(kKey));

  // Without the restart, a second call to Exchange would continue numbering from where the last
  // call stopped, and the "#n" in the expected lines would no longer match.
  sequence.Restart();
  std::vector<Piece> x;

  // The capture starts in the middle of a frame.
  x.push_back(C("<<<<<<!", R"(garbage 7 bytes "<<<<<<!")"));
  // The key is sent twice, in the header halves and as a 4-byte body field, and the expected line
  // hides both.
  x.push_back(C(ClientFrame(H(C2S_LOGIN, kAlice, keyLow, keyHigh), {{Bytes(kKey), false}}),
                "client #1 C2S_LOGIN subjectId=10005 arg1=<hidden> arg2=<hidden> arg3=0 loginKey=<hidden> | "
                "loginKey=<hidden>"));
  x.push_back(S(ServerFrame(H(S2C_LOGIN_RESULT), {Profile(7)}),
                "server S2C_LOGIN_RESULT subjectId=0 arg1=0 arg2=0 arg3=0 result=accepted | profile(168)=2a00000007"));
  x.push_back(C(ClientFrame(H(C2S_GET_GROUP_LIST, kAlice)),
                "client #2 C2S_GET_GROUP_LIST subjectId=10005 arg1=0 arg2=0 arg3=0"));
  x.push_back(C(ClientFrame(H(C2S_GET_FRIEND_LIST, kAlice)),
                "client #3 C2S_GET_FRIEND_LIST subjectId=10005 arg1=0 arg2=0 arg3=0"));
  // arg3=2 matches the two groups. Each group takes three fields: head, name and text.
  x.push_back(S(ServerFrame(H(S2C_GROUP_LIST, 0, 0, 0, 2), {GroupHead(20001, 1), Gbk("茶馆"), Gbk("欢迎来到茶馆"),
                                                         GroupHead(20002), "Raiders", "Tuesday 8pm"}),
                "server S2C_GROUP_LIST subjectId=0 arg1=0 arg2=0 arg3=2 | "
                R"(group={id=20001 attribute1=1 attribute2=0 name="茶馆" text="欢迎来到茶馆"} )"
                R"(group={id=20002 attribute1=0 attribute2=0 name="Raiders" text="Tuesday 8pm"})"));
  // Server-side bytes outside any frame. Together with the 5-byte piece later on, they make up the
  // server stream's 11 garbage bytes.
  x.push_back(S("junk\r\n", R"(garbage 6 bytes "junk\r\n")"));
  Piece friends = S(ServerFrame(H(S2C_FRIEND_LIST, 0, 0, 0, 2),
                                {User(10001, 0x81, "张伟", "在线", 1), User(10006, 0x01, "bob")}),
                    "server S2C_FRIEND_LIST subjectId=0 arg1=0 arg2=0 arg3=2 | "
                    R"(user={id=10001 attribute=0 statusDetail=0 kind=0x81 status=1 name="张伟" statusText="在线"} )"
                    R"(user={id=10006 attribute=0 statusDetail=0 kind=0x01 status=0 name="bob" statusText=""})");
  // record_pcap.py writes this frame in two parts, cut after 40 bytes, so the capture holds a
  // frame spread over two segments.
  friends.splitAt = 40;
  x.push_back(friends);
  x.push_back(C(ClientFrame(H(C2S_FRIEND_LIST_RECEIVED, kAlice)),
                "client #4 C2S_FRIEND_LIST_RECEIVED subjectId=10005 arg1=0 arg2=0 arg3=0"));
  x.push_back(C(ClientFrame(H(C2S_GET_GROUP_MEMBERS, 20001)),
                "client #5 C2S_GET_GROUP_MEMBERS subjectId=20001 arg1=0 arg2=0 arg3=0"));
  x.push_back(S(ServerFrame(H(S2C_GROUP_MEMBERS, 20001), {Member(10001, 0x80, "张伟", 1), Member(10005, 0x80, "alice")}),
                "server S2C_GROUP_MEMBERS subjectId=20001 arg1=0 arg2=0 arg3=0 | "
                R"(member={id=10001 status=1 statusDetail=0 kind=0x80 name="张伟"} )"
                R"(member={id=10005 status=0 statusDetail=0 kind=0x80 name="alice"})"));
  x.push_back(S(ServerFrame(H(S2C_USER_ONLINE), {User(10002, 0x01, "李娜")}),
                "server S2C_USER_ONLINE subjectId=0 arg1=0 arg2=0 arg3=0 | "
                R"(user={id=10002 attribute=0 statusDetail=0 kind=0x01 status=0 name="李娜" statusText=""})"));
  // Among the chat frames below, arg3 selects the kind in the expected lines: 1 is private, 2 is
  // group (groupId from arg1), and 0 is server.
  x.push_back(S(ServerFrame(H(S2C_CHAT_TEXT, 10001, 0, 0, 1), {Gbk("你好，alice！")}),
                R"(server S2C_CHAT_TEXT subjectId=10001 arg1=0 arg2=0 arg3=1 kind=private | text="你好，alice！")"));
  x.push_back(C(ClientFrame(H(C2S_CHAT_TEXT, 10001), {{Gbk("你好，张伟"), false}}),
                R"(client #6 C2S_CHAT_TEXT subjectId=10001 arg1=0 arg2=0 arg3=0 | text="你好，张伟")"));
  // Two segments with a slash between them: the expected line reads the first as a name and the
  // second as the text.
  x.push_back(C(ClientFrame(H(C2S_CHAT_TEXT, 0), {{Gbk("李娜"), true}, {Gbk("晚上好"), false}}),
                R"(client #7 C2S_CHAT_TEXT subjectId=0 arg1=0 arg2=0 arg3=0 | name="李娜" text="晚上好")"));
  x.push_back(S(ServerFrame(H(S2C_CHAT_TEXT, 10002, 20001, 0, 2), {Gbk("大家晚上好")}),
                "server S2C_CHAT_TEXT subjectId=10002 arg1=20001 arg2=0 arg3=2 kind=group groupId=20001 | "
                R"(text="大家晚上好")"));
  x.push_back(S(ServerFrame(H(S2C_CHAT_TEXT), {Gbk("服务器将于今晚维护")}),
                R"(server S2C_CHAT_TEXT subjectId=0 arg1=0 arg2=0 arg3=0 kind=server | text="服务器将于今晚维护")"));
  // arg1=5 and arg3=1 print as prompt=invite-friend, and the name field is also filled into the
  // question text.
  x.push_back(S(ServerFrame(H(S2C_PROMPT, 10006, 5, 0, 1), {"bob"}),
                "server S2C_PROMPT subjectId=10006 arg1=5 arg2=0 arg3=1 prompt=invite-friend "
                R"(question="玩家 bob 邀请你加为好友." | name="bob")"));
  // arg3 0x0101 is 257, printed with pair=5 taken from arg1 and answer=yes. The reply at 0x0200
  // below prints answer=no.
  x.push_back(C(ClientFrame(H(C2S_PROMPT_ANSWER, 10006, 5, 0, 0x0101)),
                "client #8 C2S_PROMPT_ANSWER subjectId=10006 arg1=5 arg2=0 arg3=257 pair=5 prompt=invite-friend "
                "answer=yes"));
  // Code 6 gets its own piece here, so the loop below skips it.
  x.push_back(S(ServerFrame(H(S2C_ERROR, 0, 0, 0, 6)),
                R"(server S2C_ERROR subjectId=0 arg1=0 arg2=0 arg3=6 notice="访玩家拒绝任何人交为好友!")"));
  // A code with no notice of its own gets the generic message with the code appended.
  x.push_back(S(ServerFrame(H(S2C_ERROR, 0, 0, 0, -5)),
                "server S2C_ERROR subjectId=0 arg1=0 arg2=0 arg3=-5 "
                R"(notice="对不起,游戏出现了一个未知错误!\r\n\r\n错误代码: -5")"));
  // Every notice the plug-in composes for an error code.
  const char* const notices[] = {
      "该用户不存在!", "该群不存在!", "好友数量已满!", "群数量或者群成员数量已满!", "您发送的消息的频率过快!",
      "访玩家拒绝任何人交为好友!", "该玩家不接受任何群的入群邀请!", "该群只允许好友加入!",
      "该玩家只接受好友的入群邀请!", "该玩家不允许任何人入群!", "该玩家拒绝了你的请求!",
      "对不起,你是受限玩家,不能使用该功能."};
  // Codes 1 to 12 map to notices[code - 1], so the array must keep exactly twelve entries in code
  // order.
  for (int16_t code = 1; code <= 12; ++code) {
    if (code == 6) continue;
    x.push_back(S(ServerFrame(H(S2C_ERROR, 0, 0, 0, code)), "server S2C_ERROR subjectId=0 arg1=0 arg2=0 arg3=" +
                                                               std::to_string(code) + " notice=\"" +
                                                               notices[code - 1] + "\""));
  }
  // arg1=20001 and arg3=2 print as prompt=join-request.
  x.push_back(S(ServerFrame(H(S2C_PROMPT, 10002, 20001, 0, 2), {Gbk("李娜")}),
                "server S2C_PROMPT subjectId=10002 arg1=20001 arg2=0 arg3=2 prompt=join-request "
                R"(question="玩家 李娜 请求加进你的群." | name="李娜")"));
  x.push_back(C(ClientFrame(H(C2S_PROMPT_ANSWER, 10002, 20001, 0, 0x0200)),
                "client #9 C2S_PROMPT_ANSWER subjectId=10002 arg1=20001 arg2=0 arg3=512 pair=20001 "
                "prompt=join-request answer=no"));
  x.push_back(S(ServerFrame(H(S2C_PROMPT, 10001, 1, 2, 3), {Gbk("张伟")}),
                "server S2C_PROMPT subjectId=10001 arg1=1 arg2=2 arg3=3 prompt=invite-to-group "
                R"(question="玩家 张伟 邀请你进群." | name="张伟")"));
  // No restart happened, yet this is "#1": the expected digits run 1 to 9 and then wrap.
  x.push_back(C(ClientFrame(H(C2S_GROUP_PLAYER, 20002, 10006, 0, 1)),
                "client #1 C2S_GROUP_PLAYER subjectId=20002 arg1=10006 arg2=0 arg3=1 playerId=10006"));
  x.push_back(C(ClientFrame(H(C2S_PLAYER_6005, 0), {{"bob", true}}),
                R"(client #2 C2S_PLAYER_6005 subjectId=0 arg1=0 arg2=0 arg3=0 | name="bob")"));
  x.push_back(C(ClientFrame(H(C2S_PLAYER_VALUE_6008, 10006, 0, 0, 7)),
                "client #3 C2S_PLAYER_VALUE_6008 subjectId=10006 arg1=0 arg2=0 arg3=7"));
  x.push_back(C(ClientFrame(H(C2S_SET_USER_KIND, 10006, 0, 0, 3)),
                "client #4 C2S_SET_USER_KIND subjectId=10006 arg1=0 arg2=0 arg3=3"));
  // arg3=0 prints as change=joined and carries the member entry. arg3=1 below prints as
  // change=left with no body.
  x.push_back(S(ServerFrame(H(S2C_GROUP_MEMBER_CHANGE, 20002, 10006, 0, 0), {Member(10006, 0x80, "bob")}),
                "server S2C_GROUP_MEMBER_CHANGE subjectId=20002 arg1=10006 arg2=0 arg3=0 memberId=10006 "
                R"(change=joined | member={id=10006 status=0 statusDetail=0 kind=0x80 name="bob"})"));
  x.push_back(S(ServerFrame(H(S2C_GROUP_MEMBER_CHANGE, 20002, 10006, 0, 1)),
                "server S2C_GROUP_MEMBER_CHANGE subjectId=20002 arg1=10006 arg2=0 arg3=1 memberId=10006 change=left"));
  // Under S2C_GROUP_CHANGE, arg3 0 sends a whole group entry (described), 2 sends only the text,
  // and 1 means closed with no body.
  x.push_back(S(ServerFrame(H(S2C_GROUP_CHANGE, 20003, 0, 0, 0), {GroupHead(20003), Gbk("新群"), Gbk("大家好")}),
                "server S2C_GROUP_CHANGE subjectId=20003 arg1=0 arg2=0 arg3=0 change=described | "
                R"(group={id=20003 attribute1=0 attribute2=0 name="新群" text="大家好"})"));
  x.push_back(S(ServerFrame(H(S2C_GROUP_CHANGE, 20001, 0, 0, 2), {Gbk("今晚八点集合")}),
                R"(server S2C_GROUP_CHANGE subjectId=20001 arg1=0 arg2=0 arg3=2 change=text | text="今晚八点集合")"));
  x.push_back(S(ServerFrame(H(S2C_GROUP_CHANGE, 20002, 0, 0, 1)),
                "server S2C_GROUP_CHANGE subjectId=20002 arg1=0 arg2=0 arg3=1 change=closed"));
  // arg1 gives status=3. arg2 0x0107 (263) shows as statusDetail=7, its low byte, and arg3=2
  // prints as change=status.
  x.push_back(S(ServerFrame(H(S2C_USER_STATUS, 10001, 3, 0x0107, 2), {Gbk("忙碌")}),
                "server S2C_USER_STATUS subjectId=10001 arg1=3 arg2=263 arg3=2 change=status status=3 statusDetail=7 | "
                R"(statusText="忙碌")"));
  // arg3=0 prints as change=presence, and the zero arguments read as online=no.
  x.push_back(S(ServerFrame(H(S2C_USER_STATUS, 10002, 0, 0, 0)),
                "server S2C_USER_STATUS subjectId=10002 arg1=0 arg2=0 arg3=0 change=presence online=no"));
  x.push_back(S(ServerFrame(H(S2C_USER_RESET, 10006)), "server S2C_USER_RESET subjectId=10006 arg1=0 arg2=0 arg3=0"));
  x.push_back(C(ClientFrame(H(C2S_GET_USER, 10009)), "client #5 C2S_GET_USER subjectId=10009 arg1=0 arg2=0 arg3=0"));
  // The only record here with a nonzero attribute, 3, which shows as attribute=3.
  x.push_back(S(ServerFrame(H(S2C_USER_RECORD), {User(10009, 0x0c, "王芳", "", 0, 3)}),
                "server S2C_USER_RECORD subjectId=0 arg1=0 arg2=0 arg3=0 | "
                R"(user={id=10009 attribute=3 statusDetail=0 kind=0x0c status=0 name="王芳" statusText=""})"));
  // The client sends a profile back whose fifth byte differs from the one in the login result.
  x.push_back(C(ClientFrame(H(C2S_OWN_PROFILE), {{Profile(8), false}}),
                "client #6 C2S_OWN_PROFILE subjectId=0 arg1=0 arg2=0 arg3=0 | profile(168)=2a00000008"));
  x.push_back(C(ClientFrame(H(C2S_ID_TEXT_6019, 7), {{Gbk("签名"), false}}),
                R"(client #7 C2S_ID_TEXT_6019 subjectId=7 arg1=0 arg2=0 arg3=0 | text="签名")"));
  x.push_back(C(ClientFrame(H(C2S_ID_6006, 42)), "client #8 C2S_ID_6006 subjectId=42 arg1=0 arg2=0 arg3=0"));
  x.push_back(C(ClientFrame(H(C2S_PLAYER_VALUE_6009, 0, 0, 0, 2), {{Gbk("张伟"), true}}),
                R"(client #9 C2S_PLAYER_VALUE_6009 subjectId=0 arg1=0 arg2=0 arg3=2 | name="张伟")"));
  x.push_back(C(ClientFrame(H(C2S_PLAYER_VALUE_6015, 10001, 0, 0, 0x2345)),
                "client #1 C2S_PLAYER_VALUE_6015 subjectId=10001 arg1=0 arg2=0 arg3=9029"));
  // The keepalive and its answer are both header-only frames.
  x.push_back(C(ClientFrame(H(C2S_KEEPALIVE)), "client #2 C2S_KEEPALIVE subjectId=0 arg1=0 arg2=0 arg3=0"));
  x.push_back(S(ServerFrame(H(S2C_KEEPALIVE_ANSWER)), "server S2C_KEEPALIVE_ANSWER subjectId=0 arg1=0 arg2=0 arg3=0"));
  // A "#" ... "!" too short to hold a header.
  x.push_back(S("#<<<!", R"(garbage 5 bytes "#<<<!")"));
  // This frame follows the short garbage piece on the server side; the client stream is unaffected
  // by it.
  x.push_back(C(ClientFrame(H(C2S_PERIODIC, kAlice)), "client #3 C2S_PERIODIC subjectId=10005 arg1=0 arg2=0 arg3=0"));
  // A type with no name prints as UNKNOWN(n), and its fields print as numbered hex dumps: "abc" is
  // 616263.
  x.push_back(S(ServerFrame(H(7005), {"abc"}), "server UNKNOWN(7005) subjectId=0 arg1=0 arg2=0 arg3=0 | field1(3)=616263"));
  x.push_back(S(ServerFrame(H(S2C_RECONNECT)), "server S2C_RECONNECT subjectId=0 arg1=0 arg2=0 arg3=0"));

  // The client drops the connection and logs in again on a new one.
  sequence.Restart();
  // Relogin carries the key only in the header halves and has no body, so its expected line has no
  // "|" part.
  Piece relogin = C(ClientFrame(H(C2S_RELOGIN, kAlice, keyLow, keyHigh)),
                    "client #1 C2S_RELOGIN subjectId=10005 arg1=<hidden> arg2=<hidden> arg3=0 loginKey=<hidden>");
  // The client opens a new connection before writing this piece, which matches the counter restart
  // above.
  relogin.reconnect = true;
  x.push_back(relogin);
  // The sample conversation ends with a relogin result and one more chat text sent on the new
  // connection.
  x.push_back(S(ServerFrame(H(S2C_RELOGIN_RESULT)),
                "server S2C_RELOGIN_RESULT subjectId=0 arg1=0 arg2=0 arg3=0 result=accepted"));
  x.push_back(C(ClientFrame(H(C2S_CHAT_TEXT, 10002), {{Gbk("回来了"), false}}),
                R"(client #2 C2S_CHAT_TEXT subjectId=10002 arg1=0 arg2=0 arg3=0 | text="回来了")"));
  return x;
}

}  // namespace testing
}  // namespace natter
