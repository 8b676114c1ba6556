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

// A time of a ban or mute: null (none), 0 (for good) or Unix seconds.
Json Until(int64_t until) { return until < 0 ? Json(nullptr) : Json(until); }

// Builds a user's object. Ban and mute times go through Until, so a negative value (no sanction)
// becomes null. A key expiry of 0 also becomes null.
Json UserJson(const UserInfo& u) {
  Json j{{"id", u.id},
         {"name", u.name},
         {"status_text", u.statusText},
         {"online", u.online},
         {"kept_texts", u.keptTexts},
         {"banned_until", Until(u.bannedUntil)},
         {"muted_until", Until(u.mutedUntil)},
         {"key_expires_at", u.keyExpiresAt == 0 ? Json(nullptr) : Json(u.keyExpiresAt)}};
  // The reasons appear only while the sanction exists, meaning until is 0 (for good) or a time.
  // With no sanction the field is absent rather than an empty string.
  if (u.bannedUntil >= 0) j["ban_reason"] = u.banReason;
  if (u.mutedUntil >= 0) j["mute_reason"] = u.muteReason;
  // "where" is sent only for online users. An empty value reads "here"; otherwise leading spaces
  // are dropped, so "  hall 2" becomes "hall 2".
  if (u.online) j["where"] = u.where.empty() ? std::string("here") : u.where.substr(u.where.find_first_not_of(' '));
  return j;
}

// Member lists are included only on request. Listings and exports pass false; answers about a
// single group pass true.
Json GroupJson(const GroupInfo& g, bool members) {
  Json j{{"id", g.id}, {"name", g.name}, {"text", g.text}, {"owner", g.owner}};
  if (members) j["members"] = g.members;
  return j;
}

// A negative backKind means the other user holds no relation back, and it is sent as null.
Json RelationJson(const RelationInfo& r) {
  return Json{{"user", r.other}, {"name", r.otherName}, {"kind", r.kind},
              {"back_kind", r.backKind < 0 ? Json(nullptr) : Json(r.backKind)}};
}

// The fields are copied as they stand. until is not passed through Until here, so 0 stays 0.
Json SanctionJson(const SanctionInfo& s) {
  return Json{{"user", s.user}, {"until", s.until}, {"reason", s.reason}, {"at", s.at}};
}

// A groupId of 0 means the invitation names no group, and it is sent as null.
Json InvitationJson(const InvitationInfo& i) {
  return Json{{"kind", i.kind}, {"inviter", i.inviter}, {"invitee", i.invitee},
              {"group", i.groupId == 0 ? Json(nullptr) : Json(i.groupId)}};
}

// As with invitations, a groupId of 0 marks a text that belongs to no group and is sent as null.
Json KeptTextJson(const KeptTextInfo& t) {
  return Json{{"seq", t.seq}, {"sender", t.sender}, {"group", t.groupId == 0 ? Json(nullptr) : Json(t.groupId)},
              {"text", t.text}};
}

// A route marked open, which names no role. In this file only /healthz and /readyz are built with
// it.
Route Open(const char* method, const char* pattern, std::function<void(Call&)> handle) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.open = true;
  r.handle = std::move(handle);
  return r;
}

// A route that names the role its token must hold. open keeps Route's default.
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
  // An empty body counts as {}. Routes whose fields are all optional therefore accept no body, and
  // required fields then fail later with missing_field.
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
  // Each key must appear in allowed, and the first unknown key ends the check with its name in the
  // error's field. For example, {"id":1,"nick":"x"} against {"id","name"} fails on "nick".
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

// When the field is absent, the error is written only if it is required. Otherwise the result is
// true and *out is left untouched, so callers preset their default, such as owner = 0 or user = 0.
bool IdField(Call& call, const Json& body, const char* field, int32_t* out, bool required) {
  auto it = body.find(field);
  if (it == body.end()) {
    if (required) Fail(call.res, 400, "missing_field", std::string("the field '") + field + "' is needed", field);
    return !required;
  }
  // Only JSON integers from 1 to INT32_MAX pass. 0, negatives, 1.5 and the string "5" all answer
  // invalid_id.
  if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > INT32_MAX) {
    Fail(call.res, 400, "invalid_id", std::string("'") + field + "' wants a whole number from 1 to 2147483647",
         field);
    return false;
  }
  *out = static_cast<int32_t>(it->get<int64_t>());
  return true;
}

// Checks that a UTF-8 string can be written in GBK and fits maxGbk bytes there. For example, with
// maxGbk 23, eleven two-byte GBK characters (22 bytes) fit, while twelve (24 bytes) answer
// too_long.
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
  // The converter is thread_local, so each API thread keeps its own. Concurrent requests never
  // share its state, and it is not rebuilt on every call.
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

// index selects the capture from the route's pattern: 0 for the first {id}, 1 for the second. The
// whole text must be a decimal, so "", "12a", "0", "-3" and values past INT32_MAX all answer
// invalid_id.
bool PathId(Call& call, size_t index, int32_t* out) {
  const std::string& text = call.path[index];
  char* end = nullptr;
  errno = 0;
  // errno is cleared just before the call, so a value too large for long long (ERANGE) is caught
  // below instead of passing as its clamped result.
  const long long value = strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > INT32_MAX) {
    Fail(call.res, 400, "invalid_id", "'" + text + "' is no id from 1 to 2147483647");
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Turns an operation's status into the stable error code and HTTP status and writes it. The result
// is true only for kOk, and callers write their own answer only then.
bool Done(Call& call, const OpStatus& status) {
  switch (status.code) {
    case OpCode::kOk: return true;
    case OpCode::kBadInput: Fail(call.res, 400, "invalid_value", status.message); break;
    case OpCode::kNotFound: Fail(call.res, 404, "not_found", status.message); break;
    case OpCode::kConflict: Fail(call.res, 409, "conflict", status.message); break;
    case OpCode::kLimit: Fail(call.res, 409, "limit", status.message); break;
    case OpCode::kStoreFailed: Fail(call.res, 503, "store_failed", status.message); break;
    // On kTimeout the API stopped waiting after loopWaitMs, but the operation may still run on the
    // loop. A client should read the state back before retrying.
    case OpCode::kTimeout: Fail(call.res, 503, "loop_busy", status.message + "; it may still take effect"); break;
    case OpCode::kUnavailable: Fail(call.res, 503, "unavailable", status.message); break;
  }
  return false;
}

// An absent parameter yields fallback. A present one must be a whole decimal within [min, max].
// With min 1, "limit=0", "limit=" and "limit=5x" all answer invalid_value.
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

// ---- Imports: NDJSON or CSV lines, streamed, written in batches ----------

namespace {

// One ImportBatch call, and so one operation on the loop, writes at most this many lines.
constexpr size_t kImportBatch = 1000;
// If the unfinished tail of the body grows past this many bytes without a newline, the import
// stops.
constexpr size_t kMaxImportLine = 4096;

// One CSV record's fields: commas separate, double quotes enclose a field
// that holds commas or quotes ("" for one quote). False when a quote is left open.
bool SplitCsv(const std::string& line, std::vector<std::string>* fields) {
  // The list starts with one empty field, so an empty line yields one field and each comma adds
  // one. For example, 7,"Li, Wei",abc gives three fields: 7, Li, Wei, abc.
  fields->assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes, a doubled quote is one literal quote, so "say ""hi""" gives say "hi". A
      // lone quote closes the quoted part.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields->back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields->back().push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields->emplace_back();
    } else {
      fields->back().push_back(c);
    }
  }
  // Lines are split on newlines before this runs, so a quoted field that would span lines is left
  // open and the record is rejected.
  return !quoted;
}

// One line of an import as a new user; false with why.
bool ParseImportLine(const std::string& line, bool csv, NewUser* user, std::string* why) {
  if (csv) {
    std::vector<std::string> f;
    // The record must have three or four fields: id, name, key and an optional expires_in. Name
    // and key are not checked here; they reach ImportBatch as text.
    if (!SplitCsv(line, &f) || f.size() < 3 || f.size() > 4) {
      *why = "wants id,name,key[,expires_in]";
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long id = strtoll(f[0].c_str(), &end, 10);
    // The id must be a whole decimal from 1 to kMaxUserId. errno is cleared first so an overflow
    // is caught.
    if (f[0].empty() || *end != '\0' || errno != 0 || id < 1 || id > kMaxUserId) {
      *why = "the id wants a whole number from 1 to 2147483647";
      return false;
    }
    user->id = static_cast<int32_t>(id);
    user->name = f[1];
    user->key = f[2];
    user->expiresIn = 0;
    // An empty fourth field, as in a trailing comma, leaves expiresIn at 0, the same as a
    // three-field record.
    if (f.size() == 4 && !f[3].empty()) {
      const long long expires = strtoll(f[3].c_str(), &end, 10);
      // 0 is accepted here, unlike POST /v1/users, which wants 1 or more. It gives the same 0 that
      // an absent field gives.
      if (*end != '\0' || expires < 0) {
        *why = "expires_in wants seconds";
        return false;
      }
      user->expiresIn = expires;
    }
    return true;
  }
  // For NDJSON, each line is one object with the same four fields. Unknown keys are refused, as
  // ParseObject does for other bodies.
  const Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *why = "not a JSON object";
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "id" && it.key() != "name" && it.key() != "key" && it.key() != "expires_in") {
      *why = "the field '" + it.key() + "' is not known here";
      return false;
    }
  }
  auto id = j.find("id");
  auto name = j.find("name");
  auto key = j.find("key");
  auto expires = j.find("expires_in");
  if (id == j.end() || !id->is_number_integer() || id->get<int64_t>() < 1 || id->get<int64_t>() > kMaxUserId) {
    *why = "'id' wants a whole number from 1 to 2147483647";
    return false;
  }
  if (name == j.end() || !name->is_string()) {
    *why = "'name' wants a string";
    return false;
  }
  // The key may be a string, such as "generate" or digits, or an unsigned number. Negative and
  // fractional numbers fail.
  if (key == j.end() || !(key->is_string() || key->is_number_unsigned())) {
    *why = "'key' wants a number from 0 to 4294967295 or \"generate\"";
    return false;
  }
  if (expires != j.end() && (!expires->is_number_integer() || expires->get<int64_t>() < 0)) {
    *why = "'expires_in' wants seconds";
    return false;
  }
  user->id = static_cast<int32_t>(id->get<int64_t>());
  user->name = name->get<std::string>();
  // An unsigned number is turned into decimal text, so the operation always receives the key as a
  // string.
  user->key = key->is_string() ? key->get<std::string>() : std::to_string(key->get<uint64_t>());
  user->expiresIn = expires == j.end() ? 0 : expires->get<int64_t>();
  return true;
}

}  // namespace

// ---- The routes ------------------------------------------------------------

void ApiServer::Impl::AddRoutes() {
  // The capture takes any run of characters without a slash, including none. PathId then validates
  // the text.
  const char* const kId = "([^/]*)";
  // Replaces every "{id}" with the capture. "/v1/users/{id}/relations/{id}" thus yields two
  // captures, read as call.path[0] and call.path[1].
  auto path = [kId](std::string pattern) {
    for (size_t at; (at = pattern.find("{id}")) != std::string::npos;) pattern.replace(at, 4, kId);
    return pattern;
  };
  // Rewrites the pattern and appends the route, so routes_ keeps the order of registration. The
  // import route alone is put at the front.
  auto add = [this, &path](Route r) {
    r.pattern = path(r.pattern);
    routes_.push_back(std::move(r));
  };
  Operations& ops = *ops_;
  // The audit actor is the token's name. Routes that take a reason build their Actor with that
  // reason instead.
  auto actor = [](const Call& call) { return Actor{call.token.name}; };

  // Health: no token, for balancers and service managers.
  add(Open("GET", "/healthz", [this](Call& call) {
    // Answers 200 with the number of loops only when LoopsTurn reports true. Otherwise it answers
    // 503, so a balancer can take the server out.
    if (LoopsTurn()) {
      Answer(call.res, 200, Json{{"status", "ok"}, {"loops", servers_->loops()}});
    } else {
      Fail(call.res, 503, "loop_stalled", "an event loop did not turn in time");
    }
  }));
  add(Open("GET", "/readyz", [this](Call& call) {
    // Probes the store with a count, without touching the loop. A negative count is taken as the
    // database not answering.
    if (servers_->store().CountTexts(0) >= 0) {
      Answer(call.res, 200, Json{{"status", "ready"}});
    } else {
      Fail(call.res, 503, "store_unavailable", "the database does not answer");
    }
  }));

  // Who the token is: what the console and natter-admin show.
  add(With(Role::kRead, "GET", "/v1/whoami", [](Call& call) {
    // Needs only kRead, so any valid token can see its own name and role.
    Answer(call.res, 200, Json{{"name", call.token.name}, {"role", RoleName(call.token.role)}});
  }));

  // ---- Users
  add(With(Role::kWrite, "POST", "/v1/users", [&ops, actor](Call& call) {
    // Checks run in order: body shape, id, name (at most 23 GBK bytes), key, then expires_in. The
    // first failure writes the answer and ends the request.
    Json body;
    NewUser user;
    std::string key;
    if (!ParseObject(call, {"id", "name", "key", "expires_in"}, &body) || !IdField(call, body, "id", &user.id) ||
        !TextField(call, body, "name", &user.name, true, 23)) {
      return;
    }
    auto k = body.find("key");
    // An absent key answers missing_field, and a key of the wrong type answers invalid_value, both
    // with the same message.
    if (k == body.end() || !(k->is_string() || k->is_number_unsigned())) {
      Fail(call.res, 400, k == body.end() ? "missing_field" : "invalid_value",
           "'key' wants a number from 0 to 4294967295 or \"generate\"", "key");
      return;
    }
    user.key = k->is_string() ? k->get<std::string>() : std::to_string(k->get<uint64_t>());
    auto e = body.find("expires_in");
    // expires_in must be 1 or more when present. An absent field sends 0, which the answer later
    // shows as a null key_expires_at.
    if (e != body.end() && (!e->is_number_integer() || e->get<int64_t>() < 1)) {
      Fail(call.res, 400, "invalid_value", "'expires_in' wants seconds, 1 or more", "expires_in");
      return;
    }
    user.expiresIn = e == body.end() ? 0 : e->get<int64_t>();
    const OpResult<CreatedUser> r = ops.CreateUser(actor(call), user);
    if (!Done(call, r.status)) return;
    Json answer = UserJson(r.value.user);
    // The key is added only when the operation returned one, for example when "generate" asked for
    // a key to be made.
    if (!r.value.key.empty()) answer["key"] = r.value.key;
    Answer(call.res, 201, answer);
  }));
  add(With(Role::kRead, "GET", "/v1/users", [&ops](Call& call) {
    // after defaults to 0 and limit to 100, bounded by kMaxPage. The page's next of 0 is sent as
    // null.
    long after, limit;
    if (!QueryCount(call, "after", 0, kMaxUserId, 0, &after) || !QueryCount(call, "limit", 1, kMaxPage, 100, &limit))
      return;
    // An absent prefix reads as an empty string and is passed on as such.
    const std::string prefix = call.req.get_param_value("prefix");
    const OpResult<UserPage> r = ops.ListUsers(prefix, static_cast<int32_t>(after), static_cast<int>(limit));
    if (!Done(call, r.status)) return;
    Json users = Json::array();
    for (const UserInfo& u : r.value.users) users.push_back(UserJson(u));
    Answer(call.res, 200, Json{{"users", users}, {"next", r.value.next == 0 ? Json(nullptr) : Json(r.value.next)}});
  }));
  add(With(Role::kRead, "GET", "/v1/users/{id}", [&ops](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    const OpResult<UserInfo> r = ops.GetUser(id);
    if (Done(call, r.status)) Answer(call.res, 200, UserJson(r.value));
  }));
  add(With(Role::kWrite, "PATCH", "/v1/users/{id}", [&ops, actor](Call& call) {
    int32_t id;
    Json body;
    std::string name, status;
    if (!PathId(call, 0, &id) || !ParseObject(call, {"name", "status_text"}, &body) ||
        !TextField(call, body, "name", &name, false, 23) || !TextField(call, body, "status_text", &status, false, 31))
      return;
    // An empty object here means either no body or {}. At least one field is needed.
    if (body.empty()) {
      Fail(call.res, 400, "missing_field", "give name, status_text or both");
      return;
    }
    // The rename and the status text are separate operations. If the second fails, the first stays
    // applied and the error is answered.
    if (body.contains("name") && !Done(call, ops.RenameUser(actor(call), id, name))) return;
    if (body.contains("status_text") && !Done(call, ops.SetStatusText(actor(call), id, status))) return;
    // The user is read back, so the answer shows the stored state after both changes.
    const OpResult<UserInfo> r = ops.GetUser(id);
    if (Done(call, r.status)) Answer(call.res, 200, UserJson(r.value));
  }));
  add(With(Role::kWrite, "PUT", "/v1/users/{id}/key", [&ops, actor](Call& call) {
    int32_t id;
    Json body;
    if (!PathId(call, 0, &id) || !ParseObject(call, {"key", "expires_in"}, &body)) return;
    auto k = body.find("key");
    if (k == body.end() || !(k->is_string() || k->is_number_unsigned())) {
      Fail(call.res, 400, k == body.end() ? "missing_field" : "invalid_value",
           "'key' wants a number from 0 to 4294967295 or \"generate\"", "key");
      return;
    }
    auto e = body.find("expires_in");
    if (e != body.end() && (!e->is_number_integer() || e->get<int64_t>() < 1)) {
      Fail(call.res, 400, "invalid_value", "'expires_in' wants seconds, 1 or more", "expires_in");
      return;
    }
    // The key is checked as at creation and passed on as text. expires_in follows the same rule,
    // where absent means 0.
    const OpResult<std::string> r = ops.SetKey(actor(call), id, k->is_string() ? k->get<std::string>()
                                                                               : std::to_string(k->get<uint64_t>()),
                                               e == body.end() ? 0 : e->get<int64_t>());
    if (!Done(call, r.status)) return;
    const OpResult<UserInfo> u = ops.GetUser(id);
    if (!Done(call, u.status)) return;
    // The expiry comes from reading the user back after the change. A generated key is returned
    // only when SetKey produced one.
    Json answer{{"user", id}, {"expires_at", u.value.keyExpiresAt == 0 ? Json(nullptr) : Json(u.value.keyExpiresAt)}};
    if (!r.value.empty()) answer["key"] = r.value;
    Answer(call.res, 200, answer);
  }));
  add(With(Role::kAdmin, "DELETE", "/v1/users/{id}", [&ops, actor](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id) || !Done(call, ops.DeleteUser(actor(call), id))) return;
    Answer(call.res, 200, Json{{"user", id}, {"deleted", true}});
  }));
  add(With(Role::kAdmin, "GET", "/v1/users/{id}/export", [&ops](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    const OpResult<UserExport> r = ops.ExportUser(id);
    if (!Done(call, r.status)) return;
    const UserExport& x = r.value;
    // Each list starts as an empty array, so a user with no relations, groups or texts still gets
    // every field, shown as [].
    Json relations = Json::array(), relatedBy = Json::array(), groups = Json::array(), texts = Json::array(),
         invitations = Json::array();
    for (const RelationInfo& rel : x.relations) relations.push_back(RelationJson(rel));
    for (const RelationInfo& rel : x.relatedBy) relatedBy.push_back(RelationJson(rel));
    for (const GroupInfo& g : x.groups) groups.push_back(GroupJson(g, false));
    for (const KeptTextInfo& t : x.keptTexts) texts.push_back(KeptTextJson(t));
    for (const InvitationInfo& i : x.invitations) invitations.push_back(InvitationJson(i));
    Answer(call.res, 200,
           Json{{"user", UserJson(x.user)}, {"profile_hex", x.profileHex}, {"relations", relations},
                {"related_by", relatedBy}, {"groups", groups}, {"kept_texts", texts}, {"invitations", invitations}});
  }));

  // Bulk import: the body is read and written a batch at a time.
  Route import = With(Role::kWrite, "POST", "/v1/users/import", [&ops, actor](Call& call) {
    // The Content-Type is matched by prefix, comparing 8 and 20 characters, so parameters such as
    // "; charset=utf-8" are allowed.
    const std::string type = call.req.get_header_value("Content-Type");
    const bool csv = type.compare(0, 8, "text/csv") == 0;
    if (!csv && type.compare(0, 20, "application/x-ndjson") != 0) {
      Fail(call.res, 415, "unsupported_media_type", "send text/csv or application/x-ndjson");
      return;
    }
    // lineNumber counts every line, including blank and header lines, so the numbers in errors
    // match the client's file. stopped is set on the first failure of any kind.
    int imported = 0, lineNumber = 0;
    bool stopped = false;
    Json errors = Json::array(), keys = Json::array();
    std::vector<ImportLine> batch;
    std::string pending;
    auto flush = [&]() {
      // Nothing is written once stopped, so a batch gathered before a failing line is dropped.
      if (batch.empty() || stopped) return;
      const OpResult<ImportOutcome> r = ops.ImportBatch(actor(call), batch);
      batch.clear();
      // If the batch operation fails as a whole, the error is recorded at the current line number
      // and no further batches are written.
      if (!r.ok()) {
        errors.push_back(Json{{"line", lineNumber}, {"message", r.status.message}});
        stopped = true;
        return;
      }
      imported += r.value.imported;
      for (const auto& e : r.value.errors) errors.push_back(Json{{"line", e.first}, {"message", e.second}});
      for (const auto& k : r.value.generatedKeys) keys.push_back(Json{{"id", k.first}, {"key", k.second}});
      // Errors on single lines inside the batch are recorded with their own line numbers and also
      // stop the import. The keys generated for written users are kept for the answer.
      if (!r.value.errors.empty()) stopped = true;
    };
    auto take = [&](std::string line) {
      ++lineNumber;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) return;
      if (csv && lineNumber == 1 && line.compare(0, 3, "id,") == 0) return;  // a header line
      ImportLine entry;
      entry.line = lineNumber;
      std::string why;
      if (!ParseImportLine(line, csv, &entry.user, &why)) {
        errors.push_back(Json{{"line", lineNumber}, {"message", why}});
        stopped = true;  // the batch this line was in is not written
        return;
      }
      batch.push_back(entry);
      // A full batch is written at once, so memory holds at most one batch. With 2500 lines,
      // writes happen at 1000 and 2000, and the final 500 are written after the body ends.
      if (batch.size() >= kImportBatch) flush();
    };
    // Chunks may split lines, so pending carries an unfinished line into the next chunk. Returning
    // false asks the reader to stop reading.
    const bool read = (*call.reader)([&](const char* data, size_t n) {
      pending.append(data, n);
      size_t from = 0;
      for (size_t nl; !stopped && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        take(pending.substr(from, nl - from));
      }
      // Drops the consumed lines and keeps only the start of the next one.
      pending.erase(0, from);
      // An unfinished line longer than 4096 bytes stops the import. It is reported under the
      // number it would have received.
      if (!stopped && pending.size() > kMaxImportLine) {
        errors.push_back(Json{{"line", lineNumber + 1}, {"message", "the line is longer than 4096 bytes"}});
        stopped = true;
      }
      return !stopped;
    });
    // A last line without a trailing newline is still taken.
    if (!stopped && !pending.empty()) take(pending);
    if (!stopped) flush();
    // If the body ended early, the error is answered even though batches already written stay
    // written. The message gives how many users were imported.
    if (!read && !stopped) {
      Fail(call.res, 400, "bad_request", "the body ended early after " + std::to_string(imported) + " users");
      return;
    }
    // After a stop, unread body bytes remain on the connection. Closing it keeps them from being
    // read as the next request.
    if (stopped) call.res.set_header("Connection", "close");  // the rest of the body is not read
    // The answer is 200 even with errors. complete is false whenever something stopped the import.
    Answer(call.res, 200,
           Json{{"imported", imported}, {"lines", lineNumber}, {"complete", !stopped}, {"errors", errors},
                {"generated_keys", keys}});
  });
  import.streamed = true;
  // Before /v1/users/{id}: "import" is no id.
  routes_.insert(routes_.begin(), import);

  // ---- Moderation
  auto sanction = [&ops](bool ban) {
    // Serves both ban and mute. The reason is required and may be at most 200 GBK bytes. A body
    // with neither duration nor until leaves until at 0, which means for good.
    return [&ops, ban](Call& call) {
      int32_t id;
      Json body;
      std::string reason;
      if (!PathId(call, 0, &id) || !ParseObject(call, {"reason", "duration", "until"}, &body) ||
          !TextField(call, body, "reason", &reason, true, 200)) {
        return;
      }
      int64_t until = 0;
      auto d = body.find("duration");
      auto u = body.find("until");
      if (d != body.end() && u != body.end()) {
        Fail(call.res, 400, "invalid_value", "give duration or until, not both", "until");
        return;
      }
      if (d != body.end()) {
        // duration may be at most 100 × 365 × 86400 = 3,153,600,000 seconds. At time T, a duration
        // of 3600 gives until T + 3600.
        if (!d->is_number_integer() || d->get<int64_t>() < 1 || d->get<int64_t>() > 100LL * 365 * 86400) {
          Fail(call.res, 400, "invalid_value", "'duration' wants seconds, 1 to 100 years", "duration");
          return;
        }
        until = static_cast<int64_t>(time(nullptr)) + d->get<int64_t>();
      } else if (u != body.end()) {
        // until must be strictly after the current time.
        if (!u->is_number_integer() || u->get<int64_t>() <= static_cast<int64_t>(time(nullptr))) {
          Fail(call.res, 400, "invalid_value", "'until' wants Unix seconds in the future", "until");
          return;
        }
        until = u->get<int64_t>();
      }
      // The reason goes into the audit trail beside the token's name.
      const Actor who{call.token.name, reason};
      const OpStatus status = ban ? ops.Ban(who, id, until, reason) : ops.Mute(who, id, until, reason);
      if (!Done(call, status)) return;
      // The user is read back so the answer shows the new banned_until or muted_until with its
      // reason.
      const OpResult<UserInfo> r = ops.GetUser(id);
      if (Done(call, r.status)) Answer(call.res, 200, UserJson(r.value));
    };
  };
  // Lifting a ban or mute takes no body. The answer is the user read back afterwards.
  auto lift = [&ops, actor](bool ban) {
    return [&ops, actor, ban](Call& call) {
      int32_t id;
      if (!PathId(call, 0, &id)) return;
      if (!Done(call, ban ? ops.Unban(actor(call), id) : ops.Unmute(actor(call), id))) return;
      const OpResult<UserInfo> r = ops.GetUser(id);
      if (Done(call, r.status)) Answer(call.res, 200, UserJson(r.value));
    };
  };
  auto list = [&ops](bool bans) {
    return [&ops, bans](Call& call) {
      // Selects bans or mutes, and the answer's key follows: "bans" or "mutes".
      const OpResult<std::vector<SanctionInfo>> r = bans ? ops.ListBans() : ops.ListMutes();
      if (!Done(call, r.status)) return;
      Json rows = Json::array();
      for (const SanctionInfo& s : r.value) rows.push_back(SanctionJson(s));
      Answer(call.res, 200, Json{{bans ? "bans" : "mutes", rows}});
    };
  };
  add(With(Role::kModerate, "POST", "/v1/users/{id}/ban", sanction(true)));
  add(With(Role::kModerate, "DELETE", "/v1/users/{id}/ban", lift(true)));
  add(With(Role::kRead, "GET", "/v1/bans", list(true)));
  add(With(Role::kModerate, "POST", "/v1/users/{id}/mute", sanction(false)));
  add(With(Role::kModerate, "DELETE", "/v1/users/{id}/mute", lift(false)));
  add(With(Role::kRead, "GET", "/v1/mutes", list(false)));
  add(With(Role::kModerate, "POST", "/v1/users/{id}/kick", [&ops](Call& call) {
    int32_t id;
    Json body;
    std::string reason;
    if (!PathId(call, 0, &id) || !ParseObject(call, {"reason"}, &body) ||
        !TextField(call, body, "reason", &reason, false, 200)) {
      return;
    }
    // A reason goes into the audit trail beside the token's name.
    const OpStatus status = ops.Kick(Actor{call.token.name, reason}, id);
    // For a kNotFound result, the user is looked up again. If the user exists, the answer is 409
    // user_offline; otherwise Done answers 404.
    if (status.code == OpCode::kNotFound && ops.GetUser(id).ok()) {
      Fail(call.res, 409, "user_offline", "user " + std::to_string(id) + " is not online");
      return;
    }
    if (Done(call, status)) Answer(call.res, 200, Json{{"user", id}, {"kicked", true}});
  }));
  // text is required, must be non-empty and may be at most kMaxChatText GBK bytes. user is
  // optional; when absent it stays 0 and is passed on as 0.
  add(With(Role::kModerate, "POST", "/v1/say", [&ops, actor](Call& call) {
    Json body;
    std::string text;
    int32_t user = 0;
    if (!ParseObject(call, {"text", "user"}, &body) || !TextField(call, body, "text", &text, true, kMaxChatText) ||
        !IdField(call, body, "user", &user, false)) {
      return;
    }
    if (text.empty()) {
      Fail(call.res, 400, "invalid_value", "'text' is empty", "text");
      return;
    }
    const OpResult<size_t> r = ops.Say(actor(call), user, text);
    // The same check as for kick, made only when a user was named. The answer's "reached" is the
    // count returned by Say.
    if (r.status.code == OpCode::kNotFound && user != 0 && ops.GetUser(user).ok()) {
      Fail(call.res, 409, "user_offline", "user " + std::to_string(user) + " is not online");
      return;
    }
    if (Done(call, r.status)) Answer(call.res, 200, Json{{"reached", r.value}});
  }));

  // ---- Profiles: the 168 bytes the game stores with its profile request,
  // as hex.
  auto hex = [](const std::string& bytes) {
    // Writes each byte as two lowercase digits, high nibble first, so the byte 0xA7 becomes "a7".
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  };
  add(With(Role::kRead, "GET", "/v1/users/{id}/profile", [&ops, hex](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    const OpResult<std::string> r = ops.GetProfile(id);
    if (Done(call, r.status)) Answer(call.res, 200, Json{{"user", id}, {"profile_hex", hex(r.value)}});
  }));
  add(With(Role::kWrite, "PUT", "/v1/users/{id}/profile", [&ops, actor, hex](Call& call) {
    int32_t id;
    Json body;
    if (!PathId(call, 0, &id) || !ParseObject(call, {"profile_hex"}, &body)) return;
    auto p = body.find("profile_hex");
    if (p == body.end()) {
      Fail(call.res, 400, "missing_field", "the field 'profile_hex' is needed", "profile_hex");
      return;
    }
    std::string bytes;
    const std::string text = p->is_string() ? p->get<std::string>() : std::string();
    // The text must be exactly 2 × kProfileSize hex digits. A value that is not a string is
    // treated as bad.
    bool good = p->is_string() && text.size() == 2 * kProfileSize;
    // Accepts digits and both cases of a to f, and returns -1 for any other character.
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    // The loop stops at the first bad pair; for example, "4G" gives lo = -1. The byte added then
    // is never used, because good is false.
    for (size_t i = 0; good && i < text.size(); i += 2) {
      const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
      good = hi >= 0 && lo >= 0;
      bytes += static_cast<char>(hi * 16 + lo);
    }
    if (!good) {
      Fail(call.res, 400, "invalid_value", "'profile_hex' wants " + std::to_string(kProfileSize) + " bytes as " +
                                               std::to_string(2 * kProfileSize) + " hex digits", "profile_hex");
      return;
    }
    // The answer shows the profile as SetProfile returned it, written again as hex.
    const OpResult<std::string> r = ops.SetProfile(actor(call), id, bytes);
    if (Done(call, r.status)) Answer(call.res, 200, Json{{"user", id}, {"profile_hex", hex(r.value)}});
  }));

  // ---- Invitations waiting for an answer
  add(With(Role::kRead, "GET", "/v1/users/{id}/invitations", [&ops](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    const OpResult<std::vector<InvitationInfo>> r = ops.ListInvitations(id);
    if (!Done(call, r.status)) return;
    Json list = Json::array();
    for (const InvitationInfo& i : r.value) list.push_back(InvitationJson(i));
    Answer(call.res, 200, Json{{"user", id}, {"invitations", list}});
  }));
  add(With(Role::kModerate, "POST", "/v1/invitations/cancel", [&ops, actor](Call& call) {
    Json body;
    InvitationInfo i;
    if (!ParseObject(call, {"kind", "inviter", "invitee", "group"}, &body)) return;
    auto k = body.find("kind");
    // kind must be 1, 2 or 3, as the message lists. It is required.
    if (k == body.end() || !k->is_number_integer() || k->get<int64_t>() < 1 || k->get<int64_t>() > 3) {
      Fail(call.res, 400, k == body.end() ? "missing_field" : "invalid_value",
           "'kind' wants 1 (friend), 2 (join request) or 3 (group invitation)", "kind");
      return;
    }
    i.kind = static_cast<int>(k->get<int64_t>());
    if (!IdField(call, body, "inviter", &i.inviter) || !IdField(call, body, "invitee", &i.invitee)) return;
    auto g = body.find("group");
    // group is optional and may be null. Either way groupId keeps the value it got in
    // InvitationInfo, and the answer echoes it through InvitationJson.
    if (g != body.end() && !g->is_null() && !IdField(call, body, "group", &i.groupId)) return;
    if (Done(call, ops.CancelInvitation(actor(call), i))) Answer(call.res, 200, Json{{"cancelled", InvitationJson(i)}});
  }));

  // ---- Relations
  add(With(Role::kRead, "GET", "/v1/users/{id}/relations", [&ops](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    const OpResult<std::vector<RelationInfo>> r = ops.ListRelations(id);
    if (!Done(call, r.status)) return;
    Json list = Json::array();
    for (const RelationInfo& rel : r.value) list.push_back(RelationJson(rel));
    Answer(call.res, 200, Json{{"user", id}, {"relations", list}});
  }));
  add(With(Role::kWrite, "PUT", "/v1/users/{id}/relations/{id}", [&ops, actor](Call& call) {
    int32_t owner, other;
    Json body;
    if (!PathId(call, 0, &owner) || !PathId(call, 1, &other) || !ParseObject(call, {"kind"}, &body)) return;
    auto k = body.find("kind");
    // kind must be from 1 to 127. Deleting the relation sends kind 0 to the same operation.
    if (k == body.end() || !k->is_number_integer() || k->get<int64_t>() < 1 || k->get<int64_t>() > 127) {
      Fail(call.res, 400, k == body.end() ? "missing_field" : "invalid_value", "'kind' wants 1 to 127", "kind");
      return;
    }
    const int kind = static_cast<int>(k->get<int64_t>());
    if (Done(call, ops.SetRelation(actor(call), owner, other, kind))) {
      Answer(call.res, 200, Json{{"user", owner}, {"other", other}, {"kind", kind}});
    }
  }));
  add(With(Role::kWrite, "DELETE", "/v1/users/{id}/relations/{id}", [&ops, actor](Call& call) {
    int32_t owner, other;
    if (!PathId(call, 0, &owner) || !PathId(call, 1, &other)) return;
    // Deleting is SetRelation with kind 0. The answer shows kind as null.
    if (Done(call, ops.SetRelation(actor(call), owner, other, 0))) {
      Answer(call.res, 200, Json{{"user", owner}, {"other", other}, {"kind", nullptr}});
    }
  }));
  add(With(Role::kWrite, "POST", "/v1/friendships", [this](Call& call) {
    Json body;
    int32_t a, b;
    if (!ParseObject(call, {"user", "friend"}, &body) || !IdField(call, body, "user", &a) ||
        !IdField(call, body, "friend", &b)) {
      return;
    }
    // A user befriending himself is refused before the loop is asked.
    if (a == b) {
      Fail(call.res, 400, "invalid_value", "a user cannot befriend himself", "friend");
      return;
    }
    Server::Befriended result = Server::Befriended::kDone;
    // Befriend runs on the loop through OnLoop rather than through Operations. When OnLoop returns
    // false, nothing more is written here.
    if (!OnLoop(call.res, [&](Server& s) { result = s.Befriend(a, b); })) return;
    if (result == Server::Befriended::kNoSuchUser) {
      Fail(call.res, 404, "user_not_found", "no such user");
    } else if (result == Server::Befriended::kListFull) {
      Fail(call.res, 409, "list_full", "a user's list is full");
    } else {
      Answer(call.res, 200, Json{{"user", a}, {"friend", b}, {"kind", kFriendKind}});
    }
  }));
  add(With(Role::kRead, "GET", "/v1/users/{id}/groups", [this](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    // Reads the store directly from the API's thread. The user is checked first, so an unknown id
    // answers 404 rather than an empty list.
    if (!servers_->store().FindUser(id, nullptr)) {
      Fail(call.res, 404, "user_not_found", "no user " + std::to_string(id));
      return;
    }
    Json list = Json::array();
    for (const GroupRow& g : servers_->store().GroupsOf(id)) {
      list.push_back(Json{{"id", g.id}, {"name", g.name}, {"text", g.text}, {"owner", g.owner}});
    }
    Answer(call.res, 200, Json{{"user", id}, {"groups", list}});
  }));

  // ---- Kept texts
  add(With(Role::kRead, "GET", "/v1/users/{id}/kept-texts", [&ops](Call& call) {
    int32_t id;
    long limit;
    // The limit here is from 1 to 1000, with a default of 100.
    if (!PathId(call, 0, &id) || !QueryCount(call, "limit", 1, 1000, 100, &limit)) return;
    const OpResult<std::vector<KeptTextInfo>> r = ops.ListKeptTexts(id);
    if (!Done(call, r.status)) return;
    Json list = Json::array();
    for (const KeptTextInfo& t : r.value) {
      if (list.size() >= static_cast<size_t>(limit)) break;
      list.push_back(KeptTextJson(t));
    }
    // count is the full number of kept texts, not the number sent. With 250 texts and limit 100,
    // count is 250 and texts holds 100.
    Answer(call.res, 200, Json{{"user", id}, {"count", r.value.size()}, {"texts", list}});
  }));
  add(With(Role::kModerate, "DELETE", "/v1/users/{id}/kept-texts", [&ops, actor](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    const OpResult<int> r = ops.PurgeKeptTexts(actor(call), id);
    if (Done(call, r.status)) Answer(call.res, 200, Json{{"user", id}, {"purged", r.value}});
  }));

  // ---- Groups
  add(With(Role::kWrite, "POST", "/v1/groups", [&ops, actor](Call& call) {
    Json body;
    GroupInfo g;
    // id, name (at most 31 GBK bytes) and owner are required; text is optional (at most 127). The
    // group is read back so the 201 answer shows its members.
    if (!ParseObject(call, {"id", "name", "text", "owner"}, &body) || !IdField(call, body, "id", &g.id) ||
        !TextField(call, body, "name", &g.name, true, 31) || !TextField(call, body, "text", &g.text, false, 127) ||
        !IdField(call, body, "owner", &g.owner)) {
      return;
    }
    if (!Done(call, ops.CreateGroup(actor(call), g))) return;
    const OpResult<GroupInfo> r = ops.GetGroup(g.id);
    if (Done(call, r.status)) Answer(call.res, 201, GroupJson(r.value, true));
  }));
  add(With(Role::kRead, "GET", "/v1/groups", [&ops](Call& call) {
    long after, limit;
    if (!QueryCount(call, "after", 0, kMaxUserId, 0, &after) || !QueryCount(call, "limit", 1, kMaxPage, 100, &limit))
      return;
    // The group listing uses the same after, limit and next rules as the user listing, without a
    // prefix.
    const OpResult<GroupPage> r = ops.ListGroups(static_cast<int32_t>(after), static_cast<int>(limit));
    if (!Done(call, r.status)) return;
    Json groups = Json::array();
    for (const GroupInfo& g : r.value.groups) groups.push_back(GroupJson(g, false));
    Answer(call.res, 200, Json{{"groups", groups}, {"next", r.value.next == 0 ? Json(nullptr) : Json(r.value.next)}});
  }));
  add(With(Role::kRead, "GET", "/v1/groups/{id}", [&ops](Call& call) {
    int32_t id;
    if (!PathId(call, 0, &id)) return;
    const OpResult<GroupInfo> r = ops.GetGroup(id);
    if (Done(call, r.status)) Answer(call.res, 200, GroupJson(r.value, true));
  }));
  add(With(Role::kWrite, "PATCH", "/v1/groups/{id}", [&ops, actor](Call& call) {
    int32_t id, owner = 0;
    Json body;
    std::string name, text;
    // The changes run as separate operations, in the order name, text, owner. A later failure
    // leaves the earlier changes applied. owner's preset 0 is used only when owner is present.
    if (!PathId(call, 0, &id) || !ParseObject(call, {"name", "text", "owner"}, &body) ||
        !TextField(call, body, "name", &name, false, 31) || !TextField(call, body, "text", &text, false, 127) ||
        !IdField(call, body, "owner", &owner, false)) {
      return;
    }
    if (body.empty()) {
      Fail(call.res, 400, "missing_field", "give name, text, owner or several");
      return;
    }
    if (body.contains("name") && !Done(call, ops.RenameGroup(actor(call), id, name))) return;
    if (body.contains("text") && !Done(call, ops.SetGroupText(actor(call), id, text))) return;
    if (body.contains("owner") && !Done(call, ops.TransferGroup(actor(call), id, owner))) return;
    const OpResult<GroupInfo> r = ops.GetGroup(id);
    if (Done(call, r.status)) Answer(call.res, 200, GroupJson(r.value, true));
  }));
  add(With(Role::kWrite, "DELETE", "/v1/groups/{id}", [&ops, actor](Call& call) {
    int32_t id;
    if (PathId(call, 0, &id) && Done(call, ops.DeleteGroup(actor(call), id))) {
      Answer(call.res, 200, Json{{"group", id}, {"deleted", true}});
    }
  }));
  add(With(Role::kWrite, "PUT", "/v1/groups/{id}/members/{id}", [&ops, actor](Call& call) {
    int32_t id, user;
    // PathId reads the group from the first capture and the user from the second. The group is
    // read back so the answer shows its members.
    if (!PathId(call, 0, &id) || !PathId(call, 1, &user) || !Done(call, ops.AddMember(actor(call), id, user))) return;
    const OpResult<GroupInfo> r = ops.GetGroup(id);
    if (Done(call, r.status)) Answer(call.res, 200, GroupJson(r.value, true));
  }));
  add(With(Role::kWrite, "DELETE", "/v1/groups/{id}/members/{id}", [&ops, actor](Call& call) {
    int32_t id, user;
    if (!PathId(call, 0, &id) || !PathId(call, 1, &user) || !Done(call, ops.RemoveMember(actor(call), id, user)))
      return;
    const OpResult<GroupInfo> r = ops.GetGroup(id);
    if (Done(call, r.status)) Answer(call.res, 200, GroupJson(r.value, true));
  }));

  // ---- Sessions
  add(With(Role::kRead, "GET", "/v1/sessions", [&ops](Call& call) {
    const OpResult<std::vector<SessionInfo>> r = ops.ListSessions();
    if (!Done(call, r.status)) return;
    Json list = Json::array();
    for (const SessionInfo& s : r.value) {
      // The "where" value follows the same rule as UserJson: empty reads "here", and leading
      // spaces are dropped.
      list.push_back(Json{{"user", s.user}, {"name", s.name},
                          {"where", s.where.empty() ? std::string("here") : s.where.substr(s.where.find_first_not_of(' '))},
                          {"description", s.line}});
    }
    Answer(call.res, 200, Json{{"count", r.value.size()}, {"sessions", list}});
  }));

  // ---- Audit
  add(With(Role::kModerate, "GET", "/v1/audit", [&ops](Call& call) {
    long limit;
    long long before = 0;
    if (!QueryCount(call, "limit", 1, kMaxPage, 100, &limit)) return;
    // before defaults to 0. When given, it must be a whole non-negative decimal.
    if (call.req.has_param("before")) {
      char* end = nullptr;
      const std::string text = call.req.get_param_value("before");
      before = strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || before < 0) {
        Fail(call.res, 400, "invalid_value", "'before' wants a sequence number", "before");
        return;
      }
    }
    const OpResult<AuditPage> r = ops.ListAudit(before, static_cast<int>(limit));
    if (!Done(call, r.status)) return;
    Json rows = Json::array();
    for (const AuditInfo& a : r.value.rows) {
      rows.push_back(Json{{"seq", a.seq}, {"at", a.at}, {"actor", a.actor}, {"operation", a.operation},
                          {"target", a.target}, {"result", a.result}, {"reason", a.reason}});
    }
    // A next of 0 is sent as null.
    Answer(call.res, 200, Json{{"entries", rows}, {"next", r.value.next == 0 ? Json(nullptr) : Json(r.value.next)}});
  }));

  // ---- Backup
  add(With(Role::kAdmin, "POST", "/v1/backup", [&ops, actor](Call& call) {
    Json body;
    if (!ParseObject(call, {"path"}, &body)) return;
    auto p = body.find("path");
    // path must be a non-empty string starting with '/', naming a file on the server's machine
    // that Backup writes.
    if (p == body.end() || !p->is_string() || p->get<std::string>().empty() || p->get<std::string>()[0] != '/') {
      Fail(call.res, 400, p == body.end() ? "missing_field" : "invalid_value",
           "'path' wants an absolute path on the server's machine, for a new file", "path");
      return;
    }
    if (Done(call, ops.Backup(actor(call), p->get<std::string>()))) {
      Answer(call.res, 200, Json{{"path", p->get<std::string>()}, {"done", true}});
    }
  }));
}

}  // namespace server
}  // namespace natter
