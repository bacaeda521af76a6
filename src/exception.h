#pragma once
// The one exception type of the library. Every failure carries a fixed English message.

#include <stdexcept>
#include <string>

namespace ostrel {

class AuthBackendError : public std::runtime_error {
 public:
  explicit AuthBackendError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ostrel
