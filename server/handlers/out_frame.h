// Server frames and the records they carry. A server frame is "#", the
// 16-character encoding of the 12-byte header, the body segments separated by
// "/", and "!"; unlike a client frame it has no sequence digit.
#ifndef NATTER_SERVER_HANDLERS_OUT_FRAME_H_
#define NATTER_SERVER_HANDLERS_OUT_FRAME_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "natter.h"
#include "wire/frame.h"

namespace natter {
namespace server {

MsgHeader Header(int32_t subjectId, int16_t type, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0);

// One body segment: raw bytes, six-bit encoded when the frame is built.
struct Segment {
  Segment(const void* bytes, size_t n) : data(static_cast<const char*>(bytes), n) {}
  explicit Segment(std::string bytes) : data(std::move(bytes)) {}
  std::string data;
};

// Appends one complete server frame to out. Segments are separated by "/",
// with no "/" after the last.
void AppendServerFrame(std::string* out, const MsgHeader& header, const std::vector<Segment>& segments = {});

// Convenience: a fresh frame.
std::string ServerFrame(const MsgHeader& header, const std::vector<Segment>& segments = {});

// The header of a server frame built by AppendServerFrame; false when frame
// is too short to hold one.
bool DecodeServerHeader(const std::string& frame, MsgHeader* header);

// The six-bit text of n bytes.
std::string EncodeBytes(const void* bytes, size_t n);

// Copies a GBK text into a fixed field of size bytes: at most size - 1 bytes,
// cut on a character boundary, the rest zero.
void FillText(char* field, size_t size, const std::string& gbk);

// A text as a segment that is never empty: an empty text travels as one zero
// byte, which the receiver reads as the empty string, so that the fields
// behind it are still read.
Segment TextSegment(const std::string& gbk);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_HANDLERS_OUT_FRAME_H_
