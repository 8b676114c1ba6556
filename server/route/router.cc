#include "server/route/router.h"

namespace natter {
namespace server {

void LocalRouter::Attach(int32_t user, Endpoint* endpoint) { endpoints_[user] = endpoint; }

void LocalRouter::Detach(int32_t user, const Endpoint* endpoint) {
  auto it = endpoints_.find(user);
  if (it != endpoints_.end() && it->second == endpoint) endpoints_.erase(it);
}

bool LocalRouter::IsOnline(int32_t user) const { return endpoints_.count(user) != 0; }

bool LocalRouter::SendTo(int32_t user, const std::string& frame) {
  auto it = endpoints_.find(user);
  if (it == endpoints_.end()) return false;
  it->second->Push(frame);
  return true;
}

// Nobody else holds users: a text finds its recipient here or not at all.
bool LocalRouter::SendText(int32_t user, const std::string& frame, const TextToKeep&) {
  auto it = endpoints_.find(user);
  if (it == endpoints_.end()) return false;
  it->second->PushText(frame);
  return true;
}

}  // namespace server
}  // namespace natter
