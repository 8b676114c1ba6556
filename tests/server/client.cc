/*
 * Test clients and helpers for the server tests. A Client opens a blocking loopback TCP
 * connection, optionally from a chosen source address, and sends frames built by ClientFrame. Pump
 * drains the socket into a byte stream, TakeFrames cuts that stream into parsed Frames on a queue,
 * and Wait, Quiet and ClosedWithin poll that queue against a deadline. The free functions build
 * login frames and PROXY protocol v1 and v2 headers, fetch an HTTP answer and split its metric
 * lines, and check that private texts arrived in order and were followed by an offline notice.
 */
#include "client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "platform/platform.h"
#include "server/handlers/out_frame.h"
#include "wire/codec.h"
#include "wire/frame.h"
#include "wire/protocol.h"
#include "wire/receive.h"

namespace natter {
namespace server_test {

MsgHeader H(int32_t subjectId, int16_t type, int16_t arg1, int16_t arg2, int16_t arg3) {
  return server::Header(subjectId, type, arg1, arg2, arg3);
}

// Each call takes the next number from the one counter that all clients share. The mutex
// serialises callers, so two threads never get the same number. The result is exactly the n bytes
// that were built.
std::string ClientFrame(const MsgHeader& h, const std::vector<FrameSegment>& segments) {
  // One digit sequence for every client of the test program, as the plug-in
  // has one for all its frames.
  static platform::Mutex mutex;
  static SequenceCounter sequence;
  static UserGlobeBlock pool;
  platform::MutexLock lock(mutex);
  TBlock out;
  const int32_t n = BuildClientFrame(out, pool, sequence.Next(), h, segments.data(), static_cast<int>(segments.size()));
  return std::string(out.data, static_cast<size_t>(n));
}

Frame ParseContent(const TBlock& content) {
  Frame f;
  DecodeFrameHeader(content, &f.h);
  const TBlock body = FrameBody(content);
  // Empty fields are still pushed as empty strings, so a field's index in f.fields matches its
  // position in the frame.
  for (msUserDataSplit split(&body); split.data != nullptr; split.NextField()) {
    std::string bytes;
    if (!split.IsEmpty()) {
      // The buffer is sized to the decoded length plus one, then trimmed to the count ReadField
      // reports.
      bytes.assign(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(split.length))) + 1, '\0');
      const int32_t n = ReadField(split, &bytes[0], static_cast<int32_t>(bytes.size()));
      bytes.resize(static_cast<size_t>(n));
    }
    f.fields.push_back(bytes);
  }
  return f;
}

// Any failure in socket, inet_pton, bind or connect leaves fd_ at -1. Sending and Pump then do
// nothing, and Pump returns false.
Client::Client(uint16_t port, const char* source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a send to a closed peer into
// an error return rather than a SIGPIPE.
void Client::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the server may have cut us off; the test looks at that
    }
    done += static_cast<size_t>(n);
  }
}

void Client::Send(const MsgHeader& h, const std::vector<FrameSegment>& segments) {
  SendRaw(ClientFrame(h, segments));
}

void Client::Chat(int32_t to, const std::string& gbkText, const std::string& gbkName) {
  std::vector<FrameSegment> segments;
  // Only a message with a target of 0 carries the name, as a first segment flagged true, ahead of
  // the text.
  if (to == 0) segments.push_back({gbkName.data(), static_cast<uint32_t>(gbkName.size()), true});
  segments.push_back({gbkText.data(), static_cast<uint32_t>(gbkText.size()), false});
  Send(H(to, C2S_CHAT_TEXT), segments);
}

std::string ProxyV1(const std::string& source, uint16_t port) {
  const bool v6 = source.find(':') != std::string::npos;
  return std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + source + (v6 ? " ::1 " : " 127.0.0.1 ") +
         std::to_string(port) + " 7000\r\n";
}

std::string ProxyV2(const std::string& source, uint16_t port, bool local, const std::string& extra) {
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  std::string addresses;
  unsigned char family = 0x00;
  // A local header leaves the family at zero and carries no addresses, only `extra`.
  if (!local) {
    unsigned char src[16] = {}, dst[16] = {};
    const bool v6 = source.find(':') != std::string::npos;
    family = v6 ? 0x21 : 0x11;
    inet_pton(v6 ? AF_INET6 : AF_INET, source.c_str(), src);
    inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "::1" : "127.0.0.1", dst);
    const size_t size = v6 ? 16 : 4;
    addresses.append(reinterpret_cast<const char*>(src), size);
    addresses.append(reinterpret_cast<const char*>(dst), size);
    // Ports are written big-endian: the given port first, then the fixed 7000.
    addresses += static_cast<char>(port >> 8);
    addresses += static_cast<char>(port & 0xFF);
    addresses += static_cast<char>(7000 >> 8);
    addresses += static_cast<char>(7000 & 0xFF);
  }
  addresses += extra;
  out += static_cast<char>(local ? 0x20 : 0x21);
  out += static_cast<char>(family);
  // The length covers the address block plus `extra`, and is written big-endian in two bytes.
  out += static_cast<char>(addresses.size() >> 8);
  out += static_cast<char>(addresses.size() & 0xFF);
  return out + addresses;
}

std::string LoginFrame(int32_t id, uint32_t key) {
  // The body holds the key little-endian, so 0x01020304 goes out as 04 03 02 01. The same key also
  // travels split across arg1 and arg2.
  const uint8_t bytes[4] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8),
                            static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24)};
  const FrameSegment body = {bytes, 4, false};
  return ClientFrame(H(id, C2S_LOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))),
                     {body});
}

// Returns false on a timeout or a close. Otherwise it returns true only when arg3 of the answer is
// 0. Field 0 is copied to `profile` in both cases.
bool Client::Login(int32_t id, uint32_t key, std::string* profile) {
  SendRaw(LoginFrame(id, key));
  Frame answer;
  if (!Wait(S2C_LOGIN_RESULT, &answer)) return false;
  if (profile != nullptr) *profile = answer.Text(0);
  return answer.h.arg3 == 0;
}

bool Client::Relogin(int32_t id, uint32_t key) {
  Send(H(id, C2S_RELOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))));
  Frame answer;
  return Wait(S2C_RELOGIN_RESULT, &answer) && answer.h.arg3 == 0;
}

// A poll timeout with no input returns true, so Pump(0) checks that the connection is still open
// without waiting. Once readable, it reads without blocking until EAGAIN. A return of 0, or any
// other error, marks the client closed for good.
bool Client::Pump(int timeoutMs) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      stream_.Append(buffer, static_cast<int32_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    closed_ = true;  // 0: orderly close; otherwise a reset
    break;
  }
  TakeFrames();
  return !closed_;
}

// The bytes of an incomplete frame stay in stream_ and are completed by a later Pump.
void Client::TakeFrames() {
  FrameScanner scanner;
  for (TBlock* frame = scanner.Start(&stream_); frame != nullptr; frame = scanner.NextFrame()) {
    frames_.push_back(ParseContent(*frame));
  }
  scanner.MoveRemainderTo(stream_);
}

// Frames already queued are searched first, so a frame read by an earlier Pump is still found.
// Only the first match is removed, and frames of other types stay queued. Polling in steps of at
// most 50 ms keeps the deadline accurate.
bool Client::Wait(int16_t type, Frame* out, int timeoutMs, const std::function<bool(const Frame&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (it->h.type == type && (!match || match(*it))) {
        if (out != nullptr) *out = *it;
        frames_.erase(it);
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) return false;
    Pump(static_cast<int>(std::min<int64_t>(left.count(), 50)));
  }
}

// Returns whether the frame was one of the tallied kinds, so a caller can tell which frames it
// left uncounted.
bool NewsTally::Count(const Frame& f) {
  switch (f.h.type) {
    case S2C_USER_ONLINE:
    case S2C_USER_STATUS:
    case S2C_USER_RESET:
      ++presence;
      return true;
    case S2C_RECONNECT:
      ++reconnects;
      return true;
    case S2C_ERROR:
      ++errors;
      return true;
    default:
      return false;
  }
}

// A frame of that type arriving within the timeout is consumed by the underlying Wait.
bool Client::Quiet(int16_t type, int timeoutMs) { return !Wait(type, nullptr, timeoutMs); }

bool Client::ClosedWithin(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!closed_ && std::chrono::steady_clock::now() < deadline) Pump(50);
  return closed_;
}

// One HTTP/1.0 exchange on loopback; the whole answer.
std::string HttpGet(uint16_t port, const std::string& path) {
  // Reads until the peer closes or 5 seconds pass with no data. An empty string means the connect
  // or the send failed.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, 5000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  if (fd >= 0) close(fd);
  return answer;
}

// "name{labels} value" lines of an exposition, by everything before the value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text.substr(text.find("\r\n\r\n") + 4));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The key is everything before the last space. For example, "hits{a=\"1\"} 2.5" maps
    // "hits{a=\"1\"}" to 2.5, and a repeated key keeps its last value.
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Returns an empty string when every sender passes. Otherwise it returns one line per problem,
// either a text mismatch or a missing offline notice.
std::string TextsInOrderThenOffline(const std::deque<Frame>& frames,
                                    const std::map<int32_t, std::vector<std::string>>& texts) {
  std::ostringstream wrong;
  for (const auto& entry : texts) {
    const int32_t sender = entry.first;
    std::vector<std::string> got;
    size_t lastText = 0;
    bool offline = false;  // the last word on his presence behind his last text
    bool told = false;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      if (f.h.type == S2C_CHAT_TEXT && f.h.subjectId == sender && f.h.arg3 == NATTER_TEXT_PRIVATE) {
        got.push_back(f.Text(0));
        lastText = i;
        // A text resets `told`, so only presence news arriving after the sender's last text
        // counts.
        told = false;
      } else if (f.h.type == S2C_USER_STATUS && f.h.subjectId == sender) {
        told = true;
        offline = f.h.arg1 == 0;
      } else if (f.h.type == S2C_USER_ONLINE && f.As<NatterUserRecord>().id == sender) {
        told = true;
        offline = false;
      }
    }
    if (got != entry.second) {
      wrong << "\n  from " << sender << " came:";
      for (const std::string& t : got) wrong << " \"" << t << "\"";
      wrong << "; written:";
      for (const std::string& t : entry.second) wrong << " \"" << t << "\"";
    }
    // A sender with no texts at all is not required to be shown offline.
    if (!got.empty() && !(told && offline)) {
      wrong << "\n  " << sender << " is not shown offline behind his last text (frame " << lastText << ")";
    }
  }
  return wrong.str();
}

}  // namespace server_test
}  // namespace natter
