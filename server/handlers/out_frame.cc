/*
 * Builds server frames. The packed header and each body segment are six-bit encoded, placed
 * between '#' and '!', with '/' between segments. It also decodes a built frame's header and fills
 * fixed GBK text fields.
 */
#include "server/handlers/out_frame.h"

#include <string.h>

#include "text/gbk.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

MsgHeader Header(int32_t subjectId, int16_t type, int16_t arg1, int16_t arg2, int16_t arg3) {
  MsgHeader h;
  h.subjectId = subjectId;
  h.type = type;
  h.arg1 = arg1;
  h.arg2 = arg2;
  h.arg3 = arg3;
  return h;
}

namespace {

void AppendEncoded(std::string* out, const void* bytes, size_t n) {
  // Zero bytes append nothing, so an empty segment leaves nothing between its slashes.
  if (n == 0) return;
  const size_t at = out->size();
  const int length = SixBitEncodedLength(static_cast<uint32_t>(n));
  out->resize(at + static_cast<size_t>(length) + 1);  // room for the encoder's NUL
  const int written = SixBitEncode(bytes, &(*out)[at], static_cast<uint32_t>(n), length + 1);
  // The string is cut back to the count the encoder reports, dropping the extra byte that was
  // reserved.
  out->resize(at + static_cast<size_t>(written));
}

}  // namespace

void AppendServerFrame(std::string* out, const MsgHeader& header, const std::vector<Segment>& segments) {
  uint8_t raw[kHeaderBytes];
  PackHeader(header, raw);
  out->push_back('#');
  AppendEncoded(out, raw, sizeof raw);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out->push_back('/');
    AppendEncoded(out, segments[i].data.data(), segments[i].data.size());
  }
  out->push_back('!');
}

std::string ServerFrame(const MsgHeader& header, const std::vector<Segment>& segments) {
  std::string out;
  AppendServerFrame(&out, header, segments);
  return out;
}

bool DecodeServerHeader(const std::string& frame, MsgHeader* header) {
  // Only the '#' and the length of an encoded header are checked; the body is not read.
  if (frame.size() < 1 + static_cast<size_t>(kEncodedHeaderLength) || frame[0] != '#') return false;
  DecodeFrameHeader(TBlock(frame.data() + 1, kEncodedHeaderLength), header);
  return true;
}

std::string EncodeBytes(const void* bytes, size_t n) {
  std::string out;
  AppendEncoded(&out, bytes, n);
  return out;
}

void FillText(char* field, size_t size, const std::string& gbk) {
  memset(field, 0, size);
  // Returning on size 0 keeps size - 1 from wrapping below.
  if (size == 0) return;
  const std::string cut = text::TruncateGbk(gbk, size - 1);
  // At most size - 1 bytes are copied, so at least one zero from the memset always ends the field.
  memcpy(field, cut.data(), cut.size());
}

Segment TextSegment(const std::string& gbk) {
  if (gbk.empty()) return Segment(std::string(1, '\0'));
  return Segment(gbk);
}

}  // namespace server
}  // namespace natter
