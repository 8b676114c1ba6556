// The HTTP/JSON API: the operators' and the game backend's door to the
// server's operations, on threads of its own (cpp-httplib for HTTP,
// nlohmann-json for JSON, OpenSSL for TLS). Requests are checked here
// (token, role, sizes, shapes, values) and the operations run on loop 0's
// thread, which the API waits for a bounded time; reads of stored rows go to
// the store (safe from any thread) without troubling the loop. The players'
// loop never waits for the API.
//
// Every answer is JSON; errors are {"error":{"code","message"[,"field"]}}
// with the stable codes of docs/api.md.
#ifndef NATTER_SERVER_API_API_SERVER_H_
#define NATTER_SERVER_API_API_SERVER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "server/api/tokens.h"

namespace natter {
namespace server {

class ServerGroup;

struct ApiOptions {
  std::string address;               // IPv4, dotted
  uint16_t port = 0;                 // 0: any free one (ApiServer::port)
  std::string certFile, keyFile;     // PEM; both or neither. Neither: plain HTTP, loopback only
  std::string tokenFile;             // the tokens (tokens.h); none: every request is 401

  int threads = 8;                   // connections served at once;
  int queued = 8;                    //   waiting for a thread beyond those; beyond both: 503
  int maxPerAddress = 16;            // connections from one address at once; beyond: 429
  size_t maxHeader = 16384;          // bytes of a request's line and headers; beyond: 431
  size_t maxBody = 1 << 20;          // bytes of a request's body; beyond: 413
  size_t maxImportBody = size_t{256} << 20;  // of an import's streamed body
  int headerTimeoutMs = 10000;       // a request's line and headers must arrive within this: 408
  int readTimeoutMs = 10000;         // every wait for more of a body
  int writeTimeoutMs = 10000;        // every wait to send more of an answer
  int keepAliveMs = 5000;            // an idle connection is closed after this
  int keepAliveRequests = 100;       // requests on one connection
  int loopWaitMs = 5000;             // an operation waits this long for the loop: 503
  int healthWaitMs = 1000;           // /healthz waits this long for every loop to turn

  // Failed tokens from one address: free ones, then lock-outs from 1 s
  // doubling to 5 minutes (429), forgotten after an hour without failures.
  int freeTokenFailures = 10;
  uint64_t tokenLockBaseMs = 1000;
  uint64_t tokenLockMaxMs = 5 * 60000;
};

// Whether the API may listen on address without TLS: loopback only.
bool ApiPlainAllowed(const std::string& address);

class ApiServer {
 public:
  // servers and log outlive the API.
  ApiServer(ApiOptions options, ServerGroup* servers, std::function<void(const std::string&)> log);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Reads the tokens and the certificate, binds and starts serving on the
  // API's threads. False with the reason in *error.
  bool Start(std::string* error);
  // Stops listening, finishes the requests being served and joins.
  void Stop();
  uint16_t port() const;
  // Reads the token file again (SIGHUP): a token added or removed counts from
  // the next request. On a bad file the tokens in use stay, and *why says why.
  bool ReloadTokens(std::string* why);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_API_API_SERVER_H_
