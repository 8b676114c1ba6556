/*
 * Recognizes a PROXY header at the start of a connection's bytes and takes the client's address
 * and port from it. ParseProxyHeader resets the result and dispatches on the first byte to the
 * text form (ParseV1, which finds the CR LF and hands the line to ParseV1Line) or to the binary
 * form (ParseV2). Both answer kNeedMore while the bytes so far are still a valid beginning, so the
 * caller passes the grown prefix again. IPv6 results go through IPv6Text. ProxyPeer, AddressKey
 * and CanonicalIPv4 format or normalize addresses afterwards.
 */
#include "server/net/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>

namespace natter {
namespace server {

namespace {

constexpr char kV1Prefix[] = "PROXY ";
// sizeof counts the terminating NUL, hence the minus one.
constexpr size_t kV1PrefixLength = sizeof kV1Prefix - 1;
constexpr unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyParse Malformed(std::string* why, const std::string& what) {
  *why = what;
  return ProxyParse::kMalformed;
}

// An IPv6 address as text; an IPv4-mapped one (::ffff:a.b.c.d) in its IPv4
// form, so that a client counts under one address whichever way it comes.
std::string IPv6Text(const unsigned char bytes[16]) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char text[INET6_ADDRSTRLEN] = "";
  if (memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, bytes + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes, text, sizeof text);
  }
  return text;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  // At most five digits and no leading zero: "0" and "80" pass, "080" does not; "65536" passes
  // this check and fails at the range test below.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "PROXY TCP4 SRC DST SPORT DPORT", "PROXY TCP6 ...", "PROXY UNKNOWN ...",
// without the CR LF.
ProxyParse ParseV1Line(const std::string& line, ProxyHeader* header, std::string* why) {
  const std::string rest = line.substr(kV1PrefixLength);
  // Any text after UNKNOWN is accepted unread; the connection keeps its own address.
  if (rest.compare(0, 7, "UNKNOWN") == 0 && (rest.size() == 7 || rest[7] == ' ')) {
    header->local = true;
    return ProxyParse::kDone;
  }
  std::string fields[5];
  size_t from = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t space = rest.find(' ', from);
    if ((i < 4) != (space != std::string::npos)) return Malformed(why, "PROXY line without its five fields");
    fields[i] = rest.substr(from, i < 4 ? space - from : std::string::npos);
    from = space + 1;
  }
  const bool v4 = fields[0] == "TCP4";
  if (!v4 && fields[0] != "TCP6") return Malformed(why, "PROXY line of an unknown protocol");
  unsigned char source[16], destination[16];
  const int family = v4 ? AF_INET : AF_INET6;
  if (inet_pton(family, fields[1].c_str(), source) != 1 || inet_pton(family, fields[2].c_str(), destination) != 1) {
    return Malformed(why, "PROXY line with a bad address");
  }
  uint16_t ignored = 0;
  // Only the source port is kept; the destination port is checked and dropped.
  if (!ParsePort(fields[3], &header->port) || !ParsePort(fields[4], &ignored)) {
    return Malformed(why, "PROXY line with a bad port");
  }
  if (v4) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, source, text, sizeof text);
    header->address = text;
  } else {
    header->address = IPv6Text(source);
  }
  return ProxyParse::kDone;
}

ProxyParse ParseV1(const char* p, size_t n, ProxyHeader* header, std::string* why) {
  // Only as many prefix bytes as have arrived are compared, so "PRO" alone is a valid beginning.
  const size_t known = std::min(n, kV1PrefixLength);
  if (memcmp(p, kV1Prefix, known) != 0) return Malformed(why, "no PROXY header");
  const size_t limit = std::min(n, kMaxProxyV1Line);
  for (size_t i = 0; i < limit; ++i) {
    const unsigned char ch = static_cast<unsigned char>(p[i]);
    if (ch == '\r') {
      // The CR is the last byte received, and its LF may still arrive.
      if (i + 1 == n) return ProxyParse::kNeedMore;
      // With the 107-byte limit, a CR at index 106 leaves the LF at index 107, one byte beyond the
      // limit, so it is refused.
      if (p[i + 1] != '\n' || i + 2 > kMaxProxyV1Line) return Malformed(why, "PROXY line not ended by CR LF");
      header->length = i + 2;
      return ParseV1Line(std::string(p, i), header, why);
    }
    if (ch < 0x20 || ch > 0x7E) return Malformed(why, "PROXY line with a control character");
  }
  // Reached only when no CR appeared in the bytes scanned: a full 107 bytes means the line is too
  // long, fewer means more bytes are wanted.
  if (n >= kMaxProxyV1Line) return Malformed(why, "PROXY line longer than " + std::to_string(kMaxProxyV1Line) + " bytes");
  return ProxyParse::kNeedMore;
}

ProxyParse ParseV2(const char* p, size_t n, ProxyHeader* header, std::string* why) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  if (memcmp(u, kV2Signature, std::min(n, sizeof kV2Signature)) != 0) return Malformed(why, "no PROXY header");
  // The version and command are checked as soon as byte 12 arrives, before the rest of the header.
  if (n >= 13) {
    if ((u[12] >> 4) != 2) return Malformed(why, "PROXY header of an unknown version");
    if ((u[12] & 0x0F) > 1) return Malformed(why, "PROXY header with an unknown command");
  }
  if (n < 16) return ProxyParse::kNeedMore;
  // The big-endian count of bytes after the 16-byte fixed part: 0x00, 0x0C gives 12, so a TCP4
  // header with no extensions takes 28 bytes.
  const size_t length = (static_cast<size_t>(u[14]) << 8) | u[15];
  // The declared length is checked before its bytes are awaited, so an oversized header is refused
  // without buffering it.
  if (16 + length > kMaxProxyV2Header) {
    return Malformed(why, "PROXY header longer than " + std::to_string(kMaxProxyV2Header) + " bytes");
  }
  const unsigned char family = u[13];
  const bool tcp4 = family == 0x11, tcp6 = family == 0x21;
  // A PROXY command's address block must be there in full.
  const bool proxied = (u[12] & 0x0F) == 1;
  if (proxied && ((tcp4 && length < 12) || (tcp6 && length < 36))) {
    return Malformed(why, "PROXY header shorter than its addresses");
  }
  if (n < 16 + length) return ProxyParse::kNeedMore;
  // The length includes any bytes beyond the addresses, so the caller skips those too.
  header->length = 16 + length;
  // LOCAL (the balancer's own connection), and families without a client's
  // TCP address: the connection keeps its own.
  if (!proxied || (!tcp4 && !tcp6)) {
    header->local = true;
    return ProxyParse::kDone;
  }
  if (tcp4) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, u + 16, text, sizeof text);
    header->address = text;
    // The IPv4 block holds four source bytes, then four destination bytes, then the source port:
    // 16 + 4 + 4 = 24. In the IPv6 branch the source port sits at 16 + 16 + 16 = 48.
    header->port = static_cast<uint16_t>((u[24] << 8) | u[25]);
  } else {
    header->address = IPv6Text(u + 16);
    header->port = static_cast<uint16_t>((u[48] << 8) | u[49]);
  }
  return ProxyParse::kDone;
}

}  // namespace

ProxyParse ParseProxyHeader(const char* p, size_t n, ProxyHeader* header, std::string* why) {
  *header = ProxyHeader();
  if (n == 0) return ProxyParse::kNeedMore;
  if (p[0] == 'P') return ParseV1(p, n, header, why);
  if (p[0] == '\r') return ParseV2(p, n, header, why);
  return Malformed(why, "no PROXY header");
}

std::string ProxyPeer(const ProxyHeader& header) {
  // Any colon means IPv6, which is bracketed so that the port's colon is unambiguous.
  const bool v6 = header.address.find(':') != std::string::npos;
  return (v6 ? "[" + header.address + "]" : header.address) + ":" + std::to_string(header.port);
}

std::string AddressKey(const std::string& address) {
  in6_addr v6;
  // IPv4 text and anything that does not parse as IPv6 come back unchanged.
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  // Zeroing the low 64 bits leaves the network: "2001:db8:1:2:a::1" becomes "2001:db8:1:2::/64".
  memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

std::string CanonicalIPv4(const std::string& text) {
  in_addr parsed;
  // inet_pton with AF_INET takes only four dotted decimal parts, and printing the result back
  // gives the one canonical form.
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::string();
  char out[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &parsed, out, sizeof out);
  return out;
}

}  // namespace server
}  // namespace natter
