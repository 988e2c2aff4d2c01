#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/exception.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/inverted/posting/text_postings.hpp"
#include "morvenic/index/inverted/posting/tokenize.hpp"
#include "morvenic/posting_support.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "nd/kinds/text_rows.hpp"
#include "support/await_promise.hpp"

namespace {

using morvenic::impl::build_text_postings;
using morvenic::impl::posting;
using posting_test::null_row;
using posting_test::rows;
using posting_test::texts;
using posting_test::with_pool;
using posting_test::worker_gate;
using test_support::await;
using index_type = morvenic_core::morvenic_index_type;

std::vector<posting> found(const morvenic::impl::text_postings& p, const std::string& key)
{
    const auto span = p.find(key);
    return {span.begin(), span.end()};
}

// The postings a plain model gives: every row's tokens counted by tokenize
// and an ordered map, rows in order.
struct model {
    std::map<std::string, std::vector<posting>> keys;
    std::vector<std::int32_t> lengths;
};

model model_of(const std::vector<std::string>& list)
{
    model m;
    for (std::size_t row = 0; row < list.size(); ++row) {
        std::map<std::string, std::int32_t> counts;
        const auto tokens = morvenic::impl::tokenize(list[row]);
        for (const auto& t : tokens) {
            ++counts[t];
        }
        for (const auto& [key, n] : counts) {
            m.keys[key].push_back({static_cast<std::int32_t>(row), n});
        }
        m.lengths.push_back(static_cast<std::int32_t>(tokens.size()));
    }
    return m;
}

// The postings of every key the model holds, and no other key.
void expect_every_key_of(const morvenic::impl::text_postings& built, const model& want)
{
    EXPECT_EQ(built.key_count(), want.keys.size());
    for (const auto& [key, postings] : want.keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(found(built, key), postings);
    }
}

// Every row's document length as the model counts it, and their total.
void expect_lengths_of(const morvenic::impl::text_postings& built, const model& want)
{
    EXPECT_EQ(std::vector<std::int32_t>(built.document_lengths.begin(), built.document_lengths.end()), want.lengths);
    std::int64_t total = 0;
    for (const auto n : want.lengths) {
        total += n;
    }
    EXPECT_EQ(built.total_document_length, total);
}

// Texts of words from a small vocabulary, with capitals, hyphens, repeats,
// punctuation and now and then a text the word breaker must read.
std::vector<std::string> random_texts(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    const std::vector<std::string> words = {"alpha",
                                            "Beta",
                                            "gamma",
                                            "DELTA",
                                            "e1",
                                            "42",
                                            "state-of-the-art",
                                            "x-",
                                            "-y",
                                            "foo--bar",
                                            "Caf\xC3\xA9",
                                            "don't",
                                            "\xCE\xA3\xCE\x91",
                                            "z"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        const auto n = random() % 9;
        for (unsigned w = 0; w < n; ++w) {
            text += w == 0 ? "" : (random() % 7 == 0 ? ", " : " ");
            text += words[random() % words.size()];
            if (random() % 23 == 0) {
                text += "w" + std::to_string(i % 5000);
            }
        }
        out.push_back(text);
    }
    return out;
}

TEST(text_postings, every_key_of_many_rows_over_several_ranges_matches_a_plain_model)
{
    for (const std::int32_t workers : {1, 3, 8}) {
        SCOPED_TRACE(workers);
        with_pool pool(workers);
        const auto list = random_texts(20000, 17u + static_cast<unsigned>(workers));
        const model want = model_of(list);
        const auto built = await(build_text_postings(texts(list), index_type::bm25, false));
        expect_every_key_of(*built, want);
        for (const char* absent : {"", "Beta", "w", "foo-bar", "state", "\xCE\xA3\xCE\x91"}) {
            EXPECT_TRUE(built->find(absent).empty()) << absent;
        }
        expect_lengths_of(*built, want);
        const std::int64_t total = built->total_document_length;
        EXPECT_EQ(built->average_document_length,
                  static_cast<double>(static_cast<float>(total) / static_cast<float>(list.size())));
    }
}

TEST(text_postings, a_build_of_a_few_keys_keeps_theirs_alone_and_every_row_length)
{
    // The wanted keys are told from the rest by their length first, then by
    // their bytes: keys of one byte and of 63 and 64 bytes or more (the
    // lengths that share one mark), a key that only a longer or shorter
    // word extends, a lower-cased word and a hyphen-joined one, each over
    // the rows a whole build gives, which also give every row's length.
    const std::string long63(63, 'q');
    const std::string long64(64, 'q');
    const std::string long70(70, 'q');
    std::vector<std::string> list = random_texts(9000, 61u);
    for (std::size_t row = 0; row < list.size(); row += 37) {
        list[row] += " " + (row % 2 == 0 ? long63 : long64) + " z zz " + (row % 3 == 0 ? long70 : "");
    }
    const model want = model_of(list);
    struct keys_case {
        std::vector<std::string> keys;
    };
    std::vector<keys_case> cases = {
        {{"alpha"}},
        {{"z", "beta", "state-of-the-art"}},
        {{long63, long70}},
        {{long64}},
        {{"w1", "w12", "don't", "caf\xC3\xA9"}},
        {{"absent", "Beta", "state"}},
        {{"alpha", "beta", "e1", "42", "z", long63, "don't", "x", "y", "absent", "foo", "bar"}},
    };
    // More keys than a lookup of a few takes, found by their hashes.
    keys_case many{{"alpha", "beta", "state-of-the-art", long70, "absent"}};
    for (int i = 0; i < 70; ++i) {
        many.keys.push_back("w" + std::to_string(i * 7));
    }
    cases.push_back(many);
    for (const std::int32_t workers : {1, 4}) {
        with_pool pool(workers);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << c.keys.front());
            const auto built =
                await(morvenic::impl::build_text_postings_of(texts(list), index_type::bm25, false, c.keys));
            std::size_t held = 0;
            for (const auto& key : c.keys) {
                const auto it = want.keys.find(key);
                EXPECT_EQ(found(*built, key), it == want.keys.end() ? std::vector<posting>{} : it->second) << key;
                held += it == want.keys.end() ? 0 : 1;
            }
            EXPECT_EQ(built->key_count(), held);
            for (const char* other : {"gamma", "delta", "zz"}) {
                EXPECT_TRUE(built->find(other).empty()) << other;
            }
            expect_lengths_of(*built, want);
        }
    }
}

TEST(text_postings, a_few_keys_looked_up_in_rows_split_in_place_match_the_tokenizer)
{
    // Rows of letters, digits, capitals, spaces and hyphens of every length
    // up to three blocks of sixteen bytes, so that words, hyphens and row
    // ends fall on each place of a block; now and then, anywhere in a row
    // (after a key already seen, too), a mark that parts the words around it
    // in place, or that joins them or is not ASCII, so that the word breaker
    // must split the row. Keys that such rows can hold, and keys they never
    // hold as tokens (capitals, a leading, trailing or doubled hyphen).
    std::mt19937 random(7u);
    const std::string plain = "aabbAB1- -  ";
    const std::vector<std::string> breaking = {",", ".", ":", "_", "@", "'", "\xC3\xA9", "!", "\t", "\n"};
    std::vector<std::string> list;
    for (int n = 0; n < 6000; ++n) {
        std::string text;
        const auto size = random() % 50;
        for (unsigned i = 0; i < size; ++i) {
            text += plain[random() % plain.size()];
        }
        if (n % 3 == 0 && !text.empty()) {
            text.insert(random() % text.size(), breaking[random() % breaking.size()]);
        }
        list.push_back(text);
    }
    const model want = model_of(list);
    const std::vector<std::vector<std::string>> cases = {
        {"a"},
        {"ab", "b"},
        {"a-b", "b-1", "ab-ba-a", "1"},
        {"aab", "bb", "b1a", "abba", "a1", "1a", "ba"},
        {"A", "a-", "-a", "a--b", ""},
        {"a", "a", "b"},
    };
    for (const std::int32_t workers : {1, 3}) {
        with_pool pool(workers);
        for (const auto& keys : cases) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << keys.front());
            const auto built =
                await(morvenic::impl::build_text_postings_of(texts(list), index_type::bm25, false, keys));
            std::set<std::string> held;
            for (const auto& key : keys) {
                const auto it = want.keys.find(key);
                EXPECT_EQ(found(*built, key), it == want.keys.end() ? std::vector<posting>{} : it->second) << key;
                if (it != want.keys.end()) {
                    held.insert(key);
                }
            }
            EXPECT_EQ(built->key_count(), held.size());
            expect_lengths_of(*built, want);
        }
    }
}

TEST(text_postings, a_build_nobody_waits_for_gives_the_map_a_waited_one_gives)
{
    // The background build cuts the rows into fewer ranges, queued behind
    // the pool's other work: its postings are the same.
    with_pool pool(3);
    const auto list = random_texts(20000, 83u);
    const model want = model_of(list);
    const auto built =
        await(build_text_postings(texts(list), index_type::bm25, false, morvenic::impl::build_pace::background));
    expect_every_key_of(*built, want);
    EXPECT_EQ(std::vector<std::int32_t>(built->document_lengths.begin(), built->document_lengths.end()), want.lengths);
}

TEST(text_postings, keys_of_every_length_that_differ_in_one_byte_are_found_apart)
{
    // Keys are hashed and compared in a few loads whose widths follow the
    // length (up to 3, 4 to 7, 8 to 16 bytes, and longer): keys of every
    // length up to 40 bytes, each next to keys that differ from it only in
    // one byte at each place, must all be told apart over several ranges.
    with_pool pool(4);
    std::vector<std::string> keys;
    for (std::size_t length = 1; length <= 40; ++length) {
        const std::string base(length, 'k');
        keys.push_back(base);
        for (std::size_t at = 0; at < length; ++at) {
            std::string other = base;
            other[at] = static_cast<char>('a' + at % 10);
            keys.push_back(other);
        }
    }
    std::mt19937 random(40);
    std::vector<std::string> list;
    for (std::size_t row = 0; row < 12000; ++row) {
        std::string text;
        for (int w = 0; w < 4; ++w) {
            text += (w == 0 ? "" : " ") + keys[random() % keys.size()];
        }
        list.push_back(text);
    }
    const model want = model_of(list);
    const auto built = await(build_text_postings(texts(list), index_type::bm25, false));
    expect_every_key_of(*built, want);
    for (const char* absent : {"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", "k0", "kkkkkkkkj", "kkkkkkkkkkkkkkkkkj"}) {
        EXPECT_TRUE(built->find(absent).empty()) << absent;
    }
}

TEST(text_postings, null_and_empty_rows_around_runs_of_viewed_texts_match_a_plain_model)
{
    // Texts are taken a run of rows at a time: null rows at the edges of
    // the runs, and in every kind of rows, must leave their row without
    // postings while every other row keeps its own place.
    const std::size_t count = 3100;
    const auto list = random_texts(count, 29u);
    const std::vector<std::size_t> nulls = {0, 1023, 1024, 1025, 2047, 2048, 3099};
    for (const bool as_rows : {false, true}) {
        SCOPED_TRACE(as_rows ? "rows of string arrays" : "a vector of strings");
        with_pool pool(3);
        std::vector<std::string> kept = list;
        nd::array values;
        if (as_rows) {
            std::vector<nd::array> each;
            for (std::size_t i = 0; i < count; ++i) {
                const bool null = std::find(nulls.begin(), nulls.end(), i) != nulls.end();
                each.push_back(null ? null_row(nd::dtype::str) : nd::make_string_array(list[i]));
                if (null) {
                    kept[i].clear();
                }
            }
            values = rows(std::move(each));
        } else {
            values = texts(list);
        }
        if (as_rows) {
            // These rows are the ones whose texts are viewed in place.
            std::vector<std::string_view> viewed(2);
            bool missing[2] = {false, false};
            ASSERT_TRUE(nd::text_rows(values, 0, 2, viewed.data(), missing));
        }
        const model want = model_of(kept);
        const auto built = await(build_text_postings(values, index_type::bm25, false));
        EXPECT_EQ(built->key_count(), want.keys.size());
        for (const auto& [key, postings] : want.keys) {
            SCOPED_TRACE(key);
            EXPECT_EQ(found(*built, key), postings);
        }
        EXPECT_EQ(std::vector<std::int32_t>(built->document_lengths.begin(), built->document_lengths.end()),
                  want.lengths);
    }
}

TEST(text_postings, builds_started_from_several_threads_at_once_each_match_their_model)
{
    // The builds share the pool's workers: their ranges, the gathering of
    // their keys' shares and the placing of their postings interleave, and
    // with them the ranges of lookups of a few keys started meanwhile.
    with_pool pool(4);
    constexpr int threads = 4;
    constexpr int rounds = 3;
    std::vector<std::vector<std::string>> lists;
    std::vector<model> wants;
    for (int t = 0; t < threads; ++t) {
        lists.push_back(random_texts(9000, 101u + static_cast<unsigned>(t)));
        wants.push_back(model_of(lists.back()));
    }
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const std::vector<std::string> few = {"alpha", "beta", "state-of-the-art", "don't", "absent"};
            for (int round = 0; round < rounds * 2; ++round) {
                const model& want = wants[t];
                if ((t + round) % 2 == 1) {
                    const auto looked_up =
                        await(morvenic::impl::build_text_postings_of(texts(lists[t]), index_type::bm25, false, few));
                    for (const auto& key : few) {
                        const auto it = want.keys.find(key);
                        if (found(*looked_up, key) != (it == want.keys.end() ? std::vector<posting>{} : it->second)) {
                            ++mismatches[t];
                        }
                    }
                    if (std::vector<std::int32_t>(looked_up->document_lengths.begin(),
                                                  looked_up->document_lengths.end()) != want.lengths) {
                        ++mismatches[t];
                    }
                    continue;
                }
                const auto built = await(build_text_postings(texts(lists[t]), index_type::bm25, false));
                if (built->key_count() != want.keys.size() ||
                    std::vector<std::int32_t>(built->document_lengths.begin(), built->document_lengths.end()) !=
                        want.lengths) {
                    ++mismatches[t];
                }
                for (const auto& [key, postings] : want.keys) {
                    if (found(*built, key) != postings) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (auto& thread : running) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

// Rows whose first run holds far fewer or far more tokens and distinct
// words than the rows after it.
std::vector<std::string> skewed_texts(std::size_t count, std::size_t first_run, const std::string& first_kind,
                                      const std::string& later_kind)
{
    const auto text_of = [](const std::string& kind, std::size_t row) -> std::string {
        if (kind == "empty") {
            return "";
        }
        if (kind == "one word") {
            return "alpha";
        }
        if (kind == "repeats") {
            return "beta beta Beta gamma";
        }
        if (kind == "sparse") {
            return row % 100 == 0 ? "delta" : "";
        }
        // Many words, most of them new to the range, one of them repeated.
        std::string text;
        for (std::size_t w = 0; w < 16; ++w) {
            text += "w" + std::to_string(row) + "x" + std::to_string(w) + " ";
        }
        return text + "common common";
    };
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t row = 0; row < count; ++row) {
        out.push_back(text_of(row < first_run ? first_kind : later_kind, row));
    }
    return out;
}

TEST(text_postings, ranges_whose_first_rows_hold_far_fewer_or_more_tokens_than_the_rest_match_a_plain_model)
{
    // One worker cuts 9000 rows into two ranges of 4500, each viewed 1024
    // rows at a time. The tables of a range grow from what its first rows
    // hold: rows after them that hold 18 times more words, or a hundred
    // times more than the first rows' few, or none, must still land in
    // their places, and a range's first run may end inside a view or hold
    // the whole range.
    struct skew_case {
        std::string first;
        std::string later;
        std::size_t count;
    };
    const std::vector<skew_case> cases = {
        {"one word", "many words", 9000},
        {"empty", "many words", 9000},
        {"many words", "empty", 9000},
        {"many words", "one word", 9000},
        {"repeats", "many words", 9000},
        {"sparse", "many words", 9000},
        {"many words", "many words", 9000},
        // A range of exactly the first run, and one a row longer.
        {"one word", "many words", 2048},
        {"one word", "many words", 2049},
    };
    with_pool pool(1);
    for (const auto& c : cases) {
        for (const std::size_t first_run : {std::size_t{1024}, std::size_t{4500 + 1024}}) {
            SCOPED_TRACE(testing::Message()
                         << c.first << " then " << c.later << ", " << c.count << " rows, first " << first_run);
            const auto list = skewed_texts(c.count, first_run, c.first, c.later);
            const model want = model_of(list);
            const auto built = await(build_text_postings(texts(list), index_type::bm25, false));
            EXPECT_EQ(built->key_count(), want.keys.size());
            for (const auto& [key, postings] : want.keys) {
                if (found(*built, key) != postings) {
                    ADD_FAILURE() << key;
                    break;
                }
            }
            EXPECT_EQ(std::vector<std::int32_t>(built->document_lengths.begin(), built->document_lengths.end()),
                      want.lengths);
        }
    }
}

TEST(text_postings, whole_texts_tokens_null_rows_and_no_rows)
{
    struct mode_case {
        std::int32_t kind;
        bool whole_value;
        std::map<std::string, std::vector<posting>> keys;
        std::vector<std::int32_t> lengths;
    };
    const std::vector<mode_case> cases = {
        {index_type::exact_text, false, {{"Hello World", {{0, 1}, {3, 1}}}, {"", {{2, 1}}}}, {1, 0, 1, 1}},
        {index_type::inverted_index, true, {{"Hello World", {{0, 1}, {3, 1}}}, {"", {{2, 1}}}}, {1, 0, 1, 1}},
        {index_type::bm25, false, {{"hello", {{0, 1}, {3, 1}}}, {"world", {{0, 1}, {3, 1}}}}, {2, 0, 0, 2}},
    };
    with_pool pool(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.whole_value);
        const auto built =
            await(build_text_postings(rows({nd::make_string_array("Hello World"), null_row(nd::dtype::str),
                                            nd::make_string_array(""), nd::make_string_array("Hello World")}),
                                      c.kind, c.whole_value));
        EXPECT_EQ(built->key_count(), c.keys.size());
        for (const auto& [key, postings] : c.keys) {
            EXPECT_EQ(found(*built, key), postings) << key;
        }
        EXPECT_EQ(std::vector<std::int32_t>(built->document_lengths.begin(), built->document_lengths.end()), c.lengths);
        // A lookup of the same keys, and of one that only the other modes
        // hold, gives the same postings and lengths.
        std::vector<std::string> keys = {"hello", "Hello World"};
        for (const auto& [key, postings] : c.keys) {
            keys.push_back(key);
        }
        const auto looked_up = await(morvenic::impl::build_text_postings_of(
            rows({nd::make_string_array("Hello World"), null_row(nd::dtype::str), nd::make_string_array(""),
                  nd::make_string_array("Hello World")}),
            c.kind, c.whole_value, keys));
        EXPECT_EQ(looked_up->key_count(), c.keys.size());
        for (const auto& key : keys) {
            const auto it = c.keys.find(key);
            EXPECT_EQ(found(*looked_up, key), it == c.keys.end() ? std::vector<posting>{} : it->second) << key;
        }
        EXPECT_EQ(std::vector<std::int32_t>(looked_up->document_lengths.begin(), looked_up->document_lengths.end()),
                  c.lengths);
    }
    const auto none = await(build_text_postings(texts({}), index_type::bm25, false));
    EXPECT_EQ(none->key_count(), 0u);
    EXPECT_TRUE(none->find("a").empty());
    EXPECT_TRUE(none->document_lengths.empty());
    EXPECT_TRUE(std::isnan(none->average_document_length));
}

TEST(text_postings, a_build_whose_ranges_are_dropped_fails_and_the_next_one_builds)
{
    // The whole build and the lookup of a few keys alike.
    using builder = std::function<async::promise<morvenic::impl::text_postings_ptr>(const std::vector<std::string>&)>;
    const std::vector<builder> builders = {
        [](const std::vector<std::string>& list) { return build_text_postings(texts(list), index_type::bm25, false); },
        [](const std::vector<std::string>& list) {
            return morvenic::impl::build_text_postings_of(texts(list), index_type::bm25, false, {"a", "c"});
        },
    };
    for (std::size_t b = 0; b < builders.size(); ++b) {
        SCOPED_TRACE(b);
        with_pool pool(1);
        {
            worker_gate gate(pool.pool());
            auto dropped = builders[b]({"a b", "c"});
            pool.pool().clear();
            gate.open();
            EXPECT_THROW(await(std::move(dropped)), async::operation_cancelled);
        }
        const auto built = await(builders[b]({"a b", "c a"}));
        EXPECT_EQ(found(*built, "a"), (std::vector<posting>{{0, 1}, {1, 1}}));
        EXPECT_EQ(std::vector<std::int32_t>(built->document_lengths.begin(), built->document_lengths.end()),
                  (std::vector<std::int32_t>{2, 2}));
        with_pool no_workers(0);
        EXPECT_EQ(test_support::failure_text<morvenic::exception>(builders[b]({"a"})),
                  "There is no background worker to build the index block on.");
    }
}

} // namespace
