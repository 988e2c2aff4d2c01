// Telemetry exported to a loopback OTLP/HTTP collector: the start-up check,
// spans with their parents across queued work, metrics, logs, the resource,
// the key, and the flush at shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/trace_context.hpp"
#include "collector.hpp"
#include "support/nginx_server.hpp"
#include "support/scoped_env.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/span.hpp"
#include "telemetry/telemetry.hpp"

namespace {

using namespace std::chrono_literals;
using telemetry_test::attribute;
using telemetry_test::collector;

// The resource is made once per process, at the first successful start:
// every test of this executable sees these items.
const bool resource_environment = [] {
    ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,junk,k=v=w,=x,api_token=hunter2", 1);
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    ::unsetenv("OTEL_EXPORTER_OTLP_HEADERS");
    // Just the side effects matter: initialising this constant sets the environment before a test
    // body can start telemetry.
    return true;
}();

// Points the endpoint provider at `endpoint` (and `key`) for the scope and
// stops telemetry and clears them after.
class configured {
public:
    // Sets the provider but does not start telemetry; the test calls init itself. Declare it after
    // the collector, so that it is destroyed first and the flush in its destructor still finds a
    // live server.
    explicit configured(const std::string& endpoint, const std::string& key = "")
    {
        auto& p = telemetry::endpoint_provider::instance();
        p.set_endpoint(endpoint);
        p.set_api_key(key);
    }
    ~configured()
    {
        // Runs even when a failed ASSERT leaves the test early, so the next test begins with
        // telemetry stopped and the provider empty.
        telemetry::shutdown();
        auto& p = telemetry::endpoint_provider::instance();
        p.set_endpoint("");
        p.set_api_key("");
    }
    configured(const configured&) = delete;
    configured& operator=(const configured&) = delete;
};

// A sink that keeps every line, to see what the log spans wrote.
class recording_sink final : public base::logger_adapter {
public:
    std::string name() const override { return "test-recorder"; }
    void log(int, const std::string&, const std::string& message) override
    {
        // Log calls can come from several threads at once, so the lines are guarded by the mutex.
        std::lock_guard lock(mutex_);
        lines_.push_back(message);
    }
    std::vector<std::string> lines() const
    {
        // Returns a copy made under the lock, which the caller can walk without holding it.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Tests use this to see whether telemetry has registered its own log sink, which is expected
// exactly while it runs.
bool has_sink(std::string_view name)
{
    for (const auto& a : base::logger_registry::adapters()) {
        if (a->name() == name) {
            return true;
        }
    }
    return false;
}

// The first span with the name, or null. The pointer leads into `spans`, so that vector must stay
// alive and unchanged while the result is used.
const telemetry_test::exported_span* find_span(const std::vector<telemetry_test::exported_span>& spans,
                                               std::string_view name)
{
    for (const auto& s : spans) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

TEST(telemetry_export, spans_follow_queued_work_and_metrics_and_logs_reach_the_collector_at_shutdown)
{
    collector c;
    configured settings(c.endpoint());
    telemetry::init({});
    ASSERT_TRUE(telemetry::is_running());
    {
        const auto requests = c.requests();
        // An ASSERT, because the lines after it index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/v1/traces");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        // No key is configured and the header variable was unset at start-up, so the check must go
        // out without authorization.
        EXPECT_FALSE(requests[0].header("Authorization"));
    }

    // Written by the worker and read here after join(), which orders the two accesses.
    std::string own_span_id;
    {
        auto parent = telemetry::start_span("test.parent", {{"dataset", "d1"}, {"token", "t-1"}});
        ASSERT_TRUE(parent);
        // Work queued under the parent and run on another thread.
        auto snapshot = base::capture_trace_context();
        ASSERT_TRUE(snapshot);
        std::thread worker([&] {
            // Started before the snapshot is activated. The parent is current on the main thread
            // and not on this one, so this span must become the root of another trace.
            auto own = telemetry::start_span("test.worker.own", {});
            // The exported id is compared with this one later, which ties the live span to its
            // JSON.
            own_span_id = static_cast<telemetry::impl::span_holder_impl&>(*own).context().span.hex();
            {
                auto scope = base::activate_trace_context(snapshot);
                auto child = telemetry::start_span("test.child", {});
                // Logged while test.child is current, so the record should carry that span's ids,
                // and the token value should be gone from the text.
                base::log_warning("morvenic.sqx", "child ran with token={}", "abc123");
            }
            // The worker's own context is back once the snapshot's scope ends.
            auto after = telemetry::start_span("test.after", {});
        });
        worker.join();
        auto counter = telemetry::make_counter<unsigned long>("test.exports", "Things exported", "things");
        // The two additions use different attribute sets, so they may arrive as separate data
        // points, 3 and 2.
        counter->add(3);
        counter->add(2, {{"kind", "x"}});
        // A level outside the usual ones: the text must still be exported, with no severity mapped
        // to it.
        base::logger_registry::log_text(7, "morvenic.storage", "level seven");
    }
    // Nothing but the check was sent before the shutdown (the interval is
    // five seconds): the shutdown's flush sends the rest.
    EXPECT_EQ(c.requests().size(), 1u);
    telemetry::shutdown();
    EXPECT_FALSE(telemetry::is_running());

    const auto traces = c.documents("/v1/traces");
    ASSERT_FALSE(traces.empty());
    const auto resource = traces[0]["resourceSpans"].at(0)["resource"]["attributes"];
    EXPECT_EQ(attribute(resource, "service.name"), "morvenic");
    EXPECT_EQ(attribute(resource, "service.version"), "4.7.4");
    const auto instance = attribute(resource, "service.instance.id");
    // 32 lowercase hex digits, which is 16 bytes.
    EXPECT_EQ(instance.size(), 32u);
    EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(attribute(resource, "deployment.environment"), "test");
    // From here on the items of OTEL_RESOURCE_ATTRIBUTES are checked. An item splits at its first
    // "=", so "k=v=w" gives k the value "v=w"; "junk" has no "=" and is dropped; a key that looks
    // like a credential keeps its name but loses its value.
    EXPECT_EQ(attribute(resource, "k"), "v=w");
    EXPECT_EQ(attribute(resource, "api_token"), "[REDACTED]");
    EXPECT_EQ(attribute(resource, "junk"), "<absent>");
    EXPECT_EQ(attribute(resource, "service.binding"), "<absent>");
    EXPECT_EQ(traces[0]["resourceSpans"].at(0)["scopeSpans"].at(0)["scope"]["name"].get_string(), "morvenic");

    const auto spans = telemetry_test::spans_of(traces);
    const auto* parent = find_span(spans, "test.parent");
    const auto* child = find_span(spans, "test.child");
    const auto* own = find_span(spans, "test.worker.own");
    const auto* after = find_span(spans, "test.after");
    ASSERT_TRUE(parent && child && own && after);
    EXPECT_EQ(parent->parent_span_id, "");
    EXPECT_EQ(child->parent_span_id, parent->span_id);
    EXPECT_EQ(child->trace_id, parent->trace_id);
    // No parent and a different trace: being started from a thread that has a span is not enough
    // to inherit it.
    EXPECT_EQ(own->parent_span_id, "");
    EXPECT_NE(own->trace_id, parent->trace_id);
    EXPECT_EQ(own->span_id, own_span_id);
    // Activating the snapshot replaced the worker's current span for that scope alone; this one
    // started afterwards, under the worker's own span again.
    EXPECT_EQ(after->parent_span_id, own->span_id);
    EXPECT_EQ(attribute(parent->attributes, "dataset"), "d1");
    EXPECT_EQ(attribute(parent->attributes, "token"), "[REDACTED]");

    const auto metrics = c.documents("/v1/metrics");
    ASSERT_FALSE(metrics.empty());
    // Summed over the points of the received documents. The result is 5 just when an addition is
    // reported once; an export that repeated earlier totals would overshoot.
    std::uint64_t total = 0;
    bool rate_seen = false;
    for (const auto& d : metrics) {
        const auto list = d["resourceMetrics"].at(0)["scopeMetrics"].at(0)["metrics"];
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto m = list.at(i);
            if (m["name"].get_string() == "test.exports.total") {
                EXPECT_EQ(m["unit"].get_string(), "things");
                const auto points = m["sum"]["dataPoints"];
                for (std::size_t p = 0; p < points.size(); ++p) {
                    // OTLP's JSON form writes 64-bit integers as strings, hence the conversion.
                    total += std::stoull(std::string(points.at(p)["asInt"].get_string()));
                }
            }
            if (m["name"].get_string() == "test.exports.rate") {
                rate_seen = true;
                // The one counter is exported twice, as a total in its own unit and as a rate in
                // that unit per second.
                EXPECT_EQ(m["unit"].get_string(), "things/s");
                EXPECT_TRUE(m["gauge"]["dataPoints"].at(0)["asDouble"].is_number());
            }
        }
    }
    EXPECT_EQ(total, 5u);
    EXPECT_TRUE(rate_seen);

    const auto logs = telemetry_test::logs_of(c.documents("/v1/logs"));
    const telemetry_test::exported_log* warning = nullptr;
    const telemetry_test::exported_log* seven = nullptr;
    // The pointers lead into `logs`, which stays unchanged until the end of the test.
    for (const auto& l : logs) {
        if (l.body.find("child ran") != std::string::npos) {
            warning = &l;
        }
        if (l.body == "level seven") {
            seven = &l;
        }
    }
    ASSERT_TRUE(warning && seven);
    EXPECT_EQ(warning->scope, "morvenic.sqx");
    // 13 is OTLP's severity number for WARN.
    EXPECT_EQ(warning->severity, 13);
    EXPECT_EQ(warning->body, "child ran with token=[REDACTED]");
    EXPECT_EQ(attribute(warning->attributes, "service.name"), "morvenic");
    EXPECT_EQ(attribute(warning->attributes, "service.version"), "4.7.4");
    // The child shares the parent's trace, so the record has the parent's trace id together with
    // the child's span id.
    EXPECT_EQ(warning->trace_id, parent->trace_id);
    EXPECT_EQ(warning->span_id, child->span_id);
    EXPECT_EQ(seven->severity, 0);
    EXPECT_EQ(seven->scope, "morvenic.storage");
    // Searches the raw bodies, not parsed fields, so a secret is found wherever it ended up: in a
    // span, a log record, a metric or the resource.
    for (const auto& r : c.requests()) {
        EXPECT_EQ(r.body.find("abc123"), std::string::npos) << r.target;
        EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.target;
    }
}

TEST(telemetry_endpoint_check, an_answer_of_2xx_415_or_422_turns_telemetry_on_and_any_other_leaves_it_off)
{
    // The status the collector gives to the check, and whether telemetry should then run.
    const std::pair<int, bool> table[] = {{200, true},  {204, true},  {415, true},  {422, true},
                                          {401, false}, {404, false}, {500, false}, {302, false}};
    for (const auto& [status, on] : table) {
        SCOPED_TRACE(status);
        // The first scripted answer meets the check. The collector and the settings are made anew
        // for each row, so telemetry is stopped between rows.
        collector c({{status, "{}"}, {200, "{}"}});
        configured settings(c.endpoint());
        telemetry::init({});
        EXPECT_EQ(telemetry::is_running(), on);
        // One request whatever the answer: a refused check is not repeated by init.
        EXPECT_EQ(c.checks(), 1u);
        EXPECT_EQ(has_sink("telemetry"), on);
        // A snapshot is non-null exactly when telemetry runs, even with no span active, as here.
        EXPECT_EQ(base::capture_trace_context() != nullptr, on);
    }
}

TEST(telemetry_endpoint_check, without_a_usable_endpoint_nothing_is_sent_and_nothing_is_recorded)
{
    collector c;
    const auto port = c.url().substr(c.url().rfind(':') + 1);
    struct row {
        const char* name;
        std::string endpoint;
    };
    const std::vector<row> rows = {
        {"none configured", ""},
        {"a host and port without a scheme", "127.0.0.1:" + port},
        {"a scheme other than http", "ftp://127.0.0.1:" + port},
        {"a refused connection", "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port())},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The row with an empty endpoint relies on the environment variable having been unset at
        // start-up; otherwise init would fall back to it.
        configured settings(r.endpoint);
        telemetry::init({});
        EXPECT_FALSE(telemetry::is_running());
        // While telemetry is off, start_span returns null, so callers must test the holder before
        // using it.
        EXPECT_FALSE(telemetry::start_span("test.off", {}));
        EXPECT_FALSE(base::capture_trace_context());
        EXPECT_FALSE(has_sink("telemetry"));
        EXPECT_FALSE(telemetry::current_meter());
    }
    // Two of the rows name this collector's port in an unusable form, so an empty list shows that
    // no connection was tried with a guessed scheme.
    EXPECT_TRUE(c.requests().empty());
}

TEST(telemetry_endpoint_check, the_environment_endpoint_gets_a_slash_and_the_provider_wins_over_it)
{
    collector c;
    {
        // Declared before the settings, so the variable is still set when their destructor shuts
        // telemetry down.
        test_support::scoped_env env("OTEL_EXPORTER_OTLP_ENDPOINT", c.url());
        configured settings("");
        telemetry::init({});
        EXPECT_TRUE(telemetry::is_running());
        ASSERT_EQ(c.requests().size(), 1u);
        // url() has no trailing slash, so this path shows that one was put between it and
        // "v1/traces".
        EXPECT_EQ(c.requests()[0].target, "/v1/traces");
        // Not stored back.
        EXPECT_EQ(telemetry::endpoint_provider::instance().endpoint(), "");
    }
    // The environment now names a port where nobody listens. If it won over the provider, the
    // check would fail and telemetry would stay off.
    const auto closed = "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port());
    test_support::scoped_env env("OTEL_EXPORTER_OTLP_ENDPOINT", closed);
    configured settings(c.endpoint());
    telemetry::init({});
    EXPECT_TRUE(telemetry::is_running());
    // One check from each init, both at the same collector.
    EXPECT_EQ(c.checks(), 2u);
}

// Over TLS the collector's certificate is checked against the bundle that
// SSL_CERT_FILE names: one signed by a CA outside it leaves telemetry off.
TEST(telemetry_endpoint_check, an_https_collector_is_trusted_only_through_the_certificate_bundle)
{
    test_support::nginx_server nginx;
    ASSERT_TRUE(nginx.available()) << nginx.reason();
    ASSERT_FALSE(nginx.tls_url().empty()) << "openssl could not make the test certificates";
    const auto endpoint = nginx.tls_url() + "/accept/";
    {
        // Names the test CA as trusted, so the handshake with the server can succeed.
        test_support::scoped_env bundle("SSL_CERT_FILE", nginx.ca_file());
        configured settings(endpoint);
        telemetry::init({});
        EXPECT_TRUE(telemetry::is_running());
        {
            auto span = telemetry::start_span("test.tls", {});
        }
    }
    // The settings went out of scope with the block and shut telemetry down, so the next init
    // really starts afresh.
    EXPECT_FALSE(telemetry::is_running());
    // Same endpoint, but the test CA is no longer named: now the check has to fail.
    test_support::scoped_env bundle("SSL_CERT_FILE", std::nullopt);
    configured settings(endpoint);
    telemetry::init({});
    EXPECT_FALSE(telemetry::is_running());
}

TEST(telemetry_export, the_key_is_the_authorization_of_the_check_and_of_every_export_and_nothing_else)
{
    collector c;
    const std::string key = "sk-test-3f9a";
    {
        // The environment also supplies an Authorization. The configured key must replace it,
        // while x-tenant must survive on the exports.
        test_support::scoped_env headers("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=from-env,x-tenant=t1");
        configured settings(c.endpoint(), key);
        telemetry::init({});
        ASSERT_TRUE(telemetry::is_running());
        {
            auto span = telemetry::start_span("test.keyed", {{"note", "key " + key}});
        }
        base::log_info("morvenic", "sent with {}", key);
        telemetry::shutdown();
    }
    const auto requests = c.requests();
    // At least the check, one trace export and one log export; with fewer, the loop below could
    // pass without having seen an export.
    ASSERT_GE(requests.size(), 3u);
    for (const auto& r : requests) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.header("Authorization"), key);
        // The tenant header is expected on exports; the check is left out of this assertion.
        if (r.body != otlp::check_document()) {
            EXPECT_EQ(r.header("x-tenant"), "t1");
        }
    }
    // Without a key the library's header list stays as it is.
    collector plain;
    // The same variable without a key: the check carries no authorization, while the exports carry
    // the one from the environment.
    test_support::scoped_env headers("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=from-env");
    configured settings(plain.endpoint());
    telemetry::init({});
    {
        auto span = telemetry::start_span("test.plain", {});
    }
    telemetry::shutdown();
    for (const auto& r : plain.requests()) {
        SCOPED_TRACE(r.target);
        if (r.body == otlp::check_document()) {
            EXPECT_FALSE(r.header("Authorization"));
        } else {
            EXPECT_EQ(r.header("Authorization"), "from-env");
        }
    }
}

TEST(telemetry_lifecycle, a_second_init_does_nothing_and_a_restart_keeps_the_resource_and_drops_what_came_between)
{
    collector c;
    configured settings(c.endpoint());
    telemetry::init({});
    ASSERT_TRUE(telemetry::is_running());
    // Telemetry is already running, so these options are ignored and no second check goes out.
    telemetry::init({"other", "python"});
    EXPECT_EQ(c.checks(), 1u);
    base::log_info("morvenic", "first run");
    telemetry::shutdown();
    // A repeated shutdown must be harmless; the settings' destructor adds yet another one.
    telemetry::shutdown();
    EXPECT_FALSE(has_sink("telemetry"));
    EXPECT_FALSE(base::capture_trace_context());

    // The telemetry sink has been removed, so this line reaches no exporter and is not held back
    // for the restart.
    base::log_info("morvenic", "while off");
    EXPECT_FALSE(telemetry::start_span("test.while_off", {}));

    telemetry::init({"renamed", "python"});
    ASSERT_TRUE(telemetry::is_running());
    // A restart checks the endpoint again.
    EXPECT_EQ(c.checks(), 2u);
    base::log_info("morvenic", "second run");
    telemetry::shutdown();

    std::vector<std::string> bodies;
    std::vector<std::string> instances;
    for (const auto& d : c.documents("/v1/logs")) {
        const auto resource = d["resourceLogs"].at(0)["resource"]["attributes"];
        instances.push_back(attribute(resource, "service.instance.id"));
        // The resource of the first successful start, whatever the options.
        EXPECT_EQ(attribute(resource, "service.name"), "morvenic");
        EXPECT_EQ(attribute(resource, "service.binding"), "<absent>");
    }
    for (const auto& l : telemetry_test::logs_of(c.documents("/v1/logs"))) {
        bodies.push_back(l.body);
    }
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "first run"), bodies.end());
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "second run"), bodies.end());
    EXPECT_EQ(std::find(bodies.begin(), bodies.end(), "while off"), bodies.end());
    // At least one log document from each run, so that comparing the instance ids spans the
    // restart.
    ASSERT_GE(instances.size(), 2u);
    for (const auto& i : instances) {
        // The id is made with the resource, once per process, so both runs must report the same
        // one.
        EXPECT_EQ(i, instances.front());
    }
}

TEST(telemetry_span, ending_early_ends_the_trace_span_once_and_the_log_span_still_logs_done_once)
{
    collector c;
    configured settings(c.endpoint());
    // Shared with the registry; the test keeps its own reference to read the lines after the sink
    // is removed.
    auto sink = std::make_shared<recording_sink>();
    base::logger_registry::add(sink);
    telemetry::init({});
    ASSERT_TRUE(telemetry::is_running());
    {
        auto span = telemetry::start_span("test.ended", {});
        span->end();
        // The second call must change nothing; exactly one exported span is expected below.
        span->end();
        // Ended: new spans no longer take it as their parent.
        auto next = telemetry::start_span("test.next", {});
    }
    telemetry::shutdown();
    // The registry outlives the test, so the recorder has to be taken out or it would go on
    // collecting in later tests.
    base::logger_registry::remove("test-recorder");
    const auto spans = telemetry_test::spans_of(c.documents("/v1/traces"));
    EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "test.ended"; }), 1);
    const auto* next = find_span(spans, "test.next");
    ASSERT_TRUE(next);
    // A root, although the holder of test.ended was still in scope when this span started.
    EXPECT_EQ(next->parent_span_id, "");
    const auto lines = sink->lines();
    // rfind with position 0 is a prefix test; the elapsed time after the prefix varies.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.rfind("test.ended... DONE in ", 0) == 0; }),
              1);
}

// A span handed to work that ends it later stops being its thread's parent
// once the thread leaves it: what started under it before is its child, what
// the thread starts next is not, and the span still ends when that work ends
// it (here on another thread).
TEST(telemetry_span, a_span_left_by_its_thread_parents_only_what_started_under_it)
{
    collector c;
    configured settings(c.endpoint());
    telemetry::init({});
    ASSERT_TRUE(telemetry::is_running());
    {
        // Declared outside the inner block, so the span stays open after the variable that started
        // it is gone.
        std::shared_ptr<base::logging_span_holder> handed;
        {
            auto first = telemetry::start_span("test.first", {});
            auto inner = telemetry::start_span("test.inner", {});
            // Ends the inner span first, so that test.first is current again when the thread
            // leaves it.
            inner.reset();
            telemetry::leave_scope(first.get());
            // Leaving twice must have no further effect.
            telemetry::leave_scope(first.get());
            handed = std::move(first);
        }
        auto second = telemetry::start_span("test.second", {});
        // Ends test.first on a thread that did not start it. The join makes sure this has happened
        // before the third span starts, so the test shows that it does not disturb this thread's
        // current span.
        std::thread([held = std::move(handed)]() mutable { held.reset(); }).join();
        auto third = telemetry::start_span("test.third", {});
    }
    telemetry::shutdown();
    const auto spans = telemetry_test::spans_of(c.documents("/v1/traces"));
    const auto* first = find_span(spans, "test.first");
    const auto* inner = find_span(spans, "test.inner");
    const auto* second = find_span(spans, "test.second");
    const auto* third = find_span(spans, "test.third");
    ASSERT_TRUE(first && inner && second && third);
    EXPECT_EQ(inner->parent_span_id, first->span_id);
    EXPECT_EQ(second->parent_span_id, "");
    EXPECT_NE(second->trace_id, first->trace_id);
    // The second is still open on this thread: the third is its child.
    EXPECT_EQ(third->parent_span_id, second->span_id);
}

// Work queued where no span is active runs without one, even on a thread
// that has a span of its own at that moment; afterwards that span is current
// again.
TEST(telemetry_snapshot, work_queued_without_a_span_runs_without_one_wherever_it_runs)
{
    collector c;
    configured settings(c.endpoint());
    telemetry::init({});
    ASSERT_TRUE(telemetry::is_running());
    const auto none = base::capture_trace_context();
    // Non-null although no span is active: the snapshot records "no span", which differs from the
    // null returned while telemetry is off.
    ASSERT_TRUE(none);
    auto busy = telemetry::start_span("test.busy", {});
    {
        // Hides test.busy for this block. The queued span is declared after the scope and so ends
        // before the scope is undone.
        auto scope = base::activate_trace_context(none);
        auto queued = telemetry::start_span("test.queued_without_span", {});
    }
    auto after = telemetry::start_span("test.after_queued", {});
    // Ended from the innermost outwards, and before the shutdown, so that the flush includes both.
    after.reset();
    busy.reset();
    telemetry::shutdown();
    const auto spans = telemetry_test::spans_of(c.documents("/v1/traces"));
    const auto* b = find_span(spans, "test.busy");
    const auto* q = find_span(spans, "test.queued_without_span");
    const auto* a = find_span(spans, "test.after_queued");
    ASSERT_TRUE(b && q && a);
    EXPECT_EQ(q->parent_span_id, "");
    EXPECT_NE(q->trace_id, b->trace_id);
    // Once the scope has ended, test.busy is the parent again.
    EXPECT_EQ(a->parent_span_id, b->span_id);
}

// Several threads record spans (nested and across queued work), log and
// count while the pipelines export and another thread restarts telemetry.
TEST(telemetry_stress, recording_from_many_threads_while_exports_run_and_telemetry_restarts)
{
    collector c;
    configured settings(c.endpoint());
    telemetry::init({});
    ASSERT_TRUE(telemetry::is_running());
    constexpr int threads = 4;
    constexpr int rounds = 400;
    // Lets the restarter stop early once the recorders are done.
    std::atomic<int> finished{0};
    std::vector<std::thread> recorders;
    for (int t = 0; t < threads; ++t) {
        recorders.emplace_back([&, t] {
            // One counter per thread, made once and used across the restarts, so it has to
            // withstand its pipeline being stopped.
            auto counter = telemetry::make_counter<unsigned long>("test.stress." + std::to_string(t), "stress", "1");
            for (int i = 0; i < rounds; ++i) {
                // The holder may be null while telemetry is off between a shutdown and the next
                // init, so it is not dereferenced; the same goes for the snapshot below.
                auto outer = telemetry::start_span("test.stress.outer", {{"round", std::to_string(i)}});
                auto snapshot = base::capture_trace_context();
                // The snapshot is captured by value, so the queued thread holds its own copy of
                // the handle.
                std::thread queued([snapshot] {
                    auto scope = base::activate_trace_context(snapshot);
                    auto inner = telemetry::start_span("test.stress.queued", {});
                    base::log_debug("morvenic.async", "queued work {}", 1);
                });
                base::log_info("morvenic.sqx", "round {} of thread {}", i, t);
                counter->add(1, {{"thread", std::to_string(t)}});
                // Joined within the round: destroying a joinable std::thread would terminate the
                // process, and the outer span must outlast the queued one.
                queued.join();
            }
            ++finished;
        });
    }
    std::thread restarter([&] {
        // At most three restarts. A pass ends with init, so telemetry is left running for the
        // recorders that remain.
        for (int i = 0; i < 3 && finished.load() < threads; ++i) {
            std::this_thread::sleep_for(20ms);
            telemetry::shutdown();
            telemetry::init({});
        }
    });
    for (auto& r : recorders) {
        r.join();
    }
    restarter.join();
    telemetry::shutdown();
    // The 4 * 400 = 1600 rounds cannot be counted exactly, since what falls between a shutdown and
    // the next init is dropped. The test asks for some output and no crash.
    EXPECT_FALSE(telemetry_test::spans_of(c.documents("/v1/traces")).empty());
    EXPECT_FALSE(c.documents("/v1/logs").empty());
}

} // namespace
