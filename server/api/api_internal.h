// Inside the API: what the transport (api_server.cc) hands the resources
// (resources.cc) and the helpers both use.
#ifndef NATTER_SERVER_API_API_INTERNAL_H_
#define NATTER_SERVER_API_API_INTERNAL_H_

#include <httplib.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/api/api_server.h"
#include "server/api/tokens.h"
#include "server/ops/operations.h"

namespace natter {
namespace server {

class Server;

using Json = nlohmann::json;

// What one request carries past the checks: who sent it and its body.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  Token token;                       // the valid token presented
  std::string body;                  // read for every route but a streamed one
  const httplib::ContentReader* reader = nullptr;  // a streamed route's body
  std::vector<std::string> path;     // the route's captures
};

struct Route {
  std::string method;
  std::string pattern;  // a regular expression over the path; groups are the captures
  bool open = false;    // served without a token (health checks)
  Role role = Role::kAdmin;
  bool streamed = false;  // the body is read by the handler (imports)
  std::function<void(Call&)> handle;
};

// An error answer: {"error":{"code","message"[,"field"]}}.
void Fail(httplib::Response& res, int status, const std::string& code, const std::string& message,
          const std::string& field = std::string());
void Answer(httplib::Response& res, int status, const Json& body);

// The body as a JSON object whose fields are all among allowed; false (and
// the answer written) when it is not.
bool ParseObject(Call& call, const std::vector<const char*>& allowed, Json* out);
// Field readers: false (and the answer written) when the field is missing
// (required), of the wrong type or out of range.
bool IdField(Call& call, const Json& body, const char* field, int32_t* out, bool required = true);
bool TextField(Call& call, const Json& body, const char* field, std::string* out, bool required, size_t maxGbk);
// A path capture as an id in 1..2^31-1; false (and 400 written) otherwise.
bool PathId(Call& call, size_t index, int32_t* out);
// A query parameter as a count in min..max (default when absent).
bool QueryCount(Call& call, const char* name, long min, long max, long fallback, long* out);
// An operation's result: true when it succeeded; otherwise its error answer
// written (400 invalid_value, 404 not_found, 409 conflict or limit, 503).
bool Done(Call& call, const OpStatus& status);

class ApiServer::Impl {
 public:
  Impl(ApiOptions options, ServerGroup* servers, std::function<void(const std::string&)> log);
  ~Impl();
  bool Start(std::string* error);
  void Stop();
  uint16_t port() const { return port_; }
  // Reads the token file again; on a bad file the tokens in use stay.
  bool ReloadTokens(std::string* why);

  // Runs op on loop 0's thread and waits for it at most loopWaitMs; false
  // (and 503 written) when the loop did not run it in time.
  bool OnLoop(httplib::Response& res, const std::function<void(Server&)>& op);
  // Every loop turns within healthWaitMs.
  bool LoopsTurn();
  ServerGroup& servers() { return *servers_; }
  const ApiOptions& options() const { return options_; }
  void Log(const std::string& line) { log_(line); }
  // UTF-8 to GBK (false when it has no GBK form); any thread.
  bool ToGbk(const std::string& utf8, std::string* gbk);

  class Door;
  class Stream;
  class Queue;

 private:
  void AddRoutes();
  void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  // Before the body is read: the route, the token and the sizes.
  bool Admit(const httplib::Request& req, httplib::Response& res);

  ApiOptions options_;
  ServerGroup* servers_;
  std::function<void(const std::string&)> log_;
  // Swapped whole by ReloadTokens while requests are checked against it.
  std::shared_ptr<const TokenTable> Tokens() const;
  mutable std::mutex tokensMutex_;
  std::shared_ptr<const TokenTable> tokens_ = std::make_shared<TokenTable>();
  std::unique_ptr<FailedTokens> failed_;
  std::unique_ptr<Operations> ops_;
  std::vector<Route> routes_;
  std::vector<std::regex> patterns_;
  std::unique_ptr<Door> door_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_API_API_INTERNAL_H_
