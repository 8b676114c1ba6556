#include "server/gbk.h"

#include <errno.h>
#include <iconv.h>

namespace natter {
namespace server {

namespace {
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
}  // namespace

GbkConverter::GbkConverter()
    : toGbk_(iconv_open("GBK", "UTF-8")), toUtf8_(iconv_open("UTF-8", "GBK")) {}

GbkConverter::~GbkConverter() {
  if (static_cast<iconv_t>(toGbk_) != kNoDescriptor) iconv_close(static_cast<iconv_t>(toGbk_));
  if (static_cast<iconv_t>(toUtf8_) != kNoDescriptor) iconv_close(static_cast<iconv_t>(toUtf8_));
}

bool GbkConverter::ToGbk(const std::string& utf8, std::string* out) { return Run(toGbk_, utf8, out); }
bool GbkConverter::ToUtf8(const std::string& gbk, std::string* out) { return Run(toUtf8_, gbk, out); }

bool GbkConverter::Run(void* descriptor, const std::string& in, std::string* out) {
  const iconv_t cd = static_cast<iconv_t>(descriptor);
  if (cd == kNoDescriptor) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  // A NUL inside a text would end it early on the other side: not a text.
  if (in.find('\0') != std::string::npos) return false;
  std::string result(in.size() * 2 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t produced = 0;
  for (;;) {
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

std::string TruncateGbk(const std::string& gbk, size_t max) {
  size_t i = 0;
  while (i < gbk.size()) {
    const size_t width = static_cast<unsigned char>(gbk[i]) >= 0x81 ? 2 : 1;
    if (i + width > max || i + width > gbk.size()) break;
    i += width;
  }
  return gbk.substr(0, i);
}

}  // namespace server
}  // namespace natter
