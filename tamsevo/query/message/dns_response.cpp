#include "tamsevo/query/message/dns_response.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/query/message/json_reader.h"

namespace tamsevo {
namespace {

bool sameName(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(field[i]))) {
      return false;
    }
  }
  return true;
}

// Reads a DnsResponse out of JSON text in one pass. A value of the wrong kind is remembered (the
// first one) and read over, so that a fault of the text itself still takes precedence.
class ResponseReader {
 public:
  explicit ResponseReader(std::string_view json) : in_(json) {}

  Result<DnsResponse> read() {
    DnsResponse response;
    auto kind = in_.peek();
    if (kind == JsonReader::Kind::Object) {
      readResponse(response);
    } else if (kind == JsonReader::Kind::Null) {
      in_.readNull();
    } else if (kind) {
      wrongKind(*kind, "DnsResponse", "DnsResponse", JsonReader::Kind::Object);
    }
    if (!in_.atEnd()) return Error("json: invalid JSON text");
    if (wrongKind_) return *wrongKind_;
    return response;
  }

 private:
  // For a value of another kind than expected (null always reads): records the error, reads
  // over the value and gives false; else true, the value still to be read.
  bool wrongKind(JsonReader::Kind kind, std::string_view field, std::string_view type,
                 JsonReader::Kind expected) {
    if (kind == expected || kind == JsonReader::Kind::Null) return true;
    if (!wrongKind_) {
      wrongKind_ = Error("json: cannot read " + std::string(jsonKindName(kind)) + " into field " +
                         std::string(field) + " of type " + std::string(type));
    }
    in_.skipValue();
    return false;
  }

  // JSON null leaves a field as it is.
  void readBool(std::string_view field, bool& target) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, field, "bool", JsonReader::Kind::Bool)) return;
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.readBool(target);
  }

  void readText(std::string_view field, std::string& target) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, field, "string", JsonReader::Kind::String)) return;
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.readString(target);
  }

  void readAnswer(DnsAnswer& answer) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, "DnsResponse.Answer", "DnsAnswer", JsonReader::Kind::Object)) {
      return;
    }
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.beginObject();
    while (in_.nextMember(key_)) {
      if (sameName(key_, "A")) {
        readText("DnsAnswer.A", answer.A);
      } else if (sameName(key_, "AAAA")) {
        readText("DnsAnswer.AAAA", answer.AAAA);
      } else {
        in_.skipValue();
      }
    }
  }

  void readAnswers(std::vector<DnsAnswer>& answers) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, "DnsResponse.Answer", "[]DnsAnswer", JsonReader::Kind::Array)) {
      return;
    }
    answers.clear();
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.beginArray();
    while (in_.nextElement()) readAnswer(answers.emplace_back());
  }

  void readResponse(DnsResponse& response) {
    in_.beginObject();
    while (in_.nextMember(key_)) {
      if (sameName(key_, "Response")) {
        readBool("DnsResponse.Response", response.Response);
      } else if (sameName(key_, "Zero")) {
        readBool("DnsResponse.Zero", response.Zero);
      } else if (sameName(key_, "Answer")) {
        readAnswers(response.Answer);
      } else {
        in_.skipValue();
      }
    }
  }

  JsonReader in_;
  std::string key_;
  std::optional<Error> wrongKind_;
};

}  // namespace

Result<DnsResponse> readDnsResponse(std::string_view json) {
  return ResponseReader(json).read();
}

}  // namespace tamsevo
