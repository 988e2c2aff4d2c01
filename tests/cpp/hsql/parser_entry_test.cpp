/*
 * Drives the parser's entry point with texts that are hard on the scanner or on memory: zero
 * bytes, a huge length, failing allocations, very long chains and many threads at once. Most tests
 * go through the parse helper, whose outcome holds the result, the message and the diagnostics,
 * and compare trees by their rendered text. Two call hsql::SQLParser::parse directly and read the
 * SQLParserResult themselves. The allocation failure hook stays set until it is cleared, so it has
 * to be put back to 0 after each use.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "hsql/scanner_support.hpp"
#include "parse_helpers.hpp"

namespace {

using hsql_test::parse;
using hsql_test::render;

TEST(parser_entry, text_with_a_zero_byte_is_refused_not_cut)
{
    struct zero_case {
        std::string text;
        int line;
        int column;
    };
    const zero_case cases[] = {
        {std::string("SELECT a FROM t\0 WHERE x > 5", 28), 0, 15},
        {std::string("SELECT a\nFROM t\0", 16), 1, 6},
        {std::string("\0", 1), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        EXPECT_FALSE(outcome.valid());
        EXPECT_EQ(outcome.message(), "Query text holds a zero byte.");
        EXPECT_EQ(outcome.result->error_line, c.line);
        EXPECT_EQ(outcome.result->error_column, c.column);
        EXPECT_TRUE(outcome.result->statements.empty());
    }
}

TEST(parser_entry, text_too_long_for_the_scanner_is_refused_without_reading_it)
{
    // An unreadable mapping: the refusal must come before any byte is read.
    constexpr std::size_t length = 2147483646;
    // With PROT_NONE a single read would end the process with a fault, so merely reaching the
    // expectations proves that the length alone was looked at. MAP_NORESERVE keeps the mapping
    // from claiming swap space for its two gigabytes.
    void* block = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    hsql::SQLParserResult result;
    hsql::SQLParser::parse(std::string_view(static_cast<const char*>(block), length), result);
    ::munmap(block, length);
    EXPECT_FALSE(result.is_valid);
    ASSERT_NE(result.error_message, nullptr);
    EXPECT_STREQ(result.error_message, "Query text is too long.");
}

TEST(parser_entry, scanner_allocation_failures_fail_the_parse_with_an_error)
{
    // Every allocation of the scanner in turn fails; each parse fails
    // cleanly, none ends the process, and once the failure lies beyond the
    // allocations a parse makes the parse succeeds.
    const std::string text = "SELECT a, 'text' FROM t WHERE b > 2";
    int failed = 0;
    for (int nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(nth);
        hsql::testing::fail_scanner_allocation(nth);
        const auto outcome = parse(text);
        // Cleared straight after the parse, before anything is rendered or checked, so the failure
        // cannot carry over into later work, even if an expectation fails.
        hsql::testing::fail_scanner_allocation(0);
        // A valid outcome means the nth allocation was not reached; the tree must then be whole,
        // not just accepted.
        if (outcome.valid()) {
            EXPECT_EQ(render(outcome.select().where->condition), "(> b 2)");
            continue;
        }
        ++failed;
        EXPECT_EQ(outcome.message(), "memory exhausted");
        EXPECT_TRUE(outcome.result->statements.empty());
        if (nth == 1) {
            EXPECT_EQ(outcome.diagnostics, "SQLParser: Error when initializing lexer!\n");
        }
    }
    // Keeps the loop from passing emptily: if the hook had no effect, all twelve parses would
    // succeed and failed would stay 0.
    EXPECT_GE(failed, 3); // the scanner state, its buffer stack, the text copy at least
    EXPECT_TRUE(parse(text).valid());
}

// Both outcomes are alive together, so state kept from the first parse would show in the second.
// Parameter numbers make that visible: the text has two, and a counter that was not reset would
// number the second tree's first parameter 2 instead of 0.
TEST(parser_entry, parsing_twice_gives_the_same_tree)
{
    const std::string text = "SELECT f(x[1:2], 'a''b') AS v FROM t WHERE a IN (?, ?) ORDER BY v";
    const auto first = parse(text);
    const auto second = parse(text);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(render(first.select().select_list->front()), render(second.select().select_list->front()));
    EXPECT_EQ(render(first.select().where->condition), render(second.select().where->condition));
    EXPECT_EQ(second.result->parameters.size(), 2u);
    EXPECT_EQ(second.result->parameters[0]->int_value, 0);
}

TEST(parser_entry, a_long_operator_chain_is_built_and_released)
{
    // Left-associative chains are as deep as they are long; the parser's
    // stack does not grow with them, and releasing one must not recurse.
    std::string text = "SELECT a FROM t WHERE a = 0";
    constexpr int terms = 300000;
    text.reserve(text.size() + terms * 12);
    // The text already holds the term for 0, so the loop starts at 1 and ends with 299999, giving
    // 300000 comparisons.
    for (int i = 1; i < terms; ++i) {
        text += " OR a = " + std::to_string(i);
    }
    const auto outcome = parse(text);
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    const hsql::Expr* condition = outcome.select().where->condition;
    EXPECT_EQ(condition->op, hsql::OperatorKind::or_);
    // The root of a left-leaning chain has the last comparison on its right and the rest on its
    // left. Rendering just the right side stays small whatever the length. The release is tested
    // when outcome goes out of scope at the end.
    EXPECT_EQ(render(condition->second), "(= a 299999)");
}

TEST(parser_entry, a_long_join_chain_is_built_and_released)
{
    std::string text = "SELECT * FROM t0";
    constexpr int joins = 200000;
    for (int i = 1; i < joins; ++i) {
        text += " JOIN t" + std::to_string(i) + " ON 1";
    }
    const auto outcome = parse(text);
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    const hsql::TableRef* top = outcome.select().from;
    ASSERT_EQ(top->ref_kind, hsql::TableRefKind::join);
    // t0 opens the chain and the loop adds t1 to t199999, so the topmost join has the last table
    // on its right and another join on its left.
    EXPECT_STREQ(top->join->right->name, "t199999");
    EXPECT_EQ(top->join->left->ref_kind, hsql::TableRefKind::join);
}

TEST(parser_entry, threads_parse_at_once_without_sharing_state)
{
    // String literals pass through the scanner's per-thread buffer, and
    // every thread mixes valid and failing texts.
    const std::vector<std::string> texts = {
        "SELECT 'first ''quoted'' text', x[1:2] FROM t WHERE label = 'cat'",
        "SELECT a FROM t WHERE b = 'unterminated",
        "SELECT f(a: 'k', b: ?) FROM t ORDER BY s DESC LIMIT 3",
        "SELECT a FROM WHERE",
        "SELECT '" + std::string(3000, 'z') + "' AS long_text FROM t",
        "SELECT a FROM t # stray",
    };
    // Worked out on one thread beforehand and not changed afterwards, so the workers can read it
    // without a lock. An entry is either the rendered first select item or the error message,
    // which lets valid and failing texts be compared alike.
    std::vector<std::string> expected;
    for (const auto& text : texts) {
        const auto outcome = parse(text);
        expected.push_back(outcome.valid() ? render(outcome.select().select_list->front()) : outcome.message());
    }

    constexpr int threads = 8;
    constexpr int rounds = 300;
    std::latch start(threads);
    // One slot per thread, so the workers need no lock; the slots are read after the joins.
    std::vector<int> mismatches(threads, 0);
    std::string stderr_text = hsql_test::stderr_of([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int r = 0; r < rounds; ++r) {
                    // The offset t starts the threads on different texts: in round 0 thread 0
                    // takes text 0 and thread 5 takes text 5, while thread 6 wraps round to text
                    // 0. Over 300 rounds each thread parses each of the six texts 50 times.
                    const std::size_t i = static_cast<std::size_t>(r + t) % texts.size();
                    hsql::SQLParserResult result;
                    hsql::SQLParser::parse(texts[i], result);
                    std::string got;
                    if (result.is_valid) {
                        const auto& select = static_cast<const hsql::SelectStatement&>(*result.statements[0]);
                        got = render(select.select_list->front());
                    } else {
                        got = result.error_message;
                    }
                    mismatches[static_cast<std::size_t>(t)] += got != expected[i];
                }
            });
        }
        // Joined inside the captured call, so that what the workers write to stderr is gathered
        // before the capture ends.
        for (auto& worker : workers) {
            worker.join();
        }
    });
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
    // The scanner's refusals are in the errors alone.
    EXPECT_EQ(stderr_text, "");
}

} // namespace
