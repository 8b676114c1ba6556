/*
 * Provides PostgreSQL clusters for tests: either one the process makes for itself in a temporary
 * directory, or a shared cluster for the whole ctest run whose directory is named by an
 * environment variable. The fixture entry points StartRun and StopRun create, join, or stop and
 * remove that shared cluster, using a lock file and a per-run registry so that concurrent runs
 * share it. Each cluster instance forks a shell "watcher" that waits on a pipe; when the process
 * ends and the pipe's write end closes, the watcher cleans up. Failures are recorded in error_,
 * and Ready reports them; Query and NewDatabase do nothing once an error is set.
 */
#include "pg_cluster.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Passed to posix_spawnp so that children inherit this process's environment.
extern char** environ;

namespace natter {
namespace server_test {

namespace {

// Used unless NATTER_PG_BIN names another directory holding initdb, pg_ctl and psql.
constexpr const char* kDefaultBin = "/usr/lib/postgresql/15/bin";
// PostgreSQL's server programs refuse to run as root, so a root test process runs them as this
// user instead.
constexpr const char* kUnprivilegedUser = "nobody";
constexpr const char* kPort = "5432";  // only names the socket file in the cluster's own directory
// When set and non-empty, names the directory of the run's shared cluster, and Shared attaches to
// it.
constexpr const char* kRunVariable = "NATTER_PG_CLUSTER";
// The run's password file (libpq's format); written last, so that its
// presence says the cluster is up.
constexpr const char* kPassFile = "/pgpass";
// A unix socket's path is at most 107 bytes.
constexpr size_t kMaxSocketPath = 107;

// Emits two lowercase hex digits per byte, high nibble first, so the output is 2*bytes characters
// long; for example, byte 0xa7 becomes "a7", and 16 bytes make 32 characters.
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

// A file that cannot be opened yields an empty string; AttachRun relies on this to detect a
// missing password file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// The run cluster is built on the first call with the directory set at that moment and is then
// reused; without the variable, the process's own cluster is used.
PgCluster& PgCluster::Shared() {
  const char* dir = getenv(kRunVariable);
  if (dir == nullptr || *dir == '\0') return Own();
  static PgCluster run(Kind::kRun, dir);
  return run;
}

// Started lazily on the first call; its static destructor at exit closes the watcher pipe, which
// triggers cleanup.
PgCluster& PgCluster::Own() {
  static PgCluster own(Kind::kOwn, std::string());
  return own;
}

// If any of the three programs is missing, only error_ is set and no cluster is started or
// attached. The kFixture kind does neither step and is driven directly by StartRun, StopRun and
// Remove.
PgCluster::PgCluster(Kind kind, const std::string& runDir) : kind_(kind) {
  const char* bin = getenv("NATTER_PG_BIN");
  bin_ = bin != nullptr && *bin != '\0' ? bin : kDefaultBin;
  asRoot_ = geteuid() == 0;
  if (access((bin_ + "/initdb").c_str(), X_OK) != 0 || access((bin_ + "/pg_ctl").c_str(), X_OK) != 0 ||
      access((bin_ + "/psql").c_str(), X_OK) != 0) {
    error_ = "PostgreSQL server programs missing in " + bin_ + " (scripts/setup.sh installs postgresql-15)";
    return;
  }
  if (kind == Kind::kOwn) {
    StartOwn();
  } else if (kind == Kind::kRun) {
    AttachRun(runDir);
  }
}

// Closing the write end gives the watcher end-of-file, which starts its cleanup. Waiting
// afterwards makes the drops or removal finish before the process exits.
PgCluster::~PgCluster() {
  if (watcherPipe_ >= 0) close(watcherPipe_);
  if (watcher_ > 0) waitpid(watcher_, nullptr, 0);
}

// Without root, files belong to the current effective ids; as root, they belong to the
// unprivileged user, so that its server can use them.
bool PgCluster::FindOwner(uid_t* uid, gid_t* gid) {
  *uid = geteuid();
  *gid = getegid();
  if (!asRoot_) return true;
  const passwd* pw = getpwnam(kUnprivilegedUser);
  if (pw == nullptr) {
    error_ = std::string("running as root, and there is no user ") + kUnprivilegedUser + " to run PostgreSQL as";
    return false;
  }
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// O_CLOEXEC keeps later children from inheriting the write end, which would otherwise hold the
// pipe open and delay the watcher's end-of-file. In the child, setsid moves the watcher out of the
// test's process group, so a signal sent to that group does not kill it. dup2 then makes the read
// end its standard input.
bool PgCluster::StartWatcher(const std::string& script) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return false;
  }
  watcher_ = fork();
  if (watcher_ == 0) {
    setsid();
    dup2(fds[0], 0);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; 127 is the shell's code for a command that cannot run.
    _exit(127);
  }
  close(fds[0]);
  watcherPipe_ = fds[1];
  if (watcher_ < 0) {
    error_ = "fork";
    return false;
  }
  return true;
}

// The watcher is started before initdb, so that a failure at any later step still leaves the
// directory to be removed at exit. The own cluster allows 40 connections.
void PgCluster::StartOwn() {
  uid_t uid;
  gid_t gid;
  if (!FindOwner(&uid, &gid)) return;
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
  // Once the process is gone: the server stopped, the directory removed.
  std::vector<std::string> stop = AsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "30", "stop", "-m",
                                           "immediate"});
  // Waits for end-of-file, stops the server at once only if its pid file exists, then deletes the
  // whole directory.
  std::string script = "read ignored; if [ -f " + Quoted(dir_ + "/data/postmaster.pid") + " ]; then";
  for (const std::string& a : stop) script += " " + Quoted(a);
  script += " >/dev/null 2>&1; fi; rm -rf " + Quoted(dir_);
  if (!StartWatcher(script)) return;
  password_ = RandomHex(16);
  Create(uid, gid, 40);
}

// The pass file holds "*:*:*:natter:<password>", so the text after the last colon is the password;
// for example, "*:*:*:natter:ab12\n" gives "ab12" once the trailing newline is stripped.
void PgCluster::AttachRun(const std::string& dir) {
  dir_ = dir;
  const std::string pass = Slurp(dir_ + kPassFile);
  const size_t colon = pass.rfind(':');
  if (colon == std::string::npos) {
    error_ = "no PostgreSQL cluster of the test run in " + dir_ + " (" + kRunVariable +
             "): its ctest fixture test server.pg_cluster.start failed or did not run; its output says why";
    return;
  }
  password_ = pass.substr(colon + 1);
  while (!password_.empty() && (password_.back() == '\n' || password_.back() == '\r')) password_.pop_back();
  // Once the process is gone, however it ends: the databases it made are
  // dropped (their names come down the pipe as they are made), connections
  // still open to them cut.
  const std::string psql = "PGPASSFILE=" + Quoted(dir_ + kPassFile) + " " + Quoted(bin_ + "/psql") +
                           " -X -q -w -h " + Quoted(dir_) + " -p " + kPort + " -U natter -d postgres";
  // The watcher collects every name until the pipe closes, then drops each database with FORCE,
  // ignoring failures.
  StartWatcher("names=; while read -r n; do names=\"$names $n\"; done; for n in $names; do " + psql +
               " -c \"DROP DATABASE IF EXISTS $n WITH (FORCE)\" >/dev/null 2>&1; done");
}

// The socket file is the directory plus "/.s.PGSQL.5432", and its length must fit the 107-byte
// limit. The password goes through a file readable only by its owner, and that file is removed
// once initdb has used it.
bool PgCluster::Create(uid_t uid, gid_t gid, int maxConnections) {
  if ((dir_ + "/.s.PGSQL." + kPort).size() > kMaxSocketPath) {
    error_ = "the path of the cluster's socket in " + dir_ + " is longer than a unix socket's may be";
    return false;
  }
  const std::string pwFile = dir_ + "/pw";
  {
    // The temporary stream is closed at the end of this block, so the password is on disk before
    // chmod and initdb.
    std::ofstream(pwFile) << password_ << "\n";
  }
  if (chmod(pwFile.c_str(), 0600) != 0 || chown(pwFile.c_str(), uid, gid) != 0) {
    error_ = "password file";
    return false;
  }
  std::string output;
  if (!Run(AsOwner({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "natter", "--pwfile=" + pwFile, "-A",
                    "scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"}),
           &output)) {
    error_ = "initdb failed: " + output;
    return false;
  }
  unlink(pwFile.c_str());
  {
    std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
    // Appended after initdb's defaults, so these settings take effect. With no TCP listening, the
    // server is reachable only through the socket in the cluster directory; durability is turned
    // off for speed.
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = " << Quoted(dir_) << "\n"
         << "port = " << kPort << "\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         << "shared_buffers = 16MB\nmax_connections = " << maxConnections << "\n";
  }
  return StartServer();
}

// Unchanged when not root. Otherwise the command is prefixed with runuser, by its full path if
// that is executable, else found through PATH.
std::vector<std::string> PgCluster::AsOwner(std::vector<std::string> argv) const {
  if (!asRoot_) return argv;
  std::vector<std::string> wrapped = {access("/usr/sbin/runuser", X_OK) == 0 ? "/usr/sbin/runuser" : "runuser", "-u",
                                      kUnprivilegedUser, "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Standard input is /dev/null, and stdout and stderr both go to command.out in dir_, so dir_ must
// already exist. The output is returned prefixed with the program name. The call succeeds only if
// the spawn worked and the child exited with status 0.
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
  if (output != nullptr) *output = argv[0] + ": " + Slurp(outFile);
  unlink(outFile.c_str());
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// pg_ctl waits up to 30 seconds for the server to accept connections. On failure, the server log
// is appended to the error because pg_ctl's own output rarely says why.
bool PgCluster::StartServer() {
  if (kind_ == Kind::kRun) {
    error_ = "the test run's cluster is shared: only a cluster of the process's own is stopped and started";
    return false;
  }
  std::string output;
  if (!Run(AsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "30", "start"}),
           &output)) {
    error_ = "pg_ctl start failed: " + output + "\nserver log:\n" + Slurp(dir_ + "/server.log");
    return false;
  }
  return true;
}

// Fast mode ends open sessions and shuts down cleanly, so StartServer can bring the same data
// directory back up.
bool PgCluster::StopServer() {
  if (kind_ == Kind::kRun) {
    error_ = "the test run's cluster is shared: only a cluster of the process's own is stopped and started";
    return false;
  }
  std::string output;
  return Run(AsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "30", "stop", "-m", "fast"}), &output);
}

namespace {

// The ctest runs using the run's cluster in dir: a file per run in
// dir.runs, named by the process id of the ctest that started the fixture
// (the parent of both fixture tests). Runs side by side in one build
// directory (soak rounds) share the cluster; the last one to finish stops it.
// A run that was killed before its cleanup no longer counts.
class RunRegistry {
 public:
  // self_ is the parent's pid, meaning the ctest that runs both fixture tests. The constructor
  // blocks in flock until no other start or stop holds the lock. mkdir failing because the
  // directory already exists is harmless.
  explicit RunRegistry(const std::string& dir) : runs_(dir + ".runs"), self_(std::to_string(getppid())) {
    // Starts and stops of the runs are one at a time.
    lock_ = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
    mkdir(runs_.c_str(), 0755);
  }
  ~RunRegistry() {
    if (lock_ >= 0) close(lock_);  // and with it the lock
  }
  bool locked() const { return lock_ >= 0; }

  void Add() { std::ofstream(runs_ + "/" + self_); }
  void Remove() { unlink((runs_ + "/" + self_).c_str()); }

  // The other runs whose ctest is still there; forgets the others.
  int Others() const {
    int live = 0;
    DIR* d = opendir(runs_.c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == self_) continue;
      const pid_t pid = static_cast<pid_t>(atoi(name.c_str()));
      // kill with signal 0 only probes whether the pid exists; EPERM means it exists but belongs
      // to another user. An entry whose name is not a positive number reads as 0 and is removed.
      if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
        ++live;
      } else {
        unlink((runs_ + "/" + name).c_str());
      }
    }
    closedir(d);
    return live;
  }

 private:
  std::string runs_;
  std::string self_;
  int lock_ = -1;
};

}  // namespace

// Joins when another live run is registered, the pass file exists and pg_ctl reports the server
// running. Otherwise it removes leftovers, makes a 0700 directory owned by the server user,
// creates the cluster with 200 connections, and registers this run.
bool PgCluster::StartRun(const std::string& dir, std::string* message) {
  PgCluster run(Kind::kFixture, std::string());
  if (!run.Ready(message)) return false;
  RunRegistry runs(dir);
  if (!runs.locked()) {
    *message = "cannot lock " + dir + ".lock";
    return false;
  }
  run.dir_ = dir;
  std::string output;
  if (runs.Others() > 0 && Exists(dir + kPassFile) &&
      run.Run(run.AsOwner({run.bin_ + "/pg_ctl", "-D", dir + "/data", "status"}), &output)) {
    runs.Add();
    *message = "joined the test run's PostgreSQL cluster in " + dir + ", started by another run";
    return true;
  }
  if (!run.Remove(dir, message)) return false;  // what an interrupted run left
  uid_t uid;
  gid_t gid;
  // error_ is set here, so Ready copies it into message and returns false.
  if (!run.FindOwner(&uid, &gid)) return run.Ready(message);
  if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid, gid) != 0) {
    *message = "cannot make " + dir + " for the PostgreSQL user: " + strerror(errno);
    return false;
  }
  run.password_ = RandomHex(16);
  // Room for the test processes running at once, each with a few nodes.
  if (!run.Create(uid, gid, 200)) return run.Ready(message);
  const std::string pass = dir + kPassFile;
  {
    // libpq's password file format is host:port:database:user:password, with * matching any value.
    // Writing to ".new" and renaming means readers never see a partial file.
    std::ofstream(pass + ".new") << "*:*:*:natter:" << run.password_ << "\n";
  }
  if (chmod((pass + ".new").c_str(), 0600) != 0 || rename((pass + ".new").c_str(), pass.c_str()) != 0) {
    *message = "cannot write " + pass;
    return false;
  }
  runs.Add();
  *message = "started the test run's PostgreSQL cluster in " + dir;
  return true;
}

// This run's entry is removed before counting, so the cluster is stopped only when no other live
// run remains.
bool PgCluster::StopRun(const std::string& dir, std::string* message) {
  PgCluster run(Kind::kFixture, std::string());
  RunRegistry runs(dir);
  if (!runs.locked()) {
    *message = "cannot lock " + dir + ".lock";
    return false;
  }
  runs.Remove();
  if (runs.Others() > 0) {
    *message = "left the test run's PostgreSQL cluster in " + dir + " to the other runs using it";
    return true;
  }
  if (!run.Remove(dir, message)) return false;
  // rmdir succeeds only on an empty directory, so entries added meanwhile keep it in place.
  rmdir((dir + ".runs").c_str());
  *message = "stopped and removed the test run's PostgreSQL cluster in " + dir;
  return true;
}

// A fast stop is tried first and an immediate stop only if that fails. Success is confirmed by the
// directory actually being gone, not only by rm's exit code.
bool PgCluster::Remove(const std::string& dir, std::string* why) {
  dir_ = dir;
  if (!Exists(dir)) return true;
  if (Exists(dir + "/data/postmaster.pid")) {
    std::string output;
    if (!Run(AsOwner({bin_ + "/pg_ctl", "-D", dir + "/data", "-w", "-t", "30", "stop", "-m", "fast"}), &output) &&
        !Run(AsOwner({bin_ + "/pg_ctl", "-D", dir + "/data", "-w", "-t", "30", "stop", "-m", "immediate"}),
             &output)) {
      *why = "pg_ctl stop failed: " + output;
      return false;
    }
  }
  std::string output;
  if (!Run({"rm", "-rf", "--", dir}, &output) || Exists(dir)) {
    *why = "cannot remove " + dir + ": " + output;
    return false;
  }
  return true;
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

// Opens a new connection for each call. first receives the first column of the first row, "" when
// no rows come back, or libpq's error message on failure.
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

// Only digits and lowercase letters go into the name, e.g. "test1x" followed by 12 hex digits, so
// CREATE DATABASE needs no quoting. For the own cluster, nothing is sent to the watcher, because
// removing the directory at exit discards every database.
std::string PgCluster::NewDatabase(bool withPassword) {
  if (!error_.empty()) return std::string();
  // A name of our own making, never from input; random, since other test
  // processes make theirs in the same cluster at the same time.
  const std::string name = "test" + std::to_string(++databases_) + "x" + RandomHex(6);
  if (kind_ == Kind::kRun) {
    // The watcher learns the name before the database exists, so that it is
    // dropped whatever happens next.
    const std::string line = name + "\n";
    // A short or failed write means the name may not reach the watcher, so no database is created.
    if (write(watcherPipe_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      error_ = "the watcher that drops this process's databases is gone";
      return std::string();
    }
  }
  std::string why;
  if (!Query("postgres", "CREATE DATABASE " + name, &why)) {
    error_ = "CREATE DATABASE failed: " + why;
    return std::string();
  }
  return Url(name, withPassword);
}

}  // namespace server_test
}  // namespace natter
