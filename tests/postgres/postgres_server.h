#pragma once
// A throw-away PostgreSQL server for tests: initdb on a temporary folder, the server on a free
// loopback port (and its socket in the folder), run as an unprivileged system user when the
// tests run as root (the server refuses root), stopped and removed at the end. One server
// serves every test or benchmark of a program; they keep apart by domain names.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing_pg {

class PostgresServer {
 public:
  // Empty when no PostgreSQL server is installed.
  static std::string binDir() {
    std::error_code ec;
    for (const char* version : {"17", "16", "15", "14", "13"}) {
      std::string dir = std::string("/usr/lib/postgresql/") + version + "/bin";
      if (std::filesystem::exists(dir + "/initdb", ec) && std::filesystem::exists(dir + "/pg_ctl", ec)) return dir;
    }
    return {};
  }

  // The server's shared buffers: small for the tests; a benchmark of a large domain sets what a
  // server configured for it would have. Set before start().
  std::string sharedBuffers = "16MB";

  bool start() {
    _bin = binDir();
    if (_bin.empty()) return false;
    char pattern[] = "/tmp/ostrel-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    _dir = pattern;
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) pw = ::getpwnam("nobody");
      if (pw == nullptr) return false;
      _user = pw->pw_name;
      if (::chown(_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
    }
    _port = freePort();
    if (run({_bin + "/initdb", "-D", _dir + "/data", "-A", "trust", "-U", "ostrel", "--no-sync", "-E", "UTF8"},
            _dir + "/initdb.log") != 0)
      return false;
    if (!startServer()) return false;
    watchOverServer();
    return true;
  }

  // A program that dies without stop() (a crash, a failed check that aborts, a timeout) must not
  // leave its server running: a watcher process waits for the program's end (the pipe's write
  // end closes with it) and then stops the server and removes its folder.
  void watchOverServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t watcher = ::fork();
    if (watcher == 0) {
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) != 0) {
      }
      ::setsid();
      stop();
      ::_exit(0);
    }
    ::close(fds[0]);
    _watch = fds[1];  // held until the program ends
  }

  bool startServer() {
    const std::string options = "-p " + std::to_string(_port) + " -k " + _dir +
                                " -c listen_addresses=127.0.0.1 -c max_connections=60 -c shared_buffers=" + sharedBuffers;
    return run({_bin + "/pg_ctl", "-D", _dir + "/data", "-l", _dir + "/server.log", "-o", options, "-w", "-t", "60",
                "start"},
               _dir + "/pg_ctl.log") == 0;
  }

  // kill -9 of the postmaster and every backend of it; then the server starts again (crash
  // recovery replays the WAL).
  bool crashAndRestart() {
    pid_t pid = postmasterPid();
    if (pid <= 0) return false;
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The backends of a killed postmaster end on their own once they notice; wait for the port.
    for (int i = 0; i < 500 && portInUse(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    std::filesystem::remove(_dir + "/data/postmaster.pid", ec);
    return startServer();
  }

  pid_t postmasterPid() const {
    std::ifstream in(_dir + "/data/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  void stop() {
    if (_dir.empty()) return;
    if (!_bin.empty()) run({_bin + "/pg_ctl", "-D", _dir + "/data", "-m", "immediate", "-w", "stop"}, "/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
    _dir.clear();
  }

  ~PostgresServer() { stop(); }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(_port) + " user=ostrel dbname=postgres";
  }
  int port() const { return _port; }
  const std::string& dir() const { return _dir; }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  bool portInUse() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(_port));
    bool used = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return used;
  }

  // Runs a program (as the unprivileged user when root), output into log; its exit status.
  int run(std::vector<std::string> args, const std::string& log) const {
    if (!_user.empty()) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", _user, "--"});
    pid_t child = ::fork();
    if (child == 0) {
      FILE* out = std::fopen(log.c_str(), "a");
      if (out != nullptr) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(out), 2);
      }
      ::chdir("/");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string _bin;
  std::string _dir;
  std::string _user;
  int _port = 0;
  int _watch = -1;
};

// The one server of a test program.
inline PostgresServer& server() {
  static PostgresServer instance;
  return instance;
}

}  // namespace ostrel::testing_pg
