/*
 * Turns the benchmark's command line into a LoadOptions and holds the help text that describes it.
 * parse_load_options walks the arguments once, left to right, writing over the defaults as it
 * goes, so a later option overrides an earlier one; rules that tie options together are checked
 * only after the walk. Plain numbers go through parse_count and times through parse_seconds, while
 * comma lists are cut up by split and then checked part by part. Bad input ends in a UsageError
 * naming the option, so the caller never receives half-filled options.
 */
#include "load_options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace npc::load {
namespace {

// Accepts decimal digits only and takes both bounds as allowed values. Callers cast the result to
// int or unsigned, so the `max` they pass must fit the narrower type.
std::size_t parse_count(const std::string& option, const std::string& text, std::size_t min, std::size_t max) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that doesn't fit, so the end pointer must be compared
  // too: "5x" parses as 5 with one character left over and is refused. "-1" fails outright because
  // the type is unsigned, and a number too large for size_t is reported through `ec`.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                     ", not \"" + text + "\"");
  }
  return value;
}

// `max` is in whole seconds: the error message casts it to int and would drop a fraction.
std::chrono::milliseconds parse_seconds(const std::string& option, const std::string& text, double max) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The empty check matters here: strtod reads "" as 0 with `end` on the terminator, which would
  // pass as zero seconds. strtod also accepts "nan" and "inf"; NaN compares false with both
  // bounds, so only isfinite stops it.
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 || value > max) {
    throw UsageError(option + " needs a number of seconds from 0 to " + std::to_string(static_cast<int>(max)) +
                     ", not \"" + text + "\"");
  }
  // Rounds to the nearest millisecond: "1.5" gives 1500 ms, and "0.0004" gives 0 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::llround(value * 1000)));
}

// Cuts at every comma and keeps empty parts, so "1,,4" yields "1", "" and "4", and the number
// lists then fail in parse_count instead of silently skipping the gap.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == ',') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  // The last part has no comma after it, so it is added here. An empty text therefore still yields
  // one empty part, never an empty list.
  parts.push_back(part);
  return parts;
}

}  // namespace

// Returns a string literal, which the caller must not free. The defaults and the --quick values
// are written out by hand, so a change to either has to be repeated in this text.
const char* load_usage() {
  return "usage: npc-recall-load [options]\n"
         "  --service PATH        the service binary (default build/npc-recall)\n"
         "  --fake-llm PATH       the model stand-in (default: npc-recall-fake-llm beside the service)\n"
         "  --delay-ms D          the stand-in's delay before every answer (default 50)\n"
         "  --dimension N         embedding length (default 1536)\n"
         "  --clients LIST        client counts, one pair each, e.g. 1,16,256 (the default)\n"
         "  --routes LIST         of chat-save, chat-nosave, prompt-save, save (default: all four)\n"
         "  --reply-source S      response source of the chat runs: llama or openai (default llama)\n"
         "  --memories M          memories seeded per pair (default 1000; 100 for 256 clients or more)\n"
         "  --warmup S            seconds at the start of a run that are not measured (default 3)\n"
         "  --duration S          seconds the measured window lasts at least (default 10)\n"
         "  --min-requests K      measured requests every client makes at least (default 20)\n"
         "  --max-run S           hard limit of one run, in seconds (default 180)\n"
         "  --commit-seconds S    length of the durable-commit ceiling measurement (default 3; 0 skips)\n"
         "  --client-threads T    threads of the HTTP clients (default 2)\n"
         "  --seed-threads T      threads that seed the stores (default: one per core)\n"
         "  --work-dir DIR        the service's working directory (default: a fresh temporary one);\n"
         "                        it must not hold stores of the benchmark's pairs yet\n"
         "  --keep                keep the working directory (its path is printed)\n"
         "  --quick               a short check: clients 1,4, 200 memories, 2 s windows, 5 requests\n"
         "  --trace-turns LIST    one pass per value of NPC_RECALL_TRACE_TURNS, e.g. 0,20, and the\n"
         "                        ratios of each pass to the first (default: one pass, the default)\n"
         "  --backend B           sqlite (the default) or postgres: a PostgreSQL 15 server of the\n"
         "                        benchmark's own, with pgbench's one-row insert at each client count\n"
         "                        before and after the runs (as long as --commit-seconds, at least 1 s)\n"
         "  --instances LIST      each run with 1 and/or 2 services on the one database, e.g. 1,2\n"
         "                        (default 1; 2 needs --backend postgres; skipped below 2 clients)\n"
         "  --nginx PATH          after each client count's runs, the nginx anchor at that count: nginx\n"
         "                        (e.g. /usr/sbin/nginx) as a keep-alive reverse proxy to the stand-in, its\n"
         "                        CPU per proxied request beside the service's (nginx on 127.0.0.1:7779)\n"
         "  --memory-report       only measure the service's memory: seed, open every pair, print RSS\n"
         "  --report-pairs P      pairs of --memory-report (default 100)\n"
         "  --report-memories M   memories per pair of --memory-report (default 1000)\n"
         "  --population N        the population run: save one line each to N new pairs while the hot\n"
         "                        set chats (chat save=false), under a hard descriptor limit\n"
         "  --hot-pairs H         pairs of the population run's hot set, one client each (default 256)\n"
         "  --cold-clients C      clients saving to the new pairs (default 32)\n"
         "  --descriptor-limit L  the service's hard descriptor limit in that run (default 1024)\n"
         "  --cache-run P         the cache run: one client saves to P pairs drawn at random, under a cache\n"
         "                        of them all, of a half and of a third (--memories each, default 200)\n"
         "  --help                this text\n";
}

LoadOptions parse_load_options(const std::vector<std::string>& arguments) {
  LoadOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Takes the next argument as the option's value and moves `i` past it, so call it exactly once
    // per option. Whatever follows is taken, even if it starts with dashes: "--service --quick"
    // sets the service path to "--quick". `option` was bound before the step, so error messages
    // still name the option.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
      return arguments[++i];
    };
    if (option == "--help" || option == "-h") {
      // Parsing goes on after this, so a bad option later on the line still throws.
      options.help = true;
    } else if (option == "--service") {
      options.service = value();
    } else if (option == "--fake-llm") {
      options.fake_llm = value();
    } else if (option == "--delay-ms") {
      options.delay_ms = static_cast<int>(parse_count(option, value(), 0, 60000));
    } else if (option == "--dimension") {
      options.dimension = static_cast<int>(parse_count(option, value(), 1, 65536));
    } else if (option == "--clients") {
      // Clearing first makes the given list replace the default, or an earlier list, instead of
      // adding to it.
      options.client_counts.clear();
      for (const std::string& part : split(value())) options.client_counts.push_back(parse_count(option, part, 1, 4096));
    } else if (option == "--trace-turns") {
      options.trace_turns.clear();
      for (const std::string& part : split(value())) options.trace_turns.push_back(parse_count(option, part, 0, 1000));
    } else if (option == "--routes") {
      options.variants.clear();
      for (const std::string& part : split(value())) {
        // Left unset here and read only once parse_variant has returned true.
        RouteVariant variant;
        if (!parse_variant(part, variant)) {
          throw UsageError(option + ": unknown route \"" + part + "\" (chat-save, chat-nosave, prompt-save, save)");
        }
        options.variants.push_back(variant);
      }
    } else if (option == "--reply-source") {
      options.reply_source = value();
      if (options.reply_source != "llama" && options.reply_source != "openai") {
        throw UsageError(option + " is llama or openai, not \"" + options.reply_source + "\"");
      }
    } else if (option == "--memories") {
      options.memories_per_pair = parse_count(option, value(), 0, 1000000);
    } else if (option == "--warmup") {
      options.warmup = parse_seconds(option, value(), 3600);
    } else if (option == "--duration") {
      options.duration = parse_seconds(option, value(), 3600);
    } else if (option == "--min-requests") {
      options.min_requests = parse_count(option, value(), 0, 1000000);
    } else if (option == "--max-run") {
      options.max_run = parse_seconds(option, value(), 3600);
    } else if (option == "--commit-seconds") {
      options.commit_time = parse_seconds(option, value(), 600);
    } else if (option == "--client-threads") {
      options.client_threads = static_cast<unsigned>(parse_count(option, value(), 1, 64));
    } else if (option == "--seed-threads") {
      options.seed_threads = static_cast<unsigned>(parse_count(option, value(), 1, 256));
    } else if (option == "--nginx") {
      options.nginx = value();
    } else if (option == "--work-dir") {
      options.work_dir = value();
    } else if (option == "--keep") {
      options.keep_work_dir = true;
    } else if (option == "--quick") {
      // A preset that overwrites these fields where it stands: "--quick --clients 2,8" runs 2 and
      // 8 clients with the other quick values, while "--clients 2,8 --quick" runs 1 and 4.
      options.client_counts = {1, 4};
      options.memories_per_pair = 200;
      options.warmup = std::chrono::milliseconds(500);
      options.duration = std::chrono::milliseconds(2000);
      options.min_requests = 5;
      options.max_run = std::chrono::seconds(60);
      options.commit_time = std::chrono::milliseconds(1000);
      options.report_pairs = 4;
      options.report_memories = 200;
    } else if (option == "--memory-report") {
      options.memory_report = true;
    } else if (option == "--report-pairs") {
      options.report_pairs = parse_count(option, value(), 1, 100000);
    } else if (option == "--report-memories") {
      options.report_memories = parse_count(option, value(), 1, 1000000);
    } else if (option == "--population") {
      // The minimum of 1 keeps 0 free to mean that no population run was asked for, which the
      // backend check at the end relies on; the cache run's pair count works the same way.
      options.population = parse_count(option, value(), 1, 100000000);
    } else if (option == "--cache-run") {
      options.cache_pairs = parse_count(option, value(), 2, 1000000);
    } else if (option == "--hot-pairs") {
      options.hot_pairs = parse_count(option, value(), 1, 100000);
    } else if (option == "--cold-clients") {
      options.cold_clients = parse_count(option, value(), 1, 10000);
    } else if (option == "--descriptor-limit") {
      options.descriptor_limit = static_cast<unsigned>(parse_count(option, value(), 64, 1048576));
    } else if (option == "--backend") {
      const std::string& name = value();
      if (name == "sqlite") {
        options.backend = Backend::kSqlite;
      } else if (name == "postgres") {
        options.backend = Backend::kPostgres;
      } else {
        throw UsageError(option + " is sqlite or postgres, not \"" + name + "\"");
      }
    } else if (option == "--instances") {
      options.instance_counts.clear();
      for (const std::string& part : split(value())) options.instance_counts.push_back(parse_count(option, part, 1, 2));
    } else {
      throw UsageError("unknown option " + option);
    }
  }
  if (options.variants.empty()) throw UsageError("--routes names no route");
  // Checked after the loop so that the order of the two options doesn't matter: "--instances 2
  // --backend postgres" passes. Only the final list counts, so a later "--instances 1" lifts the
  // requirement.
  for (std::size_t instances : options.instance_counts) {
    if (instances > 1 && options.backend != Backend::kPostgres) {
      throw UsageError("--instances 2 needs --backend postgres: instances over SQLite share no memories");
    }
  }
  // Looks at the requested runs whichever side of --backend they stood on.
  if (options.backend == Backend::kPostgres && (options.memory_report || options.population > 0 || options.cache_pairs > 0)) {
    throw UsageError("--backend postgres runs the client-count runs only, not --memory-report, --population or --cache-run");
  }
  return options;
}

}  // namespace npc::load
