#pragma once
// Helpers of the PostgreSQL tests: domains of their own on the program's server, users made
// and found through the managers, child processes that report what was acknowledged to them.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend.h"
#include "pg_client.h"
#include "postgres_server.h"
#include "user.h"

namespace ostrel::testing_pg {

class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { _up = server().start(); }
  void TearDown() override { server().stop(); }
  static bool up() { return _up; }

 private:
  static inline bool _up = false;
};

#define OSTREL_REQUIRE_POSTGRES()                                                          \
  do {                                                                                     \
    if (!::ostrel::testing_pg::PostgresEnvironment::up())                                  \
      GTEST_SKIP() << "no PostgreSQL server could be started (is postgresql-15 installed?)"; \
  } while (0)

inline std::string uniqueDomain(const std::string& name) {
  static int n = 0;
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

inline std::unique_ptr<AuthBackend> openDomain(const std::string& domain) {
  return std::make_unique<AuthBackend>(3, server().conninfo(), domain);
}

inline uuid makeUser(AuthBackend& db, const std::string& name, const std::string& mail = "m@example.org") {
  uuid id;
  id.generate();
  class ostrel::UserData user(id);
  user.setUserName(name);
  user.setMail(mail);
  User::create(db, &user);
  return id;
}

// The id of the user of that name, nil when there is none.
inline uuid findUser(AuthBackend& db, const std::string& name) {
  uuid id;
  db.getIndex();  // the index is refreshed by the lookup below
  AuthBackend::Guard guard(db, AuthBackend::Shared);
  db.getIndex().refreshIfStale(db);
  db.getIndex().findByName(UserData, "username", name, id);
  return id;
}

// A commit reaches another process when its notification does, a moment after the COMMIT
// returned: reads in another process wait for it, up to a bound.
template <class Read, class Value>
auto eventually(Read read, const Value& expected) -> decltype(read()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto got = read();
    if (got == expected || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline std::string mailOf(AuthBackend& db, const uuid& id) {
  class ostrel::UserData user(id);
  size_t pos = 280;
  User::info(db, user, pos);
  return user.getMail();
}

// Runs body(i, report) in n child processes; report(line) sends a line to the parent. Returns
// every line reported, once all children ended; exit codes other than 0 fail the test.
inline std::vector<std::string> runChildren(int n, const std::function<int(int, const std::function<void(const std::string&)>&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto report = [&](const std::string& line) {
        std::string out = line + "\n";
        (void)!::write(fds[1], out.data(), out.size());  // below PIPE_BUF: one piece
      };
      int code = 1;
      try {
        code = body(i, report);
      } catch (const std::exception& e) {
        report(std::string("error ") + e.what());
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(got));
  ::close(fds[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child failed";
  }
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(all.substr(at, nl - at));
  return lines;
}

#ifdef OSTREL_CLI_PATH
// Runs the ostrel command with input on standard input; its standard output and exit status.
inline std::pair<int, std::string> ostrel(const std::vector<std::string>& args, const std::string& input = "") {
  std::string command = std::string("'") + OSTREL_CLI_PATH + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const std::string in = server().dir() + "/cli-input";
  {
    std::ofstream(in) << input;
  }
  command += " < '" + in + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, got);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The records of an exported document, one line each, sorted: a domain loaded from its rows
// holds the same records as the file, not necessarily in the same order.
inline std::vector<std::string> recordsOf(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> records;
  for (size_t at = text.find("\"ruid\""); at != std::string::npos; at = text.find("\"ruid\"", at + 1))
    records.push_back(text.substr(at, text.find('}', at) - at));
  std::sort(records.begin(), records.end());
  return records;
}
#endif

}  // namespace ostrel::testing_pg
