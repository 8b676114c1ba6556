// The PROXY protocol header (versions 1 and 2) that a TCP load balancer such
// as HAProxy puts in front of a client's bytes to tell the server the
// client's own address. The server takes it only from the balancers it is
// told to trust; from anyone else it is just bytes that are not a frame.
#ifndef NATTER_SERVER_NET_PROXY_HEADER_H_
#define NATTER_SERVER_NET_PROXY_HEADER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace natter {
namespace server {

// The longest header accepted: a version 1 line with its CR LF, and a
// version 2 header with its addresses and extensions.
constexpr size_t kMaxProxyV1Line = 107;
constexpr size_t kMaxProxyV2Header = 16 + 520;

struct ProxyHeader {
  size_t length = 0;     // bytes the header takes at the start of the input
  bool local = false;    // no client address (a balancer's health check, an
                         //   unknown family): the connection keeps its own
  std::string address;   // the client's address (dotted IPv4, or IPv6 text)
  uint16_t port = 0;     // and port
};

enum class ProxyParse {
  kNeedMore,   // a valid beginning; more bytes wanted
  kDone,       // *header filled in
  kMalformed,  // not a header, or one too long; *why says what is wrong
};

// Looks at the first n bytes a connection sent.
ProxyParse ParseProxyHeader(const char* p, size_t n, ProxyHeader* header, std::string* why);

// "1.2.3.4:5", "[2001:db8::1]:5".
std::string ProxyPeer(const ProxyHeader& header);

// What a client's budgets and failure counts are kept under: an IPv4 address
// as it is, an IPv6 address by its /64 network ("2001:db8:1:2::/64"), the
// block one subscriber is commonly given: anyone holding one holds all of its
// addresses.
std::string AddressKey(const std::string& address);

// The dotted IPv4 form of text (0.0.0.0 to 255.255.255.255 only), or empty.
std::string CanonicalIPv4(const std::string& text);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_PROXY_HEADER_H_
