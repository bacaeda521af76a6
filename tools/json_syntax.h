#pragma once
// The strict grammar of JSON text (RFC 8259), checked before json-c builds the tree. json-c's
// strict mode still lets through leading zeros after a minus ("-01"), a number ending in a
// dot ("1."), NaN and Infinity, single-quoted strings, raw control characters inside strings,
// and lone surrogate escapes (which it turns into U+FFFD); an import document holds none of them.
// Well-formed UTF-8 is json-c's to check (JSON_TOKENER_VALIDATE_UTF8).

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::cli {

// Why text is not one JSON value with optional white space around it, or "" when it is;
// offset is then where the fault was found. Nesting deeper than kDeepestJson is a fault.
std::string jsonSyntaxFault(std::string_view text, size_t& offset);

inline constexpr int kDeepestJson = 32;  // json-c's own nesting limit

}  // namespace ostrel::cli
