#pragma once
// Children of the reliability checks: a program started with its standard streams given, that
// dies with the check (SIGKILL when the process that started it ends), so that nothing of a run
// outlives it however the run ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace reliability {

// Forks and runs program with args (args[0] is its name) and the three descriptors as its
// standard input, output and error; returns the child's pid.
inline pid_t startChild(const std::string& program, std::vector<std::string> args, int in, int out, int err) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(127);
  if (in < 0 || out < 0 || err < 0) _exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace reliability
