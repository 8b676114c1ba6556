// Prints the sample conversation of exchange.cc for record_pcap.py, one piece
// a line, tab-separated: side (client or server), the cut of a piece written
// in two parts (0: one write), 1 when the client reconnects first, the bytes
// in hex, and natter-inspect's line for the piece.
#include <stdio.h>

#include "exchange.h"
#include "inspect.h"

int main() {
  using natter::testing::Piece;
  using natter::testing::Side;
  for (const Piece& p : natter::testing::Exchange()) {
    printf("%s\t%zu\t%d\t%s\t%s\n", p.from == Side::kClient ? "client" : "server", p.splitAt, p.reconnect ? 1 : 0,
           natter::inspect::Hex(p.bytes.data(), p.bytes.size()).c_str(), p.line.c_str());
  }
  return 0;
}
