// Text conversion between UTF-8 and GBK (code page 936), the encoding of every
// text on the wire, through iconv. For the programs around the plug-in:
// natter-server, natter-host and natter-inspect (where iconv is: not on
// Windows) and the tests. The plug-in itself never converts.
#ifndef NATTER_TEXT_GBK_H_
#define NATTER_TEXT_GBK_H_

#include <stddef.h>

#include <functional>
#include <string>

namespace natter {
namespace text {

// One pair of iconv descriptors, opened by the constructor. Not thread-safe;
// each owner keeps its own.
class GbkConverter {
 public:
  GbkConverter();
  ~GbkConverter();
  GbkConverter(const GbkConverter&) = delete;
  GbkConverter& operator=(const GbkConverter&) = delete;

  // Whether iconv offers both conversions; when not, every conversion fails.
  bool ok() const;

  // A text for the wire and back: false (and out untouched) when the input is
  // not valid in its encoding, holds a character the other encoding lacks, or
  // holds a NUL (which would end the text early on the other side).
  bool ToGbk(const std::string& utf8, std::string* out);
  bool ToUtf8(const std::string& gbk, std::string* out);

  // Any bytes, NULs included: false (and out untouched) when they are not
  // valid in their encoding or hold a character the other encoding lacks.
  bool BytesToGbk(const char* utf8, size_t n, std::string* out);
  bool BytesToUtf8(const char* gbk, size_t n, std::string* out);

  // GBK to UTF-8 as far as it goes: each converted run is handed to onText,
  // and each byte that starts no valid or complete GBK character to onBadByte,
  // after which the conversion goes on with the next byte. False, with
  // nothing handed on, when the converter is not ok().
  bool ToUtf8Lenient(const char* gbk, size_t n, const std::function<void(const char*, size_t)>& onText,
                     const std::function<void(unsigned char)>& onBadByte);

 private:
  void* toGbk_;
  void* toUtf8_;
};

// One-off conversions, each with a converter of its own (any thread). Any
// bytes, NULs included; false (out untouched) as BytesToGbk and BytesToUtf8.
bool Utf8ToGbk(const std::string& utf8, std::string* out);
bool GbkToUtf8(const char* gbk, size_t n, std::string* out);

// GBK to UTF-8 that never fails: every byte that starts no valid or complete
// GBK character becomes U+FFFD and the conversion goes on after it. Empty
// when iconv has no GBK.
std::string GbkToUtf8Replacing(const char* gbk, size_t n);

// The longest prefix of a GBK string that fits in max bytes without splitting
// a two-byte character.
std::string TruncateGbk(const std::string& gbk, size_t max);

}  // namespace text
}  // namespace natter

#endif  // NATTER_TEXT_GBK_H_
