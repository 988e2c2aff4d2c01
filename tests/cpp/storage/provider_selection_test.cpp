#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cache/cache_layers.hpp"
#include "storage/cache/cached_reader.hpp"
#include "storage/cache/filesystem_cache.hpp"
#include "storage/cache/filesystem_cached_reader.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/cache/redis_cached_reader.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "storage/linked/platform_client.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/io_uring_reader.hpp"
#include "storage/local/io_uring_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

// Returns the message of an E, or a marked text for another standard exception or for no exception
// at all. A comparison with the expected message then fails with the real outcome in view. An
// exception not derived from std::exception passes through.
template <typename E, typename F>
std::string thrown_text(F&& call)
{
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "nothing thrown";
}

TEST(provider_selection, locations_choose_their_provider)
{
    temp_dir dir;
    ::unsetenv("ZORVA_USE_IO_URING");
    // The predicates look at the dynamic type, since the factories return only the base
    // interfaces.
    struct row {
        std::string location;
        std::function<bool(storage::reader*)> reader_is;
        std::function<bool(storage::writer*)> writer_is;
    };
    auto fs_reader = [](storage::reader* r) { return dynamic_cast<storage::filesystem_reader*>(r) != nullptr; };
    auto fs_writer = [](storage::writer* w) { return dynamic_cast<storage::filesystem_writer*>(w) != nullptr; };
    auto mem_reader = [](storage::reader* r) { return dynamic_cast<storage::memory_reader*>(r) != nullptr; };
    auto mem_writer = [](storage::writer* w) { return dynamic_cast<storage::memory_writer*>(w) != nullptr; };
    const row table[] = {
        {dir.root(), fs_reader, fs_writer},
        {"file://" + dir.root(), fs_reader, fs_writer},
        {"relative/dir", fs_reader, fs_writer},
        // An empty local location: readable, but no writer is made for it.
        {"file://", fs_reader, nullptr},
        {"mem://select/a", mem_reader, mem_writer},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.location);
        auto r = storage::create_reader(t.location, {});
        EXPECT_TRUE(t.reader_is(r.get()));
        // The nullptr in the table became an empty std::function, which tests as false; it marks a
        // location whose writer must be refused.
        if (!t.writer_is) {
            EXPECT_THROW(storage::create_writer(t.location, {}), storage::exception);
            continue;
        }
        auto w = storage::create_writer(t.location, {});
        EXPECT_TRUE(t.writer_is(w.get()));
    }
    EXPECT_EQ(storage::create_reader("file://" + dir.root(), {})->url(), dir.root());
    EXPECT_TRUE(mem_writer(storage::create_writer("tmp://", {}).get()));

    ::setenv("ZORVA_USE_IO_URING", "TRUE", 1);
    auto r = storage::create_reader(dir.root(), {});
    auto w = storage::create_writer(dir.root(), {});
    // The setting is only a wish. Where io_uring is not available, the ordinary filesystem classes
    // must come back, so the expectation follows the machine the test runs on.
    if (storage::io_uring_available()) {
        EXPECT_NE(dynamic_cast<storage::io_uring_filesystem_reader*>(r.get()), nullptr);
        EXPECT_NE(dynamic_cast<storage::io_uring_filesystem_writer*>(w.get()), nullptr);
    } else {
        EXPECT_TRUE(fs_reader(r.get()));
        EXPECT_TRUE(fs_writer(w.get()));
    }
    ::unsetenv("ZORVA_USE_IO_URING");
}

TEST(provider_selection, refusals_carry_the_systems_messages)
{
    struct row {
        std::string location;
        bool for_writing;
        std::string message;
    };
    const row table[] = {
        {"ftp://x", false, "The url schema 'ftp' is not supported by morvenic."},
        {"ftp://x", true, "The url schema 'ftp' is not supported by morvenic."},
        {"S3://bucket/x", false, "The url schema 'S3' is not supported by morvenic."},
        {"tw://org/ds", false, "The url schema 'tw' is not supported by morvenic."},
        // Remote providers that are not installed are not supported.
        {"s3://bucket/key", false, "The url schema 's3' is not supported by morvenic."},
        {"tmp://", false, "Cannot open a tmp:// URL for reading "},
        {"tmp://x", true, "Cannot specify a path in tmp:// URLs "},
        {"http://host/x", true, "Http writer type is not supported yet"},
        {"s3://bucket", true, "Invalid URI format. Expected: scheme://container/object_path. Got: s3://bucket"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.location);
        const auto text = thrown_text<base::exception>([&] {
            if (t.for_writing) {
                storage::create_writer(t.location, {});
            } else {
                storage::create_reader(t.location, {});
            }
        });
        EXPECT_EQ(text, t.message);
    }
    // The dataset entry points report refusals through the promise.
    EXPECT_EQ(failure_text<client::invalid_schema_error>(storage::open_dataset_reader({"ftp://x/", ""}, {})),
              "The url schema 'ftp' is not supported by morvenic.");
    EXPECT_EQ(failure_text<base::exception>(storage::open_dataset_reader({"tmp://", ""}, {})),
              "Cannot open a tmp:// URL for reading ");
}

TEST(provider_selection, mem_locations_share_a_store_and_tmp_writers_do_not)
{
    // The writer and reader are opened separately and have only the location in common, so the
    // read below succeeds only if the location names one shared store.
    auto w = await(storage::open_dataset_writer({"mem://shared/ds/", ""}, {}));
    await(w->put("a", bytes("hello")));
    auto r = await(storage::open_dataset_reader({"mem://shared/ds/", ""}, {}));
    EXPECT_EQ(text_of(await(r->get("a", {}, {}))), "hello");

    auto t1 = storage::create_writer("tmp://", {});
    auto t2 = storage::create_writer("tmp://", {});
    await(t1->put("x", bytes("one")));
    // Both writers were made from the identical location, yet the second must not see "x"; its
    // length of -1 means the key is missing there.
    EXPECT_EQ(await(t2->get_reader()->length("x")), -1);
    EXPECT_EQ(text_of(await(t1->get_reader()->get("x", {}, {}))), "one");
}

// A platform stand-in that answers from a table and records what it was asked.
class fake_platform final : public storage::platform_client {
public:
    // JSON text, parsed anew at each request. Tests must set it before an open that reaches the
    // platform, and may change it between opens.
    std::string answer;
    // One line per request, with the fields separated by spaces: "storage", organisation, key,
    // token and attempts, or "dataset", organisation, dataset, token and mode. The last argument
    // of either call is not recorded.
    std::vector<std::string> asked;

    async::promise<icm::const_json> get_storage_credentials(const std::string& org, const std::string& key,
                                                            const std::string& token, int attempts,
                                                            const std::string&) override
    {
        asked.push_back("storage " + org + " " + key + " " + token + " " + std::to_string(attempts));
        return async::make_fulfilled_promise(icm::const_json::parse(answer));
    }
    async::promise<icm::const_json> get_dataset_credentials(const std::string& org, const std::string& ds,
                                                            const std::string& token, const std::string& mode,
                                                            const std::string&) override
    {
        asked.push_back("dataset " + org + " " + ds + " " + token + " " + mode);
        return async::make_fulfilled_promise(icm::const_json::parse(answer));
    }
    // The token used when the caller supplies none; it shows up as "provided" in the recorded
    // requests.
    std::string provided_token() override { return "provided"; }
};

// An S3 reader stand-in that serves a memory store and shows its settings.
class fake_s3_reader final : public storage::reader {
public:
    explicit fake_s3_reader(storage::credentials_map s) : settings(std::move(s)) {}
    // Kept as received, so tests can compare exactly what the selection code passed to the
    // constructor.
    storage::credentials_map settings;
    async::promise<std::int64_t> length(const std::string& p) override
    {
        // Not the size of an object but the length of the path: nothing is stored here.
        return async::make_fulfilled_promise(static_cast<std::int64_t>(p.size()));
    }
    async::promise<storage::dir_list> list_dirs(const std::string&) override { return {}; }
    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range, storage::fetch_options) override
    {
        // Echoes the path, so a test can see which path reached the provider after the layers
        // above it had done their part.
        return async::make_fulfilled_promise(bytes("s3:" + p));
    }
    async::promise<void> download_into(const std::string&, std::span<std::uint8_t>, storage::byte_range,
                                       storage::fetch_options) const override
    {
        return async::make_fulfilled_void();
    }
    async::promise<storage::download_result> get_with_etag(const std::string&, storage::byte_range,
                                                           storage::fetch_options) override
    {
        return {};
    }
    std::shared_ptr<storage::reader> subpath(const std::string&) override { return nullptr; }
    async::promise<std::string> sign_url(const std::string& p) override { return async::make_fulfilled_promise(p); }
    std::shared_ptr<storage::writer> get_writer() override { return nullptr; }
    storage::settings_map options() const override { return {settings.begin(), settings.end()}; }
    // The same for every bucket and dataset, so it cannot tell two instances apart; tests compare
    // addresses or settings for that.
    std::string url() const override { return "s3://"; }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }
};

class linked_storage_test : public testing::Test {
protected:
    void SetUp() override
    {
        // The fixture keeps its own pointer so that a test can change the answer and read the
        // requests while the selection code uses the same object.
        platform_ = std::make_shared<fake_platform>();
        storage::set_platform_client(platform_);
        storage::cloud_provider_constructors c;
        // The lambda holds the fixture's this pointer, so it must be uninstalled before the
        // fixture is destroyed; TearDown does that.
        c.s3_reader = [this](const std::string&, const storage::credentials_map& s, storage::credentials_refresher) {
            ++s3_made_;
            return std::make_shared<fake_s3_reader>(s);
        };
        // The made-up region contains the bucket name, which lets a test see that the region was
        // looked up for the right bucket.
        c.s3_bucket_region = [](const std::string& bucket, const storage::credentials_map&) {
            return "region-of-" + bucket;
        };
        storage::set_cloud_provider_constructors(c);
    }
    void TearDown() override
    {
        // Also clears any constructors a test added, since the whole set is replaced by an empty
        // one.
        storage::set_platform_client(nullptr);
        storage::set_cloud_provider_constructors({});
    }

    std::shared_ptr<fake_platform> platform_;
    int s3_made_ = 0;
};

TEST_F(linked_storage_test, factory_builds_provider_that_routes_links)
{
    temp_dir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the link is read.
    std::ofstream(dir.path() / "local.bin") << "local bytes";
    platform_->answer = R"({"repo_type": "s3", "creds": {"aws_access_key_id": "AK", "expiration": 3600.7}})";
    std::shared_ptr<storage::reader> got;
    std::exception_ptr error;
    client::generate_links_factory("tok")("org", "key1", [&](std::shared_ptr<storage::reader> r, std::exception_ptr e) {
        got = std::move(r);
        error = e;
    });
    ASSERT_FALSE(error);
    ASSERT_TRUE(got);
    // The final 1 is the number of attempts; the credential exchange tested further down asks with
    // 5.
    EXPECT_EQ(platform_->asked.back(), "storage org key1 tok 1");
    // A cast to a reference throws std::bad_cast if the factory returned another type, so the test
    // cannot go on with the wrong provider.
    auto& linked = dynamic_cast<client::link_storage_provider&>(*got);

    // The bucket stays in the path given to the provider, although there is a reader for each
    // bucket.
    EXPECT_EQ(text_of(await(linked.get("s3://b1/x/y", {}, {}))), "s3:b1/x/y");
    auto& first = linked.provider_for("s3://b1/other");
    EXPECT_EQ(&first, &linked.provider_for("s3://b1/x/y")) << "one reader per bucket";
    auto& second = dynamic_cast<fake_s3_reader&>(linked.provider_for("s3://b2/z"));
    EXPECT_NE(&second, &first);
    // Each bucket gets its own region, though the credentials came from a single platform answer.
    EXPECT_EQ(second.settings.at("region_name"), "region-of-b2");
    EXPECT_EQ(second.settings.at("aws_access_key_id"), "AK");
    // Credentials are held as text, and numbers lose their fraction rather than being rounded:
    // 3600.7 becomes "3600".
    EXPECT_EQ(second.settings.at("expiration"), "3600");
    // The key given to the factory travels with the credentials; exchange_credentials later reads
    // this entry to decide what to ask for.
    EXPECT_EQ(second.settings.at("creds_key"), "key1");

    // Local links: absolute paths and file:// URLs; ".." is refused.
    EXPECT_EQ(text_of(await(linked.get(dir.root() + "local.bin", {}, {}))), "local bytes");
    EXPECT_EQ(text_of(await(linked.get("file://" + dir.root() + "local.bin", {}, {}))), "local bytes");
    // There is no await here: the path is refused by the call itself, before any promise exists.
    EXPECT_THROW(linked.get(dir.root() + "../x", {}, {}), storage::exception);
    // A missing local file is reported under the path the link names.
    const auto missing = dir.root() + "missing.bin";
    for (const auto& link : {missing, "file://" + missing}) {
        SCOPED_TRACE(link);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: 0 on a match, npos otherwise. The rest of the message is left open.
        EXPECT_EQ(thrown_text<storage::storage_key_not_found>([&] {
                      await(linked.get(link, {}, {}));
                  }).rfind("Key not found: " + missing, 0),
                  0u);
    }

    // The fixture installs a constructor for S3 only, so a gs link finds no provider. The refusal
    // comes from the call, without waiting for a promise.
    EXPECT_EQ(thrown_text<client::storage_provider_missing_error>([&] {
                  linked.get("gs://bucket/o", {}, {});
              }).rfind("The storage provider 'GCS' is missing.", 0),
              0u);
    EXPECT_EQ(thrown_text<storage::exception>([&] { linked.subpath("x"); }),
              "Can't create link_storage_provider for subpath.");
    // For https links the host goes and the leading slash stays. For az links both the account and
    // the container go, leaving "p/q" without a slash.
    EXPECT_EQ(client::link_storage_provider::relative_path("https://host.io"), "");
    EXPECT_EQ(client::link_storage_provider::relative_path("https://host.io/a/b"), "/a/b");
    EXPECT_EQ(client::link_storage_provider::relative_path("az://acct/cont/p/q"), "p/q");

    bool called = false;
    client::generate_links_factory("tok")(
        "", "k", [&](std::shared_ptr<storage::reader> r, std::exception_ptr e) { called = r && !e; });
    EXPECT_TRUE(called) << "an empty organisation answers at once";
}

TEST_F(linked_storage_test, exchange_renames_s3_members_and_keeps_identity)
{
    platform_->answer = R"({"repo_type": "s3", "creds": {"token": "T", "region": "eu", "ttl": 1.5}})";
    // The "token" here is the one for the platform, while the answer has a "token" of its own for
    // S3. Renaming the latter to "session_token" keeps the two apart; otherwise the next exchange
    // would send the wrong one.
    storage::credentials_map current{{"creds_key", "k"}, {"ds_name", "d/"}, {"org_id", "o"}, {"token", "tok"}};
    auto fresh = await(storage::exchange_credentials(current, "r"));
    // With both "creds_key" and "ds_name" present, the key decides: the storage request is sent,
    // not the dataset one.
    EXPECT_EQ(platform_->asked.back(), "storage o k tok 5");
    // The result keeps the identity needed for the next exchange and adds the renamed members.
    // "ds_name" is gone, as this was a storage request, and the ttl of 1.5 is cut to "1".
    const storage::credentials_map expected{{"creds_key", "k"},     {"org_id", "o"},  {"region_name", "eu"},
                                            {"session_token", "T"}, {"token", "tok"}, {"ttl", "1"}};
    EXPECT_EQ(fresh, expected);

    platform_->answer = R"({"repo_type": "s3", "creds": {"region": ""}})";
    fresh = await(storage::exchange_credentials({{"ds_name", "d/"}, {"org_id", "o"}}, "w"));
    // Without "creds_key" the dataset request is used. The map has no token, so that field is
    // blank and two spaces stand before the mode.
    EXPECT_EQ(platform_->asked.back(), "dataset o d/  w");
    EXPECT_EQ(fresh.at("region"), "");
    // A dataset exchange keeps the name, so the same map can be exchanged again.
    EXPECT_EQ(fresh.at("ds_name"), "d/");

    // With neither a key nor a dataset name there is nothing to ask for, and the map comes back
    // unchanged.
    const storage::credentials_map nothing{{"org_id", "o"}};
    EXPECT_EQ(await(storage::exchange_credentials(nothing, "r")), nothing);

    // Text and numbers are accepted as credential values, as above; a boolean makes the exchange
    // fail instead of being turned into text.
    platform_->answer = R"({"repo_type": "s3", "creds": {"bad": true}})";
    EXPECT_ANY_THROW(await(storage::exchange_credentials(current, "r")));
}

TEST_F(linked_storage_test, platform_urls_resolve_to_the_storage_the_platform_names)
{
    temp_dir dir;
    platform_->answer = R"({"path": ")" + dir.root() + R"(data", "repo_type": "file", "mode": "r"})";
    auto r = await(storage::open_dataset_reader({"tw://org/ds/.queries/v1/", ""}, {}));
    // The part after the dataset name is put back behind the path from the platform. The request
    // itself, checked next, names only "ds/".
    EXPECT_EQ(r->url(), dir.root() + "data/.queries/v1/");
    EXPECT_EQ(platform_->asked.back(), "dataset org ds/ provided r");
    // The platform granted mode "r", so opening for writing fails even though the location itself
    // resolves.
    EXPECT_EQ(failure_text<client::read_only_error>(storage::open_dataset_writer({"tw://org/ds/", ""}, {})),
              "You don't have access to write to this dataset.");

    // The repository type says "gcs" but the path is a mem one: the path's scheme chooses the
    // provider.
    platform_->answer = R"({"path": "mem://from-platform", "repo_type": "gcs", "creds": {"k": "v"}})";
    // A token given by the caller goes into the request in place of the platform client's own.
    r = await(storage::open_dataset_reader({"tw://org/ds/.queries/v1/", ""}, {{"token", "mine"}}));
    EXPECT_EQ(r->url(), "mem://from-platform/");
    EXPECT_EQ(platform_->asked.back(), "dataset org ds/ mine r");

    // The provider gets the dataset's identity, the merged "creds" and the
    // granted mode; a caller's own values stay.
    platform_->answer = R"({"path": "s3://bucket/ds", "repo_type": "s3", "creds": {"k": "v", "n": 7.9},
                            "mode": "r"})";
    // The caller's "org_id" must reach the provider unchanged but must not redirect the request,
    // which is still for "org".
    r = await(storage::open_dataset_reader({"tw://org/ds/", "v2"}, {{"org_id", "mine"}}));
    EXPECT_EQ(platform_->asked.back(), "dataset org ds/ provided r") << "the request names the URL's dataset";
    // The version is joined to the original url with "@", the number 7.9 is stored as "7", and the
    // token is the one the request used.
    const storage::credentials_map expected_map{{"ds_name", "ds/"},   {"k", "v"},
                                                {"mode", "r"},        {"n", "7"},
                                                {"org_id", "mine"},   {"original_url", "tw://org/ds/@v2"},
                                                {"token", "provided"}};
    EXPECT_EQ(dynamic_cast<fake_s3_reader&>(*r).settings, expected_map);

    // The count is taken before the open, so that equality afterwards proves that no request was
    // made.
    const auto before = platform_->asked.size();
    r = await(storage::open_dataset_reader({"tw://org/ds/", ""}, {{"origin_path", "mem://origin"}}));
    EXPECT_EQ(r->url(), "mem://origin/");
    EXPECT_EQ(platform_->asked.size(), before) << "origin_path replaces the request";
    EXPECT_THROW(storage::open_dataset_reader({"tw://org/ds/", ""}, {{"origin_path", "ftp://x"}}),
                 client::invalid_schema_error);
    // A platform url needs both an organisation and a dataset; this one stops after the
    // organisation.
    EXPECT_THROW(storage::open_dataset_reader({"tw://org", ""}, {}), backend::incorrect_vek_path_error);
}

TEST_F(linked_storage_test, remote_dataset_readers_are_wrapped_in_configured_caches)
{
    temp_dir dir;
    auto opened = [&](const std::string& location) { return await(storage::open_dataset_reader({location, ""}, {})); };
    // Nothing configured: the provider itself.
    EXPECT_NE(dynamic_cast<fake_s3_reader*>(opened("s3://bucket/ds/").get()), nullptr);

    // Both caches must be configured before the open, because the layers are chosen while the
    // reader is being built.
    storage::fs_cache_instance().configure(dir.path() / "cache", 1 << 20);
    storage::create_global_cache(1 << 20);
    auto outer = opened("s3://bucket/ds/");
    auto* memory_layer = dynamic_cast<storage::cached_reader*>(outer.get());
    ASSERT_NE(memory_layer, nullptr) << "the in-memory cache is outermost";
    // The filesystem layer sits between, over the provider.
    EXPECT_EQ(memory_layer->url(), "s3://");
    // The last entry is spelled as std::string because all elements of a braced list in a
    // range-for must have one type.
    for (const auto& local : {dir.root(), "file://" + dir.root(), std::string("mem://wrapped/")}) {
        SCOPED_TRACE(local);
        auto r = opened(local);
        EXPECT_EQ(dynamic_cast<storage::cached_reader*>(r.get()), nullptr);
        EXPECT_EQ(dynamic_cast<storage::filesystem_cached_reader*>(r.get()), nullptr);
    }
    // A size of 0 switches the in-memory cache off, which leaves the filesystem layer outermost
    // for the next open.
    storage::create_global_cache(0);
    auto fs_only = opened("s3://bucket/ds/");
    auto* fs_layer = dynamic_cast<storage::filesystem_cached_reader*>(fs_only.get());
    ASSERT_NE(fs_layer, nullptr);
    EXPECT_NE(dynamic_cast<fake_s3_reader*>(fs_layer->wrapped().get()), nullptr);
    // Remote bytes are served from the local copy afterwards.
    EXPECT_EQ(text_of(await(fs_only->get("chunk", {}, {}))), "s3:chunk");
    storage::filesystem_cache::entry e;
    EXPECT_TRUE(storage::fs_cache_instance().lookup("s3://chunk", e));
    // The cache is process-wide and its directory lies inside this test's temporary one, so it
    // must be let go before that directory disappears.
    storage::fs_cache_instance().reset();
}

} // namespace

namespace {

TEST_F(linked_storage_test, redis_cache_wraps_remote_dataset_providers_only)
{
    // Starts from the installed set and adds to it; installing a fresh one would lose the
    // fixture's S3 reader.
    auto c = storage::cloud_providers();
    c.s3_writer = [](const std::string&, const storage::credentials_map&, storage::credentials_refresher) {
        return std::make_shared<storage::memory_writer>(storage::get_memory_store("s3-writer-stand-in"), "");
    };
    storage::set_cloud_provider_constructors(c);
    temp_dir dir;
    auto& cache = storage::redis_cache_instance();
    auto opened = [](const std::string& location) { return await(storage::open_dataset_reader({location, ""}, {})); };
    auto opened_writer = [](const std::string& location) {
        return await(storage::open_dataset_writer({location, ""}, {}));
    };
    EXPECT_EQ(dynamic_cast<storage::redis_cached_reader*>(opened("s3://bucket/ds/").get()), nullptr)
        << "off unless configured";

    // Configured means on, whether or not a server answers.
    storage::redis_cache_configure(cache, "redis://127.0.0.1:1");
    auto r = opened("s3://bucket/ds/");
    auto* wrapper = dynamic_cast<storage::redis_cached_reader*>(r.get());
    ASSERT_NE(wrapper, nullptr);
    // With the other two caches off, the provider lies directly under the redis layer.
    EXPECT_NE(dynamic_cast<fake_s3_reader*>(wrapper->wrapped().get()), nullptr);
    EXPECT_NE(dynamic_cast<storage::redis_cached_writer*>(opened_writer("s3://bucket/ds/x").get()), nullptr);
    // The factories stay plain: the layers belong to the dataset roads.
    EXPECT_NE(dynamic_cast<fake_s3_reader*>(storage::create_reader("s3://bucket/ds/", {}).get()), nullptr);
    EXPECT_EQ(dynamic_cast<storage::redis_cached_writer*>(storage::create_writer("s3://bucket/ds/x", {}).get()),
              nullptr);
    // An unreachable server only costs misses.
    EXPECT_EQ(text_of(await(r->get("_morvenic_log/main/0000000001c00000000.jsonl", {}, {}))),
              "s3:_morvenic_log/main/0000000001c00000000.jsonl");

    for (const auto& local : {dir.root(), "file://" + dir.root(), std::string("mem://redis-local/")}) {
        SCOPED_TRACE(local);
        EXPECT_EQ(dynamic_cast<storage::redis_cached_reader*>(opened(local).get()), nullptr);
        EXPECT_EQ(dynamic_cast<storage::redis_cached_writer*>(opened_writer(local).get()), nullptr);
    }
    // Checked apart from the loop, which also opens a reader, and a tmp location cannot be opened
    // for reading.
    EXPECT_EQ(dynamic_cast<storage::redis_cached_writer*>(opened_writer("tmp://").get()), nullptr);
    storage::redis_cache_reset(cache);
}

// The cache layers of a reader, outermost first, down to the provider.
std::string layers_of(std::shared_ptr<storage::reader> r)
{
    std::string names;
    // Walks inwards until it meets a reader that forwards to no other. A redis layer over a
    // filesystem layer over a provider gives "redis filesystem provider"; a null reader gives just
    // "provider".
    while (auto* layer = dynamic_cast<storage::forwarding_reader*>(r.get())) {
        if (dynamic_cast<storage::cached_reader*>(layer) != nullptr) {
            names += "memory ";
        } else if (dynamic_cast<storage::redis_cached_reader*>(layer) != nullptr) {
            names += "redis ";
        } else if (dynamic_cast<storage::filesystem_cached_reader*>(layer) != nullptr) {
            names += "filesystem ";
        } else {
            names += "other ";
        }
        // The raw pointer is good only while r still holds that layer, so the wrapped reader is
        // fetched before r is replaced, and the loop condition sets the pointer again.
        r = layer->wrapped();
    }
    return names + "provider";
}

TEST_F(linked_storage_test, every_road_stacks_the_caches_in_one_order)
{
    auto c = storage::cloud_providers();
    c.s3_writer = [](const std::string&, const storage::credentials_map&, storage::credentials_refresher) {
        return std::make_shared<storage::memory_writer>(storage::get_memory_store("layer-order-writer"), "");
    };
    storage::set_cloud_provider_constructors(c);
    temp_dir dir;
    auto& redis = storage::redis_cache_instance();
    // The readers of a writer get layers only from the redis write-through
    // layer, which exists only while redis is configured.
    struct row {
        // The three flags stand in the order filesystem, redis, memory, as the first rows of the
        // table show.
        storage::cache_settings settings;
        std::string remote;
        // A remote dataset reached through the platform takes the redis and memory layers but not
        // the filesystem one.
        std::string platform_remote;
        // Local storage reached through the platform still takes the memory layer, while the same
        // kind of location opened directly takes none.
        std::string platform_local;
        std::string writer_reader;
    };
    // All eight combinations of the three switches. With everything on, a direct open gives
    // memory, redis, filesystem, provider; the platform road drops the filesystem layer, and a
    // writer's reader drops the memory layer.
    const row table[] = {
        {{false, false, false}, "provider", "provider", "provider", "provider"},
        {{true, false, false}, "filesystem provider", "provider", "provider", "provider"},
        {{false, true, false}, "redis provider", "redis provider", "provider", "redis provider"},
        {{false, false, true}, "memory provider", "memory provider", "memory provider", "provider"},
        {{true, true, false}, "redis filesystem provider", "redis provider", "provider", "redis filesystem provider"},
        {{true, false, true}, "memory filesystem provider", "memory provider", "memory provider", "provider"},
        {{false, true, true}, "memory redis provider", "memory redis provider", "memory provider", "redis provider"},
        {{true, true, true},
         "memory redis filesystem provider",
         "memory redis provider",
         "memory provider",
         "redis filesystem provider"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(std::string("filesystem ") + (t.settings.filesystem ? "on" : "off") + ", redis " +
                     (t.settings.redis ? "on" : "off") + ", memory " + (t.settings.memory ? "on" : "off"));
        // Each switch is set both ways in every row, because the caches keep the state the
        // previous row gave them.
        if (t.settings.filesystem) {
            storage::fs_cache_instance().configure(dir.path() / "cache", 1 << 20);
        } else {
            storage::fs_cache_instance().reset();
        }
        if (t.settings.redis) {
            storage::redis_cache_configure(redis, "redis://127.0.0.1:1");
        } else {
            storage::redis_cache_reset(redis);
        }
        storage::create_global_cache(t.settings.memory ? 1 << 20 : 0);
        // Stops the test if the switches did not take effect; the layer checks below would
        // otherwise judge the wrong combination.
        ASSERT_EQ(storage::cache_settings::current(), t.settings);

        EXPECT_EQ(layers_of(await(storage::open_dataset_reader({"s3://bucket/ds/", ""}, {}))), t.remote);
        // The same expectation holds for all rows: local datasets opened directly stay plain, and
        // their writers get no redis layer.
        for (const auto& local : {dir.root(), std::string("mem://layer-order/")}) {
            SCOPED_TRACE(local);
            EXPECT_EQ(layers_of(await(storage::open_dataset_reader({local, ""}, {}))), "provider");
            EXPECT_EQ(
                dynamic_cast<storage::redis_cached_writer*>(await(storage::open_dataset_writer({local, ""}, {})).get()),
                nullptr);
        }
        platform_->answer = R"({"path": "s3://bucket/ds", "repo_type": "s3"})";
        EXPECT_EQ(layers_of(await(storage::open_dataset_reader({"tw://org/ds/", ""}, {}))), t.platform_remote);
        // The platform location is unchanged; only the answer now points to memory, which alone
        // accounts for the different layers.
        platform_->answer = R"({"path": "mem://platform-local", "repo_type": "mem"})";
        EXPECT_EQ(layers_of(await(storage::open_dataset_reader({"tw://org/ds/", ""}, {}))), t.platform_local);
        // The plain platform road hands out the provider alone.
        EXPECT_EQ(layers_of(await(storage::create_reader_from_json("tw://org/ds/", {}))), "provider");

        auto w = await(storage::open_dataset_writer({"s3://bucket/ds/", ""}, {}));
        // The writer is wrapped exactly when redis is on; the other two caches have no say in it.
        EXPECT_EQ(dynamic_cast<storage::redis_cached_writer*>(w.get()) != nullptr, t.settings.redis);
        EXPECT_EQ(layers_of(w->get_reader()), t.writer_reader);
    }
    storage::fs_cache_instance().reset();
    storage::redis_cache_reset(redis);
    storage::create_global_cache(0);
}

// An S3 writer stand-in over a memory store that reports its remote url.
class fake_s3_writer final : public storage::writer {
public:
    // The store is found by name, so all instances share the same objects.
    fake_s3_writer() : store_(std::make_shared<storage::memory_writer>(storage::get_memory_store("fake-s3"), "")) {}
    // Returns the store's reader without any layer, so each layer a test counts was added by the
    // code being tested.
    std::shared_ptr<storage::reader> get_reader() override { return store_->get_reader(); }
    async::promise<storage::resource_meta> put(const std::string& p, base::read_buffer d) override
    {
        return store_->put(p, std::move(d));
    }
    std::shared_ptr<storage::writer> subpath(const std::string& p) override { return store_->subpath(p); }
    async::promise<bool> remove(const std::string& p) override { return store_->remove(p); }
    async::promise<bool> remove_prefix(const std::string& p) override { return store_->remove_prefix(p); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& p, base::read_buffer d) override
    {
        return store_->write_exclusive(p, std::move(d));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& p, base::read_buffer d,
                                                          const std::string& etag) override
    {
        return store_->write_if_match(p, std::move(d), etag);
    }
    storage::settings_map options() const override { return {}; }
    // Fixed, whatever location was opened, and remote although the bytes lie in memory.
    std::string url() const override { return "s3://bucket/ds/x"; }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }

private:
    std::shared_ptr<storage::memory_writer> store_;
};

TEST_F(linked_storage_test, a_writers_long_lived_reader_gets_the_filesystem_cache_once)
{
    auto c = storage::cloud_providers();
    c.s3_writer = [](const std::string&, const storage::credentials_map&, storage::credentials_refresher) {
        return std::make_shared<fake_s3_writer>();
    };
    storage::set_cloud_provider_constructors(c);
    temp_dir dir;
    auto& redis = storage::redis_cache_instance();
    // On for the whole test; the rows switch only redis. The local rows thus show that a
    // configured cache is still not used for them.
    storage::fs_cache_instance().configure(dir.path() / "cache", 1 << 20);
    struct row {
        bool redis;
        std::string location;
        std::string expected;
    };
    // In the first row the writer's own reader has no layers, so the filesystem cache has to be
    // added. In the second the redis writer's reader already carries it, and adding it again would
    // give "redis filesystem filesystem provider" or the like.
    const row table[] = {
        {false, "s3://bucket/ds/x", "filesystem provider"},
        {true, "s3://bucket/ds/x", "redis filesystem provider"},
        {true, dir.root(), "provider"},
        {false, "mem://long-lived/", "provider"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.location + (t.redis ? " with redis" : ""));
        if (t.redis) {
            storage::redis_cache_configure(redis, "redis://127.0.0.1:1");
        } else {
            storage::redis_cache_reset(redis);
        }
        auto w = await(storage::open_dataset_writer({t.location, ""}, {}));
        // The writer stays alive in w while its reader is inspected, as it is handed over by
        // reference only.
        EXPECT_EQ(layers_of(storage::layered_reader_of(*w)), t.expected);
    }
    storage::redis_cache_reset(redis);
    storage::fs_cache_instance().reset();
}

TEST(cache_layers, which_locations_and_roads_take_which_layers)
{
    using storage::cache_layer;
    using storage::reader_road;
    const storage::cache_settings all{true, true, true};
    using layers = std::vector<cache_layer>;
    // Listed from the provider outwards, so the last entry is the outermost layer. This is the
    // reverse of the text made by layers_of.
    const layers full{cache_layer::filesystem, cache_layer::redis, cache_layer::memory};
    struct row {
        reader_road road;
        std::string location;
        layers expected;
    };
    const row table[] = {
        {reader_road::dataset, "s3://b/ds/", full},
        {reader_road::dataset, "gs://b/ds/", full},
        {reader_road::dataset, "az://acct/c/ds/", full},
        {reader_road::dataset, "https://host/ds/", full},
        {reader_road::dataset, "/abs/ds/", {}},
        {reader_road::dataset, "relative/ds/", {}},
        {reader_road::dataset, "file:///abs/ds/", {}},
        {reader_road::dataset, "mem://ds/", {}},
        {reader_road::dataset, "tmp://", {}},
        {reader_road::platform_dataset, "s3://b/ds/", {cache_layer::redis, cache_layer::memory}},
        {reader_road::platform_dataset, "/abs/ds/", {cache_layer::memory}},
        {reader_road::platform_dataset, "mem://ds/", {cache_layer::memory}},
        {reader_road::writer_reader, "s3://b/ds/", {cache_layer::filesystem, cache_layer::redis}},
        {reader_road::writer_reader, "", {cache_layer::filesystem, cache_layer::redis}},
    };
    for (const auto& t : table) {
        // The road is shown as a number because a scoped enum has no text form of its own.
        SCOPED_TRACE(t.location + " on road " + std::to_string(static_cast<int>(t.road)));
        EXPECT_EQ(storage::reader_cache_layers(t.road, t.location, all), t.expected);
        // The location and road only limit the choice: with every cache switched off, no row may
        // yield a layer.
        EXPECT_TRUE(storage::reader_cache_layers(t.road, t.location, {}).empty());
    }
    // Two conditions must both hold: redis is on and the location is remote. The lines below break
    // one at a time.
    EXPECT_TRUE(storage::writer_gets_redis_layer("s3://b/ds/", {false, true, false}));
    EXPECT_FALSE(storage::writer_gets_redis_layer("s3://b/ds/", {true, false, true}));
    EXPECT_FALSE(storage::writer_gets_redis_layer("mem://ds/", all));
    EXPECT_FALSE(storage::writer_gets_redis_layer("/abs/ds/", all));
}

} // namespace

namespace {

TEST_F(linked_storage_test, a_platform_open_leaves_the_process_wide_link_factory_as_installed)
{
    temp_dir dir;
    std::atomic<int> installed_calls{0};
    // The factory refers to the local counter, so it has to be uninstalled before this test
    // returns; set_links_factory with an empty value does so below.
    client::set_links_factory([&](const std::string&, const std::string&, client::links_callback done) {
        ++installed_calls;
        done(std::make_shared<client::link_storage_provider>(), nullptr);
    });
    platform_->answer = R"({"path": ")" + dir.root() + R"(data", "repo_type": "file", "mode": "r"})";
    // Uses a token of its own, so that the open has a reason to need a link factory different from
    // the installed one.
    await(storage::open_dataset_reader({"tw://org/ds/", ""}, {{"token", "other-token"}}));
    // Read again after the open, because this is what another dataset would now be given. The call
    // below must raise the counter to exactly 1, which also shows that the open itself never
    // called the installed factory.
    const auto factory = client::current_links_factory();
    ASSERT_TRUE(factory);
    factory("", "k", [](std::shared_ptr<storage::reader>, std::exception_ptr) {});
    EXPECT_EQ(installed_calls.load(), 1) << "the platform open replaced the factory other datasets use";
    client::set_links_factory({});

    // The token's own factory serves the platform dataset's links.
    bool served = false;
    // The empty organisation lets the factory answer during the call, so the flag can be checked
    // straight afterwards.
    client::links_factory_for_token("other-token")(
        "", "k", [&](std::shared_ptr<storage::reader> r, std::exception_ptr e) { served = r && !e; });
    EXPECT_TRUE(served);
}

} // namespace
