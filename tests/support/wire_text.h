// Builders of what travels on the wire, for tests and tools that play the
// server or inspect the client: six-bit text, headers, frames in both
// directions, and the fixed-size records in their wire layout.
#ifndef NATTER_TESTS_SUPPORT_WIRE_TEXT_H_
#define NATTER_TESTS_SUPPORT_WIRE_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "natter.h"
#include "wire/frame.h"

namespace natter {
namespace testing {

// The six-bit text of bytes, and back.
std::string Encode(const std::string& bytes);
std::string Decode(const std::string& text);

MsgHeader Header(int16_t type, int32_t subjectId = 0, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0);
std::string EncodeHeader(const MsgHeader& header);
// Decodes the first 16 characters of text (which must hold at least 16).
MsgHeader DecodeHeader(const std::string& text);

// A server frame: "#", the header, each field encoded and joined with "/", "!".
std::string Frame(const MsgHeader& header, const std::vector<std::string>& fields = {});
// A frame as the plug-in writes it: the same with the sequence digit after "#",
// and optionally a "/" behind the last field.
std::string ClientFrame(int digit, const MsgHeader& header, const std::vector<std::string>& fields = {},
                        bool slashAfterLast = false);

// The bytes of a plain record, as they are laid out in memory (little-endian).
template <typename T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}
std::string Int32Bytes(int32_t value);

// A 68-byte user record. name is cut to 23 bytes, statusText to 31.
std::string UserRecordBytes(int32_t id, uint8_t kind, const std::string& name, const std::string& statusText = "",
                            int16_t status = 0, uint8_t statusDetail = 0, int16_t attribute = 0);
// A 32-byte member entry; kind is the whole byte 7 (0x80 = online). name is
// cut to 23 bytes.
std::string MemberEntryBytes(int32_t id, uint8_t kind, const std::string& name, int16_t status = 0,
                             uint8_t statusDetail = 0);
// A 12-byte group head.
std::string GroupHeadBytes(int32_t id, int32_t attribute1 = 0, int32_t attribute2 = 0);

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_SUPPORT_WIRE_TEXT_H_
