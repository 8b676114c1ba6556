// Writes the seed corpora of the fuzz targets: real server frames of every
// message type, whole and in typical streams, login answers, and codec
// inputs. Usage: natter_make_corpus DIR (writes DIR/receive, DIR/login,
// DIR/codec; existing files of the same names are replaced).
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "natter.h"
#include "requests/worker_requests.h"
#include "roster/roster.h"
#include "wire/codec.h"
#include "wire/frame.h"

namespace natter {
namespace {

// Offers the encoder one byte more than SixBitEncodedLength reports, then cuts the string to the
// length SixBitEncode returns, so no spare bytes end up in a frame.
std::string Encode(const std::string& bytes) {
  std::string out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(bytes.size()))) + 1, '\0');
  out.resize(static_cast<size_t>(
      SixBitEncode(bytes.data(), &out[0], static_cast<uint32_t>(bytes.size()), static_cast<int>(out.size()))));
  return out;
}

// Copies the object's bytes as they lie in memory, so byte order and any padding of the build
// machine go into the corpus file unchanged.
template <typename T>
std::string Raw(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Builds "#", the encoded header, the encoded fields joined by "/", then "!"; with no fields, as
// for a user reset, the frame is just "#", the header and "!". The header takes its members in the
// order subjectId, type, arg1, arg2, arg3.
std::string Frame(int16_t type, int32_t subjectId, int16_t arg1, int16_t arg2, int16_t arg3,
                  std::initializer_list<std::string> fields = {}) {
  MsgHeader h{subjectId, type, arg1, arg2, arg3};
  std::string out = "#" + Encode(Raw(h));
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) out += '/';
    first = false;
    out += Encode(f);
  }
  return out + "!";
}

// Zeroes the whole record first so that spare bytes and padding are written as zeros. Copying at
// most size-1 bytes keeps the last byte zero, so a name longer than 23 bytes is cut and stays
// NUL-terminated. The status is always 3.
std::string User(int32_t id, uint8_t kind, const char* name, const char* statusText = "") {
  NatterUserRecord r;
  memset(&r, 0, sizeof r);
  r.id = id;
  r.kind = kind;
  r.status = 3;
  strncpy(r.name, name, sizeof r.name - 1);
  strncpy(r.statusText, statusText, sizeof r.statusText - 1);
  return Raw(r);
}

// Same zeroing and truncation as User, for a 32-byte member entry.
std::string Member(int32_t id, uint8_t kind, const char* name) {
  NatterMemberEntry e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.kind = kind;
  strncpy(e.name, name, sizeof e.name - 1);
  return Raw(e);
}

// Only the id varies; the other two fields are always 1 and 2.
std::string Head(int32_t id) {
  GroupHead h{id, 1, 2};
  return Raw(h);
}

// Returns false when the file cannot be opened (reported with perror), when fewer bytes were
// written than asked, or when closing fails. The file is closed even after a short write.
bool Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    return false;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace
}  // namespace natter

// Exits with 2 on a wrong argument count and with 1 when any file failed to be written.
int main(int argc, char** argv) {
  using namespace natter;
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string receive = root + "/receive", login = root + "/login", codec = root + "/codec";
  // The results of mkdir are ignored, so directories that already exist are fine; a directory that
  // could not be made shows up later as a failed fopen.
  for (const std::string& d : {root, receive, login, codec}) mkdir(d.c_str(), 0755);

  const std::string gbkHello = "\xc4\xe3\xba\xc3";  // a GBK greeting
  struct Named {
    const char* name;
    std::string frames;
  };
  // Each name becomes a file name under DIR/receive.
  const std::vector<Named> frames = {
      {"friend_list", Frame(S2C_FRIEND_LIST, 0, 0, 0, 2, {User(5, 1, "alice", "away"), User(6, 0x82, "bob")})},
      {"group_list", Frame(S2C_GROUP_LIST, 0, 0, 0, 2, {Head(30), "dragons", "raid at nine", Head(10), "guild", ""})},
      {"group_members", Frame(S2C_GROUP_MEMBERS, 30, 0, 0, 0, {Member(5, 0x80, "alice"), Member(7, 0, "carol")})},
      {"user_online", Frame(S2C_USER_ONLINE, 0, 0, 0, 0, {User(8, 5, "dave")})},
      {"chat_server", Frame(S2C_CHAT_TEXT, 0, 0, 0, 0, {"server restarts soon"})},
      {"chat_private", Frame(S2C_CHAT_TEXT, 5, 0, 0, 1, {gbkHello})},
      {"chat_group", Frame(S2C_CHAT_TEXT, 5, 1, 2, 2, {"hello group"})},
      {"user_reset", Frame(S2C_USER_RESET, 5, 0, 0, 0)},
      {"member_joined", Frame(S2C_GROUP_MEMBER_CHANGE, 30, 9, 0, 0, {Member(9, 0x80, "erin")})},
      {"member_left", Frame(S2C_GROUP_MEMBER_CHANGE, 30, 9, 0, 1)},
      {"player_left", Frame(S2C_GROUP_MEMBER_CHANGE, 30, 1000 & 0xFFFF, 0, 1)},
      {"user_record", Frame(S2C_USER_RECORD, 0, 0, 0, 0, {User(77, 1, "frank")})},
      {"status_online", Frame(S2C_USER_STATUS, 5, 1, 0, 0)},
      {"status_text", Frame(S2C_USER_STATUS, 5, 4, 7, 2, {"in a dungeon"})},
      {"group_described", Frame(S2C_GROUP_CHANGE, 0, 0, 0, 0, {Head(40), "new group", "welcome"})},
      {"group_closed", Frame(S2C_GROUP_CHANGE, 30, 0, 0, 1)},
      {"group_text", Frame(S2C_GROUP_CHANGE, 30, 0, 0, 2, {"meet at the gate"})},
      {"prompt_invite", Frame(S2C_PROMPT, 5, 3, 0, 1, {"alice"})},
      {"prompt_group", Frame(S2C_PROMPT, 5, 3, 0, 3, {"bob"})},
      {"error_known", Frame(S2C_ERROR, 0, 0, 0, 4)},
      {"error_unknown", Frame(S2C_ERROR, 0, 0, 0, 99)},
      {"keepalive_answer", Frame(S2C_KEEPALIVE_ANSWER, 0, 0, 0, 0)},
      {"reconnect_between",
       Frame(S2C_CHAT_TEXT, 0, 0, 0, 0, {"before"}) + Frame(S2C_RECONNECT, 0, 0, 0, 0) +
           Frame(S2C_CHAT_TEXT, 0, 0, 0, 0, {"after"})},
      {"stranger_then_record",
       Frame(S2C_CHAT_TEXT, 77, 0, 0, 1, {"who am i"}) + Frame(S2C_CHAT_TEXT, 77, 0, 0, 1, {"second"}) +
           Frame(S2C_USER_RECORD, 0, 0, 0, 0, {User(77, 1, "frank")})},
      {"junk_between", "xx" + Frame(S2C_CHAT_TEXT, 0, 0, 0, 0, {"a"}) + "!!#short!" + std::string(1, '\0') +
                           "#" + Frame(S2C_ERROR, 0, 0, 0, 2) + "yy#<<<<"},
  };
  // Every sample in table order, so the reconnect and junk samples also appear in the middle of a
  // longer stream.
  std::string session;
  for (const Named& f : frames) session += f.frames;
  bool ok = true;
  // Byte 0: the host (checking), byte 1: the read sizes' seed.
  for (const Named& f : frames) ok &= Write(receive, f.name, std::string("\x00\x01", 2) + f.frames);
  // 0x02 selects the calling-back host and 0x01 the silent one; the seeds differ so the two
  // sessions are cut into reads differently.
  ok &= Write(receive, "session_calling_back", std::string("\x02\x07", 2) + session);
  ok &= Write(receive, "session_silent", std::string("\x01\x2a", 2) + session);

  // Byte 0: the host and the exchange (0x0C: re-login).
  std::string profile(NATTER_OWN_PROFILE_SIZE, '\0');
  // Since 7 is odd, i*7+1 taken mod 256 never repeats over 168 bytes (byte 0 is 1, byte 1 is 8,
  // byte 37 is 4), so a shifted or misplaced copy of the profile differs from it.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<char>(i * 7 + 1);
  const struct {
    const char* name;
    char flags;
    std::string answer;
  } answers[] = {
      {"accepted", 0, Frame(S2C_LOGIN_RESULT, 1000, 0, 0, 0, {profile})},
      {"accepted_short_profile", 0, Frame(S2C_LOGIN_RESULT, 1000, 0, 0, 0, {"abcdefghij"})},
      {"accepted_then_frames", 2, Frame(S2C_LOGIN_RESULT, 1000, 0, 0, 0) + frames[0].frames + frames[5].frames},
      {"refused", 0, Frame(S2C_LOGIN_RESULT, 1000, 0, 0, 1)},
      {"wrong_type", 0, Frame(S2C_RELOGIN_RESULT, 1000, 0, 0, 0)},
      {"junk_then_accepted", 0, "garbage!!#short!" + Frame(S2C_LOGIN_RESULT, 1000, 0, 0, 0, {profile})},
      {"relogin_accepted", 0x0C, Frame(S2C_RELOGIN_RESULT, 1000, 0, 0, 0) + frames[4].frames},
      {"relogin_refused", 0x0C, Frame(S2C_RELOGIN_RESULT, 1000, 0, 0, 2)},
  };
  for (const auto& a : answers) ok &= Write(login, a.name, std::string(1, a.flags) + a.answer);

  // Byte 0: room and segment seed; bytes 1-12: a header; then data.
  const MsgHeader header{4711, C2S_CHAT_TEXT, 1, 2, 3};
  ok &= Write(codec, "chat_text", std::string(1, '\x05') + Raw(header) + "hello" + gbkHello);
  ok &= Write(codec, "user_record", std::string(1, '\x21') + Raw(header) + User(5, 1, "alice", "away"));
  ok &= Write(codec, "profile", std::string(1, '\x40') + Raw(header) + profile);
  // No header is added here, so the bytes read as the header are 0 to 11 and the data is 12 to
  // 255.
  ok &= Write(codec, "all_bytes", [] {
    std::string s(1, '\x03');
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }());
  if (!ok) return 1;
  printf("corpus written to %s\n", root.c_str());
  return 0;
}
