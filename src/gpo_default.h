#pragma once
// The built-in group policies. Each row holds the policy id in its 36-character text form, the
// name, the description and the default ("true" or "false"); the row of four null pointers
// ends the table. Sessions treat a built-in policy that a domain does not store yet as having
// the row's default and then store it. The ids and texts are frozen: stored policies and the
// hosts that ask for them by id depend on them.

namespace ostrel {

extern const char* const gpo_default[7][4];

}  // namespace ostrel
