/*
 * Turns the module's arguments into ModuleOptions: key=value arguments match by prefix, bare flags
 * only as whole words, and anything else lands in unknown in the order given.
 */
#include "module_options.h"

#include <cstring>

namespace ostrel::pam {

ModuleOptions parseOptions(int argc, const char** argv) {
  ModuleOptions options;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    auto value = [&](const char* key, std::string& out) {
      size_t length = std::strlen(key);
      if (arg.compare(0, length, key) != 0) return false;
      // The value is all text after the key, spaces included; a repeated key keeps its last value,
      // and a bare db= leaves an empty path.
      out = arg.substr(length);
      return true;
    };
    if (value("db=", options.db) || value("domain=", options.domain) ||
        value("require_policy=", options.requirePolicy))
      continue;
    if (arg == "use_first_pass")
      options.useFirstPass = true;
    else if (arg == "try_first_pass")
      options.tryFirstPass = true;
    else if (arg == "nullok")
      options.nullok = true;
    else if (arg == "user_unknown")
      options.userUnknown = true;
    else if (arg == "debug")
      options.debug = true;
    else
      options.unknown.push_back(arg);
  }
  return options;
}

}  // namespace ostrel::pam
