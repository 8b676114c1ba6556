// The API's transport: the listening socket (cpp-httplib's), connections on
// a bounded set of threads, TLS, the budgets of connections, header size and
// time, then token, role and body size checks before any body is read.
#include "server/api/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "server/api/api_internal.h"
#include "server/api/console_files.h"
#include "server/ops/server_group.h"
#include "server/server.h"
#include "text/gbk.h"

namespace natter {
namespace server {

namespace {

// Milliseconds on the steady clock, which wall-clock changes do not move; header deadlines and
// token lock-outs are measured with it.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Set on the accepting thread while it refuses a connection no thread or
// queue place is left for.
thread_local bool tRefuse = false;

// What the checks before the body (Admit) found for the request a pool
// thread is on, and how its connection's reading went.
struct Current {
  // The pool thread's Stream while it serves a connection, read by the error handler to tell a
  // header overflow or a time-out from other failures; null otherwise.
  ApiServer::Impl::Stream* stream = nullptr;
  const Route* route = nullptr;
  Token token;
  std::vector<std::string> captures;
  bool closeAfter = false;  // answered before its body was read: the connection ends
};
// One per thread: a pool thread serves one connection at a time, so Admit, Dispatch and the error
// handler of one request all see the same record without a lock.
thread_local Current tCurrent;

// A short answer on a connection that gets nothing else, then closed. Plain
// HTTP only: a TLS client gets the connection closed.
void Refuse(int fd, int status, const char* code, const char* message) {
  const std::string body = std::string("{\"error\":{\"code\":\"") + code + "\",\"message\":\"" + message + "\"}}";
  const std::string reason = status == 503 ? "Service Unavailable" : "Too Many Requests";
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\nRetry-After: 1\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The send before this is non-blocking and its result is ignored; the connection is shut down
  // and closed whatever it did.
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// A poll that retries when a signal interrupts it; a negative ms becomes 0, a single check with no
// wait. The result is 1 when ready, 0 on time-out and -1 on error.
int WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, ms < 0 ? 0 : ms);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

const char* CodeOfStatus(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 408: return "request_timeout";
    case 411: return "length_required";
    case 413: return "payload_too_large";
    case 414: return "uri_too_long";
    case 415: return "unsupported_media_type";
    case 416: return "bad_request";
    case 429: return "too_many_requests";
    case 431: return "header_too_large";
    case 503: return "unavailable";
    // Any other 5xx status is reported as internal, and any other status as bad_request.
    default: return status >= 500 ? "internal" : "bad_request";
  }
}

}  // namespace

// ---- One connection's bytes, plain or TLS ----------------------------------

class ApiServer::Impl::Stream : public httplib::Stream {
 public:
  // fd and ssl stay with process_and_close_socket, which frees and closes them after this Stream
  // is gone; o must outlive it.
  Stream(int fd, SSL* ssl, const ApiOptions& o, std::string ip, int port)
      : fd_(fd), ssl_(ssl), o_(o), ip_(std::move(ip)), port_(port) {}

  // A new request begins: its line and headers must come within
  // headerTimeoutMs and maxHeader bytes.
  void BeginRequest() {
    // Reset for each request: the header count, the end-marker match and the deadline start over,
    // so every request on a keep-alive connection gets the full header budget.
    inHeader_ = true;
    headerBytes_ = 0;
    match_ = 0;
    deadline_ = NowMs() + static_cast<uint64_t>(o_.headerTimeoutMs);
    headerTooBig = timedOut = false;
  }
  // Waits up to ms for the next request (false: none, or the server stops).
  bool WaitNext(int ms, const httplib::Server& server) {
    // Polls in slices of at most 100 ms so that a stopping server is noticed between them: with ms
    // 250 it waits 100, 100 and 50 ms. Bytes already buffered here or inside TLS count as a next
    // request at once.
    for (int waited = 0; waited < ms; waited += 100) {
      if (pos_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
      if (!server.is_running()) return false;
      const int n = WaitFor(fd_, POLLIN, std::min(100, ms - waited));
      // A ready socket means a request, or the peer's close, is coming; a poll error ends the
      // connection.
      if (n != 0) return n > 0;
    }
    return false;
  }

  bool is_readable() const override {
    // Buffered bytes and TLS bytes already decrypted are invisible to poll, so they are checked
    // first.
    return pos_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0) || WaitFor(fd_, POLLIN, o_.readTimeoutMs) > 0;
  }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, o_.writeTimeoutMs) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      const ssize_t filled = Fill();
      if (filled <= 0) return filled;
    }
    size_t n = std::min(size, len_ - pos_);
    if (inHeader_) {
      // The library reads line and headers a byte at a time; counting them
      // here bounds both without parsing HTTP twice.
      static const char kEnd[] = "\r\n\r\n";
      for (size_t i = 0; i < n; ++i) {
        const char c = buffer_[pos_ + i];
        // match_ counts how much of CR LF CR LF has just been seen; a CR that breaks the run
        // restarts it at 1, so "\r\n\r\r\n\r\n" still ends at its last byte.
        match_ = c == kEnd[match_] ? match_ + 1 : (c == '\r' ? 1 : 0);
        // Returning -1 fails the read; the flag lets the error handler answer 431 and the
        // keep-alive loop end the connection.
        if (++headerBytes_ > o_.maxHeader) {
          headerTooBig = true;
          return -1;
        }
        if (match_ == 4) {
          inHeader_ = false;
          // At the header's end only the bytes up to it are handed over, so body bytes are never
          // counted against maxHeader and stay buffered for later reads.
          n = i + 1;
          break;
        }
      }
    }
    memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n;
      if (ssl_ != nullptr) {
        // Writes go in chunks of at most 1 MiB so the length fits SSL_write's int; a result of 0
        // or less is taken as failure.
        n = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1 << 20)));
        if (n <= 0) return -1;
      } else {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT gives EAGAIN on a
        // full buffer, and the socket then gets writeTimeoutMs to drain before the write fails.
        n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (WaitFor(fd_, POLLOUT, o_.writeTimeoutMs) <= 0) return -1;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ip_;
    port = port_;
  }
  // Asked of the socket each time, as IPv4; if getsockname fails, the address is empty and the
  // port 0.
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      ip = text;
      port = ntohs(addr.sin_port);
    }
  }
  int socket() const override { return fd_; }

  bool headerTooBig = false;
  bool timedOut = false;

 private:
  // More bytes into the buffer: their count, 0 at the end, -1 on an error or
  // when the time is up.
  ssize_t Fill() {
    // In the header, the wait is clipped to what is left before the deadline: with headerTimeoutMs
    // 10000, 9600 ms spent and readTimeoutMs 5000, it waits 400 ms.
    int wait = o_.readTimeoutMs;
    if (inHeader_) {
      const uint64_t now = NowMs();
      if (now >= deadline_) {
        timedOut = true;
        return -1;
      }
      wait = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(wait), deadline_ - now));
    }
    // Decrypted bytes waiting inside TLS would not wake poll, so the wait is skipped when there
    // are some.
    if (!(ssl_ != nullptr && SSL_pending(ssl_) > 0)) {
      const int ready = WaitFor(fd_, POLLIN, wait);
      if (ready <= 0) {
        // Only a failure during the header counts as a time-out (408); one during the body just
        // fails the read.
        timedOut = inHeader_;
        return -1;
      }
    }
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buffer_, sizeof buffer_);
      // A clean TLS close is the end of the stream (0); any other SSL failure is an error.
      if (n <= 0) return SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    } else {
      do {
        n = recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return -1;
    }
    // The buffer is refilled only once it is empty (read checks pos_ == len_), so no unread byte
    // is overwritten.
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return n;
  }

  const int fd_;
  SSL* const ssl_;
  const ApiOptions& o_;
  const std::string ip_;
  const int port_;
  char buffer_[16384];
  // pos_ is the next unread byte and len_ the end of the bytes in buffer_; pos_ == len_ means
  // empty.
  size_t pos_ = 0, len_ = 0;
  bool inHeader_ = false;
  size_t headerBytes_ = 0;
  int match_ = 0;
  uint64_t deadline_ = 0;
};

// ---- Threads: a fixed set, a bounded queue ---------------------------------

class ApiServer::Impl::Queue : public httplib::TaskQueue {
 public:
  // The workers start at once and run until shutdown; queued bounds the jobs waiting, not the
  // connections being served.
  Queue(int threads, int queued) : queued_(static_cast<size_t>(queued)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Queue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A job is queued only while fewer than queued wait and the queue is not shutting down.
      if (jobs_.size() < queued_ && !shutdown_) {
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
        return;
      }
    }
    // No place: the job runs here, at once, and only refuses its connection.
    tRefuse = true;
    // With tRefuse set, the connection job refuses at once in process_and_close_socket, so the
    // accepting thread is held only for one non-blocking send.
    fn();
    tRefuse = false;
  }

  // The flag is set under the lock so no worker misses the wake-up, then each worker is joined;
  // when the destructor calls this again, no thread is joinable any more.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      ready_.notify_all();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        // A worker returns only when shut down with no job waiting, so jobs already queued are
        // still served before it ends.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const size_t queued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

// ---- The HTTP server: each connection served here, its own way ------------

class ApiServer::Impl::Door : public httplib::Server {
 public:
  // Takes ownership of tls, which the destructor frees; o must outlive the Door.
  Door(const ApiOptions& o, SSL_CTX* tls) : o_(o), tls_(tls) {}
  ~Door() override {
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

 private:
  // Runs once per accepted socket, on a pool thread or, when the queue is full, on the accepting
  // thread with tRefuse set; it closes fd on every path and returns true.
  bool process_and_close_socket(int fd) override {
    if (tRefuse) {
      Refuse(fd, 503, "too_many_connections", "the API serves no more connections at once; try again");
      return true;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char ip[INET_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Connections are counted per peer address under mutex_, with a peer whose address cannot be
      // read counted under the empty string. The count drops again at the end, and the entry is
      // erased at zero, so the map holds only addresses with open connections.
      int& count = perAddress_[ip];
      if (count >= o_.maxPerAddress) {
        Refuse(fd, 429, "too_many_connections", "too many connections from this address");
        return true;
      }
      ++count;
    }
    // Kernel time-outs as a second bound beside the polls in Stream: readTimeoutMs 2500 becomes 2
    // s and 500000 µs.
    timeval tv{o_.readTimeoutMs / 1000, (o_.readTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    timeval wtv{o_.writeTimeoutMs / 1000, (o_.writeTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);

    SSL* ssl = nullptr;
    bool ok = true;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      // A failed TLS setup or handshake skips serving. The error queue is cleared so its entries
      // do not show up in a later OpenSSL call on this thread.
      ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
      ERR_clear_error();
    }
    if (ok) {
      Stream stream(fd, ssl, o_, ip, ntohs(peer.sin_port));
      tCurrent.stream = &stream;
      // Up to keepAliveRequests requests per connection, each after the first beginning within
      // keepAliveMs. last tells the library to close after this answer, on the final allowed
      // request or when the server is stopping.
      for (int n = 0; n < o_.keepAliveRequests; ++n) {
        if (n > 0 && !stream.WaitNext(o_.keepAliveMs, *this)) break;
        stream.BeginRequest();
        bool closed = false;
        const bool last = n + 1 == o_.keepAliveRequests || !is_running();
        // The loop ends when the library fails or closes, when Admit answered before the body
        // (closeAfter), or when the header ran out of time or room, since the connection is then
        // not at the start of a request.
        if (!process_request(stream, last, closed, [ssl](httplib::Request& r) { r.ssl = ssl; }) || closed ||
            tCurrent.closeAfter || stream.timedOut || stream.headerTooBig) {
          break;
        }
      }
      // stream is about to go out of scope; clearing tCurrent leaves no pointer to it for the
      // thread's next connection.
      tCurrent = Current();
    }
    if (ssl != nullptr) {
      // SSL_shutdown runs only after a completed handshake; SSL_free is needed either way.
      if (ok) SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--perAddress_[ip] == 0) perAddress_.erase(ip);
    return true;
  }

  const ApiOptions& o_;
  SSL_CTX* const tls_;
  std::mutex mutex_;
  std::map<std::string, int> perAddress_;
};

// ---- Answers ---------------------------------------------------------------

void Answer(httplib::Response& res, int status, const Json& body) {
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD instead of letting dump
  // throw.
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& code, const std::string& message,
          const std::string& field) {
  Json error = {{"code", code}, {"message", message}};
  if (!field.empty()) error["field"] = field;
  Answer(res, status, Json{{"error", error}});
}

bool ApiPlainAllowed(const std::string& address) { return address.compare(0, 4, "127.") == 0; }

// ---- The API ---------------------------------------------------------------

ApiServer::Impl::Impl(ApiOptions options, ServerGroup* servers, std::function<void(const std::string&)> log)
    : options_(std::move(options)), servers_(servers), log_(std::move(log)) {
  // Every operation goes to loop 0 and waits there at most loopWaitMs.
  ops_.reset(new Operations(&servers_->loop(0), options_.loopWaitMs));
  failed_.reset(new FailedTokens(options_.freeTokenFailures, options_.tokenLockBaseMs, options_.tokenLockMaxMs,
                                 60 * 60000));
  AddRoutes();
  // patterns_ is built index for index with routes_, which Admit relies on when it matches pattern
  // i and then reads routes_[i].
  for (const Route& r : routes_) patterns_.emplace_back(r.pattern);
}

ApiServer::Impl::~Impl() { Stop(); }

bool ApiServer::Impl::Start(std::string* error) {
  // TLS is on when either file is given, and then both are required.
  const bool tls = !options_.certFile.empty() || !options_.keyFile.empty();
  if (tls && (options_.certFile.empty() || options_.keyFile.empty())) {
    *error = "api: --api-cert and --api-key go together";
    return false;
  }
  if (!tls && !ApiPlainAllowed(options_.address)) {
    *error = "api: plain HTTP is for a loopback address only; give --api-cert and --api-key for " + options_.address;
    return false;
  }
  // The token file is read before listening, so a bad file stops Start rather than serving with an
  // empty table.
  if (!options_.tokenFile.empty() && !ReloadTokens(error)) {
    *error = "api: " + *error;
    return false;
  }
  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_server_method());
    // TLS 1.2 or later, and the key must match the certificate chain. Only the first queued
    // OpenSSL error goes into the message.
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      ERR_clear_error();
      if (ctx != nullptr) SSL_CTX_free(ctx);
      *error = "api: TLS with " + options_.certFile + " and " + options_.keyFile + ": " + reason;
      return false;
    }
    // SSL_MODE_AUTO_RETRY lets SSL_read and SSL_write carry on through records that hold no
    // application data instead of failing with a retry request.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  }
  // The Door owns ctx from here and frees it when it is destroyed.
  door_.reset(new Door(options_, ctx));
  const ApiOptions& o = options_;
  // The library makes the queue when it starts listening; o refers to options_, which outlives the
  // Door.
  door_->new_task_queue = [&o] { return new Queue(o.threads, o.queued); };
  // An answer goes out as it is written: without this, its last small write
  // waits for the client's delayed acknowledgement of the one before (40 ms
  // on Linux), on every call of a keep-alive connection.
  door_->set_tcp_nodelay(true);
  door_->set_keep_alive_max_count(static_cast<size_t>(options_.keepAliveRequests));
  // Whole seconds, rounded up: 2500 ms gives 3.
  door_->set_keep_alive_timeout((options_.keepAliveMs + 999) / 1000);
  // The library's limit is the larger of the two; Admit and Dispatch hold each route to its own
  // limit.
  door_->set_payload_max_length(std::max(options_.maxBody, options_.maxImportBody));
  // When Admit returns true, the request goes on to routing; false means Admit has already written
  // the answer.
  door_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  door_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // An answer already written, as by Fail, is left as it is.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    int status = res.status;
    // The stream's flags override the library's status, and a time-out wins over a header overflow
    // when both are set.
    if (tCurrent.stream != nullptr && tCurrent.stream->headerTooBig) status = 431;
    if (tCurrent.stream != nullptr && tCurrent.stream->timedOut) status = 408;
    Fail(res, status, CodeOfStatus(status), status == 431   ? "the request's headers are too large"
                                            : status == 408 ? "the request did not arrive in time"
                                            : status == 413 ? "the request's body is too large"
                                                            : "the request cannot be served");
    return httplib::Server::HandlerResponse::Handled;
  }));
  // An exception from a handler is logged without its details and answered with 500.
  door_->set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    Log("api: " + req.method + " " + req.path + ": internal error");
    Fail(res, 500, "internal", "the request failed inside the server");
  });
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, nullptr); };
  auto read = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Dispatch(req, res, &reader);
  };
  // Every path is taken for each method so that all requests reach Dispatch; the real matching is
  // done in Admit against routes_. GET and OPTIONS get no body reader.
  door_->Get(".*", plain);
  door_->Post(".*", read);
  door_->Put(".*", read);
  door_->Patch(".*", read);
  door_->Delete(".*", read);
  door_->Options(".*", plain);
  // With port 0 the system picks a free port and bind_to_any_port returns it; otherwise the bind's
  // success gives the requested port or -1.
  const int bound = options_.port == 0 ? door_->bind_to_any_port(options_.address)
                                       : (door_->bind_to_port(options_.address, options_.port) ? options_.port : -1);
  if (bound <= 0) {
    *error = "api: cannot listen on " + options_.address + ":" + std::to_string(options_.port);
    door_.reset();
    return false;
  }
  port_ = options_.port == 0 ? static_cast<uint16_t>(bound) : options_.port;
  // The port is bound before the thread starts, so a port in use is reported by Start itself and
  // port() is known when Start returns.
  thread_ = std::thread([this] { door_->listen_after_bind(); });
  Log("api: listening on " + std::string(tls ? "https://" : "http://") + options_.address + ":" +
      std::to_string(port_) + " with " + std::to_string(Tokens()->size()) + " tokens");
  return true;
}

void ApiServer::Impl::Stop() {
  // There is nothing to do before a successful Start or after a Stop. stop ends listen_after_bind
  // so the join returns, and resetting the Door frees the TLS context.
  if (!door_) return;
  door_->stop();
  if (thread_.joinable()) thread_.join();
  door_.reset();
}

bool ApiServer::Impl::Admit(const httplib::Request& req, httplib::Response& res) {
  tCurrent.route = nullptr;
  tCurrent.captures.clear();
  // Whatever is answered here is answered before the body is read: the
  // connection is closed after the answer rather than the body taken for
  // the next request.
  const bool hasBody = req.has_header("Transfer-Encoding") ||
                       (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  // Until every check passes, an answer closes the connection, because an unread body would
  // otherwise be parsed as the next request.
  tCurrent.closeAfter = hasBody;
  if (hasBody) res.set_header("Connection", "close");
  // The console: static files, no token (the page asks for one).
  if (req.path == "/console") {
    res.status = 301;
    res.set_header("Location", "/console/");
    return false;
  }
  // GET or HEAD under /console/ serves the built-in files, with /console/ itself giving
  // index.html.
  if (req.path.compare(0, 9, "/console/") == 0 && (req.method == "GET" || req.method == "HEAD")) {
    const ConsoleFile* file = FindConsoleFile(req.path.substr(9).empty() ? "index.html" : req.path.substr(9));
    if (file == nullptr) {
      Fail(res, 404, "not_found", "no such page");
    } else {
      res.status = 200;
      res.set_header("Cache-Control", "no-cache");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
      res.set_content(file->data, file->size, file->type);
    }
    return false;
  }
  bool pathKnown = false;
  // The first route whose pattern matches the whole path and whose method is the request's wins. A
  // path match with another method is remembered, so the answer is 405 rather than 404.
  for (size_t i = 0; i < routes_.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(req.path, m, patterns_[i])) continue;
    pathKnown = true;
    if (req.method != routes_[i].method) continue;
    tCurrent.route = &routes_[i];
    for (size_t g = 1; g < m.size(); ++g) tCurrent.captures.push_back(m[g].str());
    break;
  }
  if (tCurrent.route == nullptr) {
    if (pathKnown) {
      Fail(res, 405, "method_not_allowed", req.method + " is not offered at " + req.path);
    } else {
      Fail(res, 404, "not_found", "no resource at " + req.path);
    }
    return false;
  }
  const Route& route = *tCurrent.route;
  if (!route.open) {
    const uint64_t now = NowMs();
    // An address locked out after bad tokens is refused before its token is looked at; Retry-After
    // is in whole seconds, rounded up, so 1500 ms gives 2.
    const uint64_t locked = failed_->LockedFor(req.remote_addr, now);
    if (locked > 0) {
      res.set_header("Retry-After", std::to_string((locked + 999) / 1000));
      Fail(res, 429, "too_many_failures", "too many bad tokens from this address; try again later");
      return false;
    }
    const std::string auth = req.get_header_value("Authorization");
    // The header needs the exact "Bearer " prefix and a non-empty token. A missing or malformed
    // header is answered with 401 but not counted as a failure.
    if (auth.compare(0, 7, "Bearer ") != 0 || auth.size() == 7) {
      res.set_header("WWW-Authenticate", "Bearer");
      Fail(res, 401, "unauthorized", "a bearer token is needed (Authorization: Bearer TOKEN)");
      return false;
    }
    Token token;
    const TokenTable::Verdict verdict = Tokens()->Check(auth.substr(7), time(nullptr), &token);
    if (verdict != TokenTable::Verdict::kValid) {
      // Only a presented but invalid token counts toward the address's lock-out.
      failed_->CountFailure(req.remote_addr, now);
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      if (verdict == TokenTable::Verdict::kExpired) {
        Log("api: expired token " + token.name + " from " + req.remote_addr);
        Fail(res, 401, "token_expired", "the token has expired");
      } else {
        Log("api: unknown token from " + req.remote_addr);
        Fail(res, 401, "bad_token", "the token is not known");
      }
      return false;
    }
    // Roles compare by order: a token passes when its role is at least the route's.
    if (token.role < route.role) {
      Fail(res, 403, "forbidden",
           std::string("the token's role ") + RoleName(token.role) + " may not do this; it wants " +
               RoleName(route.role));
      return false;
    }
    tCurrent.token = token;
  }
  // Streamed routes are held to maxImportBody and others to maxBody; a declared length over the
  // limit is refused before a byte is read.
  const size_t limit = route.streamed ? options_.maxImportBody : options_.maxBody;
  if (req.has_header("Content-Length") &&
      std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > limit) {
    Fail(res, 413, "payload_too_large", "the body may hold at most " + std::to_string(limit) + " bytes");
    return false;
  }
  // Chunked bodies are taken only by streamed routes, whose handlers read the body themselves;
  // other routes must declare a length so the check above applies.
  if (!route.streamed && req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
    Fail(res, 411, "length_required", "send the body with a Content-Length");
    return false;
  }
  // Every check has passed and the body will be read, so the connection may be kept alive.
  tCurrent.closeAfter = false;
  res.headers.erase("Connection");
  return true;
}

void ApiServer::Impl::Dispatch(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader* reader) {
  // Admit set no route, so there is nothing to serve.
  if (tCurrent.route == nullptr) {
    Fail(res, 404, "not_found", "no resource at " + req.path);
    return;
  }
  const Route& route = *tCurrent.route;
  Call call{req, res, tCurrent.token, std::string(), nullptr, tCurrent.captures};
  // A streamed route gets the reader and reads the body itself. Other bodies are collected here,
  // and reading stops as soon as they would pass maxBody, which also covers a body that declared
  // no length.
  if (reader != nullptr && route.streamed) {
    call.reader = reader;
  } else if (reader != nullptr) {
    bool tooBig = false;
    (*reader)([&](const char* data, size_t n) {
      if (call.body.size() + n > options_.maxBody) {
        tooBig = true;
        return false;
      }
      call.body.append(data, n);
      return true;
    });
    if (tooBig) {
      Fail(res, 413, "payload_too_large", "the body may hold at most " + std::to_string(options_.maxBody) + " bytes");
      return;
    }
  }
  route.handle(call);
  // Only calls that may change something are logged, with the token's name; on an open route that
  // name is empty.
  if (req.method != "GET" && req.method != "OPTIONS") {
    Log("api: " + call.token.name + " " + req.method + " " + req.path + " -> " + std::to_string(res.status));
  }
}

bool ApiServer::Impl::OnLoop(httplib::Response& res, const std::function<void(Server&)>& op) {
  // The state is shared with the task on the loop, which may outlive this call. op points at the
  // caller's function, so it may be used only while the caller still waits.
  struct State {
    std::mutex mutex;
    bool abandoned = false;
    const std::function<void(Server&)>* op;
    std::promise<void> done;
  };
  auto state = std::make_shared<State>();
  state->op = &op;
  std::future<void> done = state->done.get_future();
  Server& server = servers_->loop(0);
  server.Post([state, &server] {
    // The task holds the lock while op runs, so the waiter cannot give up in the middle of it.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->abandoned) return;
    (*state->op)(server);
    state->done.set_value();
  });
  if (done.wait_for(std::chrono::milliseconds(options_.loopWaitMs)) == std::future_status::ready) return true;
  // Taking the lock waits out an op that is running, and the second look catches one that finished
  // meanwhile. Only then is the call abandoned, so a late task does nothing.
  std::lock_guard<std::mutex> lock(state->mutex);
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
  state->abandoned = true;
  Fail(res, 503, "loop_busy", "the server's event loop did not answer in time; nothing was changed");
  return false;
}

bool ApiServer::Impl::LoopsTurn() {
  // One deadline for all loops: healthWaitMs bounds the whole check, not each loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.healthWaitMs);
  std::vector<std::future<void>> turns;
  for (int i = 0; i < servers_->loops(); ++i) {
    // The promise is shared, so a loop that turns after this has returned false still has it to
    // fulfil.
    auto turned = std::make_shared<std::promise<void>>();
    turns.push_back(turned->get_future());
    servers_->loop(i).Post([turned] { turned->set_value(); });
  }
  for (auto& turn : turns) {
    if (turn.wait_until(deadline) != std::future_status::ready) return false;
  }
  return true;
}

bool ApiServer::Impl::ToGbk(const std::string& utf8, std::string* gbk) {
  // One converter per thread, so calls from any thread need no lock.
  thread_local text::GbkConverter converter;
  return converter.ToGbk(utf8, gbk);
}

// ---- ApiServer -------------------------------------------------------------

ApiServer::ApiServer(ApiOptions options, ServerGroup* servers, std::function<void(const std::string&)> log)
    : impl_(new Impl(std::move(options), servers, std::move(log))) {}
ApiServer::~ApiServer() = default;
bool ApiServer::Start(std::string* error) { return impl_->Start(error); }
void ApiServer::Stop() { impl_->Stop(); }
uint16_t ApiServer::port() const { return impl_->port(); }
bool ApiServer::ReloadTokens(std::string* why) { return impl_->ReloadTokens(why); }

std::shared_ptr<const TokenTable> ApiServer::Impl::Tokens() const {
  // The copy is made under the lock; a request keeps its table alive through its shared pointer
  // while a reload replaces tokens_.
  std::lock_guard<std::mutex> lock(tokensMutex_);
  return tokens_;
}

bool ApiServer::Impl::ReloadTokens(std::string* why) {
  if (options_.tokenFile.empty()) return true;
  // Without a token file nothing changes. Otherwise the new table is loaded aside and swapped in
  // under the lock only when it loads.
  auto fresh = std::make_shared<TokenTable>();
  if (!fresh->Load(options_.tokenFile, why)) return false;  // the tokens in use stay
  std::lock_guard<std::mutex> lock(tokensMutex_);
  tokens_ = std::move(fresh);
  return true;
}

}  // namespace server
}  // namespace natter

