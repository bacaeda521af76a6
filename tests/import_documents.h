/*
 * Builds import documents as JSON text by plain string concatenation. element() renders one record
 * object, document() wraps a list of them in a version member and a records array, and
 * hostileDocuments() pairs texts that must be refused with the error fragment each should produce.
 * The constants are built once from element() and reused across the cases.
 */
#pragma once
// Import documents the command's tests share: record objects, documents around them, and the
// documents that are not strict JSON or not known, each refused whole with the error it gets
// (the in-memory and the streamed import give the same).

#include <string>
#include <vector>

namespace import_documents {

// The two ids differ only in their last character, so a document can hold two distinct owners that
// carry the same name data.
inline const std::string kAliceId = "0a0b0c0d-0506-0708-090a-0b0c0d0e0f10";
inline const std::string kBobId = "0a0b0c0d-0506-0708-090a-0b0c0d0e0f11";

// One record object; data is base64 ("YWxpY2UA" is "alice" and its NUL).
inline std::string element(const std::string& ruid, const std::string& field, const std::string& data, int type = 1,
                    int storage = 1) {
  // Arguments are spliced in without escaping, so callers pass text free of quotes and
  // backslashes. datasize is written as 0 whatever data holds.
  return R"({"ruid":")" + ruid + R"(","type":)" + std::to_string(type) + R"(,"storage":)" + std::to_string(storage) +
         R"(,"fieldname":")" + field + R"(","datasize":0,"data":")" + data + R"("})";
}

inline const std::string kAlice = element(kAliceId, "username", "YWxpY2UA");

// version is spliced in unquoted. "99" yields a number, while "\"1\"" yields a string, which the
// version-type case relies on.
inline std::string document(const std::vector<std::string>& elements, const std::string& version = "1") {
  std::string text = R"({"version":)" + version + R"(,"records":[)";
  // A comma goes before every element but the first. An empty vector gives "records":[].
  for (size_t i = 0; i < elements.size(); ++i) text += (i ? "," : "") + elements[i];
  return text + "]}";
}

struct HostileDocument {
  std::string text;
  std::string error;  // a part of the error line
};

// Entries whose fragment is the bare "malformed JSON: " prefix accept any malformed-JSON message.
// The last entry nests 40 arrays to exercise the depth limit.
inline std::vector<HostileDocument> hostileDocuments() {
  // The first case gives kBobId the same username data as kAlice, so the duplicate-name refusal is
  // triggered. The later version-99 case places records before version to show that member order
  // does not matter.
  return {
      {document({kAlice, element(kBobId, "username", "YWxpY2UA")}),
       "import: the document holds two users named 'alice'; nothing was imported"},
      {document({kAlice}, "99"), "import: document version 99 is not known; this ostrel reads version 1"},
      {document({kAlice}, "\"1\""), "import: \"version\" is not an integer"},
      {"{\"records\":[" + kAlice + "],\"version\":99}", "import: document version 99 is not known"},
      {"{\"records\":{}}", "import: missing or invalid 'records' array!"},
      {"{}", "import: missing or invalid 'records' array!"},
      {"5", "import: the top level of the document must be a JSON object"},
      {"null", "import: the top level of the document must be a JSON object"},
      {"[]", "import: the top level of the document must be a JSON object"},
      {"\"records\"", "import: the top level of the document must be a JSON object"},
      {"{\"records\":[" + kAlice + "] /* c */}", "malformed JSON: "},
      {"{\"records\":[" + kAlice + ",]}", "malformed JSON: a trailing comma"},
      {"{\"records\":[" + kAlice + "],}", "malformed JSON: a trailing comma"},
      {"{'records':[]}", "malformed JSON: a member name must be a string in double quotes"},
      {"{\"records\":[],\"x\":NaN}", "malformed JSON: a value expected"},
      {"{\"records\":[],\"x\":-Infinity}", "malformed JSON: a value expected"},
      {"{\"records\":[],\"x\":True}", "malformed JSON: a value expected"},
      {"{\"records\":[],\"x\":nul}", "malformed JSON: unknown literal"},
      {"{\"records\":[],\"x\":01}", "malformed JSON: a number with a leading zero"},
      {"{\"records\":[],\"x\":-01}", "malformed JSON: a number with a leading zero"},
      {"{\"records\":[],\"x\":1.}", "malformed JSON: digits expected after a decimal point"},
      {"{\"records\":[],\"x\":\"a\tb\"}", "malformed JSON: a raw control character inside a string"},
      {"{\"records\":[],\"x\":\"\\ud800\"}", "malformed JSON: a high surrogate escape without its low half"},
      {"{\"records\":[],\"x\":\"\\udc00\"}", "malformed JSON: a lone low surrogate escape"},
      {"{\"records\":[],\"x\":\"\xff\"}", "malformed JSON: "},
      {"{\"records\":[],\"x\":\"\\q\"}", "malformed JSON: an unknown escape in a string"},
      {std::string(40, '[') + std::string(40, ']'), "malformed JSON: nested too deeply"},
  };
}

}  // namespace import_documents
