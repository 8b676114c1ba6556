/*
 * Converts between UTF-8 and GBK using iconv descriptors that GbkConverter opens once and closes
 * when it is destroyed. The strict conversions all end in Run, which resets a descriptor and
 * writes out only after the whole input has converted. ToUtf8Lenient instead hands converted runs
 * and bad bytes to callbacks as it goes. The free functions build a fresh converter for each call,
 * and TruncateGbk cuts at character boundaries without iconv.
 */
#include "text/gbk.h"

#include <errno.h>
#include <iconv.h>

namespace natter {
namespace text {

namespace {

// iconv_open reports failure with this value, so a descriptor equal to it was never opened and
// must be neither used nor closed.
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// Converts n bytes at in whole; false on bad or cut input (out untouched).
bool Run(void* descriptor, const char* in, size_t n, std::string* out) {
  const iconv_t cd = static_cast<iconv_t>(descriptor);
  if (cd == kNoDescriptor) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  // This is a first guess at the output size, and the E2BIG branch below grows it. For n = 0 it is
  // 8 bytes, iconv returns 0 at once and out becomes empty.
  std::string result(n * 2 + 8, '\0');
  char* src = const_cast<char*>(in);
  size_t srcLeft = n;
  size_t produced = 0;
  for (;;) {
    // Recomputed each round because the resize below may move the buffer; produced keeps the bytes
    // already written.
    char* dst = &result[produced];
    size_t dstLeft = result.size() - produced;
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    produced = result.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno != E2BIG) return false;  // EILSEQ or EINVAL: bad or cut input
    result.resize(result.size() * 2);
  }
  result.resize(produced);
  *out = std::move(result);
  return true;
}

}  // namespace

GbkConverter::GbkConverter() : toGbk_(iconv_open("GBK", "UTF-8")), toUtf8_(iconv_open("UTF-8", "GBK")) {}

GbkConverter::~GbkConverter() {
  if (static_cast<iconv_t>(toGbk_) != kNoDescriptor) iconv_close(static_cast<iconv_t>(toGbk_));
  if (static_cast<iconv_t>(toUtf8_) != kNoDescriptor) iconv_close(static_cast<iconv_t>(toUtf8_));
}

bool GbkConverter::ok() const {
  return static_cast<iconv_t>(toGbk_) != kNoDescriptor && static_cast<iconv_t>(toUtf8_) != kNoDescriptor;
}

bool GbkConverter::ToGbk(const std::string& utf8, std::string* out) {
  if (utf8.find('\0') != std::string::npos) return false;
  return BytesToGbk(utf8.data(), utf8.size(), out);
}

bool GbkConverter::ToUtf8(const std::string& gbk, std::string* out) {
  if (gbk.find('\0') != std::string::npos) return false;
  return BytesToUtf8(gbk.data(), gbk.size(), out);
}

bool GbkConverter::BytesToGbk(const char* utf8, size_t n, std::string* out) { return Run(toGbk_, utf8, n, out); }

bool GbkConverter::BytesToUtf8(const char* gbk, size_t n, std::string* out) { return Run(toUtf8_, gbk, n, out); }

bool GbkConverter::ToUtf8Lenient(const char* gbk, size_t n, const std::function<void(const char*, size_t)>& onText,
                                 const std::function<void(unsigned char)>& onBadByte) {
  const iconv_t cd = static_cast<iconv_t>(toUtf8_);
  if (!ok()) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(gbk);
  size_t left = n;
  char buffer[512];
  while (left > 0) {
    char* dst = buffer;
    size_t room = sizeof buffer;
    const size_t r = iconv(cd, &in, &left, &dst, &room);
    // Saved at once, because the onText callback may change errno before it is tested.
    const int err = errno;
    if (dst != buffer) onText(buffer, static_cast<size_t>(dst - buffer));
    if (r != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    // EILSEQ or EINVAL: one byte that is no (complete) GBK character.
    onBadByte(static_cast<unsigned char>(*in));
    ++in;
    --left;
    // Resets the descriptor so that the skipped byte leaves no partial state behind. A lone lead
    // byte at the end, as in an input of just 0x81, is reported this way and ends the loop.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return true;
}

bool Utf8ToGbk(const std::string& utf8, std::string* out) {
  GbkConverter converter;
  return converter.BytesToGbk(utf8.data(), utf8.size(), out);
}

bool GbkToUtf8(const char* gbk, size_t n, std::string* out) {
  GbkConverter converter;
  return converter.BytesToUtf8(gbk, n, out);
}

std::string GbkToUtf8Replacing(const char* gbk, size_t n) {
  GbkConverter converter;
  std::string out;
  converter.ToUtf8Lenient(
      gbk, n, [&out](const char* p, size_t k) { out.append(p, k); },
      [&out](unsigned char) { out.append("\xEF\xBF\xBD"); });  // U+FFFD
  return out;
}

std::string TruncateGbk(const std::string& gbk, size_t max) {
  size_t i = 0;
  while (i < gbk.size()) {
    // Any byte from 0x81 up counts as the first of a pair. Example: "A" followed by such a pair
    // with max 2 keeps only "A", since the pair would end at byte 3; a lead byte with nothing
    // after it is dropped.
    const size_t width = static_cast<unsigned char>(gbk[i]) >= 0x81 ? 2 : 1;
    if (i + width > max || i + width > gbk.size()) break;
    i += width;
  }
  return gbk.substr(0, i);
}

}  // namespace text
}  // namespace natter
