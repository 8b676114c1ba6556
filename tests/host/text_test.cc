// Text handling of natter-host: UTF-8 <-> GBK conversion and the shaping of
// texts into one output line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "os.h"
#include "output.h"

namespace natter_host {
namespace {

struct GbkCase {
  const char* utf8;
  const char* gbk;
};

// Chinese texts the plug-in shows, with their GBK bytes.
const GbkCase kGbkCases[] = {
    {"", ""},
    {"abc 123!", "abc 123!"},
    {"你好", "\xC4\xE3\xBA\xC3"},
    {"提示", "\xCC\xE1\xCA\xBE"},
    {"你好世界", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7"},
    {"玩家 bob 邀请你加为好友.",
     "\xCD\xE6\xBC\xD2 bob \xD1\xFB\xC7\xEB\xC4\xE3\xBC\xD3\xCE\xAA\xBA\xC3\xD3\xD1."},
    {"该用户不存在!", "\xB8\xC3\xD3\xC3\xBB\xA7\xB2\xBB\xB4\xE6\xD4\xDA!"},
};

TEST(GbkTest, ConvertsBothWays) {
  for (const GbkCase& c : kGbkCases) {
    std::string gbk;
    ASSERT_TRUE(Utf8ToGbk(c.utf8, &gbk)) << c.utf8;
    EXPECT_EQ(gbk, c.gbk) << c.utf8;
    EXPECT_EQ(GbkToUtf8(c.gbk, strlen(c.gbk)), c.utf8) << c.utf8;
  }
}

TEST(GbkTest, LongMixedTextRoundTrips) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "第" + std::to_string(i) + "条消息, ok; ";
  std::string gbk;
  ASSERT_TRUE(Utf8ToGbk(text, &gbk));
  EXPECT_LT(gbk.size(), text.size());  // three UTF-8 bytes become two
  EXPECT_EQ(GbkToUtf8(gbk), text);
}

TEST(GbkTest, RefusesWhatGbkCannotCarry) {
  const char* const kBad[] = {
      "\xF0\x9F\x98\x80",  // an emoji: valid UTF-8, not in GBK
      "abc\xFF",           // not UTF-8
      "\xE4\xBD",          // a cut-off character
      "\xC0\x80",          // an overlong NUL
  };
  for (const char* bad : kBad) {
    std::string gbk;
    EXPECT_FALSE(Utf8ToGbk(bad, &gbk)) << bad;
  }
}

TEST(GbkTest, BrokenGbkBecomesReplacementCharacters) {
  // A lone lead byte at the end, a byte that starts nothing, then text again.
  EXPECT_EQ(GbkToUtf8(std::string("\xC4\xE3\xBA")), "你\xEF\xBF\xBD");
  EXPECT_EQ(GbkToUtf8(std::string("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(GbkToUtf8(std::string("\xFF\xC4\xE3")), "\xEF\xBF\xBD你");
}

TEST(OneLineTest, ShapesControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\r\n\r\nb", "a b"},
      {"tab\there", "tab here"},
      {"bell\x07" "x", "bell\\x07x"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xE4\xBD\xA0\n", "\xE4\xBD\xA0 "},
      {"del\x7F", "del\\x7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(OneLine(c.in), c.out) << c.in;
}

TEST(FieldTextTest, StopsAtNulOrFieldEnd) {
  // A full 24-byte name without NUL must not run into the next field.
  char record[40];
  memset(record, 'x', sizeof record);
  memcpy(record, "\xD0\xA1\xC3\xF7", 4);  // 小明
  EXPECT_EQ(FieldText(record, 4), "小明");
  record[4] = '\0';
  EXPECT_EQ(FieldText(record, 24), "小明");
  EXPECT_EQ(FieldText(record, 0), "");
  EXPECT_EQ(PluginText(nullptr), "");
  EXPECT_EQ(PluginText("\xB8\xC3\xD3\xC3\xBB\xA7\r\n\xB4\xED"), "该用户 \xE9\x94\x99");
}

TEST(CountTest, SaysOneWithoutS) {
  const struct {
    long long n;
    const char* noun;
    const char* text;
  } cases[] = {
      {0, "user", "0 users"}, {1, "user", "1 user"}, {2, "group", "2 groups"}, {1, "byte", "1 byte"}, {-1, "byte", "-1 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Count(c.n, c.noun), c.text);
}

}  // namespace
}  // namespace natter_host
