#pragma once
// Passwords, keys and secrets reach the command only through standard input (one line each) or,
// on a terminal, a prompt without echo: never through the command line, where other users of
// the machine could read them.

#include <string>

namespace ostrel::cli {

class Context;

// One line of standard input without its line end; on a terminal, asked for with prompt and
// without echo. Fails when standard input ends before a line, and for a line holding a NUL byte
// (stored texts end at their first NUL).
std::string readSecret(Context& ctx, const std::string& prompt, const std::string& what);

// A new password: asked for twice on a terminal, one line of standard input otherwise. An
// empty password is refused.
std::string readNewPassword(Context& ctx);

// The SHA-512 form of a password's stored value: its digest in lowercase hexadecimal.
std::string passwordHash(const std::string& password);

// A fresh random key: 32 bytes from the system's generator as 64 hexadecimal characters.
std::string randomKey();

}  // namespace ostrel::cli
