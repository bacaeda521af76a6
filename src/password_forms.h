#pragma once
// The stored password forms PasswordHasher reads besides its own argon2id: the PHC strings of
// argon2i and argon2d, and the crypt(3) forms of the system's libcrypt (shadow files, web
// applications, other directories). For each form: how it is recognised, what it costs a
// verification (read from the value itself, before anything runs), and the call that verifies
// it. Used by password_hasher.cc only; everything here is stateless and thread-safe.
//
// Forms and how they are recognised (prefix of the stored text):
//
//   $argon2id$ $argon2i$ $argon2d$   argon2 PHC string: v=, m=, t=, p=, salt, hash (libargon2)
//   $y$  $gy$                        yescrypt, GOST yescrypt: flavor, N, r and optional p, t, g
//   $7$                              scrypt: N, r, p
//   $2a$ $2b$ $2x$ $2y$              bcrypt: two-digit cost, 2^cost rounds
//   $6$ $5$                          sha512-crypt, sha256-crypt: optional rounds=N$
//   $sha1$                           sha1-crypt: rounds
//   $md5$ $md5,rounds=N$             Sun md5-crypt
//   $1$                              md5-crypt
//   13 (+11k) characters, or _ + 19  DES crypt, bigcrypt, BSDi extended DES: too weak to keep
//   $3$                              NT hash (unsalted MD4): too weak to keep

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::password_forms {

enum class ArgonType { D = 0, I = 1, Id = 2 };  // libargon2's argon2_type values

// What a stored value asks of a verification, in argon2's terms where the form has them.
struct Cost {
  uint32_t version = 0;     // argon2 only: 0x10 or 0x13
  uint64_t memoryKiB = 0;   // memory held during the verification
  uint32_t passes = 0;      // passes over that memory (argon2 t; yescrypt and scrypt estimated)
  uint32_t lanes = 0;       // argon2 p, yescrypt and scrypt p
  uint32_t log2Rounds = 0;  // bcrypt cost
  uint64_t rounds = 0;      // sha-crypt, sha1-crypt and Sun md5-crypt rounds
  size_t saltBytes = 0;     // argon2 only
  size_t hashBytes = 0;     // argon2 only
};

// Reads an argon2 PHC string of the given type; false for anything the reading does not accept
// whole. The reading is stricter than libargon2's, so what it accepts means the same to both.
bool parseArgon2(std::string_view text, ArgonType type, Cost& out);

// Reads the cost of a crypt(3) value of the memory-hard or iterated forms ($y$, $gy$, $7$,
// $2?$, $5$, $6$, $sha1$, $md5); forms with a fixed cost ($1$) leave it zero. False when the
// cost part cannot be read, so the value is never run.
bool parseCryptCost(std::string_view text, Cost& out);

// Whether crypt(3) of password under the stored value's setting gives the stored value back,
// compared in constant time. A password with a NUL byte, or longer than libcrypt takes, never
// matches. Throws AuthBackendError when the machine has no memory for the verification.
bool cryptMatches(const std::string& stored, const std::string& password);

// A name for a value of no known form that tells the administrator what it looks like without
// showing it: "$id$" for a value that starts with a short identifier between dollar signs,
// "hex, N characters" for hexadecimal text, else "no prefix".
std::string unknownFormName(std::string_view text);

}  // namespace ostrel::password_forms
