#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "storage/cloud/cloud_providers.hpp"
#include "storage/cloud/http_reader.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/nginx_server.hpp"
#include "support/scoped_env.hpp"

namespace {

using test_support::await;

std::string text_of(const base::read_buffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A resource whose bytes all differ from their neighbours' positions.
std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return s;
}

// The error code a failed promise carries, or "" when it failed otherwise.
template <typename T>
std::string failure_code(async::promise<T> p)
{
    try {
        (void)await(std::move(p));
    } catch (const storage::reader_error& e) {
        return e.parameters().at("errorCode");
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "succeeded";
}

std::shared_ptr<storage::reader> reader_at(const std::string& url)
{
    return std::make_shared<storage::http_reader>(url, storage::settings_map{});
}

TEST(http_reader, splits_its_url_and_joins_paths_as_they_stand)
{
    struct row {
        std::string url;
        std::string origin;
        std::string base_path;
        std::string path;
        std::string joined;
    };
    const row table[] = {
        {"https://host/data/", "https://host", "/data/", "a.bin", "https://host/data/a.bin"},
        {"https://host", "https://host", "", "a.bin", "https://hosta.bin"},
        {"http://h:8/data", "http://h:8", "/data", "/x.bin", "http://h:8/data/x.bin"},
        {"http://h:8/data", "http://h:8", "/data", "x.bin", "http://h:8/datax.bin"},
        {"http://a/", "http://a", "/", "p", "http://a/p"},
        {"http://", "http://", "", "p", "http://p"},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.url);
        storage::http_reader reader(r.url, {{"token", "t"}});
        EXPECT_EQ(reader.origin(), r.origin);
        EXPECT_EQ(reader.base_path(), r.base_path);
        EXPECT_EQ(reader.url(), r.url);
        EXPECT_EQ(await(reader.sign_url(r.path)), r.joined);
        EXPECT_EQ(reader.subpath(r.path)->url(), r.joined);
        EXPECT_EQ(reader.subpath(r.path)->options(), (storage::settings_map{{"token", "t"}}));
        EXPECT_EQ(reader.get_writer(), nullptr);
    }
}

TEST(http_reader, is_installed_for_http_locations)
{
    const auto maker = storage::cloud_providers().http_reader;
    ASSERT_TRUE(maker);
    EXPECT_EQ(maker("https://host/d/", {})->url(), "https://host/d/");
    // Dataset locations lose their final "/"; the reader of one gets it back,
    // so that the dataset's objects are looked for inside it.
    for (const auto* location : {"https://host/d", "https://host/d/", "http://host:8/a/b"}) {
        SCOPED_TRACE(location);
        const auto url = storage::create_reader(location, {})->url();
        EXPECT_EQ(url.back(), '/');
        EXPECT_EQ(url.rfind(location, 0), 0u);
    }
}

class http_reader_nginx : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new test_support::nginx_server();
        if (server_->available()) {
            server_->write("blob.bin", pattern(100'000));
            server_->write("empty.bin", "");
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        if (!server_->available()) {
            FAIL() << "nginx is not available: " << server_->reason();
        }
    }

    static std::shared_ptr<storage::reader> at(const std::string& location)
    {
        return reader_at(server_->url() + location);
    }

    static test_support::nginx_server* server_;
};

test_support::nginx_server* http_reader_nginx::server_ = nullptr;

struct range_row {
    const char* name;
    storage::byte_range range;
    std::size_t first;
    std::size_t count;
};

const range_row range_table[] = {
    {"whole", {0, 0}, 0, 100'000},
    {"inner range", {10, 20}, 10, 10},
    {"one byte", {99'999, 100'000}, 99'999, 1},
    {"tail", {5, 0}, 5, 99'995},
    {"last bytes", {99'990, 100'000}, 99'990, 10},
    {"large inner range", {1'000, 90'000}, 1'000, 89'000},
    {"empty range", {50, 50}, 50, 0},
};

// "/data/" honours ranges; "/norange/" answers every range with 200 and the
// whole file, which must be cut to the range.
const char* const locations[] = {"/data/", "/norange/"};

TEST_F(http_reader_nginx, get_reads_exactly_the_range_whether_or_not_the_server_honours_it)
{
    const auto expected = pattern(100'000);
    for (const auto* location : locations) {
        const auto reader = at(location);
        for (const auto& r : range_table) {
            SCOPED_TRACE(std::string(location) + " " + r.name);
            const auto bytes = await(reader->get("blob.bin", r.range, {}));
            EXPECT_EQ(text_of(bytes), expected.substr(r.first, r.count));
        }
    }
}

TEST_F(http_reader_nginx, download_into_fills_the_destination_exactly_and_nothing_past_it)
{
    const auto expected = pattern(100'000);
    constexpr std::size_t guard = 16;
    for (const auto* location : locations) {
        const auto reader = at(location);
        for (const auto& r : range_table) {
            SCOPED_TRACE(std::string(location) + " " + r.name);
            std::vector<std::uint8_t> memory(r.count + guard, 0xEE);
            await(reader->download_into("blob.bin", std::span<std::uint8_t>(memory.data(), r.count), r.range, {}));
            EXPECT_EQ(std::string(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(r.count)),
                      expected.substr(r.first, r.count));
            for (std::size_t i = r.count; i < memory.size(); ++i) {
                ASSERT_EQ(memory[i], 0xEE) << "byte " << i << " past the destination was written";
            }
        }
    }
}

TEST_F(http_reader_nginx, download_into_a_destination_longer_than_the_answer_fails_and_leaves_no_stale_bytes)
{
    for (const auto* location : locations) {
        SCOPED_TRACE(location);
        std::vector<std::uint8_t> memory(20, 0xEE);
        // The last 10 bytes of the resource into 20 bytes of memory.
        EXPECT_NE(failure_code(at(location)->download_into("blob.bin", memory, {99'990, 0}, {})), "succeeded");
        EXPECT_EQ(memory, std::vector<std::uint8_t>(20, 0));
    }
}

TEST_F(http_reader_nginx, get_with_etag_gives_the_servers_tag_without_quotes)
{
    const auto result = await(at("/data/")->get_with_etag("blob.bin", {0, 4}, {}));
    EXPECT_EQ(text_of(result.buffer), pattern(4));
    EXPECT_FALSE(result.etag.empty());
    EXPECT_EQ(result.etag.find('"'), std::string::npos);
}

TEST_F(http_reader_nginx, length_and_exists_report_the_resource_size_or_absence)
{
    struct row {
        const char* location;
        const char* path;
        std::int64_t length;
        bool exists;
    };
    const row table[] = {
        {"/data/", "blob.bin", 100'000, true},
        {"/data/", "empty.bin", 0, true},
        {"/data/", "missing.bin", -1, false},
        {"/norange/", "blob.bin", 100'000, true},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(std::string(r.location) + r.path);
        const auto reader = at(r.location);
        EXPECT_EQ(await(reader->length(r.path)), r.length);
        EXPECT_EQ(await(reader->exists(r.path)), r.exists);
    }
}

TEST_F(http_reader_nginx, failures_are_translated_with_the_status_as_code)
{
    struct row {
        const char* name;
        const char* location;
        const char* path;
        storage::byte_range range;
        std::string code;
    };
    const row table[] = {
        {"forbidden", "/forbidden/", "blob.bin", {0, 0}, "403"},
        {"redirect is not success", "/moved/", "blob.bin", {0, 10}, "301"},
        {"range past the end", "/data/", "blob.bin", {200'000, 0}, "416"},
        {"whole-file answer ending before the range", "/norange/", "blob.bin", {200'000, 0}, "200"},
        {"whole-file answer ending inside the range", "/norange/", "blob.bin", {99'995, 100'010}, "200"},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        const auto reader = at(r.location);
        EXPECT_EQ(failure_code(reader->get(r.path, r.range, {})), r.code);
        EXPECT_EQ(failure_code(reader->get_with_etag(r.path, r.range, {})), r.code);
        std::vector<std::uint8_t> memory(10);
        EXPECT_EQ(failure_code(reader->download_into(r.path, memory, r.range, {})), r.code);
    }
    EXPECT_EQ(failure_code(at("/forbidden/")->length("blob.bin")), "403");
    EXPECT_EQ(failure_code(at("/moved/")->exists("blob.bin")), "301");
}

TEST_F(http_reader_nginx, a_missing_resource_is_key_not_found_naming_its_url)
{
    const auto reader = at("/data/");
    const auto url = server_->url() + "/data/missing.bin";
    for (const auto& text :
         {test_support::failure_text<storage::storage_key_not_found>(reader->get("missing.bin", {0, 0}, {})),
          test_support::failure_text<storage::storage_key_not_found>(
              reader->get_with_etag("missing.bin", {0, 0}, {}))}) {
        EXPECT_EQ(text.rfind("Can't fetch resource - " + url, 0), 0u) << text;
    }
}

TEST_F(http_reader_nginx, concurrent_reads_from_many_threads_each_get_their_own_bytes)
{
    const auto expected = pattern(100'000);
    const auto reader = at("/data/");
    constexpr int threads = 6;
    constexpr int reads = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < reads; ++i) {
                const std::int64_t start = (t * 997 + i * 113) % 90'000;
                const std::int64_t end = start + 1 + (i * 37) % 5'000;
                const bool into = (i % 2) == 1;
                std::string got;
                if (into) {
                    std::vector<std::uint8_t> memory(static_cast<std::size_t>(end - start));
                    await(reader->download_into("blob.bin", memory, {start, end}, {}));
                    got.assign(memory.begin(), memory.end());
                } else {
                    got = text_of(await(reader->get("blob.bin", {start, end}, {})));
                }
                if (got != expected.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(http_reader_nginx, https_reads_verify_the_server_against_the_bundle_in_ssl_cert_file)
{
    if (server_->tls_url().empty()) {
        FAIL() << "openssl could not make a test certificate";
    }
    const auto expected = pattern(100'000);
    {
        test_support::scoped_env bundle("SSL_CERT_FILE", server_->ca_file());
        const auto reader = reader_at(server_->tls_url() + "/data/");
        EXPECT_EQ(text_of(await(reader->get("blob.bin", {10, 20}, {}))), expected.substr(10, 10));
        EXPECT_EQ(await(reader->length("blob.bin")), 100'000);
    }
    // A bundle without the test CA: the server is not trusted.
    const auto other = server_->www().write("other.pem", "");
    test_support::scoped_env bundle("SSL_CERT_FILE", other.string());
    EXPECT_EQ(failure_code(reader_at(server_->tls_url() + "/data/")->get("blob.bin", {0, 4}, {})), "0");
}

// Answers nginx cannot give come from a scripted loopback server.

TEST(http_reader_loopback, list_reads_the_servers_json_listing)
{
    test_support::loopback_http_server server({{200, R"([
        {"path":"b","size":3,"lastModified":"2024-01-02T03:04:05Z","etag":"e2"},
        {"path":"a/x","size":1,"lastModified":"2024-01-02T03:04:05Z","etag":"e1"},
        {"path":"skipped","size":1}])"}});
    const auto entries = await(reader_at(server.url() + "/root/")->list("dir/"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "a/x");
    EXPECT_EQ(entries[1].path, "b");
    EXPECT_EQ(entries[1].size, 3u);
    EXPECT_EQ(entries[1].etag, "e2");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/root/dir/?list");
}

TEST(http_reader_loopback, listings_translate_absence_and_failures)
{
    struct row {
        const char* name;
        test_support::scripted_response answer;
        std::string code;
    };
    const row table[] = {
        {"404 is an empty listing", {404, "nope"}, "succeeded"},
        {"a body that is not an array", {200, "{}"}, "500"},
        {"a redirect's body fails the check", {302, ""}, "302"},
        {"forbidden", {403, ""}, "403"},
        {"server error", {503, ""}, "503"},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        test_support::loopback_http_server server({r.answer, r.answer});
        const auto reader = reader_at(server.url() + "/");
        EXPECT_EQ(failure_code(reader->list("d/")), r.code);
        EXPECT_EQ(failure_code(reader->list_dirs("d/")), r.code);
    }
}

TEST(http_reader_loopback, list_dirs_and_list_iter_read_the_same_listing)
{
    test_support::loopback_http_server server(
        {{200, R"([{"name":"c/"},{"name":"b"},{"name":"a/"}])"},
         {200, R"([{"path":"z","size":1,"lastModified":"2024-01-02T03:04:05","etag":"e"}])"}});
    const auto reader = reader_at(server.url() + "/");
    const auto dirs = await(reader->list_dirs("d/"));
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.end()), (std::vector<std::string>{"a", "c"}));
    std::vector<std::string> pages;
    await(reader->list_iter("d/", [&pages](const storage::meta_list& page) {
        for (const auto& e : page) {
            pages.push_back(e.path);
        }
        return true;
    }));
    EXPECT_EQ(pages, (std::vector<std::string>{"z"}));
}

TEST(http_reader_loopback, ranged_answers_that_do_not_hold_the_range_fail)
{
    using header_list = test_support::scripted_response::header_list;
    struct row {
        const char* name;
        test_support::scripted_response answer;
        storage::byte_range range;
        std::string code;
    };
    const row table[] = {
        {"a short 206", {206, "abc", header_list{{"Content-Range", "bytes 0-2/100"}}}, {0, 10}, "206"},
        {"a 206 of other bytes", {206, "0123456789", header_list{{"Content-Range", "bytes 0-9/100"}}}, {10, 20}, "206"},
        {"a 304 is not success", {304, ""}, {0, 10}, "304"},
        {"a short 200", {200, "abc"}, {0, 10}, "200"},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        test_support::loopback_http_server server({r.answer});
        const auto reader = reader_at(server.url() + "/");
        EXPECT_EQ(failure_code(reader->get("x", r.range, {})), r.code);
        std::vector<std::uint8_t> memory(static_cast<std::size_t>(r.range.second - r.range.first), 0xEE);
        EXPECT_EQ(failure_code(reader->download_into("x", memory, r.range, {})), r.code);
        EXPECT_EQ(memory, std::vector<std::uint8_t>(memory.size(), 0));
    }
}

TEST(http_reader_loopback, sends_one_range_header_and_strips_only_quotes_from_the_etag)
{
    using header_list = test_support::scripted_response::header_list;
    struct row {
        storage::byte_range range;
        std::string sent;
        header_list headers;
        std::string etag;
    };
    const row table[] = {
        {{0, 0}, "bytes=0-", {{"ETag", "\"abc\""}}, "abc"},
        {{10, 20}, "bytes=10-19", {{"etag", "W/\"abc\""}}, "W/abc"},
        {{5, 0}, "bytes=5-", {}, ""},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.sent);
        auto headers = r.headers;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(r.range.first) + "-1/2");
        const std::string body = r.range.second == 0 ? "tail" : std::string(10, 'x');
        test_support::loopback_http_server server({{206, body, headers}});
        const auto result = await(reader_at(server.url() + "/r/")->get_with_etag("p", r.range, {}));
        EXPECT_EQ(text_of(result.buffer), body);
        EXPECT_EQ(result.etag, r.etag);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "/r/p");
        EXPECT_EQ(seen[0].header("Range"), r.sent);
        EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    }
}

TEST(http_reader_loopback, invalid_ranges_are_refused_at_the_call)
{
    test_support::loopback_http_server server;
    const auto reader = reader_at(server.url() + "/");
    const storage::byte_range table[] = {{-1, 0}, {20, 10}, {0, -5}};
    for (const auto& range : table) {
        SCOPED_TRACE(std::to_string(range.first) + "," + std::to_string(range.second));
        EXPECT_THROW((void)reader->get("x", range, {}), storage::reader_error);
        EXPECT_THROW((void)reader->get_with_etag("x", range, {}), storage::reader_error);
        std::vector<std::uint8_t> memory(4);
        EXPECT_THROW((void)reader->download_into("x", memory, range, {}), storage::reader_error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(http_reader_loopback, an_unreachable_server_fails_with_code_0_and_never_counts_as_present)
{
    const auto reader = reader_at("http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()) + "/d/");
    EXPECT_EQ(failure_code(reader->get("x", {0, 0}, {})), "0");
    EXPECT_EQ(failure_code(reader->length("x")), "0");
    EXPECT_EQ(failure_code(reader->exists("x")), "0");
    EXPECT_EQ(failure_code(reader->list("x/")), "0");
}

TEST(http_reader_loopback, settings_are_never_sent_nor_named_in_errors)
{
    test_support::loopback_http_server server({{403, "denied"}});
    storage::http_reader reader(server.url() + "/", {{"token", "s3cr3t-token"}});
    const auto text = test_support::failure_text<storage::reader_error>(reader.get("x", {0, 0}, {}));
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    for (const auto& request : server.requests()) {
        for (const auto& [name, value] : request.headers) {
            EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << name;
        }
        EXPECT_EQ(request.target.find("s3cr3t"), std::string::npos);
    }
}

} // namespace

namespace {

TEST(http_reader, refuses_urls_carrying_credentials_without_echoing_them)
{
    struct row {
        std::string url;
        bool refused;
    };
    for (const auto& c : std::vector<row>{{"https://user:secretpw@host/data/", true},
                                          {"https://secretpw@host/data/", true},
                                          {"https://user:secretpw/", true},
                                          {"http://host:8080/data/", false},
                                          {"http://[::1]:8080/data/", false},
                                          {"https://host/a@b/", false}}) {
        SCOPED_TRACE(c.url);
        try {
            (void)storage::make_http_reader(c.url, {});
            EXPECT_FALSE(c.refused);
        } catch (const storage::http_credentials_in_url& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
        }
    }
}

} // namespace
