// Delivery: "send this frame to user X" is all a message handler knows. Where
// X is connected (this loop, another loop, another node) is the router's
// business; LocalRouter serves the one loop of this process.
#ifndef NATTER_SERVER_ROUTER_H_
#define NATTER_SERVER_ROUTER_H_

#include <stdint.h>

#include <string>
#include <unordered_map>

namespace natter {
namespace server {

// Where frames for one logged-in user go: a connection of some loop.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Queues one complete server frame for sending. Called on the thread of
  // the loop that owns the endpoint.
  virtual void Push(const std::string& frame) = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  // user is now reached through endpoint (replacing any earlier one).
  virtual void Attach(int32_t user, Endpoint* endpoint) = 0;
  // Forgets user's endpoint, only when it is still this one.
  virtual void Detach(int32_t user, const Endpoint* endpoint) = 0;
  virtual bool IsOnline(int32_t user) const = 0;
  // Queues frame for user; false when user is not online.
  virtual bool SendTo(int32_t user, const std::string& frame) = 0;
};

// Every user on the one loop of this process. REQUIRES: used on that loop's
// thread only.
class LocalRouter final : public Router {
 public:
  void Attach(int32_t user, Endpoint* endpoint) override;
  void Detach(int32_t user, const Endpoint* endpoint) override;
  bool IsOnline(int32_t user) const override;
  bool SendTo(int32_t user, const std::string& frame) override;

 private:
  std::unordered_map<int32_t, Endpoint*> endpoints_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_ROUTER_H_
