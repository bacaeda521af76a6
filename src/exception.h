#pragma once
// The errors of the library. Every failure is thrown as AuthBackendError or one of the types
// derived from it below, with a fixed English message; a host that catches AuthBackendError
// catches them all, and one that needs to tell causes apart catches the derived type:
//
//   AuthenticationError  a login was refused (unknown user, no usable password, wrong password)
//   NotFoundError        the entity or session named does not exist
//   AlreadyExistsError   the name or id is held by another entity of the kind
//   InvalidInputError    the arguments cannot be stored or used (nil id, empty or oversized
//                        name, a file that is not a database, a domain name that does not match)
//   StorageError         reading or writing the image failed (I/O, a damaged image)
//   BusyError            the database or the cluster cannot serve the call now (held by this
//                        thread in a way that would deadlock, or not ready); it may be retried
//
// Errors of other kinds (the standard library's, the system's) do not leave a public call of
// the library; they arrive as one of these.

#include <stdexcept>
#include <string>

namespace ostrel {

class AuthBackendError : public std::runtime_error {
 public:
  explicit AuthBackendError(const std::string& message) : std::runtime_error(message) {}
};

class AuthenticationError : public AuthBackendError {
 public:
  using AuthBackendError::AuthBackendError;
};

class NotFoundError : public AuthBackendError {
 public:
  using AuthBackendError::AuthBackendError;
};

class AlreadyExistsError : public AuthBackendError {
 public:
  using AuthBackendError::AuthBackendError;
};

class InvalidInputError : public AuthBackendError {
 public:
  using AuthBackendError::AuthBackendError;
};

class StorageError : public AuthBackendError {
 public:
  using AuthBackendError::AuthBackendError;
};

class BusyError : public AuthBackendError {
 public:
  using AuthBackendError::AuthBackendError;
};

}  // namespace ostrel
