// What every handler uses: making the handlers, sending to a user, refusals,
// records as a viewer sees them, and readers of request fields.
#include "server/handlers/handlers.h"

#include <string.h>
#include <time.h>

#include <algorithm>

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are copied to the wire as they lie in memory");

Handlers::Handlers(const ServerOptions& options, SessionHost* host, Metrics* metrics, StoreView* store,
                   Router* router, const Throttles& throttles, const TestHooks& hooks)
    : options_(options),
      host_(host),
      metrics_(*metrics),
      store_(store),
      router_(router),
      peers_(router->peers()),
      failedByAddress_(throttles.byAddress),
      failedByUser_(throttles.byUser),
      refusals_(throttles.refusals),
      keyCheckHook_(hooks.keyCheckHook),
      unixNow_(hooks.unixNow),
      returns_([host] { host->Wake(); }) {}

void Handlers::Write(Session* c, StoreWriter::Write write, std::function<void(Session*, int)> done) {
  const uint64_t id = c != nullptr ? c->id : 0;
  if (c != nullptr) ++c->writesInFlight;
  ++writesPosted_;
  auto finish = [this, id, done](int result) {
    Session* s = id != 0 ? host_->LiveSession(id) : nullptr;
    if (s != nullptr) --s->writesInFlight;
    if (done) done(s, result);
    // Its frames waited for this answer: they are read now.
    if (s != nullptr && !s->closed() && s->writesInFlight == kWriteWindow - 1) s->ReadOn();
  };
  if (writer_ == nullptr) {
    finish(write(*store_));
    return;
  }
  writer_->Post(&returns_, std::move(write), std::move(finish));
}

Handlers::~Handlers() = default;

std::string UtcTime(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm parts;
  char text[40];
  if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0) {
    return std::to_string(unixSeconds);
  }
  return text;
}

std::string BanNotice(const Sanction& ban) {
  std::string notice = ban.until == 0 ? "You are banned from chat." : "You are banned from chat until " + UtcTime(ban.until) + ".";
  if (!ban.reason.empty()) notice += " Reason: " + ban.reason;
  return notice;
}

int64_t Handlers::UnixNow() const { return unixNow_ ? unixNow_() : static_cast<int64_t>(time(nullptr)); }

void Handlers::SendTo(int32_t user, const MsgHeader& header, const Segments& segments) {
  router_->SendTo(user, ServerFrame(header, segments));
}

void Handlers::SendErrorTo(int32_t user, int32_t subject, int code) {
  SendTo(user, Header(subject, S2C_ERROR, 0, 0, static_cast<int16_t>(code)));
}

void Handlers::Refuse(Session* c, const MsgHeader& h, const std::string& reason) {
  ++metrics_.framesRefused;
  // Frames refused before a login are logged a few per connection; a client
  // that sends nothing else would otherwise fill the log.
  if (c->userId == 0 && ++c->refusedFrames > kLoggedRefusals) return;
  LogFrom(c, c->Who() + ": refused " + std::to_string(h.type) + ": " + reason);
}

bool Handlers::ListFullIn(StoreView& store, int maxFriends, int32_t owner, int32_t other) {
  return store.RelationKind(owner, other) < 0 && store.CountRelations(owner) >= maxFriends;
}

Session* Handlers::ConnOf(int32_t user) const {
  auto it = online_.find(user);
  return it == online_.end() ? nullptr : it->second;
}

std::vector<Session*> Handlers::OnlineByUser() const {
  std::vector<Session*> everyone;
  for (auto& entry : online_) everyone.push_back(entry.second);
  std::sort(everyone.begin(), everyone.end(), [](Session* a, Session* b) { return a->userId < b->userId; });
  return everyone;
}

std::string Handlers::GbkOf(const std::string& utf8) {
  std::string gbk;
  // Everything stored was checked on the way in; a failure leaves the text out.
  if (!gbk_.ToGbk(utf8, &gbk)) gbk.clear();
  return gbk;
}

NatterUserRecord Handlers::RecordFor(int32_t viewer, const UserRow& user) {
  return RecordFor(user, store_->RelationKind(viewer, user.id), store_->RelationKind(user.id, viewer));
}

NatterUserRecord Handlers::RecordFor(const UserRow& user, int viewerKind, int userKind) {
  NatterUserRecord r;
  memset(&r, 0, sizeof r);
  r.id = user.id;
  r.attribute = user.attribute;
  r.kind = static_cast<uint8_t>(viewerKind > 0 ? viewerKind : kUnclassifiedKind);
  FillText(r.name, sizeof r.name, GbkOf(user.name));
  // Presence and status only where the user's own relations allow it.
  if (ShowsPresence(userKind)) {
    if (viewerKind != kBlockedKind && IsOnline(user.id)) r.kind |= NATTER_KIND_ONLINE;
    r.status = user.status;
    r.statusDetail = user.statusDetail;
    FillText(r.statusText, sizeof r.statusText, GbkOf(user.statusText));
  }
  return r;
}

void Handlers::SendPresence(int32_t user, int32_t viewer) {
  if (!IsOnline(viewer)) return;
  const int viewerKind = store_->RelationKind(viewer, user);
  if (viewerKind < 0 || viewerKind == kBlockedKind) return;
  const bool online = IsOnline(user) && ShowsPresence(store_->RelationKind(user, viewer));
  SendTo(viewer, Header(user, S2C_USER_STATUS, online ? 1 : 0, 0, 0));
}

NatterMemberEntry Handlers::MemberEntry(const UserRow& user) {
  NatterMemberEntry e;
  memset(&e, 0, sizeof e);
  e.id = user.id;
  e.status = user.status;
  e.statusDetail = user.statusDetail;
  e.kind = IsOnline(user.id) ? NATTER_KIND_ONLINE : 0;
  FillText(e.name, sizeof e.name, GbkOf(user.name));
  return e;
}

bool Handlers::FieldBytes(const msUserDataSplit& split, std::string* out) {
  if (split.IsEmpty()) return false;
  std::string bytes(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(split.length))) + 1, '\0');
  const int32_t n = ReadField(split, &bytes[0], static_cast<int32_t>(bytes.size()));
  if (n < 0 || static_cast<size_t>(n) >= bytes.size()) return false;
  bytes.resize(static_cast<size_t>(n));
  *out = std::move(bytes);
  return true;
}

bool Handlers::ReadText(const msUserDataSplit& split, size_t max, std::string* gbk, std::string* utf8) {
  std::string bytes;
  if (!FieldBytes(split, &bytes)) return false;
  // A sender may end its text with a NUL; nothing after one belongs to it.
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  bytes = text::TruncateGbk(bytes, max);
  if (bytes.empty() || !gbk_.ToUtf8(bytes, utf8)) return false;
  *gbk = std::move(bytes);
  return true;
}

bool Handlers::FilterText(Session* c, const MsgHeader& h, int32_t subject, std::string* gbk, std::string* utf8) {
  // The automaton in force now; a reload meanwhile swaps in another for the
  // next text, while this one finishes with its own.
  const std::shared_ptr<const WordAutomaton> filter = options_.wordFilters->current();
  if (!filter || filter->empty()) return true;
  const WordAutomaton::Verdict v = filter->Apply(gbk, utf8);
  if (v.refusedBy < 0) return true;
  Refuse(c, h, "word list " + filter->list(static_cast<size_t>(v.refusedBy)).name + " refuses the text");
  c->SendError(subject, kErrRestricted);
  return false;
}

int Handlers::FindPlayer(int32_t id, msUserDataSplit* split, int32_t* out) {
  *out = id;
  if (id != 0) return store_->FindUser(id, nullptr) ? 0 : 1;
  // A name may end with NULs, but a NUL inside it would cut it to another
  // user's name: such a name names nobody.
  std::string raw;
  if (FieldBytes(*split, &raw)) {
    const size_t nul = raw.find('\0');
    if (nul != std::string::npos && raw.find_first_not_of('\0', nul) != std::string::npos) return 1;
  }
  std::string gbk, utf8;
  if (!ReadText(*split, 23, &gbk, &utf8)) return -1;
  split->NextField();
  UserRow row;
  if (!store_->FindUserByName(utf8, &row)) return 1;
  *out = row.id;
  return 0;
}

// ---- Messages --------------------------------------------------------------

}  // namespace server
}  // namespace natter
