#pragma once
// Pieces of export and import that the demo shares with the commands.

#include <string>

#include "backend.h"
#include "output.h"

namespace ostrel::cli {

// Writes text to path through a new file of mode 0600 renamed over it, synced before and after
// the rename: the file never holds a part of the text, nor another mode.
void writePrivateFile(const std::string& path, const std::string& text);

// The JSON document in text; fails with "<path>: malformed JSON: ..." for anything else,
// trailing text included.
Json parseJsonDocument(const std::string& text, const std::string& path);

// Fails when the database already holds an entity (same kind, and same id or name) that a
// name record of the document would add again.
void refuseStoredEntities(AuthBackend& db, json_object* root);

}  // namespace ostrel::cli
