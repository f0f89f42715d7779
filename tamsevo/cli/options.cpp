#include "tamsevo/cli/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <variant>

#include "tamsevo/base/program_name.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/platform/process.h"

namespace tamsevo {

bool flagHelp = Options{}.help;
bool flagQuiet = Options{}.quiet;
std::string flagURL = Options{}.url;
std::string flagDNS = Options{}.dns;
int64_t flagIPv = Options{}.ipv;
int64_t flagTimeout = Options{}.timeout;
int64_t flagPauseBetweenReqMs = Options{}.pauseBetweenReqMs;
int64_t flagRetries = Options{}.retries;
bool flagSkipVerify = Options{}.skipVerify;

namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// One declared option: its name, its usage text and the field of Options it sets. The field's
// type is the option's kind.
struct OptionDeclaration {
  const char* name;
  const char* usage;
  std::variant<bool Options::*, std::string Options::*, int64_t Options::*> field;
};

// In the order of declaration.
const OptionDeclaration kOptionDeclarations[] = {
    {"?", "displays help", &Options::help},
    {"q", "activates quiet mode", &Options::quiet},
    {"u", "url to process", &Options::url},
    {"d", "dns-over-https resolver", &Options::dns},
    {"v", "ip version; either 4 or 6", &Options::ipv},
    {"t", "timeout before treating request as an error, in seconds", &Options::timeout},
    {"p", "pause between the requests, in milliseconds", &Options::pauseBetweenReqMs},
    {"r", "number of retries on request failure", &Options::retries},
    {"s", "whether to skip certificate validation or not", &Options::skipVerify},
};

const OptionDeclaration* findOption(std::string_view name) {
  for (const OptionDeclaration& option : kOptionDeclarations) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// The entry of one option in the option list.
std::string optionEntry(const OptionDeclaration& option) {
  const Options defaults;
  std::string entry = "  -";
  entry += option.name;
  std::string defaultText;
  if (auto text = std::get_if<std::string Options::*>(&option.field)) {
    entry += " string";
    if (!(defaults.*(*text)).empty()) defaultText = quote(defaults.*(*text));
  } else if (auto number = std::get_if<int64_t Options::*>(&option.field)) {
    entry += " int";
    if (defaults.*(*number) != 0) defaultText = std::to_string(defaults.*(*number));
  } else if (defaults.*std::get<bool Options::*>(option.field)) {
    defaultText = "true";
  }
  // Short entries keep the usage text on their line; longer ones move it to an indented line.
  entry += entry.size() <= 4 ? "\t" : "\n    \t";
  for (const char* c = option.usage; *c != '\0'; ++c) {
    entry += *c;
    if (*c == '\n') entry += "    \t";
  }
  if (!defaultText.empty()) entry += " (default " + defaultText + ")";
  entry += '\n';
  return entry;
}

// Digit value of c in any base up to 36, or 36 or more when c is no digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return 36;
}

// Whether underscores stand only between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0') {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (lower == 'b' || lower == 'o' || lower == 'x') {
      i = 2;
      saw = '0';
      hex = lower == 'x';
    }
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && digitValue(c) >= 10 && digitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with base prefix; "parse error" or "value out of range".
Result<uint64_t> parseMagnitude(std::string_view text) {
  if (text.empty()) return Error(kParseError);
  const std::string_view whole = text;
  // A leading 0 means octal unless a letter names the base; "0" alone is zero.
  unsigned base = 10;
  if (text[0] == '0') {
    char letter =
        text.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[1]))) : 0;
    if (letter == 'b' || letter == 'o' || letter == 'x') {
      base = letter == 'b' ? 2 : letter == 'o' ? 8 : 16;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool underscores = false;
  for (char c : text) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit = digitValue(c);
    if (digit >= base) return Error(kParseError);
    // Overflow is reported as soon as it happens, before any later character is looked at.
    if (value > (max - digit) / base) return Error(kRangeError);
    value = value * base + digit;
  }
  if (underscores && !underscoresWellPlaced(whole)) return Error(kParseError);
  return value;
}

// Sets one option from its text value; the error message is the conversion's reason.
Status setOption(Options& options, const OptionDeclaration& option, std::string_view value) {
  if (auto text = std::get_if<std::string Options::*>(&option.field)) {
    options.*(*text) = std::string(value);
    return {};
  }
  if (auto integer = std::get_if<int64_t Options::*>(&option.field)) {
    Result<int64_t> number = parseInteger(value);
    if (!number) return number.error();
    options.*(*integer) = *number;
    return {};
  }
  Result<bool> flag = parseBoolean(value);
  if (!flag) return flag.error();
  options.*std::get<bool Options::*>(option.field) = *flag;
  return {};
}

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return Error(kParseError);
  bool negative = text[0] == '-';
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') digits.remove_prefix(1);
  Result<uint64_t> magnitude = parseMagnitude(digits);
  if (!magnitude) return magnitude.error();
  const uint64_t limit = uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > limit) return Error(kRangeError);
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude >= limit) return Error(kRangeError);
  return static_cast<int64_t>(*magnitude);
}

Result<bool> parseBoolean(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return Error(kParseError);
}

std::string optionListText() {
  std::vector<const OptionDeclaration*> sorted;
  for (const OptionDeclaration& option : kOptionDeclarations) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDeclaration* a, const OptionDeclaration* b) {
              return std::string_view(a->name) < std::string_view(b->name);
            });
  std::string text;
  for (const OptionDeclaration* option : sorted) text += optionEntry(*option);
  return text;
}

std::string usageText(std::string_view programPath) {
  return "Usage of " + std::string(programPath) + ":\n" + optionListText();
}

std::string exampleLine(std::string_view programPath) {
  return " EXAMPLE: " + baseName(programPath) +
         " -d https://dns.example.net/dns-query -u www.example.org\n\n";
}

ParseOutcome parseArguments(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  const std::string programPath = args.empty() ? std::string() : args[0];
  auto fail = [&](std::string message) {
    outcome.standardError = message + "\n" + usageText(programPath);
    outcome.exitStatus = 2;
    return outcome;
  };
  size_t next = args.empty() ? 0 : 1;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++next;
      break;
    }
    std::string_view rest(arg);
    rest.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;
    std::string_view name = rest;
    std::optional<std::string_view> value;
    size_t equals = rest.find('=', 1);
    if (equals != std::string_view::npos) {
      name = rest.substr(0, equals);
      value = rest.substr(equals + 1);
    }
    const OptionDeclaration* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        outcome.standardError = usageText(programPath);
        outcome.exitStatus = 0;
        return outcome;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (std::holds_alternative<bool Options::*>(option->field)) {
      // A boolean option never takes the next argument as its value.
      Status status = setOption(outcome.options, *option, value.value_or("true"));
      if (!status) {
        return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": " +
                    status.error().message());
      }
      continue;
    }
    if (!value) {
      if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    Status status = setOption(outcome.options, *option, *value);
    if (!status) {
      return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                  status.error().message());
    }
  }
  outcome.leftovers.assign(args.begin() + static_cast<ptrdiff_t>(next), args.end());
  if (outcome.options.help || args.size() <= 1) {
    outcome.standardOutput = exampleLine(programPath);
    outcome.standardError = optionListText();
    outcome.exitStatus = 0;
  }
  return outcome;
}

std::optional<int> parseCommandLine(int argc, char** argv) {
  ParseOutcome outcome = parseArguments(std::vector<std::string>(argv, argv + argc));
  const Options& options = outcome.options;
  flagHelp = options.help;
  flagQuiet = options.quiet;
  flagURL = options.url;
  flagDNS = options.dns;
  flagIPv = options.ipv;
  flagTimeout = options.timeout;
  flagPauseBetweenReqMs = options.pauseBetweenReqMs;
  flagRetries = options.retries;
  flagSkipVerify = options.skipVerify;
  writeStandard(StandardStream::Output, outcome.standardOutput);
  writeStandard(StandardStream::Error, outcome.standardError);
  return outcome.exitStatus;
}

}  // namespace tamsevo
