// natter-admin: natter-server's HTTP API from the command line.
//
//   natter-admin [--url URL] [--token-file FILE] [--json] COMMAND ...
//
// The URL comes from --url, else NATTER_URL, else http://127.0.0.1:8080; the
// token from --token-file, else NATTER_TOKEN, else NATTER_TOKEN_FILE, else
// ~/.config/natter/token (a token on the command line would be readable in
// the process list, so there is no flag for the token itself). Exit codes
// (docs/api.md): 0 done; 1 refused for its input (400, 409, 413, ...);
// 2 wrong usage; 3 the server could not be reached; 4 the token was refused
// (401, 403); 5 no such user or group (404); 6 the server failed or is busy
// (5xx, 429).
#include <httplib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// Process exit codes; Report maps HTTP statuses onto them, and main returns kUsage for parse and
// argument errors.
enum Exit { kDone = 0, kRefused = 1, kUsage = 2, kUnreachable = 3, kDenied = 4, kNotFound = 5, kServerFailed = 6 };

// Global options filled by CLI11 in main; Api keeps a reference to this object, so it must outlive
// the Api.
struct Settings {
  std::string url;
  std::string tokenFile;
  std::string caFile;
  bool json = false;
  // Read and write timeout in seconds; the connect timeout is fixed at 10 seconds in Api.
  int timeoutS = 60;
};

// An unreadable or empty file yields an empty string, which Api treats as having no token.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The first source that is set wins, even if it gives an empty token: --token-file, then
// NATTER_TOKEN, then NATTER_TOKEN_FILE, then the file under HOME.
std::string TokenOf(const Settings& s) {
  if (!s.tokenFile.empty()) return ReadFirstLine(s.tokenFile);
  if (const char* t = getenv("NATTER_TOKEN")) return t;
  if (const char* f = getenv("NATTER_TOKEN_FILE")) return ReadFirstLine(f);
  if (const char* home = getenv("HOME")) return ReadFirstLine(std::string(home) + "/.config/natter/token");
  return std::string();
}

// "7d", "12h", "30m", "45s" or plain seconds; -1 when it is none of them.
long long ParseDuration(const std::string& text) {
  // Examples: "12h" gives 43200, "90" gives 90 and "2w" gives 1209600 (weeks are accepted too);
  // "0", "-5", "h" and "3x" give -1.
  if (text.empty()) return -1;
  char* end = nullptr;
  const long long n = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || n <= 0) return -1;
  const std::string unit = end;
  if (unit.empty() || unit == "s") return n;
  if (unit == "m") return n * 60;
  if (unit == "h") return n * 3600;
  if (unit == "d") return n * 86400;
  if (unit == "w") return n * 7 * 86400;
  return -1;
}

// Wraps one httplib client for the whole run; Call and Import send a request and pass the result
// to Report, which prints it and picks the exit code.
class Api {
 public:
  // The token is read once here; when it is empty, no bearer token is set on the client.
  explicit Api(const Settings& s) : s_(s), client_(s.url), token_(TokenOf(s)) {
    client_.set_connection_timeout(10);
    client_.set_read_timeout(s.timeoutS);
    client_.set_write_timeout(s.timeoutS);
    if (!s.caFile.empty()) client_.set_ca_cert_path(s.caFile.c_str());
    if (!token_.empty()) client_.set_bearer_token_auth(token_.c_str());
  }

  // One call; prints the answer (or the error) and returns the exit code.
  int Call(const std::string& method, const std::string& path, const Json* body = nullptr) {
    // Without a body, the request is sent with an empty text.
    const std::string text = body != nullptr ? body->dump() : std::string();
    // Any method other than GET, POST, PUT or PATCH is sent as DELETE, carrying the body when one
    // was given.
    httplib::Result r = method == "GET"      ? client_.Get(path.c_str())
                        : method == "POST"   ? client_.Post(path.c_str(), text, "application/json")
                        : method == "PUT"    ? client_.Put(path.c_str(), text, "application/json")
                        : method == "PATCH"  ? client_.Patch(path.c_str(), text, "application/json")
                                             : client_.Delete(path.c_str(), text, "application/json");
    return Report(r);
  }

  // Streams a file to the import endpoint, with a progress bar on a terminal.
  int Import(const std::string& file, const std::string& type) {
    // A file that cannot be opened counts as wrong usage, exit 2.
    FILE* in = fopen(file.c_str(), "rb");
    if (in == nullptr) {
      fprintf(stderr, "natter-admin: cannot read %s\n", file.c_str());
      return kUsage;
    }
    struct stat st;
    fstat(fileno(in), &st);
    // The file's size is the length announced for the upload and the basis of the percentage.
    const size_t total = static_cast<size_t>(st.st_size);
    const bool bar = isatty(2) != 0 && !s_.json;
    // httplib calls the provider with the next offset and the remaining length. Each call seeks
    // there and sends at most 64 KiB. It returns false when nothing could be read, which ends the
    // upload.
    httplib::Result r = client_.Post(
        "/v1/users/import", total,
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
          char buffer[65536];
          fseek(in, static_cast<long>(offset), SEEK_SET);
          const size_t n = fread(buffer, 1, std::min(length, sizeof buffer), in);
          if (n == 0) return false;
          sink.write(buffer, n);
          if (bar) {
            // Worked: with a total of 200000 and 65536 bytes sent, this shows 32 percent and fills
            // 8 of the 25 bar cells; an empty file shows 100.
            const int percent = total == 0 ? 100 : static_cast<int>((offset + n) * 100 / total);
            const int filled = percent / 4;
            fprintf(stderr, "\r[%-25s] %3d%%  %zu of %zu bytes", std::string(static_cast<size_t>(filled), '#').c_str(),
                    percent, offset + n, total);
          }
          return true;
        },
        type.c_str());
    // Ends the progress line, which is rewritten with \r, so later messages start on their own
    // line.
    if (bar) fprintf(stderr, "\n");
    fclose(in);
    const int code = Report(r);
    // A 200 answer may still report a partial import: an object with "complete": false turns
    // success into exit 1, while a missing field counts as complete.
    if (code == kDone && r && r->status == 200) {
      const Json answer = Json::parse(r->body, nullptr, false);
      if (answer.is_object() && !answer.value("complete", true)) return kRefused;
    }
    return code;
  }

 private:
  int Report(const httplib::Result& r) {
    // No result means the request got no HTTP answer at all, e.g. a failed connection or a
    // timeout, giving exit 3.
    if (!r) {
      fprintf(stderr, "natter-admin: cannot reach %s: %s\n", s_.url.c_str(), httplib::to_string(r.error()).c_str());
      return kUnreachable;
    }
    // Parsing does not throw: a non-JSON body becomes a discarded value, which Print dumps and the
    // error branch below skips.
    const Json answer = Json::parse(r->body, nullptr, false);
    if (r->status >= 200 && r->status < 300) {
      Print(answer);
      return kDone;
    }
    // With --json the raw error body goes to stdout for scripts; otherwise the server's error code
    // and message, or just the status, go to stderr.
    if (s_.json) {
      printf("%s\n", r->body.c_str());
    } else if (answer.is_object() && answer.contains("error")) {
      const Json& e = answer["error"];
      fprintf(stderr, "natter-admin: %s: %s\n", e.value("code", "error").c_str(), e.value("message", "").c_str());
    } else {
      fprintf(stderr, "natter-admin: HTTP %d\n", r->status);
    }
    // 401 and 403 give 4, 404 gives 5, 429 and every 5xx give 6, and any other non-2xx status,
    // such as 400, 409 or 413, gives 1.
    if (r->status == 401 || r->status == 403) return kDenied;
    if (r->status == 404) return kNotFound;
    if (r->status == 429 || r->status >= 500) return kServerFailed;
    return kRefused;
  }

  // --json: the answer as the server gave it; else a line per field.
  void Print(const Json& answer) const {
    // Non-object answers, and every answer under --json, are printed as one line of JSON.
    if (s_.json || !answer.is_object()) {
      printf("%s\n", answer.dump().c_str());
      return;
    }
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      // Arrays print their key with the element count, then one indented line per element. Object
      // elements become key=value pairs joined by two spaces, with strings unquoted. E.g.
      // {"users":[{"id":5,"name":"Kestrel"}]} prints "users: 1" and then "  id=5  name=Kestrel".
      if (it->is_array()) {
        printf("%s: %zu\n", it.key().c_str(), it->size());
        for (const Json& row : *it) {
          std::string line;
          if (row.is_object()) {
            for (auto f = row.begin(); f != row.end(); ++f) {
              line += (line.empty() ? "" : "  ") + f.key() + "=" + (f->is_string() ? f->get<std::string>() : f->dump());
            }
          } else {
            line = row.dump();
          }
          printf("  %s\n", line.c_str());
        }
      } else {
        printf("%s: %s\n", it.key().c_str(), it->is_string() ? it->get<std::string>().c_str() : it->dump().c_str());
      }
    }
  }

  // A reference, not a copy: the Settings in main must stay alive while the Api is used.
  const Settings& s_;
  httplib::Client client_;
  std::string token_;
};

Json KeyValue(const std::string& key) {
  if (key == "generate") return key;
  char* end = nullptr;
  const unsigned long long n = strtoull(key.c_str(), &end, 10);
  if (key.empty() || *end != '\0' || n > 4294967295ULL) return key;  // the server says why
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"natter-admin: natter-server's HTTP API from the command line (docs/api.md)"};
  // Exactly one top-level subcommand must be given; the user, group, relation and invitations
  // groups each require their own subcommand as well.
  app.require_subcommand(1);
  const char* url = getenv("NATTER_URL");
  // The environment default is stored before --url is declared, so the flag, when given,
  // overwrites it.
  s.url = url != nullptr ? url : "http://127.0.0.1:8080";
  app.add_option("--url", s.url, "the API's URL (default: NATTER_URL, else http://127.0.0.1:8080)");
  app.add_option("--token-file", s.tokenFile,
                 "a file whose first line is the token (default: NATTER_TOKEN, NATTER_TOKEN_FILE, "
                 "~/.config/natter/token)");
  app.add_option("--ca", s.caFile, "CA certificate (PEM) to check an https:// server against");
  app.add_flag("--json", s.json, "print the server's JSON answers as they are, for scripts");
  app.add_option("--timeout", s.timeoutS, "seconds to wait for an answer (default 60)");
  app.footer(
      "Exit codes: 0 done, 1 refused for its input, 2 wrong usage, 3 server not reached, 4 token refused, "
      "5 no such user or group, 6 server failed or busy.");

  // Each leaf subcommand's callback only stores its action in run. The action executes after
  // parsing and the duration check, with a newly built Api.
  std::function<int(Api&)> run;
  auto with = [&run](CLI::App* cmd, std::function<int(Api&)> f) { cmd->callback([&run, f] { run = f; }); };

  // These option targets are shared by many subcommands. CLI11 fills only the options of the
  // subcommand given, so each action reads the values meant for it.
  int32_t id = 0, other = 0, group = 0, owner = 0, limit = 100, after = 0, kind = 0, user = 0;
  std::string name, key, text, reason, duration, file, format, prefix;
  long long until = 0;
  bool yes = false, purge = false;

  with(app.add_subcommand("whoami", "the token's name and role"), [](Api& a) { return a.Call("GET", "/v1/whoami"); });
  with(app.add_subcommand("health", "whether the server's loops turn and its store answers"), [](Api& a) {
    const int h = a.Call("GET", "/healthz");
    // /readyz is asked only when /healthz succeeded, and the first failing exit code is returned.
    return h != kDone ? h : a.Call("GET", "/readyz");
  });

  CLI::App* userCmd = app.add_subcommand("user", "players' accounts")->require_subcommand(1);
  CLI::App* add = userCmd->add_subcommand("add", "create a user: user add 50001 Kestrel --key 123456");
  add->add_option("id", id)->required();
  add->add_option("name", name)->required();
  add->add_option("--key", key, "the login key (0..4294967295), or generate");
  add->add_option("--expires-in", duration, "the key works this long (7d, 12h, 30m, seconds)");
  with(add, [&](Api& a) {
    // Without --key, the server is asked to generate one.
    Json body{{"id", id}, {"name", name}, {"key", KeyValue(key.empty() ? "generate" : key)}};
    // The duration is sent as seconds; a bad one never gets here, because main rejects it before
    // run is called.
    if (!duration.empty()) body["expires_in"] = ParseDuration(duration);
    return a.Call("POST", "/v1/users", &body);
  });
  CLI::App* get = userCmd->add_subcommand("get", "a user and his state");
  get->add_option("id", id)->required();
  with(get, [&](Api& a) { return a.Call("GET", "/v1/users/" + std::to_string(id)); });
  CLI::App* list = userCmd->add_subcommand("list", "users by name prefix");
  list->add_option("--prefix", prefix);
  list->add_option("--after", after, "ids above this");
  list->add_option("--limit", limit);
  with(list, [&](Api& a) {
    // The prefix is URL-encoded; after and limit default to 0 and 100.
    return a.Call("GET", "/v1/users?prefix=" + httplib::detail::encode_query_param(prefix) +
                             "&after=" + std::to_string(after) + "&limit=" + std::to_string(limit));
  });
  CLI::App* rename = userCmd->add_subcommand("rename", "a new name");
  rename->add_option("id", id)->required();
  rename->add_option("name", name)->required();
  with(rename, [&](Api& a) {
    Json body{{"name", name}};
    return a.Call("PATCH", "/v1/users/" + std::to_string(id), &body);
  });
  CLI::App* status = userCmd->add_subcommand("status", "a new status text");
  status->add_option("id", id)->required();
  status->add_option("text", text)->required();
  with(status, [&](Api& a) {
    Json body{{"status_text", text}};
    return a.Call("PATCH", "/v1/users/" + std::to_string(id), &body);
  });
  CLI::App* setKey = userCmd->add_subcommand("key", "a new login key: user key 50001 654321 [--expires-in 2h]");
  setKey->add_option("id", id)->required();
  setKey->add_option("key", key, "the key, or generate")->required();
  setKey->add_option("--expires-in", duration, "the key works this long (7d, 12h, 30m, seconds)");
  with(setKey, [&](Api& a) {
    Json body{{"key", KeyValue(key)}};
    if (!duration.empty()) body["expires_in"] = ParseDuration(duration);
    return a.Call("PUT", "/v1/users/" + std::to_string(id) + "/key", &body);
  });
  CLI::App* del = userCmd->add_subcommand("delete", "erase a user and everything stored about him");
  del->add_option("id", id)->required();
  // This flag is required: without --yes, parsing fails with exit 2 and nothing is deleted.
  del->add_flag("--yes", yes, "yes, erase him")->required();
  with(del, [&](Api& a) { return a.Call("DELETE", "/v1/users/" + std::to_string(id)); });
  CLI::App* profile = userCmd->add_subcommand("profile", "the profile the game stores (168 bytes, hex); --set: a new one");
  profile->add_option("id", id)->required();
  profile->add_option("--set", text, "the new profile: 336 hex digits");
  with(profile, [&](Api& a) {
    // Without --set the profile is read; with it, the hex text is sent as the replacement.
    if (text.empty()) return a.Call("GET", "/v1/users/" + std::to_string(id) + "/profile");
    Json body{{"profile_hex", text}};
    return a.Call("PUT", "/v1/users/" + std::to_string(id) + "/profile", &body);
  });
  CLI::App* exp = userCmd->add_subcommand("export", "everything stored about a user, as JSON");
  exp->add_option("id", id)->required();
  with(exp, [&](Api& a) { return a.Call("GET", "/v1/users/" + std::to_string(id) + "/export"); });
  CLI::App* imp = userCmd->add_subcommand("import", "users from a CSV (id,name,key[,expires_in]) or NDJSON file");
  imp->add_option("file", file)->required()->check(CLI::ExistingFile);
  imp->add_option("--format", format, "csv or ndjson (default: from the file's name)");
  with(imp, [&](Api& a) {
    // An explicit --format ndjson, or no --format and a name ending in "ndjson" or "jsonl",
    // selects NDJSON; everything else goes as CSV. E.g. users.jsonl is sent as NDJSON and
    // users.txt as CSV.
    const bool nd = format == "ndjson" ||
                    (format.empty() && (file.size() >= 6 && (file.compare(file.size() - 6, 6, "ndjson") == 0 ||
                                                             file.compare(file.size() - 5, 5, "jsonl") == 0)));
    return a.Import(file, nd ? "application/x-ndjson" : "text/csv");
  });

  // Registers a pair of commands per sanction, e.g. ban and unban; what points to a string
  // literal, so the pointer captured by value stays valid for the later callbacks.
  auto sanction = [&](const char* what) {
    CLI::App* cmd = app.add_subcommand(what, std::string(what) + " a user: " + what + " 50003 --for 7d --reason \"...\"");
    cmd->add_option("id", id)->required();
    cmd->add_option("--for", duration, "7d, 12h, 30m or seconds (neither --for nor --until: for good)");
    cmd->add_option("--until", until, "Unix seconds");
    cmd->add_option("--reason", reason, "why (kept in the audit trail)")->required();
    with(cmd, [&, what](Api& a) {
      Json body{{"reason", reason}};
      // --for is sent as seconds and --until as Unix seconds; with neither, the body carries only
      // the reason.
      if (!duration.empty()) body["duration"] = ParseDuration(duration);
      if (until != 0) body["until"] = until;
      return a.Call("POST", "/v1/users/" + std::to_string(id) + "/" + what, &body);
    });
    CLI::App* lift = app.add_subcommand(std::string("un") + what, std::string("lift a ") + what);
    lift->add_option("id", id)->required();
    with(lift, [&, what](Api& a) { return a.Call("DELETE", "/v1/users/" + std::to_string(id) + "/" + what); });
  };
  sanction("ban");
  sanction("mute");
  with(app.add_subcommand("bans", "the bans in force"), [](Api& a) { return a.Call("GET", "/v1/bans"); });
  with(app.add_subcommand("mutes", "the mutes in force"), [](Api& a) { return a.Call("GET", "/v1/mutes"); });
  CLI::App* kick = app.add_subcommand("kick", "tell an online user to reconnect");
  kick->add_option("id", id)->required();
  kick->add_option("--reason", reason);
  with(kick, [&](Api& a) {
    // An empty object keeps the body "{}" when no reason is given; a default Json would dump as
    // null.
    Json body = Json::object();
    if (!reason.empty()) body["reason"] = reason;
    return a.Call("POST", "/v1/users/" + std::to_string(id) + "/kick", &body);
  });
  CLI::App* say = app.add_subcommand("say", "a server text to everyone online (or --user ID)");
  say->add_option("text", text)->required();
  say->add_option("--user", user);
  with(say, [&](Api& a) {
    Json body{{"text", text}};
    // A user of 0, the default, leaves the field out, so the text goes to everyone online.
    if (user != 0) body["user"] = user;
    return a.Call("POST", "/v1/say", &body);
  });

  CLI::App* groupCmd = app.add_subcommand("group", "groups")->require_subcommand(1);
  CLI::App* gadd = groupCmd->add_subcommand("add", "create a group: group add 20010 Hawks --owner 50001");
  gadd->add_option("id", group)->required();
  gadd->add_option("name", name)->required();
  gadd->add_option("--owner", owner)->required();
  gadd->add_option("--text", text);
  with(gadd, [&](Api& a) {
    Json body{{"id", group}, {"name", name}, {"owner", owner}, {"text", text}};
    return a.Call("POST", "/v1/groups", &body);
  });
  CLI::App* gget = groupCmd->add_subcommand("get", "a group and its members");
  gget->add_option("id", group)->required();
  with(gget, [&](Api& a) { return a.Call("GET", "/v1/groups/" + std::to_string(group)); });
  CLI::App* glist = groupCmd->add_subcommand("list", "groups by id");
  glist->add_option("--after", after);
  glist->add_option("--limit", limit);
  with(glist, [&](Api& a) {
    return a.Call("GET", "/v1/groups?after=" + std::to_string(after) + "&limit=" + std::to_string(limit));
  });
  // Builds the rename, text and owner commands, which all PATCH the group. owner takes a numeric
  // user id, the others a text value, and field is the JSON key.
  auto patchGroup = [&](const char* what, const char* field, const char* help) {
    CLI::App* cmd = groupCmd->add_subcommand(what, help);
    cmd->add_option("id", group)->required();
    if (std::string(field) == "owner") {
      cmd->add_option("user", owner)->required();
    } else {
      cmd->add_option("value", text)->required();
    }
    with(cmd, [&, field](Api& a) {
      Json body;
      if (std::string(field) == "owner") body[field] = owner; else body[field] = text;
      return a.Call("PATCH", "/v1/groups/" + std::to_string(group), &body);
    });
  };
  patchGroup("rename", "name", "a new name");
  patchGroup("text", "text", "a new text");
  patchGroup("owner", "owner", "a new owner (a member)");
  CLI::App* gdel = groupCmd->add_subcommand("delete", "delete a group (its members are told)");
  gdel->add_option("id", group)->required();
  with(gdel, [&](Api& a) { return a.Call("DELETE", "/v1/groups/" + std::to_string(group)); });
  // add-member sends PUT and remove-member sends DELETE to the same member path; the first letter
  // tells them apart.
  for (const char* what : {"add-member", "remove-member"}) {
    CLI::App* cmd = groupCmd->add_subcommand(what, std::string(what) + " GROUP USER");
    cmd->add_option("group", group)->required();
    cmd->add_option("user", user)->required();
    const bool adding = what[0] == 'a';
    with(cmd, [&, adding](Api& a) {
      return a.Call(adding ? "PUT" : "DELETE", "/v1/groups/" + std::to_string(group) + "/members/" + std::to_string(user));
    });
  }

  CLI::App* rel = app.add_subcommand("relation", "the kind one user gives another")->require_subcommand(1);
  CLI::App* rset = rel->add_subcommand("set", "relation set OWNER OTHER KIND (1..127)");
  rset->add_option("owner", id)->required();
  rset->add_option("other", other)->required();
  rset->add_option("kind", kind)->required();
  with(rset, [&](Api& a) {
    Json body{{"kind", kind}};
    return a.Call("PUT", "/v1/users/" + std::to_string(id) + "/relations/" + std::to_string(other), &body);
  });
  CLI::App* rclear = rel->add_subcommand("clear", "relation clear OWNER OTHER");
  rclear->add_option("owner", id)->required();
  rclear->add_option("other", other)->required();
  with(rclear, [&](Api& a) {
    return a.Call("DELETE", "/v1/users/" + std::to_string(id) + "/relations/" + std::to_string(other));
  });
  CLI::App* rlist = rel->add_subcommand("list", "a user's list");
  rlist->add_option("owner", id)->required();
  with(rlist, [&](Api& a) { return a.Call("GET", "/v1/users/" + std::to_string(id) + "/relations"); });

  CLI::App* inv = app.add_subcommand("invitations", "invitations waiting for an answer")->require_subcommand(1);
  CLI::App* ilist = inv->add_subcommand("list", "those a user sent or got: invitations list ID");
  ilist->add_option("id", id)->required();
  with(ilist, [&](Api& a) { return a.Call("GET", "/v1/users/" + std::to_string(id) + "/invitations"); });
  CLI::App* icancel = inv->add_subcommand(
      "cancel", "withdraw one: invitations cancel KIND INVITER INVITEE [--group ID] (KIND: 1 friend, 2 join, 3 group)");
  icancel->add_option("kind", kind)->required()->check(CLI::Range(1, 3));
  icancel->add_option("inviter", id)->required();
  icancel->add_option("invitee", other)->required();
  icancel->add_option("--group", group, "the group of a join request or group invitation");
  with(icancel, [&](Api& a) {
    // A --group of 0, the default, is sent as JSON null.
    Json body{{"kind", kind}, {"inviter", id}, {"invitee", other}, {"group", group == 0 ? Json(nullptr) : Json(group)}};
    return a.Call("POST", "/v1/invitations/cancel", &body);
  });

  CLI::App* texts = app.add_subcommand("texts", "the texts kept for an offline user (--purge: delete them)");
  texts->add_option("id", id)->required();
  texts->add_flag("--purge", purge);
  with(texts, [&](Api& a) {
    // --purge turns the read into a DELETE of the same path.
    return a.Call(purge ? "DELETE" : "GET", "/v1/users/" + std::to_string(id) + "/kept-texts");
  });
  with(app.add_subcommand("sessions", "who is online"), [](Api& a) { return a.Call("GET", "/v1/sessions"); });
  CLI::App* audit = app.add_subcommand("audit", "the audit trail, newest first");
  audit->add_option("--limit", limit);
  with(audit, [&](Api& a) { return a.Call("GET", "/v1/audit?limit=" + std::to_string(limit)); });
  CLI::App* backup = app.add_subcommand("backup", "a copy of the SQLite database into FILE on the server's machine");
  backup->add_option("file", file, "an absolute path, a new file")->required();
  with(backup, [&](Api& a) {
    Json body{{"path", file}};
    return a.Call("POST", "/v1/backup", &body);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error. A help request returns 0 and becomes exit 0; every
    // other parse error becomes exit 2.
    const int code = app.exit(e);
    return code == 0 ? kDone : kUsage;
  }
  // Checked once for every command that takes a duration, before any request is sent.
  if ((!duration.empty() && ParseDuration(duration) < 0)) {
    fprintf(stderr, "natter-admin: a duration is 7d, 12h, 30m, 45s or seconds, not '%s'\n", duration.c_str());
    return kUsage;
  }
  // run stays empty when no leaf callback fired.
  if (!run) return kUsage;
  // The Api, and with it the token lookup, is created only after parsing succeeded.
  Api api(s);
  return run(api);
}
