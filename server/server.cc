// The Server of one loop put together: the loop's connections (net/) and the
// handlers (handlers/) it hands their frames to, over the store, the router
// and the failed-login counts; what the operations (ops/) act through.
#include "server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/handlers/handlers.h"
#include "server/net/conn.h"
#include "server/route/make_router.h"
#include "server/store/store_factory.h"

namespace natter {
namespace server {

// ---- Life cycle ------------------------------------------------------------

Server::Server(ServerOptions options, Clock* clock, TestHooks hooks)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      clock_(clock),
      shared_(false),
      reusePort_(false),
      ownStore_(MakeServerStore(options_, hooks_)),
      store_(ownStore_.get()),
      ownFailedByAddress_(new LoginThrottle(options_.loginFreeFailuresPerAddress, options_.loginLockBaseMs,
                                            options_.loginLockMaxMs, options_.loginForgetMs)),
      ownFailedByUser_(new LoginThrottle(options_.loginFreeFailuresPerUser, options_.loginLockBaseMs,
                                         options_.loginLockMaxMs, options_.loginForgetMs)),
      failedByAddress_(ownFailedByAddress_.get()),
      failedByUser_(ownFailedByUser_.get()),
      nextConnId_(kFirstConnId) {
  NatsSettings nats;
  nats.url = options_.natsUrl;
  nats.node = options_.node;
  nats.beatMs = options_.clusterBeatMs;
  nats.nodeTimeoutMs = options_.clusterNodeTimeoutMs;
  router_ = MakeRouter(nats);
  peers_ = router_->peers();
  // What this server changes, the other nodes on the same database drop from
  // their memory (written on the loop's thread, as the router expects).
  if (peers_ != nullptr) {
    store_->SetChangeListener([this](const StoreChange& change) { peers_->AnnounceChange(change); });
  }
  if (clock_ == nullptr) {
    ownClock_.reset(new TickClock());
    clock_ = ownClock_.get();
  }
  if (!options_.log) options_.log = LogToStderr;
  MakeHandlers();
}

Server::Server(ServerOptions options, Clock* clock, LoopShare share, TestHooks hooks)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      clock_(clock),
      shared_(true),
      reusePort_(share.reusePort),
      allMetrics_(std::move(share.metrics)),
      store_(share.store),
      router_(std::move(share.router)),
      failedByAddress_(share.failedByAddress),
      failedByUser_(share.failedByUser),
      nextConnId_(kFirstConnId) {
  peers_ = router_->peers();
  if (clock_ == nullptr) {
    ownClock_.reset(new TickClock());
    clock_ = ownClock_.get();
  }
  if (!options_.log) options_.log = LogToStderr;
  MakeHandlers();
}

Server::~Server() {
  Shutdown();
}

void Server::MakeHandlers() {
  handlers_.reset(new Handlers(options_, this, &metrics_, store_, router_.get(), failedByAddress_, failedByUser_, hooks_));
  frames_ = handlers_.get();
}

size_t Server::onlineCount() const { return handlers_->onlineCount(); }

bool Server::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::string why;
  if (!shared_ && !store_->Open(options_.dbPath, options_.seed, &why)) return fail("database " + MaskedLocation(options_.dbPath) + ": " + why);
  if (!shared_ && options_.loadUsers > 0) {
    if (!store_->created()) {
      store_->Close();
      return fail("database " + MaskedLocation(options_.dbPath) + ": load users are only added to a new database");
    }
    if (!store_->AddLoadUsers(options_.loadUsers, &why)) {
      store_->Close();
      return fail("database " + MaskedLocation(options_.dbPath) + ": " + why);
    }
  }

  SharedLoginFailures* sharedFailures = shared_ ? nullptr : store_->loginFailures();
  if (sharedFailures != nullptr) {
    // Every server on the database meets the same counts: guesses spread
    // over the nodes of a cluster add up.
    ownFailedByAddress_.reset(new StoreLoginThrottle(
        sharedFailures, "address:",
        LockPolicy{options_.loginFreeFailuresPerAddress, options_.loginLockBaseMs, options_.loginLockMaxMs,
                   options_.loginForgetMs}));
    ownFailedByUser_.reset(new StoreLoginThrottle(
        sharedFailures, "user:",
        LockPolicy{options_.loginFreeFailuresPerUser, options_.loginLockBaseMs, options_.loginLockMaxMs,
                   options_.loginForgetMs}));
    failedByAddress_ = ownFailedByAddress_.get();
    failedByUser_ = ownFailedByUser_.get();
    handlers_->UseFailedLogins(failedByAddress_, failedByUser_);
  }

  if (!poller_.Open(&why)) return fail(why);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.listenAddress.c_str(), &addr.sin_addr) != 1) {
    return fail("not an IPv4 address: " + options_.listenAddress);
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return fail(std::string("socket: ") + strerror(errno));
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The loops of one process each listen on the same port; the kernel
  // spreads new connections over them.
  if (reusePort_) setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 512) != 0) {
    const std::string e = strerror(errno);
    close(listen_);
    listen_ = -1;
    return fail("listen on " + options_.listenAddress + ":" + std::to_string(options_.port) + ": " + e);
  }
  socklen_t len = sizeof addr;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  poller_.Watch(listen_, kListenTag);
  acceptPaused_ = false;
  if (spareFd_ < 0) spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);

  if (options_.adminIn >= 0) {
    // Regular files and /dev/null cannot be watched; commands then come only
    // through PostAdmin.
    adminOpen_ = poller_.Watch(options_.adminIn, kAdminTag);
  }
  if (!handlers_->Start(&why)) return fail(why);
  if (!StartSides(&why)) {
    StopSides();
    return fail(why);
  }
  if (peers_ != nullptr && !peers_->Start(handlers_.get(), &Server::WakeFromRouter, this, &why)) {
    StopSides();
    return fail(why);
  }
  stop_.store(false);
  Log("listening on " + options_.listenAddress + ":" + std::to_string(port_) + ", database " + MaskedLocation(options_.dbPath));
  return true;
}


void Server::Shutdown() {
  now_ = clock_->NowMs();
  handlers_->StopKeyChecks();  // logins still being checked end with their connections
  StopSides();
  bool any = false;
  for (auto& entry : conns_) {
    if (!entry.second->dead) {
      Flush(entry.second.get());  // a last try for what is queued
      Cut(entry.second.get(), "server stopping");
      any = true;
    }
  }
  Reap();
  // After the connections: their users' watchers on other nodes heard of
  // their going.
  if (peers_ != nullptr) peers_->Stop();
  if (spareFd_ >= 0) {
    close(spareFd_);
    spareFd_ = -1;
  }
  if (listen_ >= 0) {
    if (!acceptPaused_) poller_.Forget(listen_);
    close(listen_);
    listen_ = -1;
    Log(any ? "stopped; all connections closed" : "stopped");
  }
  if (adminOpen_) {
    poller_.Forget(options_.adminIn);
    adminOpen_ = false;
  }
  metrics_.connectionsOpen.Set(0);
  metrics_.usersOnline.Set(0);
  // The loops of a process share the store; their owner closes it.
  if (!shared_) store_->Close();
}

}  // namespace server
}  // namespace natter
