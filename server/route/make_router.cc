/*
 * Picks the router from configuration: an empty nats.url gives a LocalRouter, anything else a
 * NatsRouter for that bus.
 */
#include "server/route/make_router.h"

namespace natter {
namespace server {

std::unique_ptr<Router> MakeRouter(const NatsSettings& nats) {
  if (nats.url.empty()) return std::unique_ptr<Router>(new LocalRouter());
  return std::unique_ptr<Router>(new NatsRouter(nats));
}

}  // namespace server
}  // namespace natter
