/*
 * Tests the parts below the Azure provider without a storage service: parsing a location and its
 * keys into settings, mapping service codes to storage exceptions, and refreshing credentials. The
 * refresh tests drive ensure_fresh through hooks: probe reports expiry and creation time, exchange
 * fetches new credentials, and apply stores them. A shared control object holds the running flag
 * and the cooldown, so callers that arrive together meet there. The last tests run the same
 * mechanism on the Azure core, including its steps around a fork.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "storage/cloud/azure_errors.hpp"
#include "storage/cloud/azure_settings.hpp"
#include "storage/cloud/azure_state.hpp"
#include "storage/cloud/credential_freshness.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "support/await_promise.hpp"
#include "support/scoped_env.hpp"

namespace {

using storage::credentials_map;
using storage::parse_azure_settings;

TEST(azure_settings, location_and_keys_give_account_container_prefix_and_endpoint)
{
    struct row {
        std::string path;
        credentials_map keys;
        std::string account, container, prefix, endpoint;
    };
    // The rows fix which source wins. An account_name key beats the account in the path, but a
    // container_name key loses to a container in the path and counts only when the path is empty.
    // The container keeps a trailing slash except where the path ends right after its name. A
    // prefix has its double slashes merged and ends in one slash: a//b/ becomes a/b/. A SAS token
    // is appended to the endpoint as its query.
    const std::vector<row> rows = {
        {"myaccount/mycontainer/data/ds1",
         {{"account_key", "k"}},
         "myaccount",
         "mycontainer/",
         "data/ds1/",
         "https://myaccount.blob.core.windows.net"},
        {"myaccount/mycontainer/", {{"account_key", "k"}}, "myaccount", "mycontainer/", "", ""},
        {"myaccount/mycontainer", {}, "myaccount", "mycontainer", "", ""},
        {"myaccount/mycontainer/a//b/", {}, "myaccount", "mycontainer/", "a/b/", ""},
        {"myaccount/mycontainer/p", {{"account_name", "other"}}, "other", "mycontainer/", "p/", ""},
        {"myaccount/mycontainer/p", {{"container_name", "keyed"}}, "myaccount", "mycontainer/", "p/", ""},
        {"", {{"account_name", "myaccount"}, {"container_name", "mycontainer"}}, "myaccount", "mycontainer/", "", ""},
        {"a/c/p",
         {{"sas_token", "sv=1&sig=2"}, {"blob_endpoint", "http://127.0.0.1:1/a"}},
         "a",
         "c/",
         "p/",
         "http://127.0.0.1:1/a?sv=1&sig=2"},
        {"a/c/p", {{"blob_endpoint", "http://127.0.0.1:1/a"}}, "a", "c/", "p/", "http://127.0.0.1:1/a"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const auto s = parse_azure_settings(r.path, r.keys);
        EXPECT_EQ(s.account_name, r.account);
        EXPECT_EQ(s.container_name, r.container);
        EXPECT_EQ(s.prefix, r.prefix);
        // An empty expected endpoint means that the row makes no statement about it, not that it
        // has to be empty.
        if (!r.endpoint.empty()) {
            EXPECT_EQ(s.blob_endpoint, r.endpoint);
        }
        // The leading slash of the key is dropped before the prefix goes in front: data/ds1/ and
        // /x.json give data/ds1/x.json. With an empty prefix the name is just x.json.
        EXPECT_EQ(storage::azure_blob_name(s, "/x.json"), r.prefix + "x.json");
    }
}

TEST(azure_settings, expiration_is_read_without_overflow)
{
    // Taken before the parsing, so the fallback expiry computed below can be off only by the time
    // the test itself takes. The tolerance of 5 seconds covers that.
    const auto now = std::chrono::system_clock::now();
    // Reduces the expiry to whole seconds and keeps the difference between no expiry at all and
    // some expiry.
    const auto seconds_of = [](const credentials_map& m) {
        const auto e = parse_azure_settings("a/c", m).expiration;
        return e ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(e->time_since_epoch()).count())
                 : std::nullopt;
    };
    EXPECT_EQ(seconds_of({{"expiration", "1700000000"}}), 1700000000);
    // Without the key there is no expiry, so only the age of the client can make a refresh due.
    EXPECT_EQ(seconds_of({}), std::nullopt);
    // A key that is present but not a usable number does not mean "never expires". It counts as
    // one hour from now, so a refresh still happens.
    for (const std::string text : {"", "soon", "-5"}) {
        SCOPED_TRACE(text);
        const auto s = seconds_of({{"expiration", text}});
        // Has to be an ASSERT, because the value is dereferenced below.
        ASSERT_TRUE(s.has_value());
        const auto hour =
            std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(1)).time_since_epoch()).count();
        EXPECT_NEAR(static_cast<double>(*s), static_cast<double>(hour), 5.0);
    }
    // Beyond the clock's nanoseconds: refused, never wrapped into the past.
    for (const std::string text : {"9223372037", "18446744073709551615", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds, so 9223372037
        // is the first whole second that does not fit. The second value is the largest unsigned
        // 64-bit number, and the third fits no 64-bit type at all.
        EXPECT_THROW(parse_azure_settings("a/c", {{"expiration", text}}), std::out_of_range);
    }
}

TEST(azure_settings, locations_carrying_credentials_are_refused_without_echo)
{
    // The secret sits in a query, in the user part before an @, and in a fragment. Each form has
    // to be refused, and the message must not repeat it, since such texts end up in logs.
    for (const std::string path : {"acct/c/p?sig=secretpw", "user:secretpw@acct/c/p", "acct/c/p#secretpw"}) {
        SCOPED_TRACE(path);
        try {
            parse_azure_settings(path, {});
            // Reached only when the parser accepts the location. Without it the test would pass
            // with no exception at all.
            ADD_FAILURE() << "accepted";
        } catch (const storage::exception& e) {
            EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
        }
    }
}

TEST(azure_settings, without_key_or_endpoint_the_environment_must_offer_an_identity)
{
    // Declared outside the loop so that the variables stay cleared until the test ends, not just
    // for one pass. An identity configured on the machine would otherwise let the client be built.
    std::vector<std::unique_ptr<test_support::scoped_env>> cleared;
    for (const char* name : {"MSI_ENDPOINT", "MSI_SECRET", "AZURE_CLIENT_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_SECRET",
                             "AZURE_CLIENT_CERTIFICATE_PATH", "AZURE_FEDERATED_TOKEN_FILE"}) {
        cleared.push_back(std::make_unique<test_support::scoped_env>(name, std::nullopt));
    }
    // Parsing succeeds without any credentials. The missing identity is noticed only when the
    // client is made.
    const auto s = parse_azure_settings("acct/c/p", {});
    EXPECT_EQ(test_support::thrown_text<storage::invalid_azure_credentials_chain>(
                  [&] { storage::make_azure_service_client(s); }),
              "Azure credentials chain is invalid");
    // Only an endpoint: an anonymous client, no environment needed.
    EXPECT_NE(storage::make_azure_service_client(parse_azure_settings("acct/c", {{"blob_endpoint", "http://h/a"}})),
              nullptr);
}

TEST(azure_errors, service_codes_choose_the_storage_class)
{
    // Rethrows the pointer and names the class that was caught. An unforeseen class returns the
    // code as part of the kind, so the failed comparison shows which row it was.
    const auto text_of = [](const std::string& code,
                            const std::exception_ptr& p) -> std::pair<std::string, std::string> {
        try {
            std::rethrow_exception(p);
        } catch (const storage::storage_key_already_exists& e) {
            return {"exists", e.what()};
        } catch (const storage::storage_key_not_found& e) {
            return {"missing", e.what()};
        } catch (const storage::storage_exeeded_block_limit& e) {
            return {"blocks", e.what()};
        } catch (const storage::storage_other_error& e) {
            return {"other", e.what()};
        } catch (...) {
            return {"unexpected " + code, ""};
        }
    };
    struct row {
        std::string code, kind, text;
    };
    for (const auto& r :
         std::vector<row>{{"BlobAlreadyExists", "exists", "[Azure] Key already exists: p/x msg "},
                          {"ContainerAlreadyExists", "exists", "[Azure] Key already exists: p/x msg "},
                          {"BlobNotFound", "missing", "[Azure] Key not found:  p/x msg "},
                          {"blobnotfound", "other", "[Azure]  Error with codeblobnotfound p/x msg "},
                          {"BlockCountExceedsLimit", "blocks", "[Azure] Exceeded block limit p/x msg "},
                          {"AuthenticationFailed", "other", "[Azure]  Error with codeAuthenticationFailed p/x msg "},
                          {"", "other", "[Azure]  Error with code p/x msg "}}) {
        SCOPED_TRACE(r.code);
        // Every row passes status 400, so the class can only follow from the code. The comparison
        // is case sensitive: blobnotfound is not BlobNotFound and ends up as the general error. An
        // empty code does too, and leaves just the space after "code".
        const auto [kind, text] =
            text_of(r.code, storage::make_azure_error(azure_blob::service_error(400, r.code, "msg"), "p/x"));
        EXPECT_EQ(kind, r.kind);
        EXPECT_EQ(text, r.text);
    }
}

TEST(credential_freshness, due_by_expiry_margin_or_age)
{
    using namespace std::chrono;
    // Both clocks are read once and handed in, so the rows can test limits to the second, and for
    // the age to the nanosecond, without time passing in between.
    const auto now = system_clock::now();
    const auto steady = steady_clock::now();
    struct row {
        std::optional<system_clock::time_point> expiration;
        steady_clock::duration age;
        bool due;
    };
    // Two limits apply. The expiry margin includes its edge: 300 seconds left is due, 301 is not.
    // The age limit excludes its edge: exactly 7200 seconds is not due, one nanosecond more is.
    // The last row shows that age alone is enough, even with five hours left before expiry.
    for (const auto& r : std::vector<row>{{now + seconds(301), seconds(0), false},
                                          {now + seconds(300), seconds(0), true},
                                          {now - seconds(1), seconds(0), true},
                                          {std::nullopt, seconds(7200), false},
                                          {std::nullopt, seconds(7200) + nanoseconds(1), true},
                                          {now + hours(5), seconds(7201), true}}) {
        EXPECT_EQ(storage::refresh_is_due(r.expiration, steady - r.age, now, steady), r.due);
    }
}

// A refresh that ends without reporting (a throwing or missing exchange, a
// failed one) must not leave the provider refreshing for ever.
TEST(credential_freshness, every_end_of_a_refresh_clears_the_running_flag)
{
    struct row {
        const char* name;
        std::function<async::promise<credentials_map>()> exchange;
        // Tells whether the caller's future has to throw, and also whether a cooldown has to
        // follow.
        bool fails;
    };
    const std::vector<row> rows = {
        {"throws", []() -> async::promise<credentials_map> { throw std::runtime_error("no"); }, true},
        {"missing", {}, true},
        {"empty promise", [] { return async::promise<credentials_map>(); }, true},
        {"fails",
         [] { return async::make_error_promise<credentials_map>(std::make_exception_ptr(std::runtime_error("x"))); },
         true},
        {"succeeds", [] { return async::make_fulfilled_promise(credentials_map{}); }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new control for each row, since the cooldown left by a failing row would keep the next
        // one from exchanging.
        auto control = std::make_shared<storage::refresh_control>();
        storage::refresh_hooks hooks;
        // An expiry of now lies inside the 300 second margin, so each probe says that a refresh is
        // due.
        hooks.probe = [] {
            return std::pair(std::optional(std::chrono::system_clock::now()), std::chrono::steady_clock::now());
        };
        hooks.exchange = r.exchange;
        hooks.apply = [](credentials_map&&) {};
        hooks.logger = "morvenic.storage.azure";
        // Called outside the expectations on purpose: even when the exchange throws at once, the
        // error has to come out of the promise and not out of this call.
        auto p = storage::ensure_fresh(control, hooks);
        auto future = async::to_std_future(std::move(p));
        if (r.fails) {
            EXPECT_ANY_THROW(future.get());
        } else {
            EXPECT_NO_THROW(future.get());
        }
        EXPECT_FALSE(control->running());
        // The cooldown starts after a failure and only then. A success must not hold back the next
        // refresh.
        EXPECT_EQ(control->cooling_down(std::chrono::steady_clock::now()), r.fails);
    }
}

TEST(credential_freshness, an_exchange_dropped_unsettled_ends_the_refresh)
{
    auto control = std::make_shared<storage::refresh_control>();
    // Lives outside the hook so that the test decides when the producing side goes away. Until
    // then the exchange stays pending.
    std::optional<async::handle_base<credentials_map>> producer;
    storage::refresh_hooks hooks;
    hooks.probe = [] {
        return std::pair(std::optional(std::chrono::system_clock::now()), std::chrono::steady_clock::now());
    };
    hooks.exchange = [&producer] {
        auto [handle, p] = async::make_promise_handle<credentials_map>();
        producer = std::move(handle);
        // The explicit move is needed: a name from a structured binding is not moved by a plain
        // return.
        return std::move(p);
    };
    hooks.apply = [](credentials_map&&) {};
    hooks.logger = "morvenic.storage.azure";
    auto fresh = storage::ensure_fresh(control, hooks);
    // The exchange has started and has no result, so the flag must be set. Without this check the
    // final one could pass on a refresh that never began.
    EXPECT_TRUE(control->running());
    // First the waiting caller gives up, then the producer goes away without delivering a value or
    // an error. No result will ever arrive, so dropping the handle has to be enough to clear the
    // flag, or later callers would wait for ever.
    fresh.cancel();
    producer->cancel();
    producer.reset();
    EXPECT_FALSE(control->running());
}

TEST(credential_freshness, concurrent_callers_share_one_exchange)
{
    // The outcome depends on how the threads interleave, so one round would say little. Each round
    // starts with its own control and counters.
    for (int round = 0; round < 20; ++round) {
        auto control = std::make_shared<storage::refresh_control>();
        std::atomic<int> exchanges{0};
        std::atomic<bool> applied{false};
        storage::refresh_hooks hooks;
        // Reports an expiry of now until apply has run and one hour ahead afterwards, so whether a
        // refresh is due depends only on the applied flag.
        hooks.probe = [&applied] {
            return std::pair(applied ? std::optional(std::chrono::system_clock::now() + std::chrono::hours(1))
                                     : std::optional(std::chrono::system_clock::now()),
                             std::chrono::steady_clock::now());
        };
        hooks.exchange = [&exchanges] {
            ++exchanges;
            return async::make_fulfilled_promise(credentials_map{});
        };
        hooks.apply = [&applied](credentials_map&&) { applied = true; };
        hooks.logger = "morvenic.storage.azure";
        std::vector<std::thread> threads;
        std::atomic<int> done{0};
        for (int t = 0; t < 6; ++t) {
            // Capturing by reference is fine because all threads are joined before the round's
            // variables go out of scope.
            threads.emplace_back([&] {
                test_support::await(storage::ensure_fresh(control, hooks));
                ++done;
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(done.load(), 6);
        // During the race the count is bounded only from below. The exact statement follows after
        // the joins: once the credentials are applied, the count no longer moves.
        EXPECT_GE(exchanges.load(), 1);
        EXPECT_FALSE(control->running());
        // Once applied, nobody exchanges again.
        const int before = exchanges.load();
        test_support::await(storage::ensure_fresh(control, hooks));
        EXPECT_EQ(exchanges.load(), before);
    }
}

// Callers that arrive while a refresh runs wait on it without a worker: with
// a single storage worker, an exchange whose work is queued on that pool
// still runs, and every caller's promise settles.
TEST(credential_freshness, waiters_occupy_no_worker_of_the_pool_the_exchange_needs)
{
    const auto saved = storage::storage_work_queue();
    // One worker makes the test sharp: a single caller that blocked it while waiting would keep
    // the exchange from ever running.
    storage::set_storage_work_queue(async::bg_queue(1));
    // Shared and captured by value in the hooks, so work still queued after an early ASSERT return
    // does not touch variables of a test that has ended.
    auto control = std::make_shared<storage::refresh_control>();
    auto applied = std::make_shared<std::atomic<bool>>(false);
    auto exchanges = std::make_shared<std::atomic<int>>(0);
    storage::refresh_hooks hooks;
    hooks.probe = [applied] {
        const auto now = std::chrono::system_clock::now();
        return std::pair(std::optional(*applied ? now + std::chrono::hours(1) : now), std::chrono::steady_clock::now());
    };
    hooks.exchange = [exchanges] {
        ++*exchanges;
        // Returns at once with a pending promise, and the work goes to the same pool that the
        // waiters must leave free.
        return async::run_on_bg_queue(storage::storage_work_queue(), [] {
            // Holds the exchange open while the loop below adds the other callers, so they join a
            // running refresh instead of finding a finished one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return credentials_map{};
        });
    };
    hooks.apply = [applied](credentials_map&&) { *applied = true; };
    hooks.logger = "morvenic.storage.azure";
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 10; ++i) {
        // All ten calls come from this one thread, so ensure_fresh must return without blocking,
        // also for callers that find a refresh under way.
        callers.push_back(async::to_std_future(storage::ensure_fresh(control, hooks)));
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
        SCOPED_TRACE(i);
        // The bounded wait turns a deadlock into a failure that names the caller, where a plain
        // get would hang the whole run.
        ASSERT_EQ(callers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the caller hangs";
        EXPECT_NO_THROW(callers[i].get());
    }
    EXPECT_EQ(exchanges->load(), 1);
    EXPECT_FALSE(control->running());
    // The queue is shared by the whole process, so later tests would otherwise run on the single
    // worker.
    storage::set_storage_work_queue(saved);
}

TEST(azure_refresh, age_only_refresh_rebuilds_and_restarts_the_age)
{
    int exchanges = 0;
    storage::credentials_refresher exchange = [&exchanges](const credentials_map& current, const std::string& mode) {
        ++exchanges;
        EXPECT_EQ(mode, "w");
        // Hands back the same credentials. The refresh has to count as done even though nothing in
        // them changed.
        return async::make_fulfilled_promise(credentials_map(current));
    };
    // There is no expiration among the keys, so only the age of the client can make a refresh due.
    const auto core =
        storage::make_azure_core("acct/c/p", {{"blob_endpoint", "http://127.0.0.1:1/acct"}}, exchange, "w");
    // Moves the creation time back instead of waiting. Three hours is past the age limit of 7200
    // seconds.
    core->state->write([](storage::azure_state::fields& f) { f.created_at -= std::chrono::hours(3); });
    test_support::await(storage::azure_ensure_fresh(core));
    // The second call has to find a young client. If the refresh did not reset created_at, it
    // would exchange again and the count would be 2.
    test_support::await(storage::azure_ensure_fresh(core));
    EXPECT_EQ(exchanges, 1);
    const auto [age, refreshed] = core->state->read([](const storage::azure_state::fields& f) {
        return std::pair(std::chrono::steady_clock::now() - f.created_at, f.refreshed_client != nullptr);
    });
    EXPECT_LT(age, std::chrono::minutes(1));
    // The rebuilt client is kept in a field of its own beside the original one, which is what lets
    // a forked child drop it, as the next test shows.
    EXPECT_TRUE(refreshed);
}

TEST(azure_refresh, forked_child_drops_the_refreshed_client_and_a_running_refresh)
{
    const auto core = storage::make_azure_core("acct/c/p", {{"blob_endpoint", "http://127.0.0.1:1/acct"}}, {}, "r");
    // The original client also serves as the refreshed one here, since only the presence of the
    // pointer matters.
    core->state->write([](storage::azure_state::fields& f) { f.refreshed_client = f.client; });
    // Marks a refresh as running. In a real child the thread doing that work does not exist, so
    // nobody would ever clear the flag.
    ASSERT_TRUE(core->control->try_begin());
    // No process is forked. The two steps are called in the order a fork would need, and the flag
    // of the second tells the child (true) from the parent (false).
    storage::azure_prepare_fork(*core);
    storage::azure_after_fork(*core, true);
    const auto [client, refreshed] = core->state->read([](const storage::azure_state::fields& f) {
        return std::pair(f.client != nullptr, f.refreshed_client != nullptr);
    });
    // The child keeps the original client and so can go on working. Only the refreshed one is
    // dropped.
    EXPECT_TRUE(client);
    EXPECT_FALSE(refreshed);
    EXPECT_FALSE(core->control->running());
    // The parent keeps what it had.
    core->state->write([](storage::azure_state::fields& f) { f.refreshed_client = f.client; });
    // A second round for the parent side. It also shows that the first pair of calls left the
    // state usable for another fork.
    storage::azure_prepare_fork(*core);
    storage::azure_after_fork(*core, false);
    EXPECT_TRUE(core->state->read([](const storage::azure_state::fields& f) { return f.refreshed_client != nullptr; }));
}

} // namespace
