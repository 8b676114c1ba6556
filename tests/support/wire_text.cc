/*
 * Builds the wire text that tests compare with or feed in. Encode and Decode size a string from
 * the codec's length functions, let the codec write into it, and shrink it to the count the codec
 * returns. Records start zeroed, are filled field by field and turned into raw bytes with Bytes.
 * Frames put the encoded header and the '/'-joined encoded fields between "#" and "!".
 */
#include "support/wire_text.h"

#include <string.h>

#include <algorithm>

#include "wire/codec.h"

namespace natter {
namespace testing {

namespace {

// A max larger than the text keeps the whole text.
std::string CutText(const std::string& text, size_t max) { return text.substr(0, std::min(text.size(), max)); }

}  // namespace

std::string Encode(const std::string& bytes) {
  // The extra byte is room for the NUL the codec writes after the text; the resize to the returned
  // count drops it.
  std::string out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(bytes.size()))) + 1, '\0');
  int written = SixBitEncode(bytes.data(), &out[0], static_cast<uint32_t>(bytes.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string Decode(const std::string& text) {
  std::string out(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(text.size()))) + 1, '\0');
  int written = SixBitDecode(text.data(), &out[0], static_cast<uint32_t>(text.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

MsgHeader Header(int16_t type, int32_t subjectId, int16_t arg1, int16_t arg2, int16_t arg3) {
  MsgHeader h{};
  h.subjectId = subjectId;
  h.type = type;
  h.arg1 = arg1;
  h.arg2 = arg2;
  h.arg3 = arg3;
  return h;
}

std::string EncodeHeader(const MsgHeader& header) { return Encode(Bytes(header)); }

MsgHeader DecodeHeader(const std::string& text) {
  MsgHeader h{};
  // Text shorter than an encoded header leaves the all-zero header rather than a partly decoded
  // one.
  if (text.size() >= static_cast<size_t>(kEncodedHeaderLength)) {
    // Only the header's characters are read, so fields after it in a frame are ignored.
    SixBitDecode(text.data(), &h, kEncodedHeaderLength, sizeof(MsgHeader));
  }
  return h;
}

namespace {

std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    // No separator before the first field or after the last; no fields give an empty string.
    if (i > 0) out += '/';
    out += Encode(fields[i]);
  }
  return out;
}

}  // namespace

std::string Frame(const MsgHeader& header, const std::vector<std::string>& fields) {
  return "#" + EncodeHeader(header) + JoinFields(fields) + "!";
}

std::string ClientFrame(int digit, const MsgHeader& header, const std::vector<std::string>& fields,
                        bool slashAfterLast) {
  // std::to_string writes 12 as two characters, so only 0 to 9 give a single digit.
  return "#" + std::to_string(digit) + EncodeHeader(header) + JoinFields(fields) + (slashAfterLast ? "/" : "") +
         "!";
}

std::string Int32Bytes(int32_t value) { return Bytes(value); }

std::string UserRecordBytes(int32_t id, uint8_t kind, const std::string& name, const std::string& statusText,
                            int16_t status, uint8_t statusDetail, int16_t attribute) {
  NatterUserRecord r;
  // Zeroing first makes padding and unused name bytes zero, so the same arguments always give the
  // same bytes.
  memset(&r, 0, sizeof r);
  r.id = id;
  r.attribute = attribute;
  r.statusDetail = statusDetail;
  r.kind = kind;
  r.status = status;
  // Cutting to one less than the array leaves at least one zero byte after the name.
  std::string n = CutText(name, sizeof r.name - 1);
  std::string t = CutText(statusText, sizeof r.statusText - 1);
  memcpy(r.name, n.data(), n.size());
  memcpy(r.statusText, t.data(), t.size());
  return Bytes(r);
}

std::string MemberEntryBytes(int32_t id, uint8_t kind, const std::string& name, int16_t status,
                             uint8_t statusDetail) {
  NatterMemberEntry e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.status = status;
  e.statusDetail = statusDetail;
  e.kind = kind;
  std::string n = CutText(name, sizeof e.name - 1);
  memcpy(e.name, n.data(), n.size());
  return Bytes(e);
}

std::string GroupHeadBytes(int32_t id, int32_t attribute1, int32_t attribute2) {
  // Three 4-byte values laid end to end make the 12 bytes.
  return Int32Bytes(id) + Int32Bytes(attribute1) + Int32Bytes(attribute2);
}

}  // namespace testing
}  // namespace natter
