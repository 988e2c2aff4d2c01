// The ORDER BY ... LIMIT k searches of an inverted holder over a real
// container: BM25 against scores computed here from the texts written, with
// the formulas of the scoring (block averages as a plain mean, the rows not
// yet indexed merged by row count), and the scalar candidate set against
// std::sort over the values written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "async/timer_manager.hpp"
#include "base/exception.hpp"
#include "base/read_buffer.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/inverted_block_loader.hpp"
#include "morvenic/index/inverted/inverted_top_k.hpp"
#include "morvenic/posting_support.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"
#include "storage/dispatch/forwarding_reader.hpp"

namespace {

using morvenic_core::index_category;
using morvenic_core::morvenic_index_type;
using morvenic_test::await;
using morvenic_test::column_named;

const char* const vocabulary[] = {"amber", "birch", "cedar", "dune", "elm",
                                  "fern",  "grove", "heath", "iris", "juniper"};

// Lower-case words separated by single spaces: the index's tokens are the
// words themselves. Word w is drawn with weight 1 / (w + 1).
std::vector<std::string> draw_texts(std::size_t rows, unsigned seed, int shortest, int longest)
{
    std::mt19937 draw(seed);
    std::vector<double> weights;
    for (int w = 0; w < 10; ++w) {
        weights.push_back(1.0 / (w + 1));
    }
    std::discrete_distribution<int> word(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(shortest, longest);
    std::vector<std::string> out;
    for (std::size_t r = 0; r < rows; ++r) {
        std::string text;
        for (int n = length(draw); n > 0; --n) {
            text += (text.empty() ? "" : " ");
            text += vocabulary[word(draw)];
        }
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> words_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

nd::array text_rows(const std::vector<std::string>& values)
{
    nd::string_list list(values.begin(), values.end());
    return nd::make_string_vector_array(std::move(list));
}

std::vector<long> result_rows(const query_core::query_result& result)
{
    std::vector<long> rows;
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        rows.push_back(result.rows[i]);
    }
    return rows;
}

std::vector<float> scores_of(const query_core::query_result& result)
{
    std::vector<float> scores;
    if (result.rows.size() == 0) {
        return scores;
    }
    const auto values = nd::eval(result.scores);
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        scores.push_back(values.value<float>(i));
    }
    return scores;
}

// The average length of rows [first, last) as a block stores it: the total
// over the rows in single precision.
float average_length(const std::vector<std::string>& texts, std::size_t first, std::size_t last)
{
    std::int64_t total = 0;
    for (std::size_t r = first; r < last; ++r) {
        total += static_cast<std::int64_t>(words_of(texts[r]).size());
    }
    return static_cast<float>(total) / static_cast<float>(last - first);
}

// BM25 of every current row for `query`, by the scoring's formulas. The
// blocks' row count N and average length come from the texts they were built
// from (`built`, cut into `block_rows`), the rows after the blocks from
// `current` from row `tail` on; term frequencies, lengths and the posting
// counts n from the current rows (and `allowed`). avglen is the plain mean of
// the blocks' averages merged with the average of the rows after them by row
// count; N counts the blocks' rows and the rows after them; idf is taken over
// the rows `allowed`, a repeated token is scored once and tokens are added in
// ascending order. 0 for rows without a query token.
std::vector<float> reference_bm25(const std::vector<std::string>& built, const std::vector<std::size_t>& block_rows,
                                  const std::vector<std::string>& current, std::size_t tail, const std::string& query,
                                  const std::set<long>* allowed)
{
    std::size_t first = 0;
    float sum = 0;
    for (const auto rows : block_rows) {
        sum = static_cast<float>(static_cast<double>(sum) + average_length(built, first, first + rows));
        first += rows;
    }
    const auto n_blocks = static_cast<std::int32_t>(first);
    const auto n_tail = static_cast<std::int32_t>(current.size() - tail);
    const float avg_blocks = block_rows.empty() ? 0.0f : sum / static_cast<float>(block_rows.size());
    const float avg_tail = n_tail > 0 ? average_length(current, tail, current.size()) : 0.0f;
    float avglen = avg_blocks;
    if (n_blocks == 0) {
        avglen = avg_tail;
    } else if (n_tail > 0) {
        avglen = (avg_blocks * static_cast<float>(n_blocks) + static_cast<float>(n_tail) * avg_tail) /
                 static_cast<float>(n_blocks + n_tail);
    }
    const std::int32_t big_n = n_blocks + n_tail;
    std::vector<float> total(current.size(), 0.0f);
    const auto tokens = words_of(query);
    for (const auto& token : std::set<std::string>(tokens.begin(), tokens.end())) {
        std::vector<int> tf(current.size(), 0);
        std::int32_t n = 0;
        for (std::size_t r = 0; r < current.size(); ++r) {
            const auto words = words_of(current[r]);
            tf[r] = static_cast<int>(std::count(words.begin(), words.end(), token));
            if (tf[r] > 0 && (allowed == nullptr || allowed->contains(static_cast<long>(r)))) {
                ++n;
            }
        }
        const float idf = std::log((static_cast<float>(big_n - n) + 0.5f) / (static_cast<float>(n) + 0.5f) + 1.0f);
        for (std::size_t r = 0; r < current.size(); ++r) {
            if (tf[r] == 0) {
                continue;
            }
            const auto f = static_cast<float>(tf[r]);
            const auto len = static_cast<float>(words_of(current[r]).size());
            total[r] += ((2.5f * f) / (((len / avglen) * 0.75f + 0.25f) * 1.5f + f)) * idf;
        }
    }
    return total;
}

// The same when no row was deleted since the blocks were built: `texts` are
// both the texts built and the current rows, the rows after the blocks
// follow them.
std::vector<float> reference_bm25(const std::vector<std::string>& texts, const std::vector<std::size_t>& block_rows,
                                  const std::string& query, const std::set<long>* allowed)
{
    std::size_t covered = 0;
    for (const auto rows : block_rows) {
        covered += rows;
    }
    return reference_bm25(texts, block_rows, texts, covered, query, allowed);
}

class inverted_top_k : public morvenic_test::container_test {
protected:
    // Column "t" with a BM25 index; `batches` committed one after another,
    // each built into a block when `build[i]` holds.
    std::shared_ptr<morvenic::data_container> texts_in(const std::vector<std::vector<std::string>>& batches,
                                                       const std::vector<bool>& build)
    {
        auto c = open();
        c->create_column("t", morvenic_core::type::make_text());
        std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "t"))
            ->create_index({morvenic_index_type::bm25, index_category::text_index});
        for (std::size_t i = 0; i < batches.size(); ++i) {
            c->set_indexing_mode(build[i] ? morvenic::indexing_mode::always : morvenic::indexing_mode::off);
            await(c->append_rows({{"t", text_rows(batches[i])}}));
            await(c->create_transaction());
            written_.insert(written_.end(), batches[i].begin(), batches[i].end());
        }
        return c;
    }

    static std::shared_ptr<morvenic::impl::inverted_index_holder> holder_of(const morvenic::data_container& c,
                                                                            const std::string& name)
    {
        return std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(column_named(c, name)->holder());
    }

    // The row counts of the holder's blocks, in order.
    static std::vector<std::size_t> block_sizes(const morvenic::impl::index_holder& holder)
    {
        std::vector<std::size_t> sizes;
        for (const auto& block : holder.blocks()) {
            sizes.push_back(block.rows.size());
        }
        return sizes;
    }

    query_core::query_result bm25(const morvenic::data_container& c, const std::string& query, std::int32_t k,
                                  std::shared_ptr<const icm::roaring> filter = nullptr)
    {
        return await(
            morvenic::impl::bm25_top_k(holder_of(c, "t"), morvenic_index_type::bm25, query, k, std::move(filter)));
    }

    std::vector<std::string> written_;
};

// The best k rows of `reference` among those with a score (and allowed),
// as scores, highest first.
std::vector<float> best_scores(const std::vector<float>& reference, std::size_t k, const std::set<long>* allowed)
{
    std::vector<float> scores;
    for (std::size_t r = 0; r < reference.size(); ++r) {
        if (reference[r] > 0 && (allowed == nullptr || allowed->contains(static_cast<long>(r)))) {
            scores.push_back(reference[r]);
        }
    }
    std::sort(scores.begin(), scores.end(), std::greater<>());
    scores.resize(std::min(k, scores.size()));
    return scores;
}

TEST_F(inverted_top_k, bm25_equals_the_formulas_over_blocks_and_the_rows_after_them)
{
    struct layout_case {
        const char* name;
        std::vector<bool> build;
        std::size_t blocks;
    };
    // The second batch's texts are longer: a row-weighted block average
    // would differ clearly from the plain mean.
    const layout_case table[] = {
        {"no blocks", {false, false}, 0},
        {"two blocks, every row indexed", {true, true}, 2},
        {"one block and rows after it", {true, false}, 1},
    };
    for (const auto& layout : table) {
        SCOPED_TRACE(layout.name);
        // A store of its own per layout.
        written_.clear();
        TearDown();
        SetUp();
        branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
        const auto c = texts_in({draw_texts(300, 1, 2, 8), draw_texts(120, 2, 10, 30)}, layout.build);
        const auto holder = holder_of(*c, "t");
        const auto sizes = block_sizes(*holder);
        ASSERT_EQ(sizes.size(), layout.blocks);
        for (const auto& query : {"cedar", "grove juniper", "iris iris", "fern amber heath"}) {
            SCOPED_TRACE(query);
            const auto reference = reference_bm25(written_, sizes, query, nullptr);
            const auto result = bm25(*c, query, 10);
            const auto rows = result_rows(result);
            const auto scores = scores_of(result);
            const auto best = best_scores(reference, 10, nullptr);
            ASSERT_EQ(scores.size(), best.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_FLOAT_EQ(scores[i], best[i]);
                EXPECT_FLOAT_EQ(scores[i], reference[static_cast<std::size_t>(rows[i])]);
            }
        }
    }
}

TEST_F(inverted_top_k, bm25_k_of_zero_or_less_gives_no_rows_and_a_large_k_every_scored_row)
{
    const auto c = texts_in({draw_texts(200, 3, 2, 8)}, {true});
    const auto reference = reference_bm25(written_, block_sizes(*holder_of(*c, "t")), "elm", nullptr);
    const auto scored =
        static_cast<std::size_t>(std::count_if(reference.begin(), reference.end(), [](float s) { return s > 0; }));
    ASSERT_GT(scored, 0u);
    struct k_case {
        std::int32_t k;
        std::size_t rows;
    };
    const k_case table[] = {{0, 0},
                            {-1, 0},
                            {std::numeric_limits<std::int32_t>::min(), 0},
                            {1, 1},
                            {std::numeric_limits<std::int32_t>::max(), scored}};
    for (const auto& t : table) {
        SCOPED_TRACE(t.k);
        const auto result = bm25(*c, "elm", t.k);
        EXPECT_EQ(result.rows.size(), t.rows);
        const auto scores = scores_of(result);
        EXPECT_TRUE(std::is_sorted(scores.begin(), scores.end(), std::greater<>()));
    }
    EXPECT_EQ(bm25(*c, "", 10).rows.size(), 0u);
    EXPECT_EQ(bm25(*c, "?! ...", 10).rows.size(), 0u);
    EXPECT_EQ(bm25(*c, "willow", 10).rows.size(), 0u);
}

TEST_F(inverted_top_k, bm25_never_returns_deleted_or_filtered_rows)
{
    const auto c = texts_in({draw_texts(300, 4, 2, 8), draw_texts(50, 5, 2, 8)}, {true, false});
    const auto first = result_rows(bm25(*c, "dune", 6));
    ASSERT_EQ(first.size(), 6u);
    // Two rows of the block and, when there is one, a row after it.
    std::vector<long> gone = {first[0], first[1]};
    std::sort(gone.begin(), gone.end(), std::greater<>());
    for (const auto row : gone) {
        c->delete_row(row);
    }
    await(c->create_transaction());
    auto kept = written_;
    for (const auto row : gone) {
        kept.erase(kept.begin() + row);
    }
    const auto after = result_rows(bm25(*c, "dune", 1000));
    for (const auto row : after) {
        const auto words = words_of(kept[static_cast<std::size_t>(row)]);
        EXPECT_NE(std::find(words.begin(), words.end(), "dune"), words.end()) << row;
    }
    EXPECT_EQ(after.size(), static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [](const std::string& t) {
                  const auto w = words_of(t);
                  return std::find(w.begin(), w.end(), "dune") != w.end();
              })));

    auto filter = std::make_shared<icm::roaring>();
    std::set<long> allowed;
    for (long r = 0; r < static_cast<long>(kept.size()); r += 3) {
        filter->add(static_cast<std::uint64_t>(r));
        allowed.insert(r);
    }
    const auto filtered = bm25(*c, "dune", 1000, filter);
    ASSERT_GT(filtered.rows.size(), 0u);
    for (const auto row : result_rows(filtered)) {
        EXPECT_TRUE(allowed.contains(row)) << row;
    }
}

// Every block file a BM25 search reads of `holder`, decoded into its cache:
// the searches after this one find every part's lists in memory.
void load_every_part(morvenic::impl::inverted_index_holder& holder)
{
    const auto blocks = holder.blocks();
    for (const auto& block : blocks) {
        const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(block.data.get());
        for (const auto& part : data.invertedIndexData) {
            for (const auto* file : {&part.invertedDocidsFile, &part.invertedTermFrequencyFile}) {
                holder.warm_block_file(block.data, *file, morvenic::impl::decode_part_lists_file);
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const auto& block : blocks) {
        const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(block.data.get());
        for (const auto& part : data.invertedIndexData) {
            for (const auto* file : {&part.invertedDocidsFile, &part.invertedTermFrequencyFile}) {
                while (!holder.cached_block_file(block.data, *file)) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the part's lists never loaded";
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
    }
}

TEST_F(inverted_top_k, bm25_top_k_equals_the_formulas_whether_the_lists_are_kept_read_alone_or_loaded)
{
    // Copies of one short text tie; some sit in the block, some after it.
    auto first = draw_texts(300, 7, 2, 8);
    auto second = draw_texts(60, 8, 2, 8);
    for (const std::size_t at : {5, 40, 41, 120, 200, 299}) {
        first[at] = "grove cedar";
    }
    for (const std::size_t at : {3, 30}) {
        second[at] = "grove cedar";
    }
    const auto built = first;
    auto c = texts_in({first, second}, {true, false});
    const auto block_rows = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(block_rows, std::vector<std::size_t>{300});
    // Rows 40 (one of the tied copies) and 7 of the block and 305 after it
    // are deleted: they are in the stored postings, never in a result.
    c->set_indexing_mode(morvenic::indexing_mode::off);
    for (const long row : {305L, 40L, 7L}) {
        c->delete_row(row);
        written_.erase(written_.begin() + row);
    }
    await(c->create_transaction());
    const std::size_t covered = 298;

    auto every_third = std::make_shared<icm::roaring>();
    std::set<long> allowed;
    for (long r = 0; r < static_cast<long>(written_.size()); r += 3) {
        every_third->add(static_cast<std::uint64_t>(r));
        allowed.insert(r);
    }
    struct search_case {
        const char* query;
        std::int32_t k;
        bool filtered;
    };
    const search_case searches[] = {
        {"cedar", 10, false},
        {"grove cedar", 1, false},
        {"grove cedar", 4, false},
        {"grove cedar", 5, false},
        {"grove cedar", 0, false},
        {"grove cedar", 1000, false},
        {"iris iris juniper", 8, false},
        {"fern amber heath", 6, true},
        {"grove cedar", 3, true},
        {"willow", 10, false},
    };
    enum class route { kept_from_the_build, read_alone, loaded };
    for (const auto way : {route::kept_from_the_build, route::read_alone, route::loaded}) {
        SCOPED_TRACE(static_cast<int>(way));
        for (const auto& t : searches) {
            SCOPED_TRACE(std::string(t.query) + " k=" + std::to_string(t.k) + (t.filtered ? " filtered" : ""));
            // A container opened anew has nothing of the block in memory.
            auto searched = way == route::kept_from_the_build ? c : open();
            if (way == route::loaded) {
                load_every_part(*holder_of(*searched, "t"));
            }
            const auto* filter_rows = t.filtered ? &allowed : nullptr;
            const auto reference = reference_bm25(built, block_rows, written_, covered, t.query, filter_rows);
            // The reference's order: highest score first, ties by row.
            std::vector<long> order;
            for (long r = 0; r < static_cast<long>(reference.size()); ++r) {
                if (reference[static_cast<std::size_t>(r)] > 0 && (filter_rows == nullptr || allowed.contains(r))) {
                    order.push_back(r);
                }
            }
            std::stable_sort(order.begin(), order.end(), [&](long a, long b) {
                return reference[static_cast<std::size_t>(a)] > reference[static_cast<std::size_t>(b)];
            });
            order.resize(std::min(order.size(), static_cast<std::size_t>(std::max(t.k, 0))));
            const auto result = bm25(*searched, t.query, t.k, t.filtered ? every_third : nullptr);
            const auto rows = result_rows(result);
            const auto scores = scores_of(result);
            EXPECT_EQ(rows.size(), order.size());
            for (std::size_t i = 0; i < std::min(rows.size(), order.size()); ++i) {
                EXPECT_EQ(rows[i], order[i]) << i;
                EXPECT_FLOAT_EQ(scores[i], reference[static_cast<std::size_t>(order[i])]) << i;
            }
        }
    }
}

TEST_F(inverted_top_k, bm25_searches_from_several_threads_while_the_lists_load_equal_the_formulas)
{
    auto first = draw_texts(400, 11, 2, 8);
    const auto c = texts_in({first, draw_texts(40, 12, 2, 8)}, {true, false});
    const auto block_rows = block_sizes(*holder_of(*c, "t"));
    const char* const queries[] = {"cedar", "grove juniper", "iris amber", "heath fern dune", "birch elm"};
    std::vector<std::vector<long>> expected_rows;
    std::vector<std::vector<float>> expected_scores;
    for (const auto* query : queries) {
        const auto reference = reference_bm25(written_, block_rows, query, nullptr);
        std::vector<long> order;
        for (long r = 0; r < static_cast<long>(reference.size()); ++r) {
            if (reference[static_cast<std::size_t>(r)] > 0) {
                order.push_back(r);
            }
        }
        std::stable_sort(order.begin(), order.end(), [&](long a, long b) {
            return reference[static_cast<std::size_t>(a)] > reference[static_cast<std::size_t>(b)];
        });
        order.resize(std::min<std::size_t>(order.size(), 7));
        std::vector<float> scores;
        for (const auto r : order) {
            scores.push_back(reference[static_cast<std::size_t>(r)]);
        }
        expected_rows.push_back(order);
        expected_scores.push_back(scores);
    }
    // Opened anew: the first searches read the lists alone while the
    // holder loads them whole for the later ones.
    const auto reopened = open();
    const auto holder = holder_of(*reopened, "t");
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const std::size_t q = static_cast<std::size_t>(t + i) % std::size(queries);
                try {
                    const auto result =
                        await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, queries[q], 7, nullptr));
                    const auto rows = result_rows(result);
                    const auto scores = scores_of(result);
                    bool same = rows == expected_rows[q];
                    for (std::size_t j = 0; same && j < scores.size(); ++j) {
                        same = std::abs(scores[j] - expected_scores[q][j]) <= 1e-6f * std::abs(expected_scores[q][j]);
                    }
                    if (!same) {
                        ++mismatches;
                    }
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

class scalar_top_k : public morvenic_test::container_test {
protected:
    // Column "y" of int32 with an inverted index: `indexed` values built into
    // blocks, then `tail` values after them.
    std::shared_ptr<morvenic::data_container> years(const std::vector<std::int32_t>& indexed,
                                                    const std::vector<std::int32_t>& tail)
    {
        auto c = open();
        c->create_column("y", morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})));
        std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "y"))
            ->create_index({morvenic_index_type::inverted_index, index_category::numeric_index});
        for (const auto* batch : {&indexed, &tail}) {
            if (batch->empty()) {
                continue;
            }
            c->set_indexing_mode(batch == &indexed ? morvenic::indexing_mode::always : morvenic::indexing_mode::off);
            await(c->append_rows(
                {{"y", nd::impl::make_vector_array(icm::vector<std::int32_t>(batch->begin(), batch->end()))}}));
            await(c->create_transaction());
        }
        values_ = indexed;
        values_.insert(values_.end(), tail.begin(), tail.end());
        return c;
    }

    query_core::query_result search(const morvenic::data_container& c, std::int32_t k, bool descending,
                                    std::shared_ptr<const icm::roaring> filter = nullptr)
    {
        return await(morvenic::impl::scalar_top_k(
            std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(column_named(c, "y")->holder()), false, k,
            descending, std::move(filter)));
    }

    std::vector<std::int32_t> values_;
};

TEST_F(scalar_top_k, the_candidates_hold_the_k_first_rows_with_their_values)
{
    std::vector<std::int32_t> indexed(3000);
    std::vector<std::int32_t> tail(400);
    std::mt19937 draw(8);
    std::uniform_int_distribution<std::int32_t> year(1900, 2024);
    for (auto& v : indexed) {
        v = year(draw);
    }
    for (auto& v : tail) {
        v = year(draw) + 10;
    }
    const auto c = years(indexed, tail);
    ASSERT_GE(
        column_named(*c, "y")->holder()
            ? std::dynamic_pointer_cast<morvenic::impl::index_holder>(column_named(*c, "y")->holder())->block_count()
            : 0u,
        1u);
    for (const bool descending : {true, false}) {
        for (const std::int32_t k : {1, 10, 250}) {
            SCOPED_TRACE(testing::Message() << (descending ? "DESC " : "ASC ") << k);
            const auto result = search(*c, k, descending);
            const auto rows = result_rows(result);
            ASSERT_TRUE(std::is_sorted(rows.begin(), rows.end()));
            ASSERT_GE(rows.size(), static_cast<std::size_t>(k));
            const auto scores = nd::eval(result.scores);
            std::vector<std::int32_t> got;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto value = values_[static_cast<std::size_t>(rows[i])];
                EXPECT_EQ(scores.value<std::int64_t>(i), value);
                got.push_back(value);
            }
            auto expected = values_;
            auto ordered = [descending](std::int32_t a, std::int32_t b) { return descending ? a > b : a < b; };
            std::sort(expected.begin(), expected.end(), ordered);
            std::sort(got.begin(), got.end(), ordered);
            EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + k, got.begin()));
        }
    }
}

TEST_F(scalar_top_k, deleted_and_filtered_rows_are_never_candidates_and_few_candidates_give_every_row)
{
    std::vector<std::int32_t> indexed(500);
    std::iota(indexed.begin(), indexed.end(), 1500);
    const auto c = years(indexed, {3000, 3001});
    // The two largest values of the blocks and of the tail.
    c->delete_row(501);
    c->delete_row(499);
    await(c->create_transaction());
    values_.erase(values_.begin() + 501);
    values_.erase(values_.begin() + 499);
    const auto top = search(*c, 3, true);
    std::vector<std::int32_t> got;
    for (const auto row : result_rows(top)) {
        got.push_back(values_[static_cast<std::size_t>(row)]);
    }
    std::sort(got.begin(), got.end(), std::greater<>());
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.begin() + 3), (std::vector<std::int32_t>{3000, 1998, 1997}));

    auto filter = std::make_shared<icm::roaring>();
    for (std::uint64_t r = 0; r < 400; r += 7) {
        filter->add(r);
    }
    const auto filtered = search(*c, 5, true, filter);
    for (const auto row : result_rows(filtered)) {
        EXPECT_EQ(row % 7, 0) << row;
    }
    // More rows asked for than the filter holds: exactly the filter's rows.
    const auto all_filtered = result_rows(search(*c, 1000, false, filter));
    EXPECT_EQ(all_filtered.size(), filter->cardinality());
    // More than the column holds: every row.
    EXPECT_EQ(result_rows(search(*c, 5000, false)).size(), values_.size());
}

TEST_F(scalar_top_k, a_text_column_on_the_numeric_path_is_refused)
{
    auto c = open();
    c->create_column("s", morvenic_core::type::make_text());
    std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "s"))
        ->create_index({morvenic_index_type::exact_text, index_category::text_index});
    await(c->append_rows({{"s", text_rows({"b", "a"})}}));
    await(c->create_transaction());
    const auto holder =
        std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(column_named(*c, "s")->holder());
    EXPECT_EQ(test_support::thrown_text<nd::non_numeric_dtype>(
                  [&] { (void)morvenic::impl::scalar_top_k(holder, false, 1, true, nullptr); }),
              "Dtype str is not numeric.");
    const auto result = await(morvenic::impl::scalar_top_k(holder, true, 1, true, nullptr));
    EXPECT_EQ(result_rows(result), (std::vector<long>{0, 1}));
}

} // namespace

// The top k of `reference` (rows with a score, highest first, ties by row)
// with their scores.
std::pair<std::vector<long>, std::vector<float>> reference_top(const std::vector<float>& reference, std::int32_t k)
{
    std::vector<long> order;
    for (long r = 0; r < static_cast<long>(reference.size()); ++r) {
        if (reference[static_cast<std::size_t>(r)] > 0) {
            order.push_back(r);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) {
        return reference[static_cast<std::size_t>(a)] > reference[static_cast<std::size_t>(b)];
    });
    order.resize(std::min(order.size(), static_cast<std::size_t>(std::max(k, 0))));
    std::vector<float> scores;
    for (const auto r : order) {
        scores.push_back(reference[static_cast<std::size_t>(r)]);
    }
    return {order, scores};
}

// The result holds `rows` with `scores` as the formulas give them.
void expect_result(const query_core::query_result& result, const std::vector<long>& rows,
                   const std::vector<float>& scores)
{
    EXPECT_EQ(result_rows(result), rows);
    const auto got = scores_of(result);
    ASSERT_EQ(got.size(), scores.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i], scores[i]) << i;
    }
}

TEST_F(inverted_top_k, bm25_over_rows_no_block_covers_equals_the_formulas_after_every_kind_of_change)
{
    // The rows are indexed in memory by the first search after a change and
    // found as they were indexed by the searches after it; every step
    // changes what the queried tokens score.
    auto c = texts_in({draw_texts(400, 21, 2, 8)}, {false});
    c->set_indexing_mode(morvenic::indexing_mode::off);
    auto append = [&] {
        const std::vector<std::string> more = {"juniper juniper juniper", "cedar iris"};
        await(c->append_rows({{"t", text_rows(more)}}));
        written_.insert(written_.end(), more.begin(), more.end());
    };
    auto update = [&] {
        await(c->update_row(3, "t", morvenic_test::text("juniper iris juniper")));
        written_[3] = "juniper iris juniper";
        const auto best = result_rows(bm25(*c, "cedar", 1));
        await(c->update_row(best.at(0), "t", morvenic_test::text("elm")));
        written_[static_cast<std::size_t>(best.at(0))] = "elm";
    };
    auto remove = [&] {
        const auto best = result_rows(bm25(*c, "juniper", 2));
        for (const auto row : std::set<long, std::greater<>>(best.begin(), best.end())) {
            c->delete_row(row);
            written_.erase(written_.begin() + row);
        }
    };
    auto commit = [&] { await(c->create_transaction()); };
    auto refresh = [&] {
        // Another container of the branch commits rows; this one catches up.
        const auto other = open();
        const std::vector<std::string> more = {"iris iris iris iris", "juniper"};
        await(other->append_rows({{"t", text_rows(more)}}));
        await(other->create_transaction());
        ASSERT_TRUE(await(c->refresh()));
        written_.insert(written_.end(), more.begin(), more.end());
    };
    struct step {
        const char* name;
        std::function<void()> change;
    };
    const step steps[] = {
        {"unchanged", [] {}},
        {"append", append},
        {"update a pending row and a stored one", update},
        {"delete", remove},
        {"commit", commit},
        {"update after the commit", update},
        {"delete after the commit", remove},
        {"commit again", commit},
        {"refresh", refresh},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        for (const auto* query : {"juniper", "cedar iris", "iris elm juniper", "willow"}) {
            SCOPED_TRACE(query);
            const auto [rows, scores] = reference_top(reference_bm25(written_, {}, query, nullptr), 8);
            // The first search indexes the rows, the second finds them as
            // the first left them: the same rows with the same scores.
            const auto first = bm25(*c, query, 8);
            expect_result(first, rows, scores);
            const auto second = bm25(*c, query, 8);
            EXPECT_EQ(result_rows(second), result_rows(first));
            EXPECT_EQ(scores_of(second), scores_of(first));
        }
        // The map of the rows is kept for the searches after this one.
        EXPECT_GT(holder_of(*c, "t")->postings_cache().bytes(), 0u);
    }
}

TEST_F(inverted_top_k, bm25_with_a_block_and_rows_after_it_sees_the_rows_the_block_takes)
{
    // A block built over rows that the searches had indexed in memory: the
    // rows move from the kept map to the block, and the scores stay those of
    // the formulas.
    auto c = texts_in({draw_texts(300, 23, 2, 8), draw_texts(80, 24, 10, 30)}, {true, false});
    for (const bool build : {false, true}) {
        SCOPED_TRACE(build ? "after a second block" : "one block");
        if (build) {
            c->set_indexing_mode(morvenic::indexing_mode::always);
            await(c->append_rows({{"t", text_rows({"grove grove"})}}));
            written_.push_back("grove grove");
            await(c->create_transaction());
        }
        const auto sizes = block_sizes(*holder_of(*c, "t"));
        ASSERT_EQ(sizes.size(), build ? 2u : 1u);
        for (const auto* query : {"grove", "heath fern"}) {
            SCOPED_TRACE(query);
            const auto [rows, scores] = reference_top(reference_bm25(written_, sizes, query, nullptr), 6);
            for (int pass = 0; pass < 2; ++pass) {
                expect_result(bm25(*c, query, 6), rows, scores);
            }
        }
    }
}

TEST_F(inverted_top_k, bm25_searches_from_several_threads_while_rows_are_appended_committed_and_built)
{
    // Rows are only appended, so a row's text never changes once written:
    // every row a search returns must hold the query's token. When the
    // writer is done, the searches equal the formulas.
    auto c = texts_in({draw_texts(300, 31, 2, 8)}, {false});
    const auto holder = holder_of(*c, "t");
    std::mutex written_mutex;
    auto shared_written = std::make_shared<std::vector<std::string>>(written_);
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        try {
            for (int round = 0; round < 12; ++round) {
                const auto more = draw_texts(40, 100 + static_cast<unsigned>(round), 2, 8);
                c->set_indexing_mode(round % 4 == 3 ? morvenic::indexing_mode::always : morvenic::indexing_mode::off);
                {
                    // The texts are listed before their rows can be found.
                    std::lock_guard lock(written_mutex);
                    shared_written->insert(shared_written->end(), more.begin(), more.end());
                }
                await(c->append_rows({{"t", text_rows(more)}}));
                if (round % 2 == 1) {
                    await(c->create_transaction());
                }
            }
            await(c->create_transaction());
        } catch (...) {
            ++failures;
        }
        writing = false;
    });
    const char* const tokens[] = {"cedar", "juniper", "iris", "amber"};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t) {
        searchers.emplace_back([&, t] {
            for (int i = 0; writing || i < 5; ++i) {
                const auto* token = tokens[static_cast<std::size_t>(t + i) % std::size(tokens)];
                try {
                    const auto result =
                        await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, token, 5, nullptr));
                    std::lock_guard lock(written_mutex);
                    for (const auto row : result_rows(result)) {
                        const auto words = words_of(shared_written->at(static_cast<std::size_t>(row)));
                        if (std::find(words.begin(), words.end(), token) == words.end()) {
                            ++wrong;
                        }
                    }
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    writer.join();
    for (auto& searcher : searchers) {
        searcher.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    written_ = *shared_written;
    const auto sizes = block_sizes(*holder);
    EXPECT_FALSE(sizes.empty());
    for (const auto* token : tokens) {
        SCOPED_TRACE(token);
        const auto [rows, scores] = reference_top(reference_bm25(written_, sizes, token, nullptr), 5);
        expect_result(bm25(*c, token, 5), rows, scores);
    }
}

// Reads of the listed paths fail with "storage is down" while `failing`.
class failing_reader final : public storage::forwarding_reader {
public:
    using storage::forwarding_reader::forwarding_reader;

    std::atomic<bool> failing{false};

    void fail_paths(std::set<std::string> paths)
    {
        std::lock_guard lock(mutex_);
        paths_ = std::move(paths);
    }
    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        if (fails(p)) {
            return async::make_error_promise<base::read_buffer>(
                std::make_exception_ptr(std::runtime_error("storage is down")));
        }
        return forwarding_reader::get(p, r, o);
    }
    async::promise<void> download_into(const std::string& p, std::span<std::uint8_t> d, storage::byte_range r,
                                       storage::fetch_options o) const override
    {
        if (fails(p)) {
            return async::make_error_promise<void>(std::make_exception_ptr(std::runtime_error("storage is down")));
        }
        return forwarding_reader::download_into(p, d, r, o);
    }

private:
    bool fails(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        return failing && std::any_of(paths_.begin(), paths_.end(), [&](const std::string& listed) {
                   return path.ends_with(listed) || listed.ends_with(path);
               });
    }

    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

TEST_F(inverted_top_k, bm25_lists_whose_load_failed_are_loaded_again_by_the_next_search)
{
    // The doc-id and term-frequency lists of the block fail to load in the
    // background. The next search that needs them loads them itself: it
    // fails with the storage's error while the storage fails, and once the
    // storage is back a search gets the formulas' scores and the lists are
    // loaded again.
    const auto c = texts_in({draw_texts(300, 41, 2, 8), draw_texts(30, 42, 2, 8)}, {true, false});
    const auto block_rows = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(block_rows.size(), 1u);
    const char* const query = "cedar iris";
    const auto [expected_rows, expected_scores] =
        reference_top(reference_bm25(written_, block_rows, query, nullptr), 7);
    struct failure_case {
        const char* name;
        // Whether the storage still fails when the next search needs the lists.
        bool still_failing;
    };
    for (const auto& t : {failure_case{"the storage is back", false}, failure_case{"the storage still fails", true}}) {
        SCOPED_TRACE(t.name);
        auto reader = std::make_shared<failing_reader>(writer_->get_reader());
        const auto view = await(
            morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
            view->column_by_id(view->column_id_by_name("t"))->holder());
        ASSERT_NE(holder, nullptr);
        const auto blocks = holder->blocks();
        const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(blocks.at(0).data.get());
        std::set<std::string> list_paths;
        std::vector<const morvenic_core::datafile*> lists;
        for (const auto& part : data.invertedIndexData) {
            for (const auto* file : {&part.invertedDocidsFile, &part.invertedTermFrequencyFile}) {
                list_paths.insert((*file)->path);
                lists.push_back(file);
            }
            ASSERT_FALSE(list_paths.contains(part.invertedTokenFile->path));
        }
        ASSERT_FALSE(list_paths.contains(data.documentLengthFile->path));
        reader->fail_paths(list_paths);
        reader->failing = true;
        for (const auto* file : lists) {
            holder->warm_block_file(blocks[0].data, *file, morvenic::impl::decode_part_lists_file);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (const auto* file : lists) {
            while (holder->loading_block_file(*file)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a load never ended";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(holder->cached_block_file(blocks[0].data, *file), nullptr);
        }
        reader->failing = t.still_failing;
        auto search = [&] { return morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 7, nullptr); };
        if (t.still_failing) {
            EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(search()), "storage is down");
            reader->failing = false;
        }
        expect_result(await(search()), expected_rows, expected_scores);
        // The lists the search needed are in memory again, loaded by that
        // search or in the background behind it.
        std::size_t loaded = 0;
        while (loaded == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lists never loaded again";
            for (const auto* file : lists) {
                loaded += holder->cached_block_file(blocks[0].data, *file) != nullptr ? 1 : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

TEST_F(inverted_top_k, bm25_over_rows_no_block_covers_whose_read_fails_ends_with_the_error_and_a_new_view_answers)
{
    // A new view's first search reads the rows no block covers from storage
    // and indexes them. While every read fails, its searches end with the
    // storage's error, none left waiting; the workers stay free, and once
    // the storage is back a view opened on it indexes the rows and gets the
    // formulas' scores, and so does the search after it.
    texts_in({draw_texts(6000, 61, 2, 10)}, {false});
    const char* const query = "cedar iris";
    const auto [expected_rows, expected_scores] = reference_top(reference_bm25(written_, {}, query, nullptr), 9);
    auto reader = std::make_shared<failing_reader>(writer_->get_reader());
    auto holder_in = [&](const std::shared_ptr<morvenic::data_container_view>& view) {
        return std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
            view->column_by_id(view->column_id_by_name("t"))->holder());
    };
    const auto failing_view =
        await(morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
    const auto failing_holder = holder_in(failing_view);
    ASSERT_NE(failing_holder, nullptr);
    ASSERT_TRUE(failing_holder->blocks().empty());
    // Every path ends with the empty text.
    reader->fail_paths({""});
    reader->failing = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(
                      morvenic::impl::bm25_top_k(failing_holder, morvenic_index_type::bm25, query, 9, nullptr)),
                  "storage is down");
    }
    EXPECT_EQ(failing_holder->postings_cache().bytes(), 0u);
    reader->failing = false;
    const auto view =
        await(morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
    const auto holder = holder_in(view);
    ASSERT_NE(holder, nullptr);
    for (int search = 0; search < 2; ++search) {
        SCOPED_TRACE(search);
        expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 9, nullptr)),
                      expected_rows, expected_scores);
    }
    // The rows' whole posting map is built behind the searches, and kept.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (holder->postings_cache().bytes() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the posting map was never kept";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 9, nullptr)),
                  expected_rows, expected_scores);
}

TEST_F(inverted_top_k, bm25_over_rows_no_block_covers_whose_background_map_is_dropped_answers_and_keeps_a_map_later)
{
    // The first search of a view looks its tokens up in the rows it reads
    // and starts their whole posting map behind its answer. Dropping the
    // pool's queued work right then cancels that build wherever it stands
    // (not started, halfway, done): the searches after it still get the
    // formulas' scores, and a map is kept in the end for the searches after
    // those. A search that comes while the cancelled build has not settled
    // yet starts none of its own, and the one after the build settled reads
    // the rows again and starts it: searches go on until one is kept, as
    // many as the machine's scheduling takes.
    texts_in({draw_texts(20000, 67, 2, 10)}, {false});
    const char* const queries[] = {"cedar iris", "amber", "juniper elm"};
    std::vector<std::pair<std::vector<long>, std::vector<float>>> expected;
    for (const auto* query : queries) {
        expected.push_back(reference_top(reference_bm25(written_, {}, query, nullptr), 7));
    }
    posting_test::with_pool pool(4);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const auto view = await(morvenic::data_container_view::open(
            branch_, std::nullopt, std::make_shared<morvlog::morvlog>(writer_->get_reader())));
        const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
            view->column_by_id(view->column_id_by_name("t"))->holder());
        ASSERT_NE(holder, nullptr);
        expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, queries[0], 7, nullptr)),
                      expected[0].first, expected[0].second);
        if (round % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        }
        pool.pool().clear();
        for (std::size_t q = 0; q < std::size(queries); ++q) {
            expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, queries[q], 7, nullptr)),
                          expected[q].first, expected[q].second);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (holder->postings_cache().bytes() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the posting map was never kept";
            expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, queries[0], 7, nullptr)),
                          expected[0].first, expected[0].second);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::size_t q = 0; q < std::size(queries); ++q) {
            expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, queries[q], 7, nullptr)),
                          expected[q].first, expected[q].second);
        }
    }
}

// Searches `holder` from `searchers` threads started at once, each making
// `rounds` searches of the k best rows of the queries in turn, while another
// thread runs `commit`. No call may fail, and each search must equal the
// reference of its query.
void search_while_committing(const std::shared_ptr<morvenic::impl::inverted_index_holder>& holder,
                             std::span<const char* const> queries,
                             const std::vector<std::pair<std::vector<long>, std::vector<float>>>& expected,
                             int searchers, int rounds, std::int32_t k, const std::function<void()>& commit)
{
    std::latch start(searchers + 1);
    struct answer {
        std::size_t query = 0;
        std::vector<long> rows;
        std::vector<float> scores;
    };
    // Per searcher, checked once every thread is done.
    std::vector<std::vector<answer>> answers(static_cast<std::size_t>(searchers));
    std::atomic<int> failures{0};
    std::thread writer([&] {
        start.arrive_and_wait();
        try {
            commit();
        } catch (...) {
            ++failures;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < searchers; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i) {
                const std::size_t q = static_cast<std::size_t>(t + i) % queries.size();
                try {
                    const auto result =
                        await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, queries[q], k, nullptr));
                    answers[static_cast<std::size_t>(t)].push_back({q, result_rows(result), scores_of(result)});
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    writer.join();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (const auto& each : answers) {
        ASSERT_EQ(each.size(), static_cast<std::size_t>(rounds));
        for (const auto& a : each) {
            SCOPED_TRACE(queries[a.query]);
            EXPECT_EQ(a.rows, expected[a.query].first);
            ASSERT_EQ(a.scores.size(), expected[a.query].second.size());
            for (std::size_t i = 0; i < a.scores.size(); ++i) {
                EXPECT_FLOAT_EQ(a.scores[i], expected[a.query].second[i]) << i;
            }
        }
    }
}

TEST_F(inverted_top_k, first_bm25_searches_of_a_new_view_from_several_threads_at_once_while_rows_are_committed)
{
    // The view's rows no block covers are many ranges' worth: the searches
    // started at once all wait on one indexing of them, or index them side
    // by side, while another container commits more rows. The view keeps
    // its version: every search equals the formulas over the rows it opened.
    auto c = texts_in({draw_texts(9000, 71, 2, 10)}, {false});
    const auto opened = written_;
    const auto view = await(morvenic::data_container_view::open(
        branch_, std::nullopt, std::make_shared<morvlog::morvlog>(writer_->get_reader())));
    const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
        view->column_by_id(view->column_id_by_name("t"))->holder());
    ASSERT_NE(holder, nullptr);
    const char* const queries[] = {"cedar", "juniper iris", "amber elm", "iris"};
    std::vector<std::pair<std::vector<long>, std::vector<float>>> expected;
    for (const auto* query : queries) {
        expected.push_back(reference_top(reference_bm25(opened, {}, query, nullptr), 6));
    }
    search_while_committing(holder, queries, expected, 4, 8, 6, [&] {
        for (int round = 0; round < 6; ++round) {
            await(c->append_rows({{"t", text_rows(draw_texts(300, 200 + static_cast<unsigned>(round), 2, 10))}}));
            await(c->create_transaction());
        }
    });
}

// The rows [start, end) of `texts` as the JSON of a text column's values.
// The inverted holder of column "t" of `view`.
std::shared_ptr<morvenic::impl::inverted_index_holder>
text_holder_of(const std::shared_ptr<morvenic::data_container_view>& view)
{
    return std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
        view->column_by_id(view->column_id_by_name("t"))->holder());
}

TEST_F(inverted_top_k, first_bm25_searches_of_new_views_over_indexed_rows_equal_the_formulas)
{
    // Every row is in a block: a new view's first search reads each part's
    // tokens, the token's lists alone (their files' headers read while the
    // tokens are) and the blocks' lengths from storage. Each query is the
    // first search of a view of its own; the search after it on the same
    // view reads what the first kept.
    struct layout_case {
        const char* name;
        std::vector<std::size_t> batches;
    };
    // The large block's common words are in thousands of rows.
    const layout_case cases[] = {
        {"one block", {1500}}, {"several blocks", {700, 400, 900}}, {"one large block", {12000}}};
    const char* const queries[] = {"cedar", "juniper iris", "amber elm dune", "heath heath fern", "nothing"};
    unsigned seed = 300;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // A storage, log and branch of the case's own.
        TearDown();
        branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
        SetUp();
        written_.clear();
        std::vector<std::vector<std::string>> batches;
        for (const auto rows : t.batches) {
            batches.push_back(draw_texts(rows, ++seed, 1, 12));
        }
        const auto c = texts_in(batches, std::vector<bool>(batches.size(), true));
        const auto sizes = block_sizes(*holder_of(*c, "t"));
        ASSERT_EQ(sizes, t.batches);
        for (const auto* query : queries) {
            SCOPED_TRACE(query);
            const auto [rows, scores] = reference_top(reference_bm25(written_, sizes, query, nullptr), 8);
            const auto view = await(morvenic::data_container_view::open(
                branch_, std::nullopt, std::make_shared<morvlog::morvlog>(writer_->get_reader())));
            const auto holder = text_holder_of(view);
            ASSERT_NE(holder, nullptr);
            ASSERT_EQ(block_sizes(*holder), sizes);
            for (int search = 0; search < 2; ++search) {
                SCOPED_TRACE(search);
                expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 8, nullptr)),
                              rows, scores);
            }
        }
    }
}

// Asks until a search answers: a search that meets a read started while
// the storage failed, and still failing, gets its failure. Fails the test
// when the failure is handed on to every search.
template <typename Holder, typename Rows, typename Scores>
void expect_answer_once_failures_settle(const Holder& holder, const char* query, const Rows& rows, const Scores& scores)
{
    constexpr int tries = 50;
    for (int attempt = 1;; ++attempt) {
        try {
            expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 9, nullptr)), rows,
                          scores);
            return;
        } catch (const std::runtime_error& e) {
            ASSERT_EQ(std::string(e.what()), "storage is down");
            ASSERT_LT(attempt, tries) << "the failed read was handed on to every later search";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

TEST_F(inverted_top_k, a_first_bm25_search_whose_block_read_fails_ends_with_the_error_and_the_next_search_answers)
{
    // A new view over two blocks; its first search fails at one kind of
    // the blocks' files: the token's lists (read alone, their headers ahead
    // of them), a part's tokens or a block's lengths. The search ends with
    // the storage's error, and once the storage is back the next search of
    // the same view gets the formulas' scores, and so does the one after.
    const auto c = texts_in({draw_texts(900, 91, 1, 10), draw_texts(600, 92, 1, 10)}, {true, true});
    const auto sizes = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(sizes.size(), 2u);
    const char* const query = "cedar juniper";
    const auto [expected_rows, expected_scores] = reference_top(reference_bm25(written_, sizes, query, nullptr), 9);
    enum class files { lists, tokens, lengths };
    struct failure_case {
        const char* name;
        files failing;
    };
    for (const auto& t : {failure_case{"the lists", files::lists}, failure_case{"the tokens", files::tokens},
                          failure_case{"the lengths", files::lengths}}) {
        SCOPED_TRACE(t.name);
        auto reader = std::make_shared<failing_reader>(writer_->get_reader());
        const auto view = await(
            morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        const auto holder = text_holder_of(view);
        ASSERT_NE(holder, nullptr);
        std::set<std::string> paths;
        for (const auto& block : holder->blocks()) {
            const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(block.data.get());
            if (t.failing == files::lengths) {
                paths.insert(data.documentLengthFile->path);
            }
            for (const auto& part : data.invertedIndexData) {
                if (t.failing == files::lists) {
                    paths.insert(part.invertedDocidsFile->path);
                    paths.insert(part.invertedTermFrequencyFile->path);
                } else if (t.failing == files::tokens) {
                    paths.insert(part.invertedTokenFile->path);
                }
            }
        }
        ASSERT_FALSE(paths.empty());
        reader->fail_paths(paths);
        reader->failing = true;
        EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(
                      morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 9, nullptr)),
                  "storage is down");
        reader->failing = false;
        // The failed search ends with its first failed read; a read of the
        // other block may still be failing meanwhile, and a search started
        // then waits for it. One started once it has settled answers.
        expect_answer_once_failures_settle(holder, query, expected_rows, expected_scores);
        SCOPED_TRACE("the search after it");
        expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 9, nullptr)),
                      expected_rows, expected_scores);
    }
}

// Whether `path` names one of `paths`: either ends with the other, as a
// reader's whole path and a test's file name do.
bool names_one_of(const std::set<std::string>& paths, const std::string& path)
{
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& p) { return path.ends_with(p) || p.ends_with(path); });
}

// Whole reads of the listed paths are held until `release`, which lets
// them through or fails them with "storage is down"; reads after it go
// through at once. Counts the whole reads of each listed path.
class holding_reader final : public storage::forwarding_reader {
public:
    holding_reader(std::shared_ptr<storage::reader> inner, std::set<std::string> paths)
        : storage::forwarding_reader(std::move(inner))
        , paths_(std::move(paths))
    {
    }

    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        if (r != storage::whole_object || !names_one_of(paths_, p)) {
            return forwarding_reader::get(p, r, o);
        }
        auto read = forwarding_reader::get(p, r, o);
        std::lock_guard lock(mutex_);
        ++reads_[p];
        if (released_) {
            return read;
        }
        auto [handle, held] = async::make_promise_handle<base::read_buffer>();
        held_.emplace_back(handle, std::move(read));
        return std::move(held);
    }

    void release(bool fail)
    {
        std::vector<std::pair<async::handle_base<base::read_buffer>, async::promise<base::read_buffer>>> held;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            held.swap(held_);
        }
        for (auto& [handle, read] : held) {
            if (fail) {
                handle.set_exception(std::make_exception_ptr(std::runtime_error("storage is down")));
                continue;
            }
            read.then([handle = handle](
                          async::result<base::read_buffer>&& done) { async::settle_with(handle, std::move(done)); },
                      async::continuation_target::any_thread());
        }
    }

    void hold_again()
    {
        std::lock_guard lock(mutex_);
        released_ = false;
        reads_.clear();
    }

    [[nodiscard]] std::map<std::string, int> reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    const std::set<std::string> paths_;
    mutable std::mutex mutex_;
    bool released_ = false;
    std::vector<std::pair<async::handle_base<base::read_buffer>, async::promise<base::read_buffer>>> held_;
    std::map<std::string, int> reads_;
};

TEST_F(inverted_top_k, first_bm25_searches_of_a_new_view_at_once_read_each_part_once_and_share_its_failure)
{
    // Several first searches of one new view start while the reads of the
    // parts' tokens and the blocks' lengths are held: each of those files is
    // read once, for all of them, and every search equals the formulas.
    // When that one read fails, every search waiting for it fails with the
    // storage's error, and the searches after it read the files anew and
    // answer.
    const auto c = texts_in({draw_texts(900, 131, 1, 10), draw_texts(600, 132, 1, 10)}, {true, true});
    const auto sizes = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(sizes.size(), 2u);
    const char* const queries[] = {"cedar juniper", "cedar", "juniper iris", "iris cedar amber", "cedar juniper"};
    std::vector<std::pair<std::vector<long>, std::vector<float>>> expected;
    for (const auto* query : queries) {
        expected.push_back(reference_top(reference_bm25(written_, sizes, query, nullptr), 9));
    }
    std::set<std::string> paths;
    for (const auto& block : holder_of(*c, "t")->blocks()) {
        const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(block.data.get());
        paths.insert(data.documentLengthFile->path);
        for (const auto& part : data.invertedIndexData) {
            paths.insert(part.invertedTokenFile->path);
        }
    }
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the held reads fail" : "the held reads go through");
        auto reader = std::make_shared<holding_reader>(writer_->get_reader(), paths);
        const auto view = await(
            morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        const auto holder = text_holder_of(view);
        ASSERT_NE(holder, nullptr);
        std::vector<async::promise<query_core::query_result>> searches;
        for (const auto* query : queries) {
            searches.push_back(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 9, nullptr));
        }
        reader->release(fail);
        for (std::size_t q = 0; q < searches.size(); ++q) {
            SCOPED_TRACE(queries[q]);
            if (fail) {
                EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(std::move(searches[q])), "storage is down");
            } else {
                expect_result(await(std::move(searches[q])), expected[q].first, expected[q].second);
            }
        }
        const auto first_reads = reader->reads();
        EXPECT_FALSE(first_reads.empty());
        for (const auto& [path, count] : first_reads) {
            EXPECT_EQ(count, 1) << path << " was read more than once for searches at once";
        }
        if (fail) {
            // The next searches read anew: the failed read is not handed on.
            // A search fails over one file while its held read's failure is
            // still reaching the searches that wait for it (the other file
            // of a search fails it first): a search started then waits for
            // that read too, and the one after it reads anew.
            reader->hold_again();
            reader->release(false);
            for (std::size_t q = 0; q < std::size(queries); ++q) {
                SCOPED_TRACE(queries[q]);
                expect_answer_once_failures_settle(holder, queries[q], expected[q].first, expected[q].second);
            }
            EXPECT_EQ(reader->reads().size(), first_reads.size()) << "the searches after the failure read no file";
        }
    }
}

TEST_F(inverted_top_k, a_searchs_read_of_a_block_file_under_way_is_waited_for_and_decoded_once)
{
    // Searches asking for a part's tokens while a search's read of them is
    // under way wait for that read: the file is decoded once and every one
    // of them gets the same decoded tokens. A read that fails fails them
    // all; the next ask reads and decodes anew. A background load (not a
    // search's read) neither waits for one nor is waited for.
    const auto c = texts_in({draw_texts(900, 141, 1, 10)}, {true});
    const auto blocks = holder_of(*c, "t")->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(blocks[0].data.get());
    const auto& part = data.invertedIndexData.at(0);
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the read fails" : "the read goes through");
        auto reader = std::make_shared<holding_reader>(writer_->get_reader(),
                                                       std::set<std::string>{part.invertedTokenFile->path});
        const auto view = await(
            morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        const auto holder = text_holder_of(view);
        ASSERT_NE(holder, nullptr);
        const auto view_blocks = holder->blocks();
        const auto& view_part =
            static_cast<const morvenic::impl::inverted_hmaps_t*>(view_blocks.at(0).data.get())->invertedIndexData.at(0);
        std::atomic<int> decoded{0};
        const auto counting = [&decoded](nd::array stored) {
            ++decoded;
            return morvenic::impl::decode_part_tokens_file(std::move(stored));
        };
        std::vector<async::promise<std::shared_ptr<const void>>> asks;
        for (int i = 0; i < 4; ++i) {
            asks.push_back(
                holder->decoded_block_file(view_blocks[0].data, view_part.invertedTokenFile, counting, true));
        }
        // A background load is not a search's read: it reads on its own.
        asks.push_back(holder->decoded_block_file(view_blocks[0].data, view_part.invertedTokenFile, counting));
        reader->release(fail);
        std::vector<std::shared_ptr<const void>> got;
        // The background load starts its read from a worker: it meets the
        // held read, and fails with it, unless it starts once the held read
        // has been failed, and then reads on its own.
        bool load_read_alone = false;
        for (std::size_t i = 0; i < asks.size(); ++i) {
            SCOPED_TRACE(i);
            if (!fail) {
                got.push_back(await(std::move(asks[i])));
            } else if (i + 1 < asks.size()) {
                EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(std::move(asks[i])), "storage is down");
            } else {
                std::string outcome;
                try {
                    outcome = await(std::move(asks[i])) != nullptr ? "" : "no tokens";
                } catch (const std::exception& e) {
                    outcome = e.what();
                }
                load_read_alone = outcome.empty();
                EXPECT_TRUE(load_read_alone || outcome == "storage is down") << outcome;
            }
        }
        if (!fail) {
            EXPECT_EQ(decoded.load(), 2) << "one decoding for the searches, one for the background load";
            ASSERT_EQ(got.size(), 5u);
            for (std::size_t i = 1; i < 4; ++i) {
                EXPECT_EQ(got[i], got[0]) << "a search got tokens of a read of its own";
            }
            // The part's tokens, ascending, are words of the texts written.
            std::set<std::string> words;
            for (const auto& text : written_) {
                for (const auto& w : words_of(text)) {
                    words.insert(w);
                }
            }
            const auto& tokens = *static_cast<const morvenic::impl::part_tokens*>(got[0].get());
            ASSERT_GT(tokens.size(), 0u);
            for (std::uint64_t i = 0; i < tokens.size(); ++i) {
                EXPECT_TRUE(words.contains(std::string(tokens.at(i)))) << tokens.at(i);
                EXPECT_TRUE(i == 0 || tokens.at(i - 1) < tokens.at(i));
            }
            continue;
        }
        const int alone = load_read_alone ? 1 : 0;
        EXPECT_EQ(decoded.load(), alone) << "a search decoded a failed read";
        // The failure is not handed on: the next ask reads and decodes, or
        // takes the tokens the background load read alone has kept.
        const auto again =
            await(holder->decoded_block_file(view_blocks[0].data, view_part.invertedTokenFile, counting, true));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(decoded.load(), 1);
        EXPECT_EQ(reader->reads().at(reader->reads().begin()->first), 2);
    }
}

TEST_F(inverted_top_k, first_bm25_searches_of_one_new_view_over_blocks_from_several_threads_while_rows_are_committed)
{
    // Four threads make the first searches of one new view over three
    // blocks at once, meeting on the same readers, header loads and lists,
    // while another thread appends and commits rows to the container. The
    // view keeps its version: every search equals the formulas over the
    // rows it opened.
    auto c = texts_in({draw_texts(800, 111, 1, 10), draw_texts(500, 112, 1, 10), draw_texts(700, 113, 1, 10)},
                      {true, true, true});
    const auto sizes = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(sizes.size(), 3u);
    const char* const queries[] = {"cedar", "juniper iris", "amber elm", "fern heath dune"};
    std::vector<std::pair<std::vector<long>, std::vector<float>>> expected;
    for (const auto* query : queries) {
        expected.push_back(reference_top(reference_bm25(written_, sizes, query, nullptr), 7));
    }
    // Opened before any of the commits: each round's view is new to its
    // searches and holds the rows above.
    std::vector<std::shared_ptr<morvenic::data_container_view>> views;
    for (int round = 0; round < 3; ++round) {
        views.push_back(await(morvenic::data_container_view::open(
            branch_, std::nullopt, std::make_shared<morvlog::morvlog>(writer_->get_reader()))));
    }
    c->set_indexing_mode(morvenic::indexing_mode::off);
    constexpr int searchers = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto holder = text_holder_of(views[static_cast<std::size_t>(round)]);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(block_sizes(*holder), sizes);
        search_while_committing(holder, queries, expected, searchers, 6, 7, [&] {
            for (int commit = 0; commit < 3; ++commit) {
                await(c->append_rows(
                    {{"t", text_rows(draw_texts(200, 500 + static_cast<unsigned>(round * 3 + commit), 1, 10))}}));
                await(c->create_transaction());
            }
        });
    }
}

std::string texts_json(const std::vector<std::string>& texts, std::size_t start, std::size_t end)
{
    std::string out = "[";
    for (std::size_t r = start; r < end; ++r) {
        out += (r == start ? "\"" : ",\"") + texts[r] + "\"";
    }
    return out + "]";
}

std::string values_json(const nd::array& values)
{
    return nd::to_json(values).dump();
}

TEST_F(inverted_top_k, a_view_whose_storage_reads_failed_reads_again_once_the_storage_is_back)
{
    // Every read of the view's files fails for a while: its reads of rows
    // and its searches end with the storage's error, each time. Once the
    // storage is back the same view reads again: its rows are the texts
    // written and its searches get the formulas' scores.
    struct layout_case {
        const char* name;
        std::vector<bool> build;
        // Whether the failed reads start with a search (else with rows).
        bool search_first;
    };
    const layout_case table[] = {
        {"rows no block covers, rows read first", {false}, false},
        {"rows no block covers, searched first", {false}, true},
        {"a block and rows after it, rows read first", {true, false}, false},
        {"a block and rows after it, searched first", {true, false}, true},
    };
    const char* const query = "cedar iris";
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        written_.clear();
        TearDown();
        SetUp();
        branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
        std::vector<std::vector<std::string>> batches = {draw_texts(700, 91, 2, 10)};
        if (t.build.size() > 1) {
            batches.push_back(draw_texts(200, 92, 2, 10));
        }
        const auto c = texts_in(batches, t.build);
        const auto block_rows = block_sizes(*holder_of(*c, "t"));
        ASSERT_EQ(block_rows.size(), t.build.size() - 1);
        const auto [expected_rows, expected_scores] =
            reference_top(reference_bm25(written_, block_rows, query, nullptr), 9);
        auto reader = std::make_shared<failing_reader>(writer_->get_reader());
        const auto view = await(
            morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        const auto column = view->column_by_id(view->column_id_by_name("t"));
        const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(column->holder());
        ASSERT_NE(holder, nullptr);
        const auto n = static_cast<std::int64_t>(written_.size());
        auto rows = [&] { return column->request_range(0, n, {}, nullptr); };
        auto search = [&] { return morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 9, nullptr); };
        // Every path ends with the empty text.
        reader->fail_paths({""});
        reader->failing = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            if (t.search_first) {
                EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(search()), "storage is down");
            }
            EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(rows()), "storage is down");
            EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(search()), "storage is down");
        }
        reader->failing = false;
        // A call soon after the storage is back may meet a read that a failed
        // call started while the storage failed (a block file's, a chunk's),
        // and get its failure: the first round asks until the calls answer.
        const auto settled = [](int round, const auto& call) {
            constexpr int tries = 50;
            for (int attempt = 1;; ++attempt) {
                try {
                    return await(call());
                } catch (const std::runtime_error& e) {
                    if (round > 0 || std::string(e.what()) != "storage is down" || attempt == tries) {
                        throw;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        };
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            if (t.search_first) {
                expect_result(settled(round, search), expected_rows, expected_scores);
            }
            EXPECT_EQ(values_json(settled(round, rows)), texts_json(written_, 0, written_.size()));
            EXPECT_EQ(values_json(settled(round, [&] { return column->request_range(n / 3, n / 2, {}, nullptr); })),
                      texts_json(written_, static_cast<std::size_t>(n / 3), static_cast<std::size_t>(n / 2)));
            expect_result(settled(round, search), expected_rows, expected_scores);
        }
    }
}

TEST_F(inverted_top_k, reads_and_searches_of_one_view_from_several_threads_while_the_storage_fails_and_recovers)
{
    // Threads read ranges of rows and search through one view while the
    // storage fails and comes back a few times. No call is left waiting,
    // each ends with the storage's error or the values written (the
    // formulas' scores), and once the storage is back for good every call
    // answers.
    texts_in({draw_texts(500, 95, 2, 10), draw_texts(400, 96, 2, 10)}, {true, false});
    const auto c_rows = written_.size();
    const char* const queries[] = {"cedar iris", "amber", "juniper fern elm"};
    auto reader = std::make_shared<failing_reader>(writer_->get_reader());
    const auto view =
        await(morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
    const auto column = view->column_by_id(view->column_id_by_name("t"));
    const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(column->holder());
    ASSERT_NE(holder, nullptr);
    const auto sizes = block_sizes(*holder);
    ASSERT_EQ(sizes.size(), 1u);
    std::vector<std::pair<std::vector<long>, std::vector<float>>> expected;
    for (const auto* q : queries) {
        expected.push_back(reference_top(reference_bm25(written_, sizes, q, nullptr), 6));
    }
    reader->fail_paths({""});
    constexpr int threads = 4;
    constexpr int calls = 30;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::atomic<int> answered{0};
    std::mutex notes_mutex;
    std::vector<std::string> notes;
    const auto note = [&](std::string text) {
        std::lock_guard lock(notes_mutex);
        if (notes.size() < 5) {
            notes.push_back(std::move(text));
        }
    };
    // One call: a range of rows or a search, checked against the reference.
    const auto call = [&](std::mt19937& draw, bool may_fail) {
        const auto n = static_cast<std::int64_t>(c_rows);
        try {
            if (draw() % 2 == 0) {
                const auto start = static_cast<std::int64_t>(draw() % c_rows);
                const auto end = std::min<std::int64_t>(n, start + 1 + static_cast<std::int64_t>(draw() % 300));
                const auto got = values_json(await(column->request_range(start, end, {}, nullptr)));
                if (got != texts_json(written_, static_cast<std::size_t>(start), static_cast<std::size_t>(end))) {
                    ++wrong;
                    note("rows " + std::to_string(start) + ".." + std::to_string(end));
                }
            } else {
                const auto q = draw() % std::size(queries);
                const auto result =
                    await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, queries[q], 6, nullptr));
                const auto scores = scores_of(result);
                bool same = result_rows(result) == expected[q].first && scores.size() == expected[q].second.size();
                for (std::size_t i = 0; same && i < scores.size(); ++i) {
                    same = std::fabs(scores[i] - expected[q].second[i]) <= 1e-5f * std::fabs(expected[q].second[i]);
                }
                if (!same) {
                    ++wrong;
                    note(std::string("search ") + queries[q]);
                }
            }
            ++answered;
        } catch (const std::runtime_error& e) {
            if (!may_fail || std::string(e.what()) != "storage is down") {
                ++wrong;
                note(std::string("error: ") + e.what());
            }
            ++failed;
        } catch (const std::exception& e) {
            ++wrong;
            note(std::string("other error: ") + e.what());
        }
    };
    // The storage fails first, until some call has met it, then comes and
    // goes a few times.
    reader->failing = true;
    std::thread toggler([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (failed.load() == 0 && !stop && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int flip = 1; flip < 8 && !stop; ++flip) {
            reader->failing = flip % 2 == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        reader->failing = false;
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            std::mt19937 draw(1000 + static_cast<unsigned>(t));
            for (int i = 0; i < calls; ++i) {
                call(draw, true);
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    stop = true;
    toggler.join();
    // The storage is back for good: every call answers, from every thread.
    const int failed_while_toggling = failed.load();
    std::vector<std::thread> after;
    for (int t = 0; t < threads; ++t) {
        after.emplace_back([&, t] {
            std::mt19937 draw(2000 + static_cast<unsigned>(t));
            for (int i = 0; i < 10; ++i) {
                call(draw, false);
            }
        });
    }
    for (auto& caller : after) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0) << ::testing::PrintToString(notes);
    EXPECT_GT(failed_while_toggling, 0);
    EXPECT_EQ(failed.load(), failed_while_toggling);
    EXPECT_GT(answered.load(), 0);
}

// Whole reads of the listed paths fail with "storage is down" once `allowed`
// of them have gone through, while `failing`; reads of byte ranges (a lone
// list, a header) always go through. Counts the paths whose reads failed.
class whole_reads_failing_reader final : public storage::forwarding_reader {
public:
    whole_reads_failing_reader(std::shared_ptr<storage::reader> inner, std::set<std::string> paths, int allowed)
        : storage::forwarding_reader(std::move(inner))
        , paths_(std::move(paths))
        , allowed_(allowed)
    {
    }

    std::atomic<bool> failing{true};

    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        if (r == storage::whole_object && names_one_of(paths_, p) && failing) {
            std::lock_guard lock(mutex_);
            if (allowed_ > 0) {
                --allowed_;
            } else {
                failed_.insert(p);
                return async::make_error_promise<base::read_buffer>(
                    std::make_exception_ptr(std::runtime_error("storage is down")));
            }
        }
        return forwarding_reader::get(p, r, o);
    }

    [[nodiscard]] std::size_t failed_paths() const
    {
        std::lock_guard lock(mutex_);
        return failed_.size();
    }

private:
    const std::set<std::string> paths_;
    mutable std::mutex mutex_;
    int allowed_;
    std::set<std::string> failed_;
};

namespace {

// Keeps the process's one timer thread inside a callback from construction
// until destruction, so that a test decides when the timers due meanwhile
// may run, whatever the machine's load.
class timer_thread_held {
public:
    timer_thread_held()
    {
        async::timer_manager::schedule(0, [this] {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            held_ = false;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    timer_thread_held(const timer_thread_held&) = delete;
    timer_thread_held& operator=(const timer_thread_held&) = delete;
    ~timer_thread_held()
    {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

} // namespace

TEST_F(inverted_top_k, bm25_first_search_answers_while_its_background_loads_fail_midway_and_the_next_loads_work)
{
    // A newly opened container reads the first search's lists alone and
    // loads their whole files behind its answer. The first of those loads
    // goes through and the others fail: the search's answer and the next
    // ones still equal the formulas, no load is left running, and once the
    // storage is back the failed lists are loaded again.
    const auto c = texts_in({draw_texts(300, 51, 2, 8), draw_texts(30, 52, 2, 8)}, {true, false});
    const auto block_rows = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(block_rows.size(), 1u);
    std::set<std::string> list_paths;
    {
        const auto blocks = holder_of(*c, "t")->blocks();
        for (const auto& part :
             static_cast<const morvenic::impl::inverted_hmaps_t*>(blocks.at(0).data.get())->invertedIndexData) {
            list_paths.insert(part.invertedDocidsFile->path);
            list_paths.insert(part.invertedTermFrequencyFile->path);
        }
    }
    const char* const queries[] = {"cedar iris", "amber juniper fern", "cedar iris"};
    auto reader = std::make_shared<whole_reads_failing_reader>(writer_->get_reader(), list_paths, 1);
    const auto view =
        await(morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
    const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
        view->column_by_id(view->column_id_by_name("t"))->holder());
    ASSERT_NE(holder, nullptr);
    const auto blocks = holder->blocks();
    const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(blocks.at(0).data.get());
    std::vector<const morvenic_core::datafile*> lists;
    for (const auto& part : data.invertedIndexData) {
        lists.push_back(&part.invertedDocidsFile);
        lists.push_back(&part.invertedTermFrequencyFile);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto loads_settle = [&] {
        for (const auto* file : lists) {
            while (holder->loading_block_file(*file)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a load never ended";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    const auto cached_lists = [&] {
        std::size_t n = 0;
        for (const auto* file : lists) {
            n += holder->cached_block_file(blocks[0].data, *file) != nullptr ? 1 : 0;
        }
        return n;
    };
    const auto search = [&](const char* query) {
        SCOPED_TRACE(query);
        const auto [rows, scores] = reference_top(reference_bm25(written_, block_rows, query, nullptr), 7);
        expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 7, nullptr)), rows,
                      scores);
    };
    search(queries[0]);
    loads_settle();
    const std::size_t loaded = cached_lists();
    const std::size_t failed = reader->failed_paths();
    EXPECT_EQ(loaded, 1u) << "the one load let through";
    ASSERT_GE(failed, 1u) << "the loads behind the first search never reached the storage";
    // The storage is back: the lists of the failed loads are read again,
    // by the searches themselves or behind them.
    reader->failing = false;
    for (const auto* query : queries) {
        search(query);
    }
    while (cached_lists() < loaded + failed) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the failed lists never loaded again";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loads_settle();
    search(queries[1]);
}

// The doc-id and term-frequency files of every part of `block`, and their
// stored paths.
struct block_lists {
    std::vector<const morvenic_core::datafile*> files;
    std::set<std::string> paths;
};

block_lists lists_of(const morvenic::impl::indexed_block& block)
{
    block_lists out;
    for (const auto& part : static_cast<const morvenic::impl::inverted_hmaps_t*>(block.data.get())->invertedIndexData) {
        for (const auto* file : {&part.invertedDocidsFile, &part.invertedTermFrequencyFile}) {
            out.files.push_back(file);
            out.paths.insert((*file)->path);
        }
    }
    return out;
}

TEST_F(inverted_top_k, the_loads_behind_a_first_search_are_noted_at_once_start_unasked_and_serve_the_next_search)
{
    // The first search of a new view reads its lists alone; their whole
    // files are noted as loading by the time its answer is out, and load
    // with no other search asked. The next search is then answered from
    // memory: with every read of the lists failing, it still equals the
    // formulas.
    const auto c = texts_in({draw_texts(300, 71, 2, 8), draw_texts(30, 72, 2, 8)}, {true, false});
    const auto block_rows = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(block_rows.size(), 1u);
    const char* const query = "cedar iris";
    const auto [expected_rows, expected_scores] =
        reference_top(reference_bm25(written_, block_rows, query, nullptr), 7);
    auto reader = std::make_shared<failing_reader>(writer_->get_reader());
    const auto view =
        await(morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
    const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
        view->column_by_id(view->column_id_by_name("t"))->holder());
    ASSERT_NE(holder, nullptr);
    const auto blocks = holder->blocks();
    const auto lists = lists_of(blocks.at(0));
    const auto search = [&] {
        return morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 7, nullptr);
    };
    expect_result(await(search()), expected_rows, expected_scores);
    // The answer is handed over before the loads are noted, on the thread
    // that scored it: a moment may pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<const morvenic_core::datafile*> noted;
    while (noted.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no load was noted";
        for (const auto* file : lists.files) {
            if (holder->loading_block_file(*file) || holder->cached_block_file(blocks[0].data, *file) != nullptr) {
                noted.push_back(file);
            }
        }
        std::this_thread::yield();
    }
    // Both lists of each part the query's tokens lie in.
    EXPECT_EQ(noted.size() % 2, 0u);
    // A load stores its file a moment before it stops counting as loading.
    for (const auto* file : noted) {
        while (holder->cached_block_file(blocks[0].data, *file) == nullptr || holder->loading_block_file(*file)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a noted load never ended";
            EXPECT_FALSE(holder->take_failed_load(*file));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    reader->fail_paths(lists.paths);
    reader->failing = true;
    expect_result(await(search()), expected_rows, expected_scores);
}

TEST_F(inverted_top_k, a_view_released_while_the_loads_behind_its_first_search_wait_to_start_starts_none)
{
    // The view and its holder are let go as soon as the first search has
    // noted its loads: the holder is released (nothing waiting to start
    // keeps it), and none of the noted loads ever reads a list.
    const auto c = texts_in({draw_texts(300, 73, 2, 8)}, {true});
    const auto block_rows = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(block_rows.size(), 1u);
    const char* const query = "amber juniper";
    const auto [expected_rows, expected_scores] =
        reference_top(reference_bm25(written_, block_rows, query, nullptr), 5);
    std::set<std::string> list_paths = lists_of(holder_of(*c, "t")->blocks().at(0)).paths;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto reader = std::make_shared<whole_reads_failing_reader>(writer_->get_reader(), list_paths, 0);
        auto view = await(
            morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
            view->column_by_id(view->column_id_by_name("t"))->holder());
        ASSERT_NE(holder, nullptr);
        const auto lists = lists_of(holder->blocks().at(0));
        const std::weak_ptr<morvenic::impl::inverted_index_holder> gone = holder;
        {
            // The loads' timer may not run before the view is let go, however
            // slowly this thread gets there.
            const timer_thread_held timers;
            expect_result(await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 5, nullptr)),
                          expected_rows, expected_scores);
            ASSERT_TRUE(std::any_of(lists.files.begin(), lists.files.end(), [&](const auto* file) {
                return holder->loading_block_file(*file);
            })) << "no load was noted when the search answered";
            holder.reset();
            view.reset();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!gone.expired()) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder was kept";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Ten times the delay the loads would have waited.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(10 * morvenic::impl::inverted_index_holder::deferred_load_delay_ms));
        EXPECT_EQ(reader->failed_paths(), 0u) << "a load started after its holder was gone";
    }
}

TEST_F(inverted_top_k, bm25_searches_of_a_new_container_while_its_lists_load_and_rows_are_committed)
{
    // A container opened anew: its searches read the lists alone and load
    // them whole behind their answers, while another thread appends rows,
    // commits them and builds blocks of them. Rows are only appended, so
    // every row a search returns holds its token; once the writer is done
    // the searches equal the formulas.
    static_cast<void>(texts_in({draw_texts(400, 61, 2, 8)}, {true}));
    const auto c = open();
    const auto holder = holder_of(*c, "t");
    std::mutex written_mutex;
    auto shared_written = std::make_shared<std::vector<std::string>>(written_);
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        try {
            for (int round = 0; round < 10; ++round) {
                const auto more = draw_texts(30, 200 + static_cast<unsigned>(round), 2, 8);
                c->set_indexing_mode(round % 3 == 2 ? morvenic::indexing_mode::always : morvenic::indexing_mode::off);
                {
                    std::lock_guard lock(written_mutex);
                    shared_written->insert(shared_written->end(), more.begin(), more.end());
                }
                await(c->append_rows({{"t", text_rows(more)}}));
                await(c->create_transaction());
            }
        } catch (...) {
            ++failures;
        }
        writing = false;
    });
    const char* const queries[] = {"cedar", "juniper iris", "amber", "heath dune", "birch"};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&, t] {
            for (int i = 0; writing || i < 6; ++i) {
                const auto* query = queries[static_cast<std::size_t>(t + i) % std::size(queries)];
                const auto tokens = words_of(query);
                try {
                    const auto result =
                        await(morvenic::impl::bm25_top_k(holder, morvenic_index_type::bm25, query, 6, nullptr));
                    std::lock_guard lock(written_mutex);
                    for (const auto row : result_rows(result)) {
                        const auto words = words_of(shared_written->at(static_cast<std::size_t>(row)));
                        if (std::none_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
                                return std::find(words.begin(), words.end(), token) != words.end();
                            })) {
                            ++wrong;
                        }
                    }
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    writer.join();
    for (auto& searcher : searchers) {
        searcher.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    written_ = *shared_written;
    const auto sizes = block_sizes(*holder);
    for (const auto* query : queries) {
        SCOPED_TRACE(query);
        const auto [rows, scores] = reference_top(reference_bm25(written_, sizes, query, nullptr), 6);
        expect_result(bm25(*c, query, 6), rows, scores);
    }
}

// Serves the listed objects as if they had been cut after their first
// `kept` bytes: a whole read gives those bytes, a range read the part of
// the range they hold, as a shortened local file reads.
class truncating_reader final : public storage::forwarding_reader {
public:
    using storage::forwarding_reader::forwarding_reader;

    std::atomic<bool> truncating{true};

    void cut(std::set<std::string> paths, std::function<std::uint64_t(std::uint64_t)> kept)
    {
        std::lock_guard lock(mutex_);
        paths_ = std::move(paths);
        kept_ = std::move(kept);
    }
    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        auto kept = kept_of(p);
        if (!kept) {
            return forwarding_reader::get(p, r, o);
        }
        return forwarding_reader::get(p, storage::whole_object, o)
            .then(
                [r, kept = std::move(kept)](base::read_buffer whole) {
                    const std::uint64_t end = std::min<std::uint64_t>(kept(whole.size()), whole.size());
                    const auto first = static_cast<std::uint64_t>(r.first);
                    const std::uint64_t last = r.second > 0 ? std::min<std::uint64_t>(r.second, end) : end;
                    if (first >= last) {
                        return base::read_buffer();
                    }
                    return base::read_buffer(whole.data() + first, last - first, whole.owner());
                },
                async::continuation_target::any_thread());
    }
    async::promise<void> download_into(const std::string& p, std::span<std::uint8_t> d, storage::byte_range r,
                                       storage::fetch_options o) const override
    {
        if (kept_of(p)) {
            return async::make_error_promise<void>(std::make_exception_ptr(std::runtime_error("cut short")));
        }
        return forwarding_reader::download_into(p, d, r, o);
    }

private:
    std::function<std::uint64_t(std::uint64_t)> kept_of(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        const bool listed = truncating && std::any_of(paths_.begin(), paths_.end(), [&](const std::string& cut) {
                                return path.ends_with(cut) || cut.ends_with(path);
                            });
        return listed ? kept_ : nullptr;
    }

    mutable std::mutex mutex_;
    std::set<std::string> paths_;
    std::function<std::uint64_t(std::uint64_t)> kept_;
};

TEST_F(inverted_top_k, bm25_over_cut_block_files_fails_with_the_readers_error_and_an_intact_copy_gives_the_formulas)
{
    // A search of a newly opened container reads a token's lists alone,
    // through the headers of the list files and the byte ranges they name,
    // and the block's tokens and document lengths whole. Whichever of those
    // files was cut short, inside its header or inside its rows, the search
    // fails with the error of the read that found it, as a promise, and a
    // second search fails the same way; the same blocks read whole again
    // give the formulas' scores.
    const auto c = texts_in({draw_texts(300, 51, 2, 8), draw_texts(30, 52, 2, 8)}, {true, false});
    const auto block_rows = block_sizes(*holder_of(*c, "t"));
    ASSERT_EQ(block_rows.size(), 1u);
    const char* const query = "cedar iris";
    const auto [expected_rows, expected_scores] =
        reference_top(reference_bm25(written_, block_rows, query, nullptr), 7);
    enum class files { doc_ids, term_frequencies, document_lengths, tokens };
    struct cut_case {
        const char* name;
        files cut;
        std::function<std::uint64_t(std::uint64_t)> kept;
    };
    const auto half = [](std::uint64_t size) { return size / 2; };
    const auto a_few = [](std::uint64_t) { return std::uint64_t{8}; };
    const cut_case cases[] = {
        {"doc-id lists cut in half", files::doc_ids, half},
        {"doc-id lists cut inside their header", files::doc_ids, a_few},
        {"term-frequency lists cut in half", files::term_frequencies, half},
        {"term-frequency lists cut inside their header", files::term_frequencies, a_few},
        {"document lengths cut in half", files::document_lengths, half},
        {"tokens cut in half", files::tokens, half},
        {"tokens cut inside their header", files::tokens, a_few},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto reader = std::make_shared<truncating_reader>(writer_->get_reader());
        auto open_view = [&] {
            return await(
                morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        };
        const auto view = open_view();
        const auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
            view->column_by_id(view->column_id_by_name("t"))->holder());
        ASSERT_NE(holder, nullptr);
        const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(holder->blocks().at(0).data.get());
        std::set<std::string> paths;
        if (t.cut == files::document_lengths) {
            paths.insert(data.documentLengthFile->path);
        }
        for (const auto& part : data.invertedIndexData) {
            const auto& file = t.cut == files::doc_ids            ? part.invertedDocidsFile
                               : t.cut == files::term_frequencies ? part.invertedTermFrequencyFile
                                                                  : part.invertedTokenFile;
            if (t.cut != files::document_lengths) {
                paths.insert(file->path);
            }
        }
        reader->cut(paths, t.kept);
        auto search = [&](const std::shared_ptr<morvenic::impl::inverted_index_holder>& searched) {
            return morvenic::impl::bm25_top_k(searched, morvenic_index_type::bm25, query, 7, nullptr);
        };
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_FALSE(morvenic_test::failure_text<base::exception>(search(holder)).empty());
        }
        reader->truncating = false;
        const auto intact = open_view();
        expect_result(await(search(std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
                          intact->column_by_id(intact->column_id_by_name("t"))->holder()))),
                      expected_rows, expected_scores);
    }
}

TEST_F(inverted_top_k, starts_noted_with_the_loads_run_once_on_a_worker_and_none_after_the_holder_is_gone)
{
    // What a search leaves to start with the loads (the posting map of the
    // rows no block covers) runs once, on a worker, a moment after it was
    // noted; once the first have started, later ones run at once. A start
    // still waiting when the view is let go keeps nothing alive and never
    // runs.
    const auto c = texts_in({draw_texts(40, 81, 2, 8)}, {false});
    static_cast<void>(c);
    const auto open_holder = [&] {
        auto view = await(morvenic::data_container_view::open(
            branch_, std::nullopt, std::make_shared<morvlog::morvlog>(writer_->get_reader())));
        auto holder = std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(
            view->column_by_id(view->column_id_by_name("t"))->holder());
        return std::pair{std::move(view), std::move(holder)};
    };
    auto [view, holder] = open_holder();
    ASSERT_NE(holder, nullptr);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::atomic<bool> elsewhere{false};
    std::atomic<bool> same_holder{true};
    const auto note = [&, raw = holder.get()](bool at_once) {
        holder->start_with_noted_loads([&, raw, at_once](const auto& held) {
            same_holder = same_holder && held.get() == raw;
            elsewhere = at_once || std::this_thread::get_id() != caller;
            ++runs;
        });
    };
    note(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runs.load() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the noted start never ran";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(10 * morvenic::impl::inverted_index_holder::deferred_load_delay_ms));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(elsewhere.load()) << "the first start ran on the noting thread";
    note(true);
    EXPECT_EQ(runs.load(), 2) << "a start after the first ones did not run at once";
    EXPECT_TRUE(same_holder.load());

    auto [other_view, other] = open_holder();
    ASSERT_NE(other, nullptr);
    std::atomic<int> late_runs{0};
    const std::weak_ptr<morvenic::impl::inverted_index_holder> gone = other;
    {
        const timer_thread_held timers;
        other->start_with_noted_loads([&late_runs](const auto&) { ++late_runs; });
        other.reset();
        other_view.reset();
        while (!gone.expired()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder was kept";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(10 * morvenic::impl::inverted_index_holder::deferred_load_delay_ms));
    EXPECT_EQ(late_runs.load(), 0);
}
