#pragma once
// Pieces of export and import that the demo shares with the commands.

#include <string>
#include <string_view>

#include "backend.h"
#include "output.h"

namespace ostrel::cli {

// Writes text to path through a new file of mode 0600 renamed over it, synced before and after
// the rename: the file never holds a part of the text, nor another mode.
void writePrivateFile(const std::string& path, const std::string& text);

// The JSON document in text, read by the strict grammar (json_syntax.h); fails with
// "<path>: malformed JSON: ..." for anything else, trailing text included. A top-level null is
// returned as a null Json.
Json parseJsonDocument(const std::string& text, const std::string& path);
// The same for text that already passed the grammar (jsonSyntaxFault): json-c's parse alone.
Json parseCheckedJson(std::string_view text, const std::string& path);

}  // namespace ostrel::cli
