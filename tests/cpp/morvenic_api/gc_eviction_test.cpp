// Evicting a branch's commit-log keys from a real redis server: the claim
// keys of both locations and the keys of the branch's log folder go, the
// keys of every other dataset and branch stay.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../storage/redis_server.hpp"
#include "async/promise.hpp"
#include "morvenic_api/cleanup/gc_eviction.hpp"
#include "storage/cache/redis_cache.hpp"

namespace {

using storage_test::redis_client;
using storage_test::redis_server;

// A location without storage behind it: eviction reads only the URL and
// the options.
class location final : public storage::provider_base {
public:
    location(std::string url, storage::settings_map options) : url_(std::move(url)), options_(std::move(options)) {}
    storage::settings_map options() const override { return options_; }
    std::string url() const override { return url_; }
    // There are no credentials to renew, so the promise is already fulfilled when it is returned.
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }

private:
    std::string url_;
    storage::settings_map options_;
};

class gc_eviction : public testing::Test {
protected:
    // One server serves the whole suite, since starting a process for each test would be slow.
    // Without the binary the pointer stays null, and each test reports that in its own set-up.
    static void SetUpTestSuite()
    {
        if (redis_server::available()) {
            server_ = std::make_unique<redis_server>();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override
    {
        // A missing server fails the test instead of skipping it, so the suite cannot pass without
        // having tested anything.
        if (!server_) {
            FAIL() << storage_test::redis_server_binary << " is not installed";
        }
        ASSERT_TRUE(server_->ready()) << "redis-server did not start";
        client_ = std::make_unique<redis_client>(server_->port());
        // The server outlives each test, so keys left by the one before must go first.
        client_->flush();
        // The cache is one instance shared by the process. It is pointed at the test server here
        // and reset after each test, so that no later test keeps using it.
        storage::redis_cache_configure(storage::redis_cache_instance(), server_->url());
    }
    void TearDown() override { storage::redis_cache_reset(storage::redis_cache_instance()); }

    bool has(const std::string& key) { return client_->get(key).has_value(); }

    static std::unique_ptr<redis_server> server_;
    std::unique_ptr<redis_client> client_;
};

std::unique_ptr<redis_server> gc_eviction::server_;

TEST_F(gc_eviction, removes_only_the_keys_of_the_branch_at_its_location)
{
    // Each glob character in a location must match only itself.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"mem://a*b/", "mem://axb/"},     {"mem://a?b/", "mem://axb/"},      {"mem://a[x]b/", "mem://axb/"},
        {"mem://a\\b/", "mem://a\\\\b/"}, {"mem://plain/", "mem://plain2/"},
    };
    for (const auto& [url, other] : cases) {
        SCOPED_TRACE(url);
        // The foreign keys of the previous row survive by design, so they are cleared before the
        // next row starts.
        client_->flush();
        // Besides the claim key and the commit file, the folder holds keys with other endings,
        // which must go as well: eviction goes by folder, not by file name.
        const std::vector<std::string> mine{
            "mq:next_base:" + url + ":br",
            url + "_morvenic_log/br/0000000001c00000000.jsonl",
            url + "_morvenic_log/br/0000000001c00000000.jsonl_meta",
            url + "_morvenic_log/br/0000000000_cidx",
        };
        // The third key guards the end of the branch name: br2 begins with br but is another
        // branch. The last one lies in the same log under a folder that is not the branch's.
        const std::vector<std::string> theirs{
            "mq:next_base:" + other + ":br",
            other + "_morvenic_log/br/0000000001c00000000.jsonl",
            url + "_morvenic_log/br2/0000000001c00000000.jsonl",
            url + "_morvenic_log/_meta/0000000001c00000000.jsonl",
        };
        for (const auto& key : mine) {
            client_->set(key, "v");
        }
        for (const auto& key : theirs) {
            client_->set(key, "v");
        }
        const auto provider = std::make_shared<location>(url, storage::settings_map{});
        // The return value is the number of keys removed, here the claim key plus three from the
        // log folder.
        EXPECT_EQ(morvenic_api::evict_claim_keys(provider, "br"), static_cast<std::int64_t>(mine.size()));
        for (const auto& key : mine) {
            EXPECT_FALSE(has(key)) << key;
        }
        for (const auto& key : theirs) {
            EXPECT_TRUE(has(key)) << key;
        }
    }
}

// A location can be reached under two URLs, the resolved one and the one kept in the original_url
// option. Claims may sit under either, so both keys must go, making a count of 2.
TEST_F(gc_eviction, removes_the_claim_key_of_the_original_location_too)
{
    client_->set("mq:next_base:tw://org/ds:br", "7");
    client_->set("mq:next_base:mem://resolved/:br", "7");
    const auto provider =
        std::make_shared<location>("mem://resolved/", storage::settings_map{{"original_url", "tw://org/ds"}});
    EXPECT_EQ(morvenic_api::evict_claim_keys(provider, "br"), 2);
    EXPECT_FALSE(has("mq:next_base:tw://org/ds:br"));
    EXPECT_FALSE(has("mq:next_base:mem://resolved/:br"));
}

// The count must add up over all chunks: 450 keys in, 450 reported as removed.
TEST_F(gc_eviction, deletes_many_keys_in_chunks)
{
    const std::string url = "mem://many/";
    for (int i = 0; i < 450; ++i) {
        client_->set(url + "_morvenic_log/br/" + std::to_string(i), "v");
    }
    EXPECT_EQ(morvenic_api::evict_claim_keys(std::make_shared<location>(url, storage::settings_map{}), "br"), 450);
    EXPECT_FALSE(has(url + "_morvenic_log/br/449"));
}

TEST_F(gc_eviction, does_nothing_without_a_branch_or_a_cache)
{
    client_->set("mq:next_base:mem://x/:br", "1");
    const auto provider = std::make_shared<location>("mem://x/", storage::settings_map{});
    // An empty branch name returns 0 while the cache is still connected, so it is the name alone
    // that stops the eviction.
    EXPECT_EQ(morvenic_api::evict_claim_keys(provider, ""), 0);
    // From here on no cache is configured, and the same call with a valid branch must return 0
    // without failing.
    storage::redis_cache_reset(storage::redis_cache_instance());
    EXPECT_EQ(morvenic_api::evict_claim_keys(provider, "br"), 0);
    // The test's client has its own connection to the server, so it can still read the key after
    // the cache was reset.
    EXPECT_TRUE(has("mq:next_base:mem://x/:br"));
}

} // namespace
