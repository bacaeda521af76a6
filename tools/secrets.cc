#include "secrets.h"

#include <openssl/rand.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "hash.h"

namespace ostrel::cli {

namespace {

// The terminal settings to put back when a signal ends the process while echo is off.
struct termios g_savedTerminal;
volatile sig_atomic_t g_echoOff = 0;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restoreAndRaise(int sig) {
  if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Echo of the terminal on standard input is off while this lives.
class NoEcho {
 public:
  NoEcho() {
    if (::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
    _installed = true;
    for (size_t i = 0; i < kSignals; ++i) _previous[i] = std::signal(kRestoreSignals[i], restoreAndRaise);
    struct termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (!_installed) return;
    if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    g_echoOff = 0;
    for (size_t i = 0; i < kSignals; ++i) std::signal(kRestoreSignals[i], _previous[i]);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  static constexpr size_t kSignals = sizeof kRestoreSignals / sizeof kRestoreSignals[0];
  bool _installed = false;
  void (*_previous[kSignals])(int) = {};
};

bool readLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return !line.empty();  // a last line without a line end counts
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

std::string readSecret(Context& ctx, const std::string& prompt, const std::string& what) {
  Context::OffTheClock typing(ctx);  // a person at the terminal does not use up --cluster-wait
  std::string line;
  bool got;
  if (ctx.interactive()) {
    std::cerr << prompt << std::flush;
    NoEcho quiet;
    got = readLine(ctx.in(), line);
  } else {
    got = readLine(ctx.in(), line);
  }
  if (!got) throw CommandError("no " + what + " on standard input");
  // Keys and secrets are stored as texts that end at their first NUL: a NUL inside would cut
  // them silently, so every kind of secret refuses it alike.
  if (line.find('\0') != std::string::npos) throw CommandError("a " + what + " holding a NUL byte is refused");
  return line;
}

std::string readNewPassword(Context& ctx) {
  std::string password = readSecret(ctx, "New password: ", "password");
  if (password.empty()) throw CommandError("an empty password is refused");
  if (ctx.interactive() && readSecret(ctx, "Retype new password: ", "password") != password)
    throw CommandError("the passwords do not match");
  return password;
}

std::string passwordHash(const std::string& password) {
  std::string hash;
  Hash().hash(password, hash);
  return hash;
}

std::string randomKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw CommandError("could not generate a random key");
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

}  // namespace ostrel::cli
