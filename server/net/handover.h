// What one loop hands to the process that replaces it in a live upgrade: its
// listening socket and every connection with its session, as plain values.
// Times travel as offsets from the sender's clock at the hand-over, so the
// receiver's clock may count from elsewhere. The descriptors travel beside
// the bytes (SCM_RIGHTS); in the bytes a descriptor is its index in the
// list sent with them. Also the channel the two processes talk over: framed
// messages on a unix stream socket, descriptors attached in batches.
#ifndef NATTER_SERVER_NET_HANDOVER_H_
#define NATTER_SERVER_NET_HANDOVER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "server/handlers/session.h"

namespace natter {
namespace server {

// The version of the state below; a receiver refuses any other.
constexpr uint32_t kHandoverVersion = 2;

struct HandedConn {
  int fd = -1;  // index into the descriptors sent beside
  uint64_t id = 0;
  std::string peer, address;
  bool preLogin = false, addressCounted = false, awaitingProxy = false;
  std::string inbox;  // received bytes not yet taken as frames
  std::string out;    // bytes still to send
  std::string held;   // frames kept back after a login
  bool closeWhenFlushed = false, holding = false;
  int64_t closeDeadline = 0, holdUntil = 0, connectedAt = 0, lastFrameAt = 0;  // offsets
  // Token buckets: level in thousandths, and the last refill as an offset.
  uint64_t framesLevel = 0, chatsLevel = 0;
  int64_t framesLast = 0, chatsLast = 0;
  // The session as the handlers keep it.
  int32_t userId = 0;
  bool online = false;  // the session its user is reached through
  std::string userName;
  bool relogin = false, checking = false, deliveryDue = false;
  int32_t refusedFrames = 0;
  int64_t deliverAt = 0;  // offset
  std::vector<Session::ListSent> unconfirmedLists;
  int64_t keptSentUpTo = 0;
  MsgHeader pendingLogin{};
  uint64_t probing = 0, probeToken = 0;
  int64_t probeDeadline = 0;  // offset
};

struct HandedLoop {
  int listenFd = -1;  // index into the descriptors sent beside
  uint64_t nextConnId = 0;
  std::vector<HandedConn> conns;
  // What the loop's router knows of the other nodes of a cluster and has
  // under way with them (Peers::Export), as that router encodes it.
  std::string peers;
};

// Every loop of the process.
struct HandedState {
  std::vector<HandedLoop> loops;
};

std::string EncodeHandover(const HandedState& state);
// False when the bytes are not a whole state of kHandoverVersion.
bool DecodeHandover(const std::string& bytes, HandedState* state);

// The channel. Each message is a kind byte, a length and the bytes; Send
// with descriptors attaches them (at most kFdsPerMessage) to the message.
constexpr size_t kFdsPerMessage = 200;
bool SendMessage(int socket, char kind, const std::string& bytes, const std::vector<int>& fds = {});
// Waits up to timeoutMs for a whole message; descriptors that came with it
// are appended to *fds. False on a time-out, an end of stream or an error
// (*why says which).
bool ReceiveMessage(int socket, int timeoutMs, char* kind, std::string* bytes, std::vector<int>* fds,
                    std::string* why);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_HANDOVER_H_
