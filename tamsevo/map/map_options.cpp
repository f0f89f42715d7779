/*
 * Turns the words of a tamsevo-map command line into a MapParse: either the options of a run, or
 * an exit status with the texts to print. parseMapArguments builds a CLI11 app, declare ties its
 * options to fields of the MapOptions inside that same MapParse, and the parse fills them through
 * those ties. What the option table cannot express is settled after the parse: which positional
 * word is the resolver, and whether there is a domain at all. The grid, the shard and combinations
 * of options are not judged here but in planRun, before the first query.
 */
#include "tamsevo/map/map_options.h"

#include <CLI/CLI.hpp>
#include <utility>

#include "tamsevo/base/program_name.h"
#include "tamsevo/map/command_line.h"

namespace tamsevo {
namespace {

constexpr int64_t kMostParallel = 1024;
constexpr int64_t kMostRetries = 100;
constexpr int64_t kLongestTimeout = 3600;
// The run spaces its starts by one second divided by the rate, in whole nanoseconds. This bound
// still gives 100 ns; a rate above 1,000,000,000 would give 0, which means no spacing.
constexpr int64_t kMostRate = 10'000'000;
constexpr int64_t kLeastEdnsSize = 512;
// The largest 16-bit number: settingsOf casts the size to uint16_t, so a higher bound here would
// let 65536 arrive there as 0.
constexpr int64_t kMostEdnsSize = 65535;
constexpr int64_t kMostChecks = 4096;
// The bits of an IPv6 address. The family of the grid plays no part in this check.
constexpr int64_t kMostPrefix = 128;

// A whole number from `least` to `most`, said in those words when it is not.
CLI::Validator within(int64_t least, int64_t most) {
  // Captured by value below, because the validator lives on in the app after this call has
  // returned.
  const std::string range = std::to_string(least) + " to " + std::to_string(most);
  return CLI::Validator(
      [least, most, range](std::string& value) -> std::string {
        int64_t number = 0;
        // The conversion fails on text that is no number and on one too large for int64_t, so the
        // bounds are compared only with a number really read. With within(1, 1024), "0", "1025"
        // and "x" are all refused in the same words.
        if (!CLI::detail::lexical_cast(value, number) || number < least || number > most) {
          return "takes a whole number from " + range + ", not \"" + value + "\"";
        }
        // CLI11 reads an empty string as accepted and any other as the error's text.
        return {};
      },
      "from " + range);
}

// Binds options by reference, so `options` must stay in place until the parse is over. A field
// whose option is not given keeps the default it has in MapOptions.
void declare(CLI::App& app, MapOptions& options) {
  // Collects every positional word, a trailing resolver included; parseMapArguments moves that one
  // out afterwards.
  app.add_option("DOMAIN", options.domains,
                 "the names whose addresses are asked for, one after the other; without -R, "
                 "the last of two or more (or of one, with -i) is the RESOLVER: an address as "
                 "tamsevo -d takes it (udp, tcp, tls, https, h3, quic, sdns)");
  app.add_option("-i,--domains", options.domainsFile,
                 "more names, one a line (# comments), after those of the command line");
  // An option bound to a vector would otherwise go on taking the words after it: in "-R r1
  // a.example" the domain would become a second resolver. Each -R takes one value.
  app.add_option("-R,--resolver", options.resolvers,
                 "a resolver to ask, again for more; default: the first system resolver (below)")
      ->allow_extra_args(false);
  // "aaaa" passes the check but stays as typed. It is put in capitals after the parse, since
  // settingsOf compares with "AAAA" exactly and takes anything else as A.
  app.add_option("-t,--type", options.type, "A or AAAA")
      ->check(CLI::IsMember({"A", "AAAA"}, CLI::ignore_case))
      ->capture_default_str();
  app.add_option("-g,--grid", options.grid,
                 "default (676 a.b.0.0/16), CIDR/LEN (every /LEN network in CIDR) or @FILE "
                 "(one CIDR a line)")
      ->capture_default_str();
  // Case matters here: planRun takes any text other than "csv" as JSON Lines, so this check is
  // what keeps "CSV" from silently choosing the wrong format.
  app.add_option("-f,--format", options.format, "jsonl or csv")
      ->check(CLI::IsMember({"jsonl", "csv"}))
      ->capture_default_str();
  declareOutputs(app, {&options.output, &options.svg, &options.html, &options.layout});
  app.add_option("-r,--rate", options.rate, "lookups started per second at most; 0: no limit")
      ->check(within(0, kMostRate))
      ->capture_default_str();
  app.add_option("-j,--parallel", options.parallel, "lookups in flight at once")
      ->check(within(1, kMostParallel))
      ->capture_default_str();
  // 0 cannot be given, so a 0 in the field means the option was absent, and settingsOf then leaves
  // the transport's own default alone.
  app.add_option("-c,--connections", options.connections,
                 "connections per resolver that carry the lookups: DoT, DoH over HTTP/2 and DoQ "
                 "put many queries on each (default 1); DoH over HTTP/1.1 or HTTP/3, DNSCrypt "
                 "and plain DNS over TCP one at a time (default -j; fewer leaves fewer lookups "
                 "in flight); lowered to -j; plain DNS over UDP ignores it")
      ->check(within(1, kMostParallel))
      ->default_str("");  // no number: the default depends on the transport
  app.add_option("--timeout", options.timeout, "seconds before an exchange fails (0: below)")
      ->check(within(0, kLongestTimeout))
      ->capture_default_str();
  app.add_option("--retries", options.retries, "further attempts after a failed exchange")
      ->check(within(0, kMostRetries))
      ->capture_default_str();
  app.add_option("--edns-size", options.ednsSize,
                 "the UDP payload size the queries offer (EDNS), in octets")
      ->check(within(kLeastEdnsSize, kMostEdnsSize))
      ->capture_default_str();
  app.add_flag("-k,--insecure", options.insecure, "no certificate checks");
  app.add_flag("--prune", options.prune,
               "do not ask subnets that an earlier reply's scope already covers");
  // The range starts at 1, so 0 stands for "not given"; checkCombinations relies on that when it
  // asks for --prune. --refine works the same way.
  app.add_option("--check-scope", options.checkScope,
                 "with --prune, ask K of the subnets each covering reply claims, to test it")
      ->check(within(1, kMostChecks));
  app.add_option("--seed", options.seed, "picks the subnets --check-scope asks")
      ->capture_default_str();
  app.add_option("--refine", options.refineTo,
                 "split a cell whose reply's scope is longer than its prefix into networks of "
                 "that scope, at most MAXLEN bits long, and ask those")
      ->check(within(1, kMostPrefix));
  // Kept as plain text: the I/N form, and N against the size of the grid, are checked in planRun
  // once the grid is known.
  app.add_option("--shard", options.shard,
                 "I/N: ask only the I-th of N interleaved shards of the run, into -o FILE (and "
                 "FILE.shard.json); tamsevo-map merge joins them");
  app.add_flag("--resume", options.resume,
               "keep the whole records already in the -o file and ask only what is missing");
  app.add_flag("--keep-going", options.keepGoing,
               "ask every subnet even when the first lookups all fail the same way");
  app.add_flag("-q,--quiet", options.quiet, "no progress line");
  app.add_flag("-v,--verbose", options.verbose,
               "show the transports' notices (time-outs, closed connections) on standard error");
  // The exit statuses told here repeat the constants of map_program.h and have to change together
  // with them.
  app.footer(
      "Without RESOLVER, the first system resolver is asked over plain DNS: the lowest address\n"
      "among the name servers of /etc/resolv.conf, IPv4 before IPv6 (127.0.0.1:53 when there\n"
      "is none); on Windows, of the DNS servers of the adapters that are up with a gateway.\n"
      "\n"
      "--timeout 0 leaves connecting and name lookups to the system's limits and bounds what\n"
      "has none by a fixed time: plain DNS 2 s an exchange, QUIC 10 s, a TLS query 10 s; an\n"
      "HTTPS request has no limit of its own.\n"
      "\n"
      "Exit status:\n"
      "  0  the grid is done (failed subnets carry their error)\n"
      "  1  a signal ended the run, the records or pictures could not be written, or this\n"
      "     machine ran out of what lookups need (descriptors); also when the reader of the\n"
      "     records goes away (| head), quietly\n"
      "  2  an unusable command line or input (domain, resolver, grid, output files),\n"
      "     found before a single query\n"
      "  3  not one subnet got a reply, or the first 32 lookups (all of a smaller grid) all\n"
      "     failed the same way; --keep-going asks every subnet all the same\n"
      "\n"
      "tamsevo-map merge [-o FILE] [--svg FILE] [--html FILE] [--layout L] SHARD... joins the\n"
      "records files of every shard of a run into the run's own records, in its order.\n"
      "\n"
      "The manual page tamsevo-map(1) says more.");
}

}  // namespace

MapParse parseMapArguments(const std::vector<std::string>& args) {
  MapParse parse;
  // An empty argument list has no front() to read, so the name falls back to a fixed one.
  const std::string program = args.empty() ? "tamsevo-map" : baseName(args.front());
  CLI::App app(
      "Asks resolvers for domains' addresses from every client subnet of a grid and writes "
      "one record per subnet, domain and resolver.",
      program);
  app.set_version_flag("--version", std::string("tamsevo-map v") + kProductVersion);
  // Has to come before declare: CLI11 copies these defaults into an option at the moment it is
  // added.
  app.option_defaults()->always_capture_default();
  declare(app, parse.options);
  // The program's path is left out. The size test keeps begin() + 1 from stepping past the end of
  // an empty list; with no arguments both iterators are end() and words is empty.
  const std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  // A value here means the command line ends the program, for help, the version or a usage error.
  // The options may be only partly filled then, so none of the steps below run.
  if (auto end = parseCommandLine(app, words, "tamsevo-map")) {
    parse.exitStatus = end->exitStatus;
    parse.standardOutput = std::move(end->standardOutput);
    parse.standardError = std::move(end->standardError);
    return parse;
  }
  // Without -R, the last of two or more names (or of one, with a domains file) is the resolver.
  MapOptions& options = parse.options;
  // "a.example b.example r" gives two domains and the resolver r, and "-i FILE r" gives the
  // resolver r alone. A single word without -i stays a domain, and with -R every word does.
  if (options.resolvers.empty() &&
      (options.domains.size() >= 2 ||
       (options.domains.size() == 1 && !options.domainsFile.empty()))) {
    // Copied before it is popped, as back() refers into the vector.
    options.resolvers.push_back(options.domains.back());
    options.domains.pop_back();
  }
  // Tested after the resolver was moved out, so it sees the real domains. With -i an empty list is
  // fine here; domainsOf reports a file that holds none.
  if (options.domains.empty() && options.domainsFile.empty()) {
    parse.exitStatus = 2;
    parse.standardError =
        "tamsevo-map: DOMAIN is required (or -i FILE)\nRun with --help for more information.\n";
    return parse;
  }
  // IsMember with ignore_case keeps the text as given.
  for (char& c : parse.options.type)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // exitStatus is still empty, which marks this parse as a run rather than an end.
  return parse;
}

}  // namespace tamsevo
