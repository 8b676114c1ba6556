// A sample conversation between the plug-in and a server, frame by frame, as
// it travels on the wire: client frames built by the plug-in's own frame
// builder (with their sequence digits), server frames built the same way
// without the digit, GBK texts, bytes outside frames, and one frame that is
// sent in two pieces. Each piece carries the line natter-inspect prints for it.
//
// The inspector tests cut this conversation into a client stream and a server
// stream; record_pcap.py plays it over TCP to record the dissector's capture.
#ifndef NATTER_TESTS_INSPECT_EXCHANGE_H_
#define NATTER_TESTS_INSPECT_EXCHANGE_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace natter {
namespace testing {

enum class Side { kClient, kServer };

struct Piece {
  Side from = Side::kClient;
  std::string bytes;          // exactly what is written to the connection
  std::string line;           // natter-inspect's line for it (login keys hidden), without "@offset "
  bool reconnect = false;     // the client opens a new connection before this piece
  size_t splitAt = 0;         // > 0: written in two pieces, cut after this many bytes
};

// The conversation in the order in which it is written.
std::vector<Piece> Exchange();

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_INSPECT_EXCHANGE_H_
