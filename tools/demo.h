#pragma once
// The narrator of `ostrel demo`: numbered sections, sentences, and command lines run and shown
// with their output, as a person would type them in the demo's folder. A command runs in this
// process (run) or, where the story needs a process of its own, as a child (runApart). Used by
// the demo's one thread.

#include <ostream>
#include <string>
#include <vector>

#include "cli.h"

namespace ostrel::cli {

class Demo {
 public:
  Demo(Context& ctx, std::string dir) : _out(ctx.out()), _dir(std::move(dir)) {}

  void section(const std::string& title) { _out << "\n== " << ++_step << ". " << title << " ==\n"; }
  void say(const std::string& text) { _out << text << "\n"; }

  // Runs `ostrel --db <db> args` with input on standard input, shows it and its output, and
  // returns the output. The exit status must be expected.
  std::string run(const std::string& db, const std::vector<std::string>& args, const std::string& input = "",
                  int expected = 0, bool show = true);

  // Runs `ostrel args` as a child process of this program, with input on its standard input,
  // and shows it as `ostrel shown` with its output and the lines of its standard error that
  // start with "ostrel:" (its nodes' log lines are left out). Returns the output; the exit
  // status must be expected.
  std::string runApart(const std::vector<std::string>& args, const std::string& shown, const std::string& input = "",
                       int expected = 0);

  std::string path(const std::string& name) const { return _dir + "/" + name; }

 private:
  static std::string quoted(const std::string& arg);
  // Paths in the demo's folder are shown relative to it, as the reader would type them there.
  std::string local(std::string text) const;
  void indent(const std::string& text);
  void show(const std::string& line, const std::string& input, const std::string& out, const std::string& err,
            int status);

  std::ostream& _out;
  std::string _dir;
  int _step = 0;
};

// The cluster chapter: three nodes in this process, a domain kept by them, a login and a user
// seen across nodes and processes, a node stopped and brought back, and the scrub.
void clusterStory(Demo& demo);

}  // namespace ostrel::cli
