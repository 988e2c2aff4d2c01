// The JSON documents of the span, log and metric exports, read back with an
// independent JSON parser.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "icm/json_wrapper/json.hpp"
#include "otlp/encode.hpp"
#include "otlp/metric_pipeline.hpp"

namespace {

using namespace std::chrono_literals;

// Handed to every encoder and pipeline here. The tests parse the resulting document and walk down
// through resource, scope and record, so they check structure and values, not the exact text.
const otlp::resource test_resource{{{"service.name", "morvenic"}, {"team", "core"}}};

// Looks a key up in an OTLP attribute list, where each item is an object with a key and a nested
// stringValue. The first match wins. A missing key yields a marker text, so the comparison fails
// with a readable message.
std::string attribute(const icm::json_cref& list, std::string_view key)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list.at(i)["key"].get_string() == key) {
            return std::string(list.at(i)["value"]["stringValue"].get_string());
        }
    }
    return "<absent>";
}

TEST(encode_spans, writes_ids_as_hex_times_as_strings_and_the_parent_only_when_there_is_one)
{
    otlp::span_record root;
    // Setting the last byte shows the byte order: the 1 must come out at the very end of the 32
    // hex digits.
    root.trace.bytes[15] = 1;
    root.span.bytes[7] = 2;
    root.name = "morvlog.commit";
    // Too large for a double to hold exactly: as doubles, the start and end times would both round
    // to 1700000000000000000. Written as strings, they keep their last digits.
    root.start_unix_nano = 1700000000000000001ull;
    root.end_unix_nano = 1700000000000000009ull;
    root.attributes = {{"commit_count", "3"}};
    // The copy keeps the trace id, times and attributes; span id, parent and name are then set
    // apart.
    otlp::span_record child = root;
    child.span.bytes[7] = 3;
    child.parent = root.span;
    child.name = "child \"quoted\"";
    const std::vector<otlp::span_record> spans{root, child};

    const auto doc = icm::json::parse(otlp::encode_spans(test_resource, "morvenic", spans));
    const auto rs = doc["resourceSpans"].at(0);
    EXPECT_EQ(attribute(rs["resource"]["attributes"], "team"), "core");
    const auto scope = rs["scopeSpans"].at(0);
    EXPECT_EQ(scope["scope"]["name"].get_string(), "morvenic");
    ASSERT_EQ(scope["spans"].size(), 2u);
    const auto a = scope["spans"].at(0);
    EXPECT_EQ(a["traceId"].get_string(), "00000000000000000000000000000001");
    EXPECT_EQ(a["spanId"].get_string(), "0000000000000002");
    // A root span leaves the field out and does not write an all-zero id.
    EXPECT_FALSE(a.contains("parentSpanId"));
    EXPECT_EQ(a["name"].get_string(), "morvlog.commit");
    // In OTLP, 1 is the internal span kind.
    EXPECT_EQ(a["kind"].get_uint64(), 1u);
    EXPECT_EQ(a["startTimeUnixNano"].get_string(), "1700000000000000001");
    EXPECT_EQ(a["endTimeUnixNano"].get_string(), "1700000000000000009");
    EXPECT_EQ(attribute(a["attributes"], "commit_count"), "3");
    const auto b = scope["spans"].at(1);
    EXPECT_EQ(b["parentSpanId"].get_string(), "0000000000000002");
    EXPECT_EQ(b["name"].get_string(), "child \"quoted\"");
}

TEST(encode_logs, groups_records_by_logger_and_leaves_an_unset_severity_out)
{
    // The two records of one logger stand on either side of the other logger's record, so grouping
    // has to gather records that are not neighbours and keep their order.
    std::vector<otlp::log_record> logs(3);
    logs[0].logger_name = "morvenic.sqx";
    logs[0].severity_number = 13;
    logs[0].body = "first";
    logs[0].time_unix_nano = 5;
    logs[1].logger_name = "morvenic.storage";
    logs[1].body = "no severity";
    // Here the first byte is set, so the hex text starts with 09; the span test covers the last
    // byte.
    logs[1].span.bytes[0] = 9;
    logs[1].trace.bytes[0] = 8;
    logs[2].logger_name = "morvenic.sqx";
    logs[2].severity_number = 17;
    logs[2].body = "second";
    const auto doc = icm::json::parse(otlp::encode_logs(test_resource, logs));
    const auto scopes = doc["resourceLogs"].at(0)["scopeLogs"];
    ASSERT_EQ(scopes.size(), 2u);
    EXPECT_EQ(scopes.at(0)["scope"]["name"].get_string(), "morvenic.sqx");
    const auto sqx = scopes.at(0)["logRecords"];
    ASSERT_EQ(sqx.size(), 2u);
    EXPECT_EQ(sqx.at(0)["severityNumber"].get_uint64(), 13u);
    // The text is derived from the number: in OTLP, 13 is the lowest WARN level and 17 the lowest
    // ERROR level.
    EXPECT_EQ(sqx.at(0)["severityText"].get_string(), "WARN");
    EXPECT_EQ(sqx.at(0)["body"]["stringValue"].get_string(), "first");
    EXPECT_EQ(sqx.at(0)["timeUnixNano"].get_string(), "5");
    EXPECT_FALSE(sqx.at(0).contains("spanId"));
    EXPECT_EQ(sqx.at(1)["severityText"].get_string(), "ERROR");
    const auto storage = scopes.at(1)["logRecords"].at(0);
    EXPECT_FALSE(storage.contains("severityNumber"));
    EXPECT_EQ(storage["spanId"].get_string(), "0900000000000000");
    EXPECT_EQ(storage["traceId"].get_string(), "08000000000000000000000000000000");
}

TEST(metric_pipeline, reports_sums_as_deltas_per_attribute_set_and_observes_gauges)
{
    // The interval of an hour keeps the periodic export from taking the deltas before the test
    // calls collect() itself.
    otlp::metric_pipeline p({1h}, test_resource, "morvenic", [](const std::string&) { return true; });
    auto sum = p.make_sum("sqx.queries.total", "Number of SQX queries executed", "queries");
    double gauge_value = 2.5;
    // The callback reads the variable by reference at each collection, so later assignments show
    // up in the next document.
    auto gauge = p.make_gauge("sqx.queries.rate", "rate", "queries/s", [&] { return gauge_value; });
    sum->add(2, {});
    sum->add(3, {});
    sum->add(4, {{"kind", "a"}});
    // The value must be gone from the document, yet the point still counts as an attribute set of
    // its own.
    sum->add(1, {{"token", "secret-value"}});

    const auto doc = icm::json::parse(p.collect());
    const auto scope = doc["resourceMetrics"].at(0)["scopeMetrics"].at(0);
    EXPECT_EQ(scope["scope"]["name"].get_string(), "morvenic");
    const auto metrics = scope["metrics"];
    ASSERT_EQ(metrics.size(), 2u);
    const auto total = metrics.at(0);
    EXPECT_EQ(total["name"].get_string(), "sqx.queries.total");
    EXPECT_EQ(total["unit"].get_string(), "queries");
    // In OTLP, 1 stands for delta temporality: each point covers just the time since the previous
    // collection.
    EXPECT_EQ(total["sum"]["aggregationTemporality"].get_uint64(), 1u);
    EXPECT_TRUE(total["sum"]["isMonotonic"].get_bool());
    const auto points = total["sum"]["dataPoints"];
    // Four additions give three points, because the 2 and the 3 share the empty attribute set and
    // add up to 5.
    ASSERT_EQ(points.size(), 3u);
    // Attribute sets in order: none, kind=a, token=[REDACTED].
    EXPECT_EQ(points.at(0)["asInt"].get_string(), "5");
    EXPECT_EQ(points.at(1)["asInt"].get_string(), "4");
    EXPECT_EQ(attribute(points.at(1)["attributes"], "kind"), "a");
    EXPECT_EQ(attribute(points.at(2)["attributes"], "token"), "[REDACTED]");
    const auto rate = metrics.at(1);
    EXPECT_EQ(rate["gauge"]["dataPoints"].at(0)["asDouble"].get_double(), 2.5);

    // The next collection holds only what was added since.
    sum->add(7, {});
    gauge_value = 0.25;
    const auto second = icm::json::parse(p.collect());
    const auto m2 = second["resourceMetrics"].at(0)["scopeMetrics"].at(0)["metrics"];
    ASSERT_EQ(m2.size(), 2u);
    // Sets without an addition since the last collection are left out, not reported as zero.
    ASSERT_EQ(m2.at(0)["sum"]["dataPoints"].size(), 1u);
    EXPECT_EQ(m2.at(0)["sum"]["dataPoints"].at(0)["asInt"].get_string(), "7");
    // The second period starts at the time the first one ended, so consecutive deltas neither
    // overlap nor leave a gap.
    EXPECT_EQ(m2.at(0)["sum"]["dataPoints"].at(0)["startTimeUnixNano"].get_string(),
              points.at(0)["timeUnixNano"].get_string());
    EXPECT_EQ(m2.at(1)["gauge"]["dataPoints"].at(0)["asDouble"].get_double(), 0.25);

    // Retired streams report what is pending once, then nothing; a gauge
    // that is not finite is left out.
    sum->add(1, {});
    sum->retire();
    // NaN has no form in JSON, so this gauge must vanish from the document, leaving the sum as the
    // one metric.
    gauge_value = std::numeric_limits<double>::quiet_NaN();
    const auto third = icm::json::parse(p.collect());
    const auto m3 = third["resourceMetrics"].at(0)["scopeMetrics"].at(0)["metrics"];
    ASSERT_EQ(m3.size(), 1u);
    EXPECT_EQ(m3.at(0)["sum"]["dataPoints"].at(0)["asInt"].get_string(), "1");
    gauge->retire();
    // With both streams retired and nothing pending, the result is an empty string and not a
    // document without metrics.
    EXPECT_EQ(p.collect(), "");
}

TEST(metric_pipeline, attribute_sets_beyond_the_bound_are_summed_under_the_overflow_set)
{
    otlp::metric_pipeline p({1h}, test_resource, "morvenic", [](const std::string&) { return true; });
    auto sum = p.make_sum("many.total", "many", "1");
    const std::size_t sets = otlp::sum_stream::max_attribute_sets + 500;
    for (std::size_t i = 0; i < sets; ++i) {
        sum->add(1, {{"id", std::to_string(i)}});
    }
    // This set already has its own entry from the first pass, so the addition goes there even
    // though the bound has been reached. It raises the total but not the overflow.
    sum->add(1, {{"id", "0"}});
    const auto doc = icm::json::parse(p.collect());
    const auto points = doc["resourceMetrics"].at(0)["scopeMetrics"].at(0)["metrics"].at(0)["sum"]["dataPoints"];
    // The overflow set takes one of the allowed places, so it does not come on top of the bound.
    EXPECT_EQ(points.size(), otlp::sum_stream::max_attribute_sets);
    std::uint64_t total = 0;
    std::uint64_t overflow = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto n = std::stoull(std::string(points.at(i)["asInt"].get_string()));
        total += n;
        if (attribute(points.at(i)["attributes"], "otel.metric.overflow") == "true") {
            overflow = n;
        }
    }
    // Nothing is lost: the sets past the bound are counted in the overflow.
    EXPECT_EQ(total, sets + 1);
    // One place less than the bound is left for ordinary sets. With 500 sets more than the bound,
    // 501 end up in the overflow.
    EXPECT_EQ(overflow, sets - (otlp::sum_stream::max_attribute_sets - 1));
}

TEST(metric_pipeline, exports_every_interval_and_once_more_at_shutdown)
{
    // These three are declared before the pipeline because its callback uses them from another
    // thread; they must be destroyed after it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> documents;
    otlp::metric_pipeline p({20ms}, test_resource, "morvenic", [&](const std::string& d) {
        std::lock_guard lock(mutex);
        documents.push_back(d);
        changed.notify_all();
        return true;
    });
    auto sum = p.make_sum("n.total", "n", "1");
    sum->add(1, {});
    {
        std::unique_lock lock(mutex);
        // Waits for an export made by the interval alone. The 1 is then already out when the 41 is
        // added.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !documents.empty(); }));
    }
    sum->add(41, {});
    // Called without the mutex held, since the final export runs the callback, which locks it.
    p.shutdown();
    std::lock_guard lock(mutex);
    std::uint64_t total = 0;
    for (const auto& d : documents) {
        // Takes a data point from each document, so the test also relies on an interval with
        // nothing to report sending no document.
        total += std::stoull(std::string(icm::json::parse(d)["resourceMetrics"]
                                             .at(0)["scopeMetrics"]
                                             .at(0)["metrics"]
                                             .at(0)["sum"]["dataPoints"]
                                             .at(0)["asInt"]
                                             .get_string()));
    }
    // The 41 may leave with a periodic export or with the one at shutdown; the total is 42 either
    // way, provided that no delta is sent twice.
    EXPECT_EQ(total, 42u);
}

} // namespace
