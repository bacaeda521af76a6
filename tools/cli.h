#pragma once
// The ostrel command: one run parses a command line, opens the domain database it names and
// carries out one command on it. The demo runs many command lines in one process, each with a
// Context of its own and scripted input, so nothing here is process-wide.
//
// Exit status: 0 done; 1 the command failed (one line "ostrel: " + message on standard error);
// 2 the command line is wrong.

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "authenticate.h"
#include "backend.h"
#include "cluster_join.h"

namespace CLI {
class App;
}

namespace ostrel::cli {

// A command that could not be done: exit 1.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message) : std::runtime_error(message) {}
};

// A command line that asks for something that cannot be done as given: exit 2.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// Where a run reads secrets and writes its results.
struct Io {
  std::istream* in;
  std::ostream* out;
  bool interactive;  // in is a terminal: secrets are asked for with a prompt, without echo
};

struct GlobalOptions {
  std::string db = "./ostrel.db";
  std::string domain = "example.org";  // names a database when the command creates it
  bool json = false;
  bool byId = false;  // entities named on the command line are given by id
  ClusterJoinOptions cluster;  // the domain lives in a running node set instead of --db
  std::string pg;  // a PostgreSQL connection string: the domain of --domain lives there instead
  long long pgStatementTimeoutMs = 0;  // with --pg: the statement timeout; 0 keeps the library's
};

// One run: the options, the streams and the database, opened on first use. Used by one thread.
class Context {
 public:
  explicit Context(Io io) : _io(io) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  GlobalOptions options;

  std::ostream& out() { return *_io.out; }
  std::istream& in() { return *_io.in; }
  bool interactive() const { return _io.interactive; }
  bool json() const { return options.json; }

  // The database of --db, which must exist already: only commands that store something create
  // a database, so a mistyped path is an error and not an empty answer.
  AuthBackend& db();
  // The database of --db, created with the domain of --domain when the file does not exist.
  AuthBackend& creatingDb();
  // Closes the database and, when this run created it, removes it and its companion files (in
  // PostgreSQL: the domain, when nothing was committed to it): a command that failed leaves
  // nothing behind.
  void discardCreatedDb();
  // The domain name in the database's header.
  const std::string& domainName() const { return _domainName; }
  // What the command works on, for messages: the path of --db, or the domain in the node set.
  std::string databaseName() const;

  // Before the command runs: with --cluster, reads the node options (the client key is the
  // first line of standard input, before any password) and holds the command's output back.
  void beginCommand();
  // After the command succeeded: with --cluster, closes the domain, waits until the node set
  // holds every change the command made, stops the node and only then lets the held output
  // out; fails when a change did not arrive.
  void finishCommand();
  // Local work of the run that is no wait on the node set (a person typing a secret, a password
  // being hashed): while one lives, the --cluster-wait deadline moves on with the clock.
  class OffTheClock {
   public:
    explicit OffTheClock(Context& ctx) : _ctx(ctx), _start(std::chrono::steady_clock::now()) {}
    ~OffTheClock() { _ctx.creditWait(std::chrono::steady_clock::now() - _start); }
    OffTheClock(const OffTheClock&) = delete;
    OffTheClock& operator=(const OffTheClock&) = delete;

   private:
    Context& _ctx;
    std::chrono::steady_clock::time_point _start;
  };
  // Said after a failure of the run: with --cluster, or from a client of the set that
  // boundByWait bound, that it came when the --cluster-wait bound was reached (empty otherwise).
  std::string failureNote() const;
  // Before node.init, for a node object of this run other than the joined node (the session
  // commands' client of the set): its waits on the set end when the run's --cluster-wait does,
  // the joined node's deadline when there is one, else that many seconds from now.
  void boundByWait(Cluster& node);

 private:
  AuthBackend& open(bool create);
  AuthBackend& openInCluster(bool create);
  AuthBackend& openInPostgres(bool create);
  void discardCreatedDomain();
  // Lets the held output out (once).
  void releaseOutput();
  // Moves the joined node's deadline on by time spent off the clock.
  void creditWait(std::chrono::steady_clock::duration spent);

  Io _io;
  std::unique_ptr<AuthBackend> _db;
  std::string _domainName;
  bool _created = false;
  // Which companion files (lock, journal) were there before this command created the database;
  // only the others are removed with it.
  bool _companionExisted[2] = {false, false};

  // With --cluster: the in-process node (it outlives _db, which uses it through g_Cluster), its
  // configuration, the domain's revision when the command opened it, and the held output.
  ClusterConfig _clusterConfig;
  std::unique_ptr<JoinedNode> _node;
  size_t _openedRevision = 0;
  // The deadline of the client boundByWait bound last (none before).
  std::chrono::steady_clock::time_point _clientDeadline = std::chrono::steady_clock::time_point::max();
  std::ostream* _realOut = nullptr;
  std::ostringstream _heldOut;
};

// The command chosen by the command line, run once parsing succeeded.
using Action = std::function<void()>;

// Registers `sub` so that choosing it on the command line makes body the action to run.
void onRun(CLI::App* sub, Action& action, Action body);

// Each subject adds its commands to the application.
void addUserCommands(CLI::App& app, Context& ctx, Action& action);
void addGroupCommands(CLI::App& app, Context& ctx, Action& action);
void addGpoCommands(CLI::App& app, Context& ctx, Action& action);
void addClientCommands(CLI::App& app, Context& ctx, Action& action);
void addServiceCommands(CLI::App& app, Context& ctx, Action& action);
void addDatabaseCommands(CLI::App& app, Context& ctx, Action& action);
void addSessionCommands(CLI::App& app, Context& ctx, Action& action);
void addTransferCommands(CLI::App& app, Context& ctx, Action& action);
void addDemoCommand(CLI::App& app, Context& ctx, Action& action);
void addNodeCommand(CLI::App& app, Context& ctx, Action& action);
void addClusterSessionCommands(CLI::App& app, Context& ctx, Action& action);

// Logs the user given on the command line (by name, or by id) in on the open database: reads
// the password, stores the built-in policies and evaluates the session into sessions.
Authentication loginFromCommandLine(Context& ctx, const std::string& given, LocalSession& sessions);
// The id a command's sessions carry for the domain of that name: the same in every command and
// on every node.
uuid domainIdOf(const std::string& domainName);

// Parses args (without the program name), runs the chosen command and returns the exit status.
// Errors are written to err as one line each.
int run(const std::vector<std::string>& args, Io io, std::ostream& err);

}  // namespace ostrel::cli
