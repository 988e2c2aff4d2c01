#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "storage/cloud/http_listing.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "support/named_errors.hpp"
#include "support/scoped_env.hpp"

namespace {

std::string error_code(const storage::reader_error& e)
{
    return e.parameters().at("errorCode");
}

// Concatenation by appending (chained operator+ of temporaries trips a
// false array-bounds warning of this compiler).
std::string join(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (const auto part : parts) {
        out.append(part);
    }
    return out;
}

std::vector<std::string> paths(const storage::meta_list& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.path);
    }
    return out;
}

constexpr const char* entry_b = R"({"path":"b","size":3,"lastModified":"2024-01-02T03:04:05Z","etag":"e-b"})";
constexpr const char* entry_ax = R"({"path":"a/x","size":0,"lastModified":"2024-01-02T03:04:05Z","etag":"\"q\""})";
constexpr const char* entry_a =
    R"({"path":"a","size":18446744073709551615,"lastModified":"2024-01-02T03:04:05.250Z","etag":""})";

TEST(http_listing, keeps_complete_entries_sorted_by_path_and_skips_the_rest)
{
    struct row {
        const char* name;
        std::string body;
        std::vector<std::string> paths;
    };
    const row table[] = {
        {"sorted by path, a string before its extensions",
         join({"[", entry_b, ",", entry_ax, ",", entry_a, "]"}),
         {"a", "a/x", "b"}},
        {"an empty array", "[]", {}},
        {"an element without etag is skipped",
         join({"[", R"({"path":"c","size":1,"lastModified":"2024-01-02T03:04:05"},)", entry_b, "]"}),
         {"b"}},
        {"elements that are not objects are skipped", join({"[1,\"x\",null,[],", entry_b, "]"}), {"b"}},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(paths(storage::parse_http_listing(r.body, "dir/")), r.paths);
    }
}

TEST(http_listing, entries_carry_size_time_and_etag_as_sent)
{
    const auto entries = storage::parse_http_listing(join({"[", entry_a, ",", entry_ax, "]"}), "dir/");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size, 18446744073709551615ull);
    EXPECT_EQ(entries[0].etag, "");
    EXPECT_EQ(entries[1].etag, "\"q\"");
    // 2024-01-02T03:04:05Z; the fraction is not kept.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(entries[0].last_modified.time_since_epoch()).count(),
              1704164645);
}

TEST(http_listing, wrong_documents_and_wrong_types_fail_with_code_500)
{
    const char* table[] = {
        "",
        "{}",
        "\"x\"",
        "[1,",
        R"([{"path":1,"size":1,"lastModified":"2024-01-02T03:04:05","etag":"e"}])",
        R"([{"path":"p","size":-1,"lastModified":"2024-01-02T03:04:05","etag":"e"}])",
        R"([{"path":"p","size":1.5,"lastModified":"2024-01-02T03:04:05","etag":"e"}])",
        R"([{"path":"p","size":"1","lastModified":"2024-01-02T03:04:05","etag":"e"}])",
        R"([{"path":"p","size":1,"lastModified":5,"etag":"e"}])",
        R"([{"path":"p","size":1,"lastModified":"yesterday","etag":"e"}])",
        R"([{"path":"p","size":1,"lastModified":"2024-01-02T03:04:05","etag":null}])",
        R"([{"path":"p","size":1,"lastModified":"9999-01-01T00:00:00Z","etag":"e"}])",
    };
    for (const auto* body : table) {
        SCOPED_TRACE(body);
        try {
            (void)storage::parse_http_listing(body, "dir/");
            ADD_FAILURE() << "the listing was accepted";
        } catch (const storage::reader_error& e) {
            EXPECT_EQ(error_code(e), "500");
            EXPECT_EQ(e.parameters().at("resource"), "dir/");
        }
    }
}

TEST(http_listing, times_honour_their_zone_and_are_local_without_one)
{
    struct row {
        const char* text;
        std::int64_t seconds;
    };
    const row table[] = {
        {"1970-01-01T00:00:10Z", 10},       {"1970-01-01T00:00:10.999z", 10},
        {"1970-01-01T01:00:10+01:00", 10},  {"1970-01-01T00:00:10-0130", 10 + 5400},
        {"1970-01-01T00:00:10", 10 + 7200},
    };
    {
        test_support::scoped_env zone("TZ", "UTC+2"); // two hours west of UTC
        ::tzset();
        for (const auto& r : table) {
            SCOPED_TRACE(r.text);
            EXPECT_EQ(storage::parse_http_listing_time(r.text, "p"), r.seconds * 1'000'000'000);
        }
    }
    ::tzset();
}

TEST(http_listing, dir_names_are_the_names_ending_in_a_slash)
{
    const auto names = storage::parse_http_dir_listing(
        R"([{"name":"c/"},{"name":"b"},{"name":"a/"},{"name":"/"},{"x":"d/"},7])", "dir/");
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"", "a", "c"}));
    EXPECT_THROW((void)storage::parse_http_dir_listing(R"([{"name":3}])", "dir/"), storage::reader_error);
    EXPECT_THROW((void)storage::parse_http_dir_listing(R"({"name":"a/"})", "dir/"), storage::reader_error);
}

// Damaged answers give a listing or the listing's own error, nothing else.
TEST(http_listing, truncated_and_mutated_answers_give_a_listing_or_its_error)
{
    const std::string body =
        join({"[", entry_b, ",", entry_ax, ",", entry_a,
              R"(,{"name":"d/","path":"d","size":1,"lastModified":"2024-01-02T03:04:05+01:00","etag":"x"}])"});
    const auto check = [](const std::string& damaged) {
        for (const bool dirs : {false, true}) {
            try {
                if (dirs) {
                    (void)storage::parse_http_dir_listing(damaged, "dir/");
                } else {
                    (void)storage::parse_http_listing(damaged, "dir/");
                }
            } catch (const storage::reader_error&) {
            } catch (...) {
                ADD_FAILURE() << test_support::current_exception_type() << " for " << damaged;
            }
        }
    };
    for (std::size_t n = 0; n < body.size(); ++n) {
        check(body.substr(0, n));
    }
    const char replacements[] = {'\0', '"', '-', '9', '{', ']', ':', '\xff', 'T', '.'};
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (const char c : replacements) {
            auto damaged = body;
            damaged[i] = c;
            check(damaged);
        }
    }
}

} // namespace
