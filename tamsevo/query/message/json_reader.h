// A strict, streaming reader of one JSON text (RFC 8259): the caller reads or skips the values in
// the order they stand, and nothing is kept but what it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsevo {

class JsonReader {
 public:
  // The kinds of JSON value.
  enum class Kind { Null, Bool, Number, String, Array, Object };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the value that starts next; nothing, and a fault, when no value starts there.
  std::optional<Kind> peek();
  // Each reads one value of its kind; false on a fault.
  bool readNull();
  bool readBool(bool& value);
  // The string's text with its escapes decoded (UTF-8).
  bool readString(std::string& value);
  // Reads over one value of any kind, however deep.
  bool skipValue();

  // Consumes the "{" of an object; then nextMember gives each member's key (and consumes the
  // ":" after it) until it gives false at the closing "}" (or on a fault: see ok()).
  bool beginObject();
  bool nextMember(std::string& key);
  // Consumes the "[" of an array; then nextElement gives true before each element until it gives
  // false at the closing "]" (or on a fault: see ok()).
  bool beginArray();
  bool nextElement();

  // True when nothing but white space follows the values read.
  bool atEnd();
  // True until the first fault.
  bool ok() const { return ok_; }

 private:
  // Each open object or array that the caller reads: its kind and whether an entry was read.
  struct Level {
    bool object = false;
    bool any = false;
  };
  static constexpr size_t kMaxLevels = 16;

  void skipSpace();
  bool fail();
  bool expect(char c);
  bool readLiteral(std::string_view word);
  bool readNumber();
  // Reads a string, decoding it into value unless value is null.
  bool readStringInto(std::string* value);
  bool readHexUnit(uint32_t& unit);
  // Before an entry: the "," after the previous one, or the closing bracket of the level.
  bool nextEntry(char close);

  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
  Level levels_[kMaxLevels];
  size_t depth_ = 0;
};

// The name of a kind in error texts: "null", "bool", "number", "string", "array", "object".
const char* jsonKindName(JsonReader::Kind kind);

}  // namespace tamsevo
