// GBK (code page 936) texts for tests, written as UTF-8 in the sources.
#ifndef NATTER_TESTS_DOCS_GBK_H_
#define NATTER_TESTS_DOCS_GBK_H_

#include <string>

namespace natter {
namespace testing {

// UTF-8 to GBK; throws std::runtime_error for a text GBK cannot hold.
std::string Gbk(const std::string& utf8);
// GBK to UTF-8; throws std::runtime_error for bytes that are no GBK.
std::string Utf8FromGbk(const std::string& gbk);

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_DOCS_GBK_H_
