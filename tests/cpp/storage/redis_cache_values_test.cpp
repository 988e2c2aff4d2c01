// Value formats, keys and URL grammar of the redis cache: no server needed.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cache/redis_cache.hpp"

namespace {

TEST(redis_url, grammar)
{
    struct row {
        const char* url;
        const char* host;
        int port;
        const char* password;
        bool tls;
    };
    // User and password split at the first colon, so "user:secret:more" gives "secret:more", while
    // text without a colon is all password. Brackets keep the colons of "::1" out of the port
    // split. A port is read as far as its digits go: "81x" gives 81, and "notaport" has none,
    // which leaves 6379.
    const std::vector<row> rows = {
        {"", "127.0.0.1", 6379, "", false},
        {"redis://", "127.0.0.1", 6379, "", false},
        {"redis://cache.local:6400", "cache.local", 6400, "", false},
        {"redis://user:secret:more@cache.local:7000", "cache.local", 7000, "secret:more", false},
        {"redis://onlypassword@cache.local", "cache.local", 6379, "onlypassword", false},
        {"rediss://secure.host", "secure.host", 6379, "", true},
        {"redis://[::1]:6390", "::1", 6390, "", false},
        {"redis://[::1]", "::1", 6379, "", false},
        {"redis://host:notaport", "host", 6379, "", false},
        {"redis://host:81x", "host", 81, "", false},
        // A database number without a port stays part of the host.
        {"redis://host/2", "host/2", 6379, "", false},
        {"plainhost:1234", "plainhost", 1234, "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        const auto e = storage::parse_redis_url(r.url);
        EXPECT_EQ(e.host, r.host);
        EXPECT_EQ(e.port, r.port);
        EXPECT_EQ(e.password, r.password);
        EXPECT_EQ(e.tls, r.tls);
    }
}

TEST(redis_values, metadata_round_trip_keeps_whole_seconds)
{
    storage::resource_meta meta;
    meta.path = "_morvenic_log/main/0000000001c12345678.jsonl";
    // Eight different bytes, so that a swapped or dropped byte changes the decoded size.
    meta.size = 0x0102030405060708ull;
    // The fraction is as close to the next second as it can be: cutting it off gives
    // 1'700'000'123, whereas rounding would give 1'700'000'124 and fail the last check.
    meta.last_modified = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'123'999'999'999));
    meta.etag = "\"etag-1\"";
    const auto encoded = storage::encode_cached_meta(meta);
    // Besides the ETag and the path the value has exactly 20 bytes, which leaves no room for
    // separators or terminators.
    ASSERT_EQ(encoded.size(), 20 + meta.etag.size() + meta.path.size());
    EXPECT_EQ(static_cast<unsigned char>(encoded[0]), 0x08) << "little-endian size";
    const auto decoded = storage::decode_cached_meta(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->path, meta.path);
    EXPECT_EQ(decoded->size, meta.size);
    EXPECT_EQ(decoded->etag, meta.etag);
    EXPECT_EQ(decoded->last_modified, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123)));
}

TEST(redis_values, malformed_metadata_is_a_miss)
{
    storage::resource_meta meta{"p.jsonl", 5, {}, "tag"};
    const auto good = storage::encode_cached_meta(meta);
    auto overrun = good;
    // The good value has 20 + 3 + 7 = 30 bytes. Raising the length from 3 to 100 points far past
    // the 10 bytes that follow the fixed part.
    overrun[16] = 100; // ETag length beyond the value
    // An empty path can be encoded, but the decoder refuses it.
    const auto no_path = storage::encode_cached_meta({"", 5, {}, "tag"});
    // 19 bytes is one short of the fixed part. The sizes 19, 30, 23 and 0 tell the cases apart in
    // a failure message.
    for (const auto& value : {good.substr(0, 19), overrun, no_path, std::string()}) {
        EXPECT_FALSE(storage::decode_cached_meta(value)) << value.size();
    }
}

TEST(redis_values, commit_index_records)
{
    // The directory is dropped, then the name is cut into ten digits, one kind letter and the
    // suffix.
    const auto a = storage::make_commit_index_record("_morvenic_log/main/0000000007cabcdefgh.jsonl.lz4", 123, 456);
    const auto b = storage::make_commit_index_record("0000000007mxyz.jsonl", 9, 10);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, 'c');
    EXPECT_EQ(a->suffix, "abcdefgh");
    EXPECT_TRUE(a->lz4);
    EXPECT_EQ(b->suffix, "xyz00000") << "short suffixes are padded with '0'";
    EXPECT_FALSE(b->lz4);
    // The commit id is passed in again to rebuild the name.
    EXPECT_EQ(a->file_name("0000000007"), "0000000007cabcdefgh.jsonl.lz4");
    // Padding is not undone: the name built from "xyz" differs from the one the record was made
    // from.
    EXPECT_EQ(b->file_name("0000000007"), "0000000007mxyz00000.jsonl");
    // The name ends after the ten digits, so there is no kind letter and no record.
    EXPECT_FALSE(storage::make_commit_index_record("dir/0000000007", 1, 1));

    const std::vector<storage::commit_index_record> records{*a, *b};
    const auto value = storage::encode_commit_index(records);
    // Two records of 26 bytes each.
    ASSERT_EQ(value.size(), 52u);
    EXPECT_EQ(storage::decode_commit_index(value), records);
    // None of these lengths is a positive multiple of 26. At 27 bytes the first record is
    // complete, yet the whole value is rejected.
    for (std::size_t bad : {0u, 25u, 27u, 51u}) {
        EXPECT_TRUE(storage::decode_commit_index(value.substr(0, bad)).empty()) << bad;
    }
    // A tombstone decodes to the same empty list as a malformed value, so a caller that must tell
    // them apart has to compare the raw value.
    EXPECT_TRUE(storage::decode_commit_index(storage::commit_index_tombstone).empty());
}

TEST(redis_values, keys)
{
    // Both parts bring their own trailing slash and the id is padded to ten digits.
    EXPECT_EQ(storage::commit_index_key("s3://b/ds/", "_morvenic_log/main/", storage::commit_id_text(42)),
              "s3://b/ds/_morvenic_log/main/0000000042_cidx");
    EXPECT_EQ(storage::next_base_key("s3://b/ds", "main"), "mq:next_base:s3://b/ds:main");
    struct row {
        const char* url;
        bool remote;
    };
    for (const auto& r : std::vector<row>{{"s3://b/", true},
                                          {"gcs://b", true},
                                          {"file:///tmp/x", false},
                                          {"/tmp/x", false},
                                          {"a:", false},
                                          {"", false},
                                          {"mem://x", true}}) {
        EXPECT_EQ(storage::has_remote_scheme(r.url), r.remote) << r.url;
    }
}

TEST(redis_values, filter_and_state_while_off)
{
    storage::redis_cache cache;
    EXPECT_FALSE(storage::redis_cache_is_connected(cache));
    std::string out;
    EXPECT_FALSE(storage::redis_cache_get(cache, "k", out));
    storage::redis_cache_set(cache, "k", "v");
    EXPECT_FALSE(storage::redis_cache_set_if_absent(cache, "k", "T", 10));
    const std::vector<std::string> keys{"a", "b"};
    // The result keeps one empty entry per key even while the cache is off, so callers can index
    // it by key position.
    EXPECT_EQ(storage::redis_cache_mget(cache, keys), std::vector<std::optional<std::string>>(2));
    EXPECT_EQ(storage::redis_cache_unlink(cache, keys), 0);
    EXPECT_TRUE(storage::redis_cache_passes_filter(cache, "chunks/0001")) << "no filter: every path passes";

    storage::redis_cache_configure(cache, "redis://127.0.0.1:1");
    // No server was started for this address, so "connected" here means configured and does not
    // prove that a server answered.
    EXPECT_TRUE(storage::redis_cache_is_connected(cache));
    for (const auto* path : {"x/0000000001c00000000.jsonl", "a.jsonl.lz4"}) {
        EXPECT_TRUE(storage::redis_cache_passes_filter(cache, path)) << path;
    }
    // The whole ending counts: ".lz4" passes only after ".jsonl", and a further ".tmp" spoils the
    // match.
    for (const auto* path : {"chunks/0001", "a.jsonl.tmp", "a.json", "a.lz4"}) {
        EXPECT_FALSE(storage::redis_cache_passes_filter(cache, path)) << path;
    }
    storage::redis_cache_reset(cache);
    EXPECT_FALSE(storage::redis_cache_is_connected(cache));
}

} // namespace
