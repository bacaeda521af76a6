#pragma once
// Test seams of the PostgreSQL backend: a function called just before a commit's COMMIT is
// sent, given the server process id of the connection (a test ends that connection there, to
// drop it in the middle of a commit). Null outside tests.

#include <functional>

namespace ostrel::pg {

std::function<void(int backendPid)>& beforeCommitHook();

}  // namespace ostrel::pg
