#pragma once
// The fixture of the command's tests: the built ostrel binary run with command lines and
// standard input in a temporary folder, its output, errors and exit status returned.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "hash.h"

namespace ostrel_cli_test {

#ifdef OSTREL_CLI_PATH
inline constexpr const char* kCli = OSTREL_CLI_PATH;
#else
inline constexpr const char* kCli = nullptr;
#endif

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Starts the ostrel binary with args, standard input read from inPath and its output written
// to outPath and errPath; returns the child's pid.
inline pid_t spawnCli(const std::vector<std::string>& args, const std::string& inPath, const std::string& outPath,
                      const std::string& errPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int fin = open(inPath.c_str(), O_RDONLY);
    int fout = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int ferr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fin < 0 || fout < 0 || ferr < 0) _exit(127);
    dup2(fin, 0);
    dup2(fout, 1);
    dup2(ferr, 2);
    std::vector<char*> argv{const_cast<char*>("ostrel")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kCli, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for a child of spawnCli and reads what it wrote.
inline Outcome finishCli(pid_t pid, const std::string& outPath, const std::string& errPath) {
  Outcome run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

inline std::string sha512(const std::string& text) {
  std::string out;
  ostrel::Hash().hash(text, out);
  return out;
}

// One command line of a scenario and what it must give. out is a regular expression searched
// in standard output; err, when not empty, is standard error exactly.
struct Step {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
  std::string err;
};

// A temporary folder with a database path in it, and the binary run on that database.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kCli == nullptr) GTEST_SKIP() << "the ostrel command is not built";
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = dir_ + "/test.db";
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Runs `ostrel args` with input on standard input (a file, so not a terminal).
  Outcome runRaw(const std::vector<std::string>& args, const std::string& input = "") {
    std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    writeFile(in, input);
    return finishCli(spawnCli(args, in, out, err), out, err);
  }

  // Runs `ostrel --db <test.db> args`.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--db", db_});
    return runRaw(args, input);
  }

  // Runs the steps in order on the test's database.
  void runSteps(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      std::string line;
      for (const std::string& a : step.args) line += " " + a;
      SCOPED_TRACE("step " + std::to_string(i) + ": ostrel" + line);
      Outcome r = run(step.args, step.input);
      EXPECT_EQ(r.status, step.status) << r.err;
      EXPECT_TRUE(std::regex_search(r.out, std::regex(step.out))) << "stdout:\n" << r.out;
      if (!step.err.empty() || step.status == 0) {
        EXPECT_EQ(r.err, step.err);
      }
      // A secret never reaches the screen unless asked for (hash prints the hash it is asked for).
      bool askedForSecrets = step.args[0] == "hash" ||
                             std::find(step.args.begin(), step.args.end(), "--show-secrets") != step.args.end();
      if (!askedForSecrets) {
        EXPECT_FALSE(std::regex_search(r.out, std::regex("[0-9a-f]{128}|\\$argon2id\\$"))) << r.out;
      }
    }
  }

  std::string dir_;
  std::string db_;
};

inline const std::string kId = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

}  // namespace ostrel_cli_test
