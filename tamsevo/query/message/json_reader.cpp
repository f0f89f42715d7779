/*
 * Reads JSON text from front to back with a single cursor, pos_, and one sticky fault flag, ok_.
 * The caller makes begin calls, next calls and value reads in the order of the text; each
 * container it walks has an entry in levels_, while skipValue tracks the containers it passes on
 * its own. Once fail() clears ok_, nothing here sets it again. A loop over members or elements may
 * therefore run until it gets false, but must then test ok(), since false means either the closing
 * bracket or a fault.
 */
#include "tamsevo/query/message/json_reader.h"

#include <array>
#include <string>

#include "tamsevo/base/ascii.h"
#include "tamsevo/base/encoding.h"
#include "tamsevo/base/utf8.h"

namespace tamsevo {
namespace {

// The octets that stand for themselves inside a string: printable ASCII but '"' and '\\'.
constexpr auto kStandsForItself = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

}  // namespace

const char* jsonKindName(JsonReader::Kind kind) {
  switch (kind) {
    case JsonReader::Kind::Null:
      return "null";
    case JsonReader::Kind::Bool:
      return "bool";
    case JsonReader::Kind::Number:
      return "number";
    case JsonReader::Kind::String:
      return "string";
    case JsonReader::Kind::Array:
      return "array";
    case JsonReader::Kind::Object:
      return "object";
  }
  return "invalid";
}

void JsonReader::skipSpace() {
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                 text_[pos_] == '\r')) {
    ++pos_;
  }
}

bool JsonReader::fail() {
  ok_ = false;
  return false;
}

bool JsonReader::expect(char c) {
  skipSpace();
  if (!ok_ || pos_ >= text_.size() || text_[pos_] != c) return fail();
  ++pos_;
  return true;
}

// Only white space is consumed, so the value itself can still be read or skipped afterwards. The
// kind is judged by the first character alone: "nul" gives Null here, and it is readNull that
// fails on it.
std::optional<JsonReader::Kind> JsonReader::peek() {
  skipSpace();
  if (!ok_ || pos_ >= text_.size()) {
    fail();
    return std::nullopt;
  }
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      break;
  }
  if (c == '-' || isAsciiDigit(c)) return Kind::Number;
  fail();
  return std::nullopt;
}

bool JsonReader::readLiteral(std::string_view word) {
  skipSpace();
  // Near the end of the text substr gives a shortened or empty piece, so a cut-off word simply
  // fails to match.
  if (!ok_ || text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool JsonReader::readNull() {
  return readLiteral("null");
}

bool JsonReader::readBool(bool& value) {
  skipSpace();
  // "true" is compared by hand because readLiteral records a fault on a mismatch, after which
  // "false" could no longer be read.
  if (ok_ && text_.substr(pos_, 4) == "true") {
    value = true;
    pos_ += 4;
    return true;
  }
  if (!readLiteral("false")) return false;
  value = false;
  return true;
}

// Checks the form of a number and moves past it without keeping its value. A leading zero ends the
// integer part, so "01" is read as 0 and the "1" is left for the next step to refuse.
bool JsonReader::readNumber() {
  skipSpace();
  auto digits = [&] {
    const size_t begin = pos_;
    while (pos_ < text_.size() && isAsciiDigit(text_[pos_])) ++pos_;
    return pos_ - begin;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return fail();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return fail();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return fail();
  }
  return true;
}

bool JsonReader::readHexUnit(uint32_t& unit) {
  if (pos_ + 4 > text_.size()) return fail();
  unit = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = hexDigitValue(text_[pos_ + i]);
    if (digit < 0) return fail();
    unit = unit << 4 | static_cast<uint32_t>(digit);
  }
  pos_ += 4;
  return true;
}

// With a null value the same checks run but nothing is stored, so skipped strings are held to the
// same rules as read ones. After a fault, value may hold the part decoded so far.
bool JsonReader::readStringInto(std::string* value) {
  if (!expect('"')) return false;
  if (value != nullptr) value->clear();
  for (;;) {
    // A run of octets that stand for themselves.
    const size_t begin = pos_;
    while (pos_ < text_.size() && kStandsForItself[static_cast<uint8_t>(text_[pos_])]) ++pos_;
    if (value != nullptr) value->append(text_.substr(begin, pos_ - begin));
    if (pos_ >= text_.size()) return fail();
    const auto c = static_cast<uint8_t>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // The table stops the run at a quote, a backslash, a control octet or an octet from 0x80 up.
    // Control octets must be escaped in JSON, so a raw one fails.
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      const size_t length = utf8SequenceLength(text_, pos_);
      if (length == 0) return fail();
      if (value != nullptr) value->append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    // An escape.
    if (++pos_ >= text_.size()) return fail();
    const char escape = text_[pos_++];
    char plain = 0;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        plain = escape;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t unit = 0;
        if (!readHexUnit(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail();  // a low surrogate alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return fail();
          pos_ += 2;
          if (!readHexUnit(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail();
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (value != nullptr) appendUtf8(*value, static_cast<char32_t>(unit));
        // Goes on with the outer loop, past the append of plain below, since the code point is
        // already in value.
        continue;
      }
      default:
        return fail();
    }
    if (value != nullptr) *value += plain;
  }
}

bool JsonReader::readString(std::string& value) {
  return readStringInto(&value);
}

// Works in a loop with open as its stack, so deep nesting uses no recursion and is not bound by
// kMaxLevels. For [1,{}] it pushes '[', reads 1, takes the comma, passes {} whole, pops at ']' and
// returns.
bool JsonReader::skipValue() {
  // The open containers inside the value, '{' or '['; short enough to stay inside the string
  // object itself for the values a reply's text holds.
  std::string open;
  for (;;) {
    auto kind = peek();
    if (!kind) return false;
    bool done = true;
    switch (*kind) {
      case Kind::Null:
        if (!readNull()) return false;
        break;
      case Kind::Bool: {
        bool ignored = false;
        if (!readBool(ignored)) return false;
        break;
      }
      case Kind::Number:
        if (!readNumber()) return false;
        break;
      case Kind::String:
        if (!readStringInto(nullptr)) return false;
        break;
      case Kind::Array:
      case Kind::Object: {
        const bool object = *kind == Kind::Object;
        ++pos_;
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          break;
        }
        open.push_back(object ? '{' : '[');
        // An object's first key is read here and later ones after each comma below, so the top of
        // the loop always stands before a value. A comma before a closing bracket therefore fails.
        if (object && (!readStringInto(nullptr) || !expect(':'))) return false;
        done = false;
        break;
      }
    }
    // After a whole value: the "," before the next entry, or the ends of the containers.
    while (done) {
      if (open.empty()) return true;
      skipSpace();
      if (pos_ >= text_.size()) return fail();
      const char c = text_[pos_++];
      if (c == ',') {
        if (open.back() == '{' && (!readStringInto(nullptr) || !expect(':'))) return false;
        done = false;
      } else if (c == (open.back() == '{' ? '}' : ']')) {
        open.pop_back();
      } else {
        return fail();
      }
    }
  }
}

bool JsonReader::beginObject() {
  // The depth is tested first, so a container nested beyond kMaxLevels becomes a fault instead of
  // a write past levels_.
  if (depth_ == kMaxLevels || !expect('{')) return fail();
  levels_[depth_++] = {true, false};
  return true;
}

bool JsonReader::beginArray() {
  if (depth_ == kMaxLevels || !expect('[')) return fail();
  levels_[depth_++] = {false, false};
  return true;
}

bool JsonReader::nextEntry(char close) {
  skipSpace();
  if (!ok_ || depth_ == 0 || pos_ >= text_.size()) return fail();
  Level& level = levels_[depth_ - 1];
  // The closing bracket is looked for before the comma, which lets an empty container end at once.
  // After a comma this returns true, so in [1,] it is the caller's next read that fails on the
  // bracket.
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (level.any && !expect(',')) return false;
  level.any = true;
  return true;
}

bool JsonReader::nextMember(std::string& key) {
  if (!nextEntry('}')) return false;
  return readStringInto(&key) && expect(':');
}

bool JsonReader::nextElement() {
  return nextEntry(']');
}

bool JsonReader::atEnd() {
  skipSpace();
  return ok_ && pos_ == text_.size();
}

}  // namespace tamsevo
