#pragma once
// Text checks and the terminal-safe form of hostile text. Names, paths and values from a
// database or a document may hold bytes that a terminal obeys (escape sequences, the 8-bit CSI,
// bidirectional overrides) or that are not UTF-8 at all; the command shows them escaped.

#include <string>
#include <string_view>

namespace ostrel::cli {

// Whether text is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF. NUL bytes are well-formed.
bool isValidUtf8(std::string_view text);

// text for a terminal: ASCII controls, DEL and bytes that are not UTF-8 as \xNN; C1 controls
// (U+0080 to U+009F) and the invisible direction marks and overrides as \uNNNN; all else as it is.
std::string printable(std::string_view text);

}  // namespace ostrel::cli
