// The router of a process's one loop: LocalRouter for a single server, a
// NatsRouter for a node of a cluster. The loops of a process with several are
// given theirs by ServerGroup (HubRouter).
#ifndef NATTER_SERVER_ROUTE_MAKE_ROUTER_H_
#define NATTER_SERVER_ROUTE_MAKE_ROUTER_H_

#include <memory>

#include "server/route/nats_router.h"
#include "server/route/router.h"

namespace natter {
namespace server {

// nats.url empty: a single server.
std::unique_ptr<Router> MakeRouter(const NatsSettings& nats);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_ROUTE_MAKE_ROUTER_H_
