// The demo's narrator: command lines run in this process or as a child, shown with their output.

#include "demo.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

// posix_spawn receives this, so the child inherits this process's environment.
extern char** environ;

namespace ostrel::cli {

namespace {

// The whole content of a file the demo's child wrote; "" when there is none.
std::string contentOf(const std::string& path) {
  // A file that cannot be opened gives ""; a read error ends the loop and keeps what was read so
  // far.
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

// Runs this program with args, input on a pipe to its standard input and its output in the
// two files; returns its exit status (128 + signal when a signal ended it).
int spawnSelf(const std::vector<std::string>& args, const std::string& input, const std::string& outPath,
              const std::string& errPath) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto standard input clears that flag
  // on the copy, so the child holds only the read end and sees end of file once the parent closes
  // the write end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw CommandError(std::string("demo: pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  // The child opens both files itself, truncated and with mode 0600.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is "ostrel", followed by args and a null terminator.
  std::vector<char*> argv{const_cast<char*>("ostrel")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // /proc/self/exe starts this same program again.
  int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (failed != 0) {
    ::close(pipeFds[1]);
    throw CommandError(std::string("demo: cannot start ostrel: ") + std::strerror(failed));
  }
  // A child that ends before reading its input must not end the demo with SIGPIPE.
  void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
  for (size_t done = 0; done < input.size();) {
    ssize_t put = ::write(pipeFds[1], input.data() + done, input.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // An EPIPE failure, with SIGPIPE ignored, ends the loop and drops the rest of the input.
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  ::close(pipeFds[1]);
  std::signal(SIGPIPE, previous);
  int status = 0;
  // waitpid is retried after a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit of 3 gives 3. An end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::string Demo::run(const std::string& db, const std::vector<std::string>& args, const std::string& input,
                      int expected, bool showIt) {
  // The command runs in this process, on the file path(db) and with string streams in place of the
  // terminal.
  std::vector<std::string> full{"--db", path(db)};
  full.insert(full.end(), args.begin(), args.end());
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = cli::run(full, Io{&in, &out, false}, err);
  if (showIt) {
    std::string line = "--db " + db;
    // The shown line names the database as given, not by its full path, and quotes the other
    // arguments.
    for (const std::string& a : args) line += " " + quoted(local(a));
    show(line, input, out.str(), err.str(), status);
  }
  // A status other than the expected one stops the demo and carries the command's error output.
  if (status != expected)
    throw CommandError("demo: `ostrel " + (args.empty() ? "" : args[0]) + "` exited with " + std::to_string(status) +
                       ": " + err.str());
  return out.str();
}

std::string Demo::runApart(const std::vector<std::string>& args, const std::string& shown, const std::string& input,
                           int expected) {
  // Each call overwrites the same two files in the demo directory.
  const std::string outPath = path("command.out"), errPath = path("command.err");
  int status = spawnSelf(args, input, outPath, errPath);
  std::string out = contentOf(outPath), err = contentOf(errPath), errors;
  std::istringstream lines(err);
  // Only lines starting with "ostrel:" are shown and reported; other error output is dropped.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("ostrel:", 0) == 0) errors += line + "\n";
  show(shown, input, out, errors, status);
  if (status != expected)
    throw CommandError("demo: `ostrel " + shown + "` exited with " + std::to_string(status) + ": " + errors);
  return out;
}

std::string Demo::quoted(const std::string& arg) {
  // An argument is quoted only when it holds a space or a quote character.
  return arg.find_first_of(" '\"") == std::string::npos ? arg : "'" + arg + "'";
}

std::string Demo::local(std::string text) const {
  const std::string prefix = _dir + "/";
  // Every occurrence is removed. For example, with _dir "/tmp/d", "/tmp/d/a.db" becomes "a.db".
  for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
  return text;
}

void Demo::indent(const std::string& text) {
  std::istringstream lines(local(text));
  // Empty lines get no indent, so no line ends in spaces.
  for (std::string line; std::getline(lines, line);) _out << (line.empty() ? "" : "  ") << line << "\n";
}

void Demo::show(const std::string& line, const std::string& input, const std::string& out, const std::string& err,
                int status) {
  // The input is never printed; only a note that it was given.
  _out << "$ ostrel " << line << (input.empty() ? "" : "    (secret on standard input)") << "\n";
  indent(out);
  indent(err);
  // The status is printed only when it is nonzero.
  if (status != 0) _out << "  (exit status " << status << ")\n";
}

}  // namespace ostrel::cli
