// Entry point of the ostrel command: the command line, the exit status and the error line.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "cli.h"
#include "command_tree.h"
#include "exception.h"
#include "file.h"
#include "text.h"

namespace ostrel::cli {

namespace {

// Exit statuses: 1 when a command ran and failed, 2 when the command line or its use was wrong;
// success is 0.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The message as one line a terminal shows as it is: paths, names and option words in it may
// come from anyone.
std::string oneLine(std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return printable(message);
}

}  // namespace

// The callback only stores body, and run() calls it after parsing. Because action is captured by
// reference, it must outlive the parse.
void onRun(CLI::App* sub, Action& action, Action body) {
  sub->callback([&action, body = std::move(body)] { action = body; });
}

int run(const std::vector<std::string>& args, Io io, std::ostream& err) {
  File::setDamageReportsToStandardError(false);  // said in the command's one error line instead
  Context ctx(io);
  Action action;

  CLI::App app("Administers an ostrel domain database: users, groups, policies, clients and services.", "ostrel");
  // Exactly one subcommand must be named. fallthrough lets global options such as --db also follow
  // the subcommand's name.
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--db", ctx.options.db, "Domain database file (commands that add something create it)")->capture_default_str();
  app.add_option("--domain", ctx.options.domain, "Domain name of a database that is created")->capture_default_str();
  app.add_flag("--json", ctx.options.json, "Print results as JSON for programs");
  app.add_flag("--id", ctx.options.byId, "Entities named on the command line are given by their ids, never by names");
  ctx.options.cluster.addTo(app);
  app.add_option("--pg", ctx.options.pg,
                 "The domain of --domain lives in this PostgreSQL database (a libpq connection string or URI; "
                 "give the password through ~/.pgpass or PGPASSWORD, not here)")
      ->excludes("--db");
  app.add_option("--pg-statement-timeout", ctx.options.pgStatementTimeoutMs,
                 "With --pg: milliseconds a statement may take, waiting for locks included, before the command "
                 "gives up (default 5000; a statement_timeout in the connection string's options wins)")
      ->check(CLI::Range(1LL, 2147483647LL))
      ->needs("--pg");
  app.footer("Passwords and keys are read from standard input, or asked for without echo on a terminal.");

  addUserCommands(app, ctx, action);
  addGroupCommands(app, ctx, action);
  addGpoCommands(app, ctx, action);
  addClientCommands(app, ctx, action);
  addServiceCommands(app, ctx, action);
  addDatabaseCommands(app, ctx, action);
  addSessionCommands(app, ctx, action);
  addTransferCommands(app, ctx, action);
  addDemoCommand(app, ctx, action);
  addDocumentationCommands(app, ctx, action);
  addNodeCommand(app, ctx, action);
  addClusterSessionCommands(app, ctx, action);

  // CLI11 expects a program name first. These pointers stay valid as long as args does.
  std::vector<const char*> argv{"ostrel"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    *io.out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    *io.out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    // When commandWordProblem gives a non-empty description, it takes the place of CLI11's own
    // message.
    std::string problem = commandWordProblem(app, args);
    err << "ostrel: " << oneLine(problem.empty() ? e.what() : problem) << " (see ostrel --help)\n";
    return kUsage;
  }

  try {
    // action is empty when no subcommand callback set it; then nothing runs and the status is 0.
    if (action) {
      // finishCommand is reached only when the action returned without throwing.
      ctx.beginCommand();
      action();
      ctx.finishCommand();
    }
    io.out->flush();
    return 0;
  } catch (const UsageError& e) {
    // A database the failing command created is discarded before the error is printed.
    ctx.discardCreatedDb();
    err << "ostrel: " << oneLine(e.what()) << "\n";
    return kUsage;
  } catch (const std::exception& e) {
    ctx.discardCreatedDb();
    // Flushing first keeps any output already written ahead of the error line.
    io.out->flush();
    // A write refused for damage: the library's own words would say only that it failed.
    const auto* damaged = dynamic_cast<const DamagedImageError*>(&e);
    err << "ostrel: " << oneLine((damaged ? damaged->reason() : std::string(e.what())) + ctx.failureNote()) << "\n";
    return kFailed;
  }
}

}  // namespace ostrel::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The third field records whether standard input is a terminal.
  ostrel::cli::Io io{&std::cin, &std::cout, ::isatty(STDIN_FILENO) == 1};
  int status = ostrel::cli::run(args, io, std::cerr);
  std::cout.flush();
  return status;
}
