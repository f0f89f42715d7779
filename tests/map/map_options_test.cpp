/*
 * Checks how the command line of the map program is parsed, without running a map. Each test hands
 * over a full argument list, program path first, and reads the result: an exit status if the
 * program should end at once, the text to print, or the options to run with. The tests cover
 * accepted and refused values, the sorting of bare names into domains and resolvers, the defaults,
 * and the help's list of exit statuses.
 */
#include "tamsevo/map/map_options.h"

#include <gtest/gtest.h>

#include "tamsevo/map/map_program.h"

namespace tamsevo {
namespace {

TEST(MapOptionsTest, ValuesAndUsageErrors) {
  // An empty status means that parsing succeeded and the map should run; 0 is for help and
  // version, 2 for a usage error. The limits show in pairs: a rate of 0 is accepted but -1 is not,
  // while -j refuses 0. A refine length of 24 passes and 129, longer than an IPv6 address, does
  // not.
  struct Case {
    std::vector<std::string> args;  // after the program's path
    std::optional<int> status;
  } cases[] = {
      {{"example.test"}, std::nullopt},
      {{"-t",        "aaaa",    "-g",           "10.0.0.0/8/16",
        "-f",        "csv",     "-o",           "out.csv",
        "-r",        "0",       "-j",           "64",
        "--timeout", "5",       "--retries",    "0",
        "-kq",       "--prune", "example.test", "127.0.0.1:53"},
       std::nullopt},
      {{}, 2},
      {{"-t", "MX", "example.test"}, 2},
      {{"-f", "xml", "example.test"}, 2},
      {{"-j", "0", "example.test"}, 2},
      {{"-r", "-1", "example.test"}, 2},
      {{"--retries", "x", "example.test"}, 2},
      {{"--unknown", "example.test"}, 2},
      {{"-R", "127.0.0.1"}, 2},  // no domain
      {{"--check-scope", "0", "--prune", "example.test"}, 2},
      {{"--refine", "129", "example.test"}, 2},
      {{"--layout", "hilbert", "-g", "10.0.0.0/8/16", "example.test"}, std::nullopt},
      {{"--layout", "spiral", "example.test"}, 2},
      {{"--check-scope", "3", "--prune", "--seed", "7", "--refine", "24", "-o", "x",
        "--resume", "example.test"},
       std::nullopt},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"/usr/bin/tamsevo-map"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MapParse parse = parseMapArguments(args);
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    EXPECT_EQ(parse.exitStatus, c.status) << joined << parse.standardError;
    // A usage error must also say something on standard error, whatever the wording.
    if (c.status == 2) {
      EXPECT_FALSE(parse.standardError.empty()) << joined;
    }
  }
}

TEST(MapOptionsTest, DomainsAndResolvers) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> domains;
    std::vector<std::string> resolvers;
    std::string domainsFile;
  } cases[] = {
      {{"a.test"}, {"a.test"}, {}, ""},
      // Without -R the last of two or more names is the resolver...
      {{"a.test", "127.0.0.1"}, {"a.test"}, {"127.0.0.1"}, ""},
      {{"a.test", "b.test", "127.0.0.1"}, {"a.test", "b.test"}, {"127.0.0.1"}, ""},
      // ...and with a domains file, the one name is.
      {{"-i", "names.txt", "127.0.0.1"}, {}, {"127.0.0.1"}, "names.txt"},
      {{"-i", "names.txt"}, {}, {}, "names.txt"},
      // With -R every name is a domain, and -R comes again for more resolvers.
      {{"-R", "127.0.0.1", "a.test", "b.test"}, {"a.test", "b.test"}, {"127.0.0.1"}, ""},
      {{"-R", "127.0.0.1", "-R", "tls://[::1]", "a.test"},
       {"a.test"},
       {"127.0.0.1", "tls://[::1]"},
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"tamsevo-map"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MapParse parse = parseMapArguments(args);
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    // Stops at a refused command line, since its options would say nothing about how the names
    // were sorted.
    ASSERT_FALSE(parse.exitStatus) << parse.standardError;
    EXPECT_EQ(parse.options.domains, c.domains);
    EXPECT_EQ(parse.options.resolvers, c.resolvers);
    EXPECT_EQ(parse.options.domainsFile, c.domainsFile);
  }
}

TEST(MapOptionsTest, DefaultsAndGivenValues) {
  const MapOptions defaults = parseMapArguments({"tamsevo-map", "example.test"}).options;
  EXPECT_EQ(defaults.domains, std::vector<std::string>{"example.test"});
  EXPECT_TRUE(defaults.resolvers.empty());
  EXPECT_EQ(defaults.type, "A");
  EXPECT_EQ(defaults.grid, "default");
  EXPECT_EQ(defaults.format, "jsonl");
  EXPECT_EQ(defaults.rate, 200);
  EXPECT_EQ(defaults.parallel, 26);
  EXPECT_EQ(defaults.timeout, 2);
  EXPECT_EQ(defaults.retries, 2);
  EXPECT_EQ(defaults.layout, "rows");
  EXPECT_FALSE(defaults.insecure || defaults.prune || defaults.quiet || defaults.verbose);

  // The type is given in lower case and expected in upper case, -kq sets two flags at once, and
  // the second bare name becomes the resolver as there is no -R.
  const MapOptions given = parseMapArguments({"tamsevo-map", "-t", "aaaa", "-j", "64", "-kq",
                                              "--prune", "example.test", "tls://127.0.0.1:853"})
                               .options;
  EXPECT_EQ(given.type, "AAAA");
  EXPECT_EQ(given.parallel, 64);
  EXPECT_TRUE(given.insecure && given.quiet && given.prune);
  EXPECT_EQ(given.domains, std::vector<std::string>{"example.test"});
  EXPECT_EQ(given.resolvers, std::vector<std::string>{"tls://127.0.0.1:853"});

  const MapParse version = parseMapArguments({"tamsevo-map", "--version"});
  EXPECT_EQ(version.standardOutput, "tamsevo-map v0.1\n");
}

// The help's list of exit statuses names each status the program ends with, in order.
TEST(MapOptionsTest, HelpListsTheExitStatuses) {
  const MapParse help = parseMapArguments({"tamsevo-map", "--help"});
  ASSERT_EQ(help.exitStatus, 0);
  const std::string& text = help.standardOutput;
  size_t at = text.find("\nExit status:\n");
  ASSERT_NE(at, std::string::npos) << text;
  // Each search starts where the last match began, so a status listed out of order is not found.
  // Starting at the match rather than after it matters for the first row, whose leading newline is
  // the one that ends the heading. The two spaces after the number keep a status such as 1 from
  // matching a longer number that begins with it.
  for (int status : {kMapDone, kMapInterrupted, kMapUsage, kMapNoReply}) {
    at = text.find("\n  " + std::to_string(status) + "  ", at);
    ASSERT_NE(at, std::string::npos) << "status " << status << " in\n" << text;
  }
}

}  // namespace
}  // namespace tamsevo
