/*
 * Wraps the library's GBK converters for tests, turning a failed conversion into a
 * std::runtime_error so that a bad fixture text stops the test.
 */
#include "gbk.h"

#include <stdexcept>

#include "text/gbk.h"

namespace natter {
namespace testing {

std::string Gbk(const std::string& utf8) {
  std::string out;
  if (!text::Utf8ToGbk(utf8, &out)) throw std::runtime_error("not convertible to GBK: " + utf8);
  return out;
}

std::string Utf8FromGbk(const std::string& gbk) {
  std::string out;
  if (!text::GbkToUtf8(gbk.data(), gbk.size(), &out)) throw std::runtime_error("not GBK");
  return out;
}

}  // namespace testing
}  // namespace natter
