#pragma once
// The session managers of the process, so that a change of the directory reaches the sessions
// it concerns. Every LocalSession (and so every manager derived from it) is enrolled from its
// construction to its destruction; the entity layer calls endUserSessions once a change that
// takes rights away (a user removed, a password or name changed, group members changed) has been
// written, and each enrolled manager ends that user's sessions (Session::remUserSessions).

#include <vector>

#include "ostrel.h"

namespace ostrel {

class Session;

namespace sessions {

void enroll(Session* manager);
void withdraw(Session* manager);
// Ends the sessions of each user in every enrolled manager; a manager that fails is logged on
// standard error and the others still run.
void endUserSessions(const std::vector<uuid>& users);

}  // namespace sessions
}  // namespace ostrel
