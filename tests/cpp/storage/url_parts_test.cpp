#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "storage/dispatch/url_parts.hpp"

namespace {

struct url_case {
    std::string_view url;
    std::string_view stripped;
    std::string_view scheme;
    std::string_view bucket;
    std::string_view key;
};

// Every scheme the storage dispatch knows, plain paths, and the shapes of a
// cloud URL with and without a key.
constexpr url_case url_cases[] = {
    {"s3://bucket/a/b", "bucket/a/b", "s3", "bucket", "a/b"},
    {"s3://bucket", "bucket", "s3", "bucket", ""},
    {"s3://bucket/", "bucket/", "s3", "bucket", ""},
    {"s3://", "", "s3", "", ""},
    {"gs://b/x", "b/x", "gs", "b", "x"},
    {"gcs://b/x", "b/x", "gcs", "b", "x"},
    {"gcp://b/x", "b/x", "gcp", "b", "x"},
    {"azure://acct/container/k", "acct/container/k", "azure", "acct", "container/k"},
    {"az://acct/container", "acct/container", "az", "acct", "container"},
    {"http://host:8080/ds/v", "http://host:8080/ds/v", "http", "host:8080", "ds/v"},
    {"https://host/ds", "https://host/ds", "https", "host", "ds"},
    {"tw://org/ds", "tw://org/ds", "tw", "org", "ds"},
    {"vek://org/ds", "vek://org/ds", "vek", "org", "ds"},
    {"mem://store/ds", "store/ds", "mem", "store", "ds"},
    {"file:///data/ds", "/data/ds", "file", "", "data/ds"},
    {"/data/ds", "/data/ds", "", "", "data/ds"},
    {"bucket/key", "bucket/key", "", "bucket", "key"},
    {"relative", "relative", "", "relative", ""},
    {"", "", "", "", ""},
    // Prefix tests are case-sensitive: an upper-case scheme is no known one.
    {"S3://bucket/k", "S3://bucket/k", "S3", "bucket", "k"},
    {"redis://h/0", "redis://h/0", "redis", "h", "0"},
    // "://" at the start is no scheme: the bucket starts at the beginning.
    {"://x/y", "://x/y", "", ":", "/x/y"},
};

TEST(url_parts, split_every_scheme)
{
    for (const auto& c : url_cases) {
        SCOPED_TRACE(std::string(c.url));
        EXPECT_EQ(storage::strip_scheme(c.url), c.stripped);
        EXPECT_EQ(storage::url_scheme(c.url), c.scheme);
        EXPECT_EQ(storage::url_bucket(c.url), c.bucket);
        EXPECT_EQ(storage::url_key(c.url), c.key);
    }
}

TEST(url_parts, views_point_into_the_url)
{
    const std::string url = "s3://bucket/a/b";
    EXPECT_EQ(storage::url_scheme(url).data(), url.data());
    EXPECT_EQ(storage::url_bucket(url).data(), url.data() + 5);
    EXPECT_EQ(storage::url_key(url).data(), url.data() + 12);
}

} // namespace
