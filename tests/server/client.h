// A test client for natter-server: frames are built with the plug-in's own
// frame builder and cut out of the stream with its frame scanner, so the
// server is checked against the client side's code.
#ifndef NATTER_TESTS_SERVER_CLIENT_H_
#define NATTER_TESTS_SERVER_CLIENT_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "natter.h"
#include "wire/block.h"
#include "wire/frame.h"

namespace natter {
namespace server_test {

// One frame from the server: its header and its decoded body fields.
struct Frame {
  MsgHeader h{};
  std::vector<std::string> fields;

  // Field i as a record of type T (zeroed when absent or of another size).
  template <typename T>
  T As(size_t i = 0) const {
    T value{};
    if (i < fields.size() && fields[i].size() == sizeof(T)) memcpy(&value, fields[i].data(), sizeof(T));
    return value;
  }
  std::string Text(size_t i = 0) const { return i < fields.size() ? fields[i] : std::string(); }
};

// A client frame as the plug-in builds it: "#", sequence digit, header, body, "!".
std::string ClientFrame(const MsgHeader& h, const std::vector<FrameSegment>& segments = {});
// A login (6001) as the plug-in sends it: the key in the header and the body.
std::string LoginFrame(int32_t id, uint32_t key);
MsgHeader H(int32_t subjectId, int16_t type, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0);
// PROXY headers as a load balancer sends them ahead of its client's bytes:
// version 1 ("PROXY TCP4 ...\r\n", TCP6 for an address with a colon) and
// version 2 (binary; local: the LOCAL command, no address; extra: bytes of
// extensions after the addresses). The destination is 127.0.0.1:7000 (::1).
std::string ProxyV1(const std::string& source, uint16_t port);
std::string ProxyV2(const std::string& source, uint16_t port, bool local = false, const std::string& extra = "");
// Splits one server frame's content (after "#", before "!") into a Frame.
Frame ParseContent(const TBlock& content);

// One HTTP/1.0 exchange on loopback; the whole answer.
std::string HttpGet(uint16_t port, const std::string& path);
// "name{labels} value" lines of a Prometheus exposition answer, by everything
// before the value.
std::map<std::string, double> Samples(const std::string& text);

// What a chatting player hears besides texts, counted: presence news
// (someone came, went, changed state, or an entry of his list was reset),
// orders to reconnect, errors. Players carried through an upgrade or a fault
// that nobody should notice hear none of it.
struct NewsTally {
  int presence = 0;
  int reconnects = 0;
  int errors = 0;
  // Counts f when it is such news; whether it was.
  bool Count(const Frame& f);
};

class Client {
 public:
  // source: the loopback address to connect from (127.x.y.z), or null.
  explicit Client(uint16_t port, const char* source = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void SendRaw(const std::string& bytes);
  void Send(const MsgHeader& h, const std::vector<FrameSegment>& segments = {});
  // Private text by id, or by name when id is 0 ("name/" then the text).
  void Chat(int32_t to, const std::string& gbkText, const std::string& gbkName = std::string());

  // Full login (6001 with the key in header and body); true when accepted.
  // The answer's profile field goes to *profile.
  bool Login(int32_t id, uint32_t key, std::string* profile = nullptr);
  // Re-login (6020); true when accepted.
  bool Relogin(int32_t id, uint32_t key);

  // Reads whatever arrives within timeoutMs (at least one read attempt).
  // False once the server has closed the connection.
  bool Pump(int timeoutMs);
  // Takes the first received frame of this type that matches, waiting up to
  // timeoutMs for it.
  bool Wait(int16_t type, Frame* out = nullptr, int timeoutMs = 5000,
            const std::function<bool(const Frame&)>& match = nullptr);
  // True when no such frame arrives within timeoutMs.
  bool Quiet(int16_t type, int timeoutMs = 300);
  // True when the server closes the connection within timeoutMs.
  bool ClosedWithin(int timeoutMs);
  bool closed() const { return closed_; }
  std::deque<Frame>& received() { return frames_; }

 private:
  void TakeFrames();

  int fd_ = -1;
  bool closed_ = false;
  TBlock stream_;
  std::deque<Frame> frames_;
};

// Judges the frames a client received, for the private texts of each sender
// in `texts` (what he wrote, in order): they came in that order, and behind
// the last of them the last word on that sender's presence says offline (he
// has gone, and the client marks a writer online as it shows his text).
// Empty when all is right, else what is wrong.
std::string TextsInOrderThenOffline(const std::deque<Frame>& frames,
                                    const std::map<int32_t, std::vector<std::string>>& texts);

}  // namespace server_test
}  // namespace natter

#endif  // NATTER_TESTS_SERVER_CLIENT_H_
