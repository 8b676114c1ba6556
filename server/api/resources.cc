// The API's resources: each checks its input, then reads the store or runs
// one of the server's operations on the loop (ops/operations.cc) and words
// the answer. The routes, their roles and their errors are those of
// docs/api.md and docs/api.yaml.
#include <stdlib.h>

#include <set>

#include "server/api/api_internal.h"
#include "server/ops/server_group.h"
#include "server/server.h"
#include "server/store/store.h"
#include "text/gbk.h"

namespace natter {
namespace server {

namespace {

Json UserJson(const UserRow& u) {
  return Json{{"id", u.id}, {"name", u.name}, {"status_text", u.statusText}};
}

Json GroupJson(const GroupRow& g) {
  return Json{{"id", g.id}, {"name", g.name}, {"text", g.text}, {"owner", g.owner}};
}

Route Open(const char* method, const char* pattern, std::function<void(Call&)> handle) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.open = true;
  r.handle = std::move(handle);
  return r;
}

Route With(Role role, const char* method, const char* pattern, std::function<void(Call&)> handle) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.role = role;
  r.handle = std::move(handle);
  return r;
}

}  // namespace

// ---- Checking input --------------------------------------------------------

bool ParseObject(Call& call, const std::vector<const char*>& allowed, Json* out) {
  if (call.body.empty()) {
    *out = Json::object();
    return true;
  }
  *out = Json::parse(call.body, nullptr, false);
  if (out->is_discarded()) {
    Fail(call.res, 400, "invalid_json", "the body is not valid JSON");
    return false;
  }
  if (!out->is_object()) {
    Fail(call.res, 400, "invalid_json", "the body must be a JSON object");
    return false;
  }
  for (auto it = out->begin(); it != out->end(); ++it) {
    bool known = false;
    for (const char* name : allowed) known = known || it.key() == name;
    if (!known) {
      Fail(call.res, 400, "unknown_field", "the field '" + it.key() + "' is not known here", it.key());
      return false;
    }
  }
  return true;
}

bool IdField(Call& call, const Json& body, const char* field, int32_t* out, bool required) {
  auto it = body.find(field);
  if (it == body.end()) {
    if (required) Fail(call.res, 400, "missing_field", std::string("the field '") + field + "' is needed", field);
    return !required;
  }
  if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > INT32_MAX) {
    Fail(call.res, 400, "invalid_id", std::string("'") + field + "' wants a whole number from 1 to 2147483647",
         field);
    return false;
  }
  *out = static_cast<int32_t>(it->get<int64_t>());
  return true;
}

bool TextField(Call& call, const Json& body, const char* field, std::string* out, bool required, size_t maxGbk) {
  auto it = body.find(field);
  if (it == body.end()) {
    if (required) Fail(call.res, 400, "missing_field", std::string("the field '") + field + "' is needed", field);
    return !required;
  }
  if (!it->is_string()) {
    Fail(call.res, 400, "invalid_value", std::string("'") + field + "' wants a string", field);
    return false;
  }
  const std::string text = it->get<std::string>();
  std::string gbk;
  thread_local text::GbkConverter converter;
  if (!converter.ToGbk(text, &gbk)) {
    Fail(call.res, 400, "not_gbk", std::string("'") + field + "' holds a character GBK cannot write", field);
    return false;
  }
  if (gbk.size() > maxGbk) {
    Fail(call.res, 400, "too_long",
         std::string("'") + field + "' may take at most " + std::to_string(maxGbk) + " bytes in GBK", field);
    return false;
  }
  *out = text;
  return true;
}

bool PathId(Call& call, size_t index, int32_t* out) {
  const std::string& text = call.path[index];
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > INT32_MAX) {
    Fail(call.res, 400, "invalid_id", "'" + text + "' is no id from 1 to 2147483647");
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

bool QueryCount(Call& call, const char* name, long min, long max, long fallback, long* out) {
  if (!call.req.has_param(name)) {
    *out = fallback;
    return true;
  }
  const std::string text = call.req.get_param_value(name);
  char* end = nullptr;
  const long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < min || value > max) {
    Fail(call.res, 400, "invalid_value",
         std::string("'") + name + "' wants a number from " + std::to_string(min) + " to " + std::to_string(max),
         name);
    return false;
  }
  *out = value;
  return true;
}

// ---- The routes ------------------------------------------------------------

void ApiServer::Impl::AddRoutes() {
  const char* const kId = "([0-9]+|[^/]*)";
  auto path = [kId](std::string pattern) {
    for (size_t at; (at = pattern.find("{id}")) != std::string::npos;) pattern.replace(at, 4, kId);
    return pattern;
  };
  auto add = [this, &path](Route r) {
    r.pattern = path(r.pattern);
    routes_.push_back(std::move(r));
  };

  // Health: no token, for balancers and service managers.
  add(Open("GET", "/healthz", [this](Call& call) {
    if (LoopsTurn()) {
      Answer(call.res, 200, Json{{"status", "ok"}, {"loops", servers_->loops()}});
    } else {
      Fail(call.res, 503, "loop_stalled", "an event loop did not turn in time");
    }
  }));
  add(Open("GET", "/readyz", [this](Call& call) {
    if (servers_->store().CountTexts(0) >= 0) {
      Answer(call.res, 200, Json{{"status", "ready"}});
    } else {
      Fail(call.res, 503, "store_unavailable", "the database does not answer");
    }
  }));

  // Who the token is: what the console and natter-admin show.
  add(With(Role::kRead, "GET", "/v1/whoami", [](Call& call) {
    Answer(call.res, 200, Json{{"name", call.token.name}, {"role", RoleName(call.token.role)}});
  }));

  // Users.
  add(With(Role::kRead, "GET", "/v1/users/{id}", [this](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    UserRow user;
    if (!servers_->store().FindUser(id, &user)) {
      Fail(call.res, 404, "user_not_found", "no user " + std::to_string(id));
      return;
    }
    bool online = false;
    if (!OnLoop(call.res, [&](Server& s) { online = s.IsOnline(id); })) return;
    Json body = UserJson(user);
    body["online"] = online;
    body["kept_texts"] = servers_->store().CountTexts(id);
    Answer(call.res, 200, body);
  }));
  add(With(Role::kRead, "GET", "/v1/users/{id}/relations", [this](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    if (!servers_->store().FindUser(id, nullptr)) {
      Fail(call.res, 404, "user_not_found", "no user " + std::to_string(id));
      return;
    }
    Json list = Json::array();
    for (const RelationRow& r : servers_->store().Relations(id)) {
      list.push_back(Json{{"user", r.user.id}, {"name", r.user.name}, {"kind", r.kind},
                          {"back_kind", r.backKind < 0 ? Json(nullptr) : Json(r.backKind)}});
    }
    Answer(call.res, 200, Json{{"user", id}, {"relations", list}});
  }));
  add(With(Role::kRead, "GET", "/v1/users/{id}/groups", [this](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    if (!servers_->store().FindUser(id, nullptr)) {
      Fail(call.res, 404, "user_not_found", "no user " + std::to_string(id));
      return;
    }
    Json list = Json::array();
    for (const GroupRow& g : servers_->store().GroupsOf(id)) list.push_back(GroupJson(g));
    Answer(call.res, 200, Json{{"user", id}, {"groups", list}});
  }));
  add(With(Role::kRead, "GET", "/v1/users/{id}/kept-texts", [this](Call& call) {
    int32_t id;
    long limit;
    if (!PathId(call, 0, &id) || !QueryCount(call, "limit", 1, 1000, 100, &limit)) return;
    if (!servers_->store().FindUser(id, nullptr)) {
      Fail(call.res, 404, "user_not_found", "no user " + std::to_string(id));
      return;
    }
    const std::vector<StoredText> texts = servers_->store().KeptTexts(id);
    Json list = Json::array();
    for (const StoredText& t : texts) {
      if (list.size() >= static_cast<size_t>(limit)) break;
      Json text{{"seq", t.seq}, {"sender", t.sender}, {"text", t.text}};
      text["group"] = t.groupId == 0 ? Json(nullptr) : Json(t.groupId);
      list.push_back(text);
    }
    Answer(call.res, 200, Json{{"user", id}, {"count", texts.size()}, {"texts", list}});
  }));

  // Moderation.
  add(With(Role::kModerate, "POST", "/v1/users/{id}/kick", [this](Call& call) {
    int32_t id;
    Json body;
    std::string reason;
    if (!PathId(call, 0, &id) || !ParseObject(call, {"reason"}, &body) ||
        !TextField(call, body, "reason", &reason, false, 200)) {
      return;
    }
    if (!servers_->store().FindUser(id, nullptr)) {
      Fail(call.res, 404, "user_not_found", "no user " + std::to_string(id));
      return;
    }
    bool told = false;
    if (!OnLoop(call.res, [&](Server& s) { told = s.ReconnectUser(id, std::to_string(id) + " by " + call.token.name); }))
      return;
    if (!told) {
      Fail(call.res, 409, "user_offline", "user " + std::to_string(id) + " is not online");
      return;
    }
    Answer(call.res, 200, Json{{"user", id}, {"kicked", true}});
  }));
  add(With(Role::kModerate, "POST", "/v1/say", [this](Call& call) {
    Json body;
    std::string text, gbk;
    if (!ParseObject(call, {"text"}, &body) || !TextField(call, body, "text", &text, true, kMaxChatText)) return;
    if (text.empty()) {
      Fail(call.res, 400, "invalid_value", "'text' is empty", "text");
      return;
    }
    ToGbk(text, &gbk);
    size_t reached = 0;
    if (!OnLoop(call.res, [&](Server& s) { reached = s.SayToEveryone(gbk); })) return;
    Answer(call.res, 200, Json{{"reached", reached}});
  }));

  // Relations.
  add(With(Role::kWrite, "POST", "/v1/friendships", [this](Call& call) {
    Json body;
    int32_t a, b;
    if (!ParseObject(call, {"user", "friend"}, &body) || !IdField(call, body, "user", &a) ||
        !IdField(call, body, "friend", &b)) {
      return;
    }
    if (a == b) {
      Fail(call.res, 400, "invalid_value", "a user cannot befriend himself", "friend");
      return;
    }
    Server::Befriended result = Server::Befriended::kDone;
    if (!OnLoop(call.res, [&](Server& s) { result = s.Befriend(a, b); })) return;
    if (result == Server::Befriended::kNoSuchUser) {
      Fail(call.res, 404, "user_not_found", "no such user");
    } else if (result == Server::Befriended::kListFull) {
      Fail(call.res, 409, "list_full", "a user's list is full");
    } else {
      Answer(call.res, 200, Json{{"user", a}, {"friend", b}, {"kind", kFriendKind}});
    }
  }));

  // Groups.
  add(With(Role::kRead, "GET", "/v1/groups/{id}", [this](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    GroupRow group;
    if (!servers_->store().FindGroup(id, &group)) {
      Fail(call.res, 404, "group_not_found", "no group " + std::to_string(id));
      return;
    }
    Json members = Json::array();
    for (const UserRow& u : servers_->store().Members(id)) members.push_back(Json{{"id", u.id}, {"name", u.name}});
    Json body = GroupJson(group);
    body["members"] = members;
    Answer(call.res, 200, body);
  }));

  // Sessions.
  add(With(Role::kRead, "GET", "/v1/sessions", [this](Call& call) {
    std::vector<std::string> lines;
    if (!OnLoop(call.res, [&](Server& s) { lines = s.UsersOnline(); })) return;
    Json list = Json::array();
    for (const std::string& line : lines) {
      list.push_back(Json{{"user", atol(line.c_str())}, {"description", line}});
    }
    Answer(call.res, 200, Json{{"count", lines.size()}, {"sessions", list}});
  }));
}

}  // namespace server
}  // namespace natter
