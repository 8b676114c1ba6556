// The connection to the message server and the two login exchanges. Worker
// thread only.
#ifndef NATTER_WORKER_CONNECTION_H_
#define NATTER_WORKER_CONNECTION_H_

#include <stdint.h>

#include "wire/block.h"
#include "wire/protocol.h"

namespace natter {

// The socket of the connection; its handle is copied into sendBlock's.
extern TSocket connectionSocket;
// The header of the login frame being built, then of the login answer.
extern MsgHeader loginHeader;
// 1 once a first login has been accepted in this loaded library.
extern int32_t loggedInOnce;
// 1 when shutdownchatclient freed the roster since the last login that loaded
// the lists: the next login requests the lists again.
extern int32_t rosterFreed;

// The longest a connect may take before it counts as failed.
constexpr uint32_t kConnectLimitMs = 30000;
// The longest the worker waits for room to write a login frame.
constexpr uint32_t kLoginSendLimitMs = 10000;
constexpr uint32_t kFirstLoginAnswerMs = 30000;
constexpr uint32_t kReloginAnswerMs = 5000;

// Opens a new connection (closing any old one). 1 when connected, 0 otherwise;
// gives up within about 100 ms once `running` drops.
int32_t ConnectMessageServer();
// Closes the connection and marks both handles -1, and drops the bytes
// received on it that were not consumed (DiscardStream), so that nothing of
// one connection reaches the next; without a socket only the latter.
void CloseConnection();
// Connects and re-logs in: 1 when the re-login was accepted. Every wait in it
// gives up within about 100 ms once `running` drops.
int32_t ReloginMessageServer();
// One first-login attempt on a fresh connection: 1 when accepted. Every wait in
// it gives up within about 100 ms once `running` drops.
int32_t FirstLoginAttempt();
// 20..39, from the tick count.
int32_t BackOffSeconds();
// Sleeps BackOffSeconds() in 100 ms steps while `running` is 1.
void BackOffWait();

}  // namespace natter

#endif  // NATTER_WORKER_CONNECTION_H_
