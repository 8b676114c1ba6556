#include "pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace natter {
namespace server_test {

namespace {

constexpr const char* kDefaultBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kUnprivilegedUser = "nobody";
constexpr const char* kPort = "5432";  // only names the socket file in our own directory

std::string RandomHex(size_t bytes) {
  std::string out;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(urandom.get());
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }  // our own paths: no quotes inside

}  // namespace

PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

PgCluster::PgCluster() {
  const char* bin = getenv("NATTER_PG_BIN");
  bin_ = bin != nullptr && *bin != '\0' ? bin : kDefaultBin;
  if (access((bin_ + "/initdb").c_str(), X_OK) != 0 || access((bin_ + "/pg_ctl").c_str(), X_OK) != 0) {
    error_ = "PostgreSQL server programs missing in " + bin_ + " (scripts/setup.sh installs postgresql-15)";
    return;
  }
  asRoot_ = geteuid() == 0;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (asRoot_) {
    const passwd* pw = getpwnam(kUnprivilegedUser);
    if (pw == nullptr) {
      error_ = std::string("running as root, and there is no user ") + kUnprivilegedUser + " to run PostgreSQL as";
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  char templ[] = "/tmp/natter-pg-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    error_ = "no temporary directory";
    return;
  }
  dir_ = templ;
  if (chown(dir_.c_str(), uid, gid) != 0) {
    error_ = "cannot hand " + dir_ + " to the PostgreSQL user";
    return;
  }
  password_ = RandomHex(16);

  // The watcher: in a session of its own (a signal to the test's process
  // group does not reach it), it waits for the pipe to close and then stops
  // the server and removes the directory.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  std::vector<std::string> stop = AsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "30", "stop", "-m",
                                           "immediate"});
  std::string script = "read ignored; if [ -f " + Quoted(dir_ + "/data/postmaster.pid") + " ]; then";
  for (const std::string& a : stop) script += " " + Quoted(a);
  script += " >/dev/null 2>&1; fi; rm -rf " + Quoted(dir_);
  watcher_ = fork();
  if (watcher_ == 0) {
    setsid();
    dup2(fds[0], 0);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  watcherPipe_ = fds[1];
  if (watcher_ < 0) {
    error_ = "fork";
    return;
  }

  const std::string pwFile = dir_ + "/pw";
  {
    std::ofstream(pwFile) << password_ << "\n";
  }
  if (chmod(pwFile.c_str(), 0600) != 0 || chown(pwFile.c_str(), uid, gid) != 0) {
    error_ = "password file";
    return;
  }
  std::string output;
  if (!Run(AsOwner({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "natter", "--pwfile=" + pwFile, "-A",
                    "scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"}),
           &output)) {
    error_ = "initdb failed: " + output;
    return;
  }
  unlink(pwFile.c_str());
  {
    std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = " << Quoted(dir_) << "\n"
         << "port = " << kPort << "\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         << "shared_buffers = 16MB\nmax_connections = 40\n";
  }
  if (!StartServer()) return;
}

PgCluster::~PgCluster() {
  if (watcherPipe_ >= 0) close(watcherPipe_);
  if (watcher_ > 0) waitpid(watcher_, nullptr, 0);
}

std::vector<std::string> PgCluster::AsOwner(std::vector<std::string> argv) const {
  if (!asRoot_) return argv;
  std::vector<std::string> wrapped = {access("/usr/sbin/runuser", X_OK) == 0 ? "/usr/sbin/runuser" : "runuser", "-u",
                                      kUnprivilegedUser, "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool PgCluster::Run(const std::vector<std::string>& argv, std::string* output) const {
  const std::string outFile = dir_ + "/command.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  std::ifstream in(outFile);
  std::stringstream text;
  text << in.rdbuf();
  if (output != nullptr) *output = argv[0] + ": " + text.str();
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PgCluster::StartServer() {
  std::string output;
  if (!Run(AsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "30", "start"}),
           &output)) {
    std::ifstream log(dir_ + "/server.log");
    std::stringstream text;
    text << log.rdbuf();
    error_ = "pg_ctl start failed: " + output + "\nserver log:\n" + text.str();
    return false;
  }
  return true;
}

bool PgCluster::StopServer() {
  std::string output;
  return Run(AsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "30", "stop", "-m", "fast"}), &output);
}

bool PgCluster::Ready(std::string* why) const {
  if (error_.empty()) return true;
  if (why != nullptr) *why = error_;
  return false;
}

std::string PgCluster::Url(const std::string& database, bool withPassword) const {
  // A generous connect_timeout: a loaded test machine may be slow to start a
  // session, and a refused first connection would fail a test for nothing.
  return "postgresql://natter" + (withPassword ? ":" + password_ : std::string()) + "@/" + database + "?host=" + dir_ +
         "&port=" + kPort + "&connect_timeout=60";
}

bool PgCluster::Query(const std::string& database, const std::string& sql, std::string* first) {
  if (!error_.empty()) return false;
  PGconn* conn = PQconnectdb(Url(database).c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (first != nullptr) *first = ok && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    if (!ok && first != nullptr) *first = PQerrorMessage(conn);
    PQclear(r);
  } else if (first != nullptr) {
    *first = PQerrorMessage(conn);
  }
  PQfinish(conn);
  return ok;
}

std::string PgCluster::NewDatabase(bool withPassword) {
  if (!error_.empty()) return std::string();
  // A name of our own making, never from input.
  const std::string name = "test" + std::to_string(++databases_);
  std::string why;
  if (!Query("postgres", "CREATE DATABASE " + name, &why)) {
    error_ = "CREATE DATABASE failed: " + why;
    return std::string();
  }
  return Url(name, withPassword);
}

}  // namespace server_test
}  // namespace natter
