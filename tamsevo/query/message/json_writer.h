// A writer of compact JSON text, one value after the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsevo {

// Writes JSON text; strings are escaped HTML-safe, with invalid UTF-8 octets as U+FFFD.
class JsonWriter {
 public:
  // Room for a typical reply, so the text is not copied as it grows.
  JsonWriter() { out_.reserve(1024); }

  void string(std::string_view text);
  void number(uint64_t value) { out_ += std::to_string(value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
  // Opens an array ('[') or an object ('{').
  void open(char bracket) {
    out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  // Starts the next element of an array.
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // Starts the next member of an object; a key is a field name of our own, which needs no
  // escapes.
  void key(std::string_view name) {
    element();
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  // Hands over the text written so far.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace tamsevo
