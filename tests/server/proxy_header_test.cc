// The PROXY header a load balancer sends ahead of its client's bytes:
// versions 1 and 2, whole, split anywhere, followed by frames, and the ways
// it can be wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client.h"
#include "server/net/proxy_header.h"

namespace natter {
namespace server {
namespace {

using server_test::ProxyV1;
using server_test::ProxyV2;

// One well-formed header and what parsing it must yield. The address, port and peer fields are
// compared only when local is false, so the local cases leave them empty and zero.
struct Good {
  const char* name;
  std::string bytes;
  bool local;
  const char* address;
  uint16_t port;
  const char* peer;
};

// Built once as a function-local static and shared by three tests. Each bytes string is exactly
// one header and nothing more, so its size is the length the parser must report. The mapped IPv4
// case expects the address and the peer in dotted form. The AF_UNIX case, with only four bytes
// after its length field, must come out as local.
const std::vector<Good>& GoodHeaders() {
  static const std::vector<Good> cases = {
      {"v1 TCP4", ProxyV1("203.0.113.7", 51000), false, "203.0.113.7", 51000, "203.0.113.7:51000"},
      {"v1 TCP6", ProxyV1("2001:db8::7", 1), false, "2001:db8::7", 1, "[2001:db8::7]:1"},
      {"v1 TCP6 mapped IPv4", ProxyV1("::ffff:198.51.100.3", 65535), false, "198.51.100.3", 65535,
       "198.51.100.3:65535"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", true, "", 0, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f...f ffff:f...f 65535 65535\r\n", true, "", 0, ""},
      {"v1 longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                     "65535 65535\r\n",
       false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v2 TCP4", ProxyV2("203.0.113.7", 51000), false, "203.0.113.7", 51000, "203.0.113.7:51000"},
      {"v2 TCP6", ProxyV2("2001:db8::7", 443), false, "2001:db8::7", 443, "[2001:db8::7]:443"},
      {"v2 TCP4 with extensions", ProxyV2("10.1.2.3", 9, false, std::string("\x04\x00\x03" "abc", 6)), false,
       "10.1.2.3", 9, "10.1.2.3:9"},
      {"v2 LOCAL", ProxyV2("", 0, true), true, "", 0, ""},
      {"v2 LOCAL with extensions", ProxyV2("", 0, true, std::string(500, 'x')), true, "", 0, ""},
      // A PROXY command for a unix socket: no TCP address, the connection's own stays.
      {"v2 AF_UNIX", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x31\x00\x04" "abcd", 20), true, "", 0, ""},
  };
  return cases;
}

// Each case is parsed twice: alone, and with a frame appended in the same buffer. In both runs the
// reported length must equal the header's own size, so the parser has to stop at the header's end
// and leave the frame bytes to the caller.
TEST(ProxyHeader, ReadsEveryVersionAndFamily) {
  const std::string frames = "#1<<<<<<<<<<<<<<<<!";
  for (const Good& c : GoodHeaders()) {
    // Whole, and with frames behind it in the same read.
    for (const std::string& input : {c.bytes, c.bytes + frames}) {
      ProxyHeader h;
      std::string why;
      // ASSERT rather than EXPECT: a case the parser does not finish skips the field checks below,
      // and the parser's reason is printed.
      ASSERT_EQ(ParseProxyHeader(input.data(), input.size(), &h, &why), ProxyParse::kDone) << c.name << ": " << why;
      EXPECT_EQ(h.length, c.bytes.size()) << c.name;
      EXPECT_EQ(h.local, c.local) << c.name;
      // A local header keeps the connection's own address, so only the outcome and the length are
      // checked.
      if (!c.local) {
        EXPECT_EQ(h.address, c.address) << c.name;
        EXPECT_EQ(h.port, c.port) << c.name;
        EXPECT_EQ(ProxyPeer(h), c.peer) << c.name;
      }
    }
  }
}

// Every strict prefix, from zero bytes up to one short of the whole header, must give kNeedMore
// and never kMalformed or kDone. So a v1 line must not finish before its LF, and a v2 header must
// not finish before the number of bytes its length field gives.
TEST(ProxyHeader, EveryBeginningOfAGoodHeaderWantsMore) {
  for (const Good& c : GoodHeaders()) {
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      ProxyHeader h;
      std::string why;
      EXPECT_EQ(ParseProxyHeader(c.bytes.data(), n, &h, &why), ProxyParse::kNeedMore) << c.name << " cut at " << n;
    }
  }
}

// Builds the 12-byte v2 signature, the version/command byte, the family byte and a big-endian
// 16-bit length, then that many zero bytes. For example, a length of 12 gives 16 + 12 = 28 bytes.
std::string V2WithLength(unsigned char verCmd, unsigned char family, size_t length) {
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  out += static_cast<char>(verCmd);
  out += static_cast<char>(family);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  return out + std::string(length, '\0');
}

// Each case must give kMalformed, with its phrase appearing somewhere in why. In "v1 oversize", 14
// + 100 bytes arrive with no CR. In "CR at the limit", the CR is byte 107 and the LF byte 108. The
// v2 length cases keep only the 16 fixed bytes, so a length of 521 or 65535 must be refused from
// the length field alone. In the version and command cases, 0x11 has version 1 in the high nibble
// and 0x22 has command 2 in the low nibble. TCP4 needs 12 address bytes and TCP6 needs 36; the
// short cases give one fewer.
TEST(ProxyHeader, RefusesWhatIsNotAHeaderOrTooLong) {
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"a frame", "#1<<<<<<<<<<<<<<<<!", "no PROXY header"},
      {"other text", "GET / HTTP/1.0\r\n", "no PROXY header"},
      {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY header"},
      {"v1 bad protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "unknown protocol"},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "five fields"},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "five fields"},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "five fields"},
      {"v1 bad address", "PROXY TCP4 1.2.3.400 5.6.7.8 1 2\r\n", "bad address"},
      {"v1 IPv6 as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", "bad address"},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "bad port"},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", "bad port"},
      {"v1 LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "control character"},
      {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r#", "CR LF"},
      {"v1 NUL", std::string("PROXY TCP4 1.2.3.4\0", 19), "control character"},
      {"v1 oversize", "PROXY UNKNOWN " + std::string(100, 'x'), "longer than 107"},
      {"v1 oversize, CR at the limit", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", "CR LF"},
      {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x0c", 16) + std::string(12, '\0'),
       "no PROXY header"},
      {"v2 version 1", V2WithLength(0x11, 0x11, 12), "unknown version"},
      {"v2 command 2", V2WithLength(0x22, 0x11, 12), "unknown command"},
      {"v2 TCP4 short", V2WithLength(0x21, 0x11, 11), "shorter than its addresses"},
      {"v2 TCP6 short", V2WithLength(0x21, 0x21, 35), "shorter than its addresses"},
      {"v2 oversize", V2WithLength(0x21, 0x11, 521).substr(0, 16), "longer than 536"},
      {"v2 largest length", V2WithLength(0x20, 0x00, 65535).substr(0, 16), "longer than 536"},
  };
  for (const auto& c : cases) {
    ProxyHeader h;
    std::string why;
    EXPECT_EQ(ParseProxyHeader(c.bytes.data(), c.bytes.size(), &h, &why), ProxyParse::kMalformed) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
  // The longest v2 header accepted, as a bound.
  const std::string longest = V2WithLength(0x20, 0x00, 520);
  ProxyHeader h;
  std::string why;
  EXPECT_EQ(ParseProxyHeader(longest.data(), longest.size(), &h, &why), ProxyParse::kDone) << why;
  // 16 fixed bytes plus 520 gives 536, which is kMaxProxyV2Header. The 521 case above, at 537
  // bytes, is refused.
  EXPECT_EQ(h.length, kMaxProxyV2Header);
}

// However the bytes are split into reads, the verdict is the same: a
// beginning that wants more stays consistent with what follows, and once a
// verdict is reached more bytes do not change it. Checked on every good
// header with each byte changed in a few ways, every prefix parsed from a
// buffer of exactly its size (so that a sanitizer build sees any read past
// the end).
TEST(ProxyHeader, TheVerdictDoesNotDependOnHowTheBytesAreSplit) {
  const std::string frames = "#1<<<<<<<<<<<<<<<<!";
  size_t parsed = 0;
  for (const Good& c : GoodHeaders()) {
    for (size_t at = 0; at < c.bytes.size(); ++at) {
      // A change of 0x00 leaves the byte as it was, so the unaltered header plus frame is swept as
      // well.
      for (unsigned char change : {0x00, 0x01, 0x20, 0x80, 0xFF}) {
        std::string input = c.bytes + frames;
        input[at] = static_cast<char>(static_cast<unsigned char>(input[at]) ^ change);
        // While the results stay kNeedMore, first stays kNeedMore. The first other result becomes
        // the verdict, and every longer prefix must then repeat it.
        ProxyParse first = ProxyParse::kNeedMore;
        ProxyHeader firstHeader;
        for (size_t n = 0; n <= input.size(); ++n) {
          std::vector<char> exact(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
          ProxyHeader h;
          std::string why;
          const ProxyParse result = ParseProxyHeader(exact.data(), n, &h, &why);
          ++parsed;
          if (result == ProxyParse::kDone) {
            // A finished header never claims more bytes than it was given or more than the larger
            // limit. A non-local header always carries an address, whatever byte was changed.
            ASSERT_LE(h.length, n) << c.name;
            ASSERT_LE(h.length, std::max(kMaxProxyV1Line, kMaxProxyV2Header)) << c.name;
            ASSERT_TRUE(h.local || !h.address.empty()) << c.name;
          }
          if (result == ProxyParse::kMalformed) {
            ASSERT_FALSE(why.empty()) << c.name;
          }
          if (first == ProxyParse::kNeedMore) {
            first = result;
            firstHeader = h;
            continue;
          }
          ASSERT_EQ(result, first) << c.name << " byte " << at << " ^ " << int(change) << " at length " << n;
          // Once the parse is done, more bytes must leave the header's length and address
          // unchanged, so the frame that follows cannot alter the parse.
          if (result == ProxyParse::kDone) {
            ASSERT_EQ(h.length, firstHeader.length) << c.name;
            ASSERT_EQ(h.address, firstHeader.address) << c.name;
          }
        }
      }
    }
  }
  // Guards against the loops silently running too few times.
  EXPECT_GT(parsed, 10000u);
}

// CanonicalIPv4 returns a dotted quad as given and an empty string for anything else: three parts,
// a part over 255, IPv6, a host name, a trailing space or empty input.
TEST(ProxyHeader, BalancerAddressesAreDottedIPv4) {
  EXPECT_EQ(CanonicalIPv4("10.0.0.1"), "10.0.0.1");
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "::1", "host.example", "10.0.0.1 "}) {
    EXPECT_EQ(CanonicalIPv4(bad), "") << bad;
  }
}

}  // namespace
}  // namespace server
}  // namespace natter
