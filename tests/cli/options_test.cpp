/*
 * Checks the command line from whole argument lists down to single values. parseArguments returns
 * its exit status, output texts, options and leftover words instead of acting on them, so one
 * table can compare complete outcomes within this process. parseCommandLine writes the texts and
 * sets the global flag variables, so it is run in child processes. The integer and boolean readers
 * are also tested directly, and their error reasons reappear inside the messages of the table. The
 * expected texts build on each other: kOptionList is part of kUsage, which failure() appends to a
 * message.
 */
#include "tamsevo/cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tamsevo {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Options itself. Inside the unnamed namespace below it would not be found, and a failed
// comparison would not show the fields by name.
void PrintTo(const Options& o, std::ostream* os) {
  *os << "{help=" << o.help << " quiet=" << o.quiet << " url=" << o.url << " dns=" << o.dns
      << " ipv=" << o.ipv << " timeout=" << o.timeout << " pause=" << o.pauseBetweenReqMs
      << " retries=" << o.retries << " skipVerify=" << o.skipVerify << "}";
}

namespace {

const std::string kProgram = "/opt/bin/tamsevo";

const std::string kOptionList =
    "  -?\tdisplays help\n"
    "  -d string\n"
    "    \tdns-over-https resolver\n"
    "  -p int\n"
    "    \tpause between the requests, in milliseconds (default 10)\n"
    "  -q\tactivates quiet mode\n"
    "  -r int\n"
    "    \tnumber of retries on request failure (default 3)\n"
    "  -s\twhether to skip certificate validation or not\n"
    "  -t int\n"
    "    \ttimeout before treating request as an error, in seconds (default 1)\n"
    "  -u string\n"
    "    \turl to process\n"
    "  -v int\n"
    "    \tip version; either 4 or 6 (default 4)\n";

// Has to stay below kOptionList: objects of one file are initialised in the order of their
// definitions, and the reverse order would read a string not yet built.
const std::string kUsage = "Usage of /opt/bin/tamsevo:\n" + kOptionList;

const std::string kExample =
    " EXAMPLE: tamsevo -d https://dns.example.net/dns-query -u www.example.org\n\n";

// The shape of a parse failure on standard error: the message on its own line, then the full
// usage.
std::string failure(const std::string& message) {
  return message + "\n" + kUsage;
}

// Lets a case state just what differs from the defaults, so a changed default needs no edit in the
// table.
template <typename Change>
Options defaultsWith(Change change) {
  Options options;
  change(options);
  return options;
}

TEST(OptionTextTest, OptionListUsageAndExampleAreExact) {
  EXPECT_EQ(optionListText(), kOptionList);
  EXPECT_EQ(usageText(kProgram), kUsage);
  // The example line shows the program's base name, whereas the usage text above keeps the whole
  // path.
  EXPECT_EQ(exampleLine("C:\\Tools\\tamsevo.exe"),
            " EXAMPLE: tamsevo.exe -d https://dns.example.net/dns-query -u www.example.org\n\n");
}

// Holds only while no test in this process sets the flag variables, which is why
// SetsTheFlagVariables parses in a child.
TEST(OptionsTest, DefaultsOfTheFlagVariables) {
  EXPECT_FALSE(flagHelp);
  EXPECT_FALSE(flagQuiet);
  EXPECT_EQ(flagURL, "");
  EXPECT_EQ(flagDNS, "");
  EXPECT_EQ(flagIPv, 4);
  EXPECT_EQ(flagTimeout, 1);
  EXPECT_EQ(flagPauseBetweenReqMs, 10);
  EXPECT_EQ(flagRetries, 3);
  EXPECT_FALSE(flagSkipVerify);
}

TEST(ParseArgumentsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program's path
    // Empty when the program is to go on; 0 after help or usage, 2 after a parse failure.
    std::optional<int> exitStatus;
    std::string standardOutput;
    std::string standardError;
    // Compared after failures too: options read before the faulty one keep their values, as in "-q
    // -u", where quiet is set although -u lacks its argument.
    Options options;
    std::vector<std::string> leftovers;
  };
  const Options defaults;
  // Help comes in two forms. With no arguments or -?, the example goes to standard output and the
  // bare option list to standard error; -h and -help, which are not in the list, print the usage
  // to standard error alone. Both end with 0.
  const Case cases[] = {
      {"no arguments shows help", {}, 0, kExample, kOptionList, defaults, {}},
      {"-? with other options shows help",
       {"-?", "-v", "6"},
       0,
       kExample,
       kOptionList,
       defaultsWith([](Options& o) {
         // The remaining arguments are still parsed after -?, so -v 6 takes effect, and an
         // undefined option after -? turns help into a failure.
         o.help = true;
         o.ipv = 6;
       }),
       {}},
      {"-? then an undefined option fails first",
       {"-?", "-x"},
       2,
       "",
       failure("flag provided but not defined: -x"),
       defaultsWith([](Options& o) { o.help = true; }),
       {}},
      {"-?=false alone shows no help", {"-?=false"}, std::nullopt, "", "", defaults, {}},
      {"-h prints usage", {"-h"}, 0, "", kUsage, defaults, {}},
      {"--help prints usage", {"--help"}, 0, "", kUsage, defaults, {}},
      {"-help=value prints usage", {"-help=1"}, 0, "", kUsage, defaults, {}},
      {"--h=value prints usage", {"--h=x"}, 0, "", kUsage, defaults, {}},
      {"-H is undefined",
       {"-H"},
       2,
       "",
       failure("flag provided but not defined: -H"),
       defaults,
       {}},
      {"undefined option",
       {"-x"},
       2,
       "",
       failure("flag provided but not defined: -x"),
       defaults,
       {}},
      {"undefined option names no value",
       {"-x=1"},
       2,
       "",
       failure("flag provided but not defined: -x"),
       defaults,
       {}},
      {"-Q is undefined",
       {"-Q"},
       2,
       "",
       failure("flag provided but not defined: -Q"),
       defaults,
       {}},
      {"text option without argument",
       {"-q", "-u"},
       2,
       "",
       failure("flag needs an argument: -u"),
       defaultsWith([](Options& o) { o.quiet = true; }),
       {}},
      {"integer option without argument",
       {"--t"},
       2,
       "",
       failure("flag needs an argument: -t"),
       defaults,
       {}},
      {"text option takes a dash argument",
       {"-u", "-d"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) { o.url = "-d"; }),
       {}},
      {"text option takes -- as its value",
       {"-d", "--", "-q"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) {
         // A text option takes the next argument whatever it looks like. Here "--" is consumed as
         // the value and does not end the options, so the -q after it is still read.
         o.dns = "--";
         o.quiet = true;
       }),
       {}},
      {"text value after = keeps further =",
       {"-u=a=b", "-d="},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) { o.url = "a=b"; }),
       {}},
      {"boolean with bad value",
       {"-q=yes"},
       2,
       "",
       failure("invalid boolean value \"yes\" for -q: parse error"),
       defaults,
       {}},
      {"boolean with empty value",
       {"-s="},
       2,
       "",
       failure("invalid boolean value \"\" for -s: parse error"),
       defaults,
       {}},
      {"boolean values T and 0",
       {"-q=T", "-s=0"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) { o.quiet = true; }),
       {}},
      {"boolean never takes the next argument",
       {"-s", "false"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) { o.skipVerify = true; }),
       {"false"}},
      {"integer in octal and hexadecimal",
       {"-p", "010", "-r", "0x10"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) {
         // A leading 0 selects octal, so "010" is 8, and "0x10" is 16. By the same rule "08" in
         // the next case is refused, 8 being no octal digit.
         o.pauseBetweenReqMs = 8;
         o.retries = 16;
       }),
       {}},
      {"integer 08 is no number",
       {"-p", "08"},
       2,
       "",
       failure("invalid value \"08\" for flag -p: parse error"),
       defaults,
       {}},
      {"integer word",
       {"-p=ten"},
       2,
       "",
       failure("invalid value \"ten\" for flag -p: parse error"),
       defaults,
       {}},
      {"integer beyond 64 bits",
       {"-t", "9223372036854775808"},
       2,
       "",
       failure("invalid value \"9223372036854775808\" for flag -t: value out of range"),
       defaults,
       {}},
      {"integer value is quoted with escapes",
       {"-v", "6\n"},
       2,
       "",
       failure("invalid value \"6\\n\" for flag -v: parse error"),
       defaults,
       {}},
      {"negative integer as next argument",
       {"-p", "-5"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) { o.pauseBetweenReqMs = -5; }),
       {}},
      {"three dashes", {"---q"}, 2, "", failure("bad flag syntax: ---q"), defaults, {}},
      {"dash and equals", {"-=q"}, 2, "", failure("bad flag syntax: -=q"), defaults, {}},
      {"two dashes and equals", {"--=q"}, 2, "", failure("bad flag syntax: --=q"), defaults, {}},
      {"two dashes name the same option",
       {"--q"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) { o.quiet = true; }),
       {}},
      {"a word ends the options", {"word", "-q"}, std::nullopt, "", "", defaults, {"word", "-q"}},
      {"a lone dash ends the options", {"-", "-q"}, std::nullopt, "", "", defaults, {"-", "-q"}},
      {"-- is consumed and ends the options",
       {"-q", "--", "-s"},
       std::nullopt,
       "",
       "",
       defaultsWith([](Options& o) { o.quiet = true; }),
       {"-s"}},
      {"the last occurrence wins", {"-v", "6", "-v", "4"}, std::nullopt, "", "", defaults, {}},
      {"every option",
       {"-q", "-s", "-u", "www.example.org", "-d", "tls://127.0.0.1", "-v=6", "-t=5", "-p", "0",
        "-r", "-1"},
       std::nullopt,
       "",
       "",
       Options{false, true, "www.example.org", "tls://127.0.0.1", 6, 5, 0, -1, true},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program's path comes first, as in argv, because the usage text is made from it; parsing
    // starts at the second element.
    std::vector<std::string> args = {kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParseOutcome outcome = parseArguments(args);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    EXPECT_EQ(outcome.standardOutput, c.standardOutput);
    EXPECT_EQ(outcome.standardError, c.standardError);
    EXPECT_EQ(outcome.options, c.options);
    // The words left once the options end. "-- -s" leaves just "-s", since "--" is dropped, while
    // a plain word or a lone dash that ends the options is kept. In "-s false" the boolean does
    // not take the next argument, so "false" ends up here.
    EXPECT_EQ(outcome.leftovers, c.leftovers);
  }
}

TEST(ParseCommandLineTest, ErrorGoesToStandardErrorWithStatusTwo) {
  std::string program = kProgram;
  std::string option = "-x";
  // argv needs writable characters, so it points into the local strings rather than at literals,
  // and it ends with a null pointer as main's does.
  char* argv[] = {program.data(), option.data(), nullptr};
  // 99 stands for a parse that wants the program to go on, so that outcome cannot pass for the
  // expected 2.
  EXPECT_EXIT(_exit(parseCommandLine(2, argv).value_or(99)), testing::ExitedWithCode(2),
              testing::Eq(failure("flag provided but not defined: -x")));
}

TEST(ParseCommandLineTest, SetsTheFlagVariables) {
  std::vector<std::string> args = {kProgram, "-q", "-u", "www.example.org", "-v", "6", "-s"};
  std::vector<char*> argv;
  // The pointers stay valid because args is not changed after this loop.
  for (std::string& arg : args) argv.push_back(arg.data());
  // In a child process, so the flags of this process keep their defaults.
  EXPECT_EXIT(
      {
        bool ended = parseCommandLine(static_cast<int>(argv.size()), argv.data()).has_value();
        bool set = flagQuiet && flagURL == "www.example.org" && flagIPv == 6 && flagSkipVerify &&
                   !flagHelp && flagDNS.empty() && flagTimeout == 1;
        _exit(!ended && set ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
}

TEST(ParseIntegerTest, Values) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // The sign comes before the base prefix, so "-0x10" is -16. An underscore may stand between
  // digits or right after a prefix, and a leading 0 counts as one: "0_7" is octal 7. The smallest
  // value has a magnitude one above the largest, so reading it as a positive int64_t and then
  // negating it would fail.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"42", 42},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0Xff", 255},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B1", 1},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> result = parseInteger(c.text);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, c.value);
  }
}

TEST(ParseIntegerTest, Failures) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // An underscore needs a digit after it and a digit or prefix before it, which rules out "0_",
  // "1__0" and "_1". Blanks, a second sign and fractions are refused as well. "0x8000000000000000"
  // is 2^63, one past the largest value; it must be reported and not wrap to a negative number.
  // "18446744073709551616" is 2^64, which overflows even an unsigned 64-bit accumulator.
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"08", "parse error"},
      {"0o8", "parse error"},
      {"0b2", "parse error"},
      {"0x", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"ten", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"-_1", "parse error"},
      {"1_", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.0", "parse error"},
      {"+-1", "parse error"},
      {"1e3", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      // The overflow is met before the character that is no digit.
      {"99999999999999999999x", "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> result = parseInteger(c.text);
    // The streamed value is evaluated only when the assertion fails, that is, when a result exists
    // to be read.
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(result.error().message(), c.reason);
  }
}

TEST(ParseBooleanTest, AcceptedAndRejectedWords) {
  // Case matters: a word is accepted in lower case, in upper case or with a capital first letter,
  // so "tRUE" is among the rejected words below.
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> result = parseBoolean(word);
    ASSERT_TRUE(result.ok()) << word;
    EXPECT_TRUE(*result) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> result = parseBoolean(word);
    ASSERT_TRUE(result.ok()) << word;
    EXPECT_FALSE(*result) << word;
  }
  // Numbers other than 0 and 1 are no booleans, and surrounding blanks are not trimmed.
  for (const char* word : {"", "yes", "tRUE", "2", " true", "on"}) {
    Result<bool> result = parseBoolean(word);
    ASSERT_FALSE(result.ok()) << word;
    EXPECT_EQ(result.error().message(), "parse error");
  }
}

}  // namespace
}  // namespace tamsevo
