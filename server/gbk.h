// Text conversion between the UTF-8 kept in the database and the GBK (code
// page 936) bytes that travel on the wire.
#ifndef NATTER_SERVER_GBK_H_
#define NATTER_SERVER_GBK_H_

#include <stddef.h>

#include <string>

namespace natter {
namespace server {

// One pair of iconv descriptors. Not thread-safe; each owner keeps its own.
class GbkConverter {
 public:
  GbkConverter();
  ~GbkConverter();
  GbkConverter(const GbkConverter&) = delete;
  GbkConverter& operator=(const GbkConverter&) = delete;

  // False (and out untouched) when the input is not valid in its encoding or
  // holds a character the other encoding lacks.
  bool ToGbk(const std::string& utf8, std::string* out);
  bool ToUtf8(const std::string& gbk, std::string* out);

 private:
  static bool Run(void* cd, const std::string& in, std::string* out);
  void* toGbk_;
  void* toUtf8_;
};

// The longest prefix of a GBK string that fits in max bytes without splitting
// a two-byte character.
std::string TruncateGbk(const std::string& gbk, size_t max);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_GBK_H_
