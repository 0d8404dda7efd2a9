// The Prometheus text the metrics registry writes: the format's lines, escaping and histograms.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace npc::metrics {
namespace {

TEST(MetricsText, WritesHelpTypeAndSeriesWithEscapedLabels) {
  Registry registry;
  // The help text carries a newline and a backslash; written raw, the newline would end the HELP
  // line early, so the output must show \n and a doubled backslash.
  registry.declare("calls_total", "Calls made.\nBy \\ kind.", Kind::counter);
  registry.declare("open", "Open things.", Kind::gauge);
  // This label value holds a quote, a backslash and a newline, each of which must come out escaped
  // to keep the series on one line.
  registry.add("calls_total", {{"kind", "embedding"}, {"model", "a\"b\\c\nd"}}, 2);
  // Without an amount the call adds 1, and equal labels reach the same series: 2 + 1 gives the 3
  // expected below.
  registry.add("calls_total", {{"kind", "embedding"}, {"model", "a\"b\\c\nd"}});
  registry.add("calls_total", {{"kind", "reply"}, {"model", "gpt-4o"}}, 0.5);
  // A series with no labels is written without braces, as "open 7".
  registry.set("open", {}, 7);
  EXPECT_EQ(registry.render(),
            "# HELP calls_total Calls made.\\nBy \\\\ kind.\n"
            "# TYPE calls_total counter\n"
            "calls_total{kind=\"embedding\",model=\"a\\\"b\\\\c\\nd\"} 3\n"
            "calls_total{kind=\"reply\",model=\"gpt-4o\"} 0.5\n"
            "# HELP open Open things.\n"
            "# TYPE open gauge\n"
            "open 7\n");
  EXPECT_EQ(registry.value("calls_total", {{"kind", "reply"}, {"model", "gpt-4o"}}), 0.5);
}

TEST(MetricsText, HistogramBucketsAreCumulativeUpToInfThenSumAndCount) {
  Registry registry;
  registry.declare("latency_seconds", "Latency.", Kind::histogram);
  // A bound includes its own value, so 0.0005 and 0.001 both count under le="0.001". 0.02 first
  // shows at 0.025, 3.0 at 5, and 100.0 only at +Inf.
  for (double value : {0.0005, 0.001, 0.02, 3.0, 100.0}) registry.observe("latency_seconds", {{"route", "/r"}}, value);
  const std::string text = registry.render();
  // The newline closing each expected line keeps a count of 2 from matching 20 or more.
  for (const char* line : {
           "latency_seconds_bucket{route=\"/r\",le=\"0.001\"} 2\n",
           "latency_seconds_bucket{route=\"/r\",le=\"0.01\"} 2\n",
           "latency_seconds_bucket{route=\"/r\",le=\"0.025\"} 3\n",
           "latency_seconds_bucket{route=\"/r\",le=\"2.5\"} 3\n",
           "latency_seconds_bucket{route=\"/r\",le=\"5\"} 4\n",
           "latency_seconds_bucket{route=\"/r\",le=\"60\"} 4\n",
           "latency_seconds_bucket{route=\"/r\",le=\"+Inf\"} 5\n",
           "latency_seconds_sum{route=\"/r\"} 103.0215\n",
           "latency_seconds_count{route=\"/r\"} 5\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // A missing right-hand text would give npos and pass, so these order checks rely on the presence
  // checks above.
  EXPECT_LT(text.find("le=\"60\""), text.find("le=\"+Inf\""));
  EXPECT_LT(text.find("le=\"+Inf\""), text.find("latency_seconds_sum"));
}

TEST(MetricsText, UndeclaredOrMistypedSeriesAreRefused) {
  Registry registry;
  registry.declare("open", "Open things.", Kind::gauge);
  EXPECT_THROW(registry.add("nothing_total", {}), std::logic_error);
  // A declared name is not enough: a gauge takes set, but refuses add and observe.
  EXPECT_THROW(registry.add("open", {}), std::logic_error);
  EXPECT_THROW(registry.observe("open", {}, 1), std::logic_error);
}

}  // namespace
}  // namespace npc::metrics
