#include "gbk.h"

#include <iconv.h>

#include <stdexcept>

namespace natter {
namespace testing {

namespace {

std::string Convert(const char* to, const char* from, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv: no ") + from + " to " + to);
  std::string out(text.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t left = text.size();
  char* dst = &out[0];
  size_t room = out.size();
  const size_t r = iconv(cd, &in, &left, &dst, &room);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error(std::string("not convertible to ") + to);
  out.resize(out.size() - room);
  return out;
}

}  // namespace

std::string Gbk(const std::string& utf8) { return Convert("GBK", "UTF-8", utf8); }
std::string Utf8FromGbk(const std::string& gbk) { return Convert("UTF-8", "GBK", gbk); }

}  // namespace testing
}  // namespace natter
