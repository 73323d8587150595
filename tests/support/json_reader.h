// A strict reader of one JSON value, for tests that check JSON a program
// wrote (the console UI's event file). Rejects anything RFC 8259 rejects
// that such a writer could get wrong: unescaped control characters, bad
// escapes, trailing text, unbalanced brackets. Strings are returned as the
// UTF-8 they encode. Pure; any thread.
#ifndef LAUNCHER_TESTS_SUPPORT_JSON_READER_H
#define LAUNCHER_TESTS_SUPPORT_JSON_READER_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                                        // kNumber: as written; kString: the decoded UTF-8
  std::vector<JsonValue> items;                            // kArray
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in order

  // The member named key, or null.
  const JsonValue* find(std::string_view key) const;
  // kNumber holding an integer that fits, else nullopt.
  std::optional<int64_t> integer() const;
};

std::optional<JsonValue> parseJson(std::string_view text);

#endif  // LAUNCHER_TESTS_SUPPORT_JSON_READER_H
