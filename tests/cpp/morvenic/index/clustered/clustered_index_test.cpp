// The clustered vector index: the blocks a commit builds over an embedding
// column (k-means clusters stored per cluster), and searches through them
// checked against cosine and L2 distances computed here over the rows
// written.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <numeric>
#include <random>
#include <thread>

#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/clustered/bit_range.hpp"
#include "morvenic/index/clustered/cluster_candidates.hpp"
#include "morvenic/index/clustered/clustered_index.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"

namespace {

using morvenic::impl::add_clustered_block_op;
using morvenic::impl::clustered_index_holder;
using morvenic_core::morvenic_index_type;
using morvenic_test::await;
using morvenic_test::column_named;
using metric = clustered_index_holder::metric;

constexpr std::int64_t dim = 16;
using vec = std::vector<float>;

nd::array float_row(const vec& v)
{
    return nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(v.begin(), v.end()),
                                                         icm::shape{static_cast<std::int64_t>(v.size())});
}

nd::array float_matrix(const std::vector<vec>& rows)
{
    icm::vector<float> values;
    for (const auto& r : rows) {
        values.insert(values.end(), r.begin(), r.end());
    }
    const auto d = rows.empty() ? dim : static_cast<std::int64_t>(rows.front().size());
    return nd::impl::make_vector_array_with_shape<float>(std::move(values),
                                                         icm::shape{static_cast<std::int64_t>(rows.size()), d});
}

std::vector<float> values_of(const nd::array& a)
{
    const auto e = nd::eval(a);
    const auto span = e.typed_data<float>();
    return {span.begin(), span.end()};
}

double reference_score(metric m, const vec& row, const vec& q)
{
    double ab = 0, aa = 0, bb = 0, l2 = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        ab += double(row[i]) * q[i];
        aa += double(row[i]) * row[i];
        bb += double(q[i]) * q[i];
        l2 += (double(row[i]) - q[i]) * (double(row[i]) - q[i]);
    }
    if (m == metric::l2) {
        return std::sqrt(l2);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

std::vector<long> result_rows(const query_core::query_result& result)
{
    std::vector<long> rows;
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        rows.push_back(result.rows[i]);
    }
    return rows;
}

// Vectors of varied length in random directions, from a fixed seed.
std::vector<vec> random_rows(std::size_t n, unsigned seed)
{
    std::mt19937 draw(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::uniform_real_distribution<float> scale(0.2f, 3.0f);
    std::vector<vec> rows(n, vec(dim));
    for (auto& r : rows) {
        const float s = scale(draw);
        for (auto& v : r) {
            v = value(draw) * s;
        }
    }
    return rows;
}

class clustered_index : public morvenic_test::container_test {
protected:
    // Column "e" of float32[16] with the index of `kind`, `rows` rows,
    // committed (the commit builds the block).
    std::shared_ptr<morvenic::data_container> indexed(std::size_t rows, morvenic_index_type::type kind)
    {
        return indexed(random_rows(rows, 11), kind);
    }
    std::shared_ptr<morvenic::data_container> indexed(const std::vector<vec>& rows, morvenic_index_type::type kind)
    {
        auto c = open();
        c->set_indexing_mode(morvenic::indexing_mode::always);
        c->create_column("e", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{dim})));
        std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "e"))
            ->create_index({kind, morvenic_core::index_category::embedding_index});
        append(*c, rows);
        return c;
    }

    void append(morvenic::data_container& c, const std::vector<vec>& rows)
    {
        written_.insert(written_.end(), rows.begin(), rows.end());
        await(c.append_rows({{"e", float_matrix(rows)}}));
        await(c.create_transaction());
    }

    static std::shared_ptr<clustered_index_holder> holder_of(const morvenic::data_container& c)
    {
        return std::dynamic_pointer_cast<clustered_index_holder>(column_named(c, "e")->holder());
    }

    static std::vector<const add_clustered_block_op*> stored_blocks(const morvenic::data_container& c)
    {
        std::vector<const add_clustered_block_op*> ops;
        for (const auto& commit : c.snapshot()->commits) {
            for (const auto& op : commit->operations) {
                if (const auto* block = dynamic_cast<const add_clustered_block_op*>(op.get())) {
                    ops.push_back(block);
                }
            }
        }
        return ops;
    }

    static nd::array read_file(const morvenic::data_container& c, const morvenic_core::datafile& file)
    {
        const auto reader = await(c.reader_cache()->get_reader(file, c.dataset_reader()));
        return nd::eval(await(reader->all_values()));
    }

    // The k best rows among `rows` (positions into `current`), best first;
    // equal scores by position.
    std::vector<long> best_rows(metric m, const vec& q, const std::vector<vec>& current, std::vector<long> rows,
                                std::size_t k) const
    {
        std::stable_sort(rows.begin(), rows.end(), [&](long a, long b) {
            const auto sa = reference_score(m, current[static_cast<std::size_t>(a)], q);
            const auto sb = reference_score(m, current[static_cast<std::size_t>(b)], q);
            return m == metric::cosine ? sa > sb : sa < sb;
        });
        rows.resize(std::min(k, rows.size()));
        return rows;
    }

    std::vector<vec> written_;
};

TEST(clustered_index_filter_bits, a_range_of_bits_reads_as_the_bits_one_by_one)
{
    // Three words of random bits; ranges at every shift within a word,
    // ending inside, at and past the end of the source.
    std::mt19937_64 draw(17);
    const std::vector<std::uint64_t> bits{draw(), draw(), draw()};
    const auto bit = [&bits](std::uint64_t i) {
        return i / 64 < bits.size() && ((bits[i / 64] >> (i % 64)) & 1U) != 0;
    };
    for (const std::uint64_t base : {0, 1, 5, 63, 64, 65, 127, 150, 191, 192, 300}) {
        for (const std::uint64_t n : {0, 1, 30, 63, 64, 65, 128, 129, 200}) {
            SCOPED_TRACE(testing::Message() << "base " << base << ", " << n << " bits");
            std::vector<std::uint64_t> out{~std::uint64_t{0}};
            morvenic::impl::copy_bit_range(bits, base, n, out);
            ASSERT_EQ(out.size(), (n + 63) / 64);
            for (std::uint64_t i = 0; i < out.size() * 64; ++i) {
                const bool got = ((out[i / 64] >> (i % 64)) & 1U) != 0;
                ASSERT_EQ(got, i < n && bit(base + i)) << "bit " << i;
            }
        }
    }
}

struct cluster_best_case {
    const char* name;
    std::vector<float> scores;
    std::int64_t k;
    // The members taken, best first.
    std::vector<std::uint32_t> taken;
};

// Members 0, 1, … with `scores`: `n` distinct ones, member i scoring n - i
// (the best first), unless listed otherwise.
std::vector<float> descending_scores(std::size_t n)
{
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(n - i);
    }
    return out;
}

std::vector<std::uint32_t> first_members(std::uint32_t n)
{
    std::vector<std::uint32_t> out(n);
    std::iota(out.begin(), out.end(), 0u);
    return out;
}

TEST(clustered_index_cluster_best, a_cluster_gives_its_best_k_plus_one_and_their_ties)
{
    auto tied_at_eleven = descending_scores(20);
    // The 11th, 12th and 13th best tie; the 14th differs.
    tied_at_eleven[10] = tied_at_eleven[11] = tied_at_eleven[12] = 9.5f;
    // The best member tied with two others, k = 0.
    const std::vector<float> tied_best = {3.0f, 5.0f, 1.0f, 5.0f, 5.0f, 4.0f};
    const std::vector<float> with_nan = {NAN, 2.0f, NAN, 1.0f};
    const cluster_best_case table[] = {
        {"fifty_distinct", descending_scores(50), 10, first_members(11)},
        {"ties_after_the_eleventh", tied_at_eleven, 10, first_members(13)},
        {"fewer_than_k", descending_scores(4), 10, first_members(4)},
        {"exactly_k_plus_one", descending_scores(11), 10, first_members(11)},
        {"k_zero_with_ties", tied_best, 0, {1, 3, 4}},
        {"k_zero_distinct", descending_scores(5), 0, {0}},
        {"nan_never_taken", with_nan, 10, {1, 3}},
        {"none", {}, 10, {}},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        // Offered in a shuffled order: the result does not depend on it.
        std::vector<morvenic::impl::cluster_candidate> scored;
        for (std::uint32_t m = 0; m < t.scores.size(); ++m) {
            scored.push_back({t.scores[m], m});
        }
        std::shuffle(scored.begin(), scored.end(), std::mt19937(5));
        const auto n = morvenic::impl::take_cluster_best(scored, t.k);
        std::vector<std::uint32_t> taken;
        for (std::size_t i = 0; i < n; ++i) {
            taken.push_back(scored[i].member);
            EXPECT_EQ(scored[i].score, t.scores[scored[i].member]);
        }
        EXPECT_EQ(taken, t.taken);
    }
}

TEST(clustered_index_cluster_best, takes_what_sorting_every_member_takes)
{
    // Scores drawn from a few values (many ties, signed zeros, infinities
    // and NaNs among them) for clusters of 0 to 40 members and several k;
    // the plain model sorts every member and takes the best k + 1, then
    // those tied with the last taken.
    const float values[] = {1.0f, 0.5f, 0.0f, -0.0f, -2.0f, INFINITY, -INFINITY, NAN};
    std::mt19937 draw(41);
    for (const std::size_t n : {0, 1, 7, 8, 9, 12, 40}) {
        for (const std::int64_t k : {-1, 0, 1, 6, 7, 8, 50}) {
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE(testing::Message() << n << " members, k " << k << ", round " << round);
                std::vector<morvenic::impl::cluster_candidate> scored;
                for (std::uint32_t m = 0; m < n; ++m) {
                    scored.push_back({values[draw() % (round < 10 ? 3 : 8)], m});
                }
                std::vector<morvenic::impl::cluster_candidate> model;
                std::copy_if(scored.begin(), scored.end(), std::back_inserter(model),
                             [](const auto& c) { return !std::isnan(c.score); });
                std::sort(model.begin(), model.end(), [](const auto& a, const auto& b) {
                    return a.score != b.score ? a.score > b.score : a.member < b.member;
                });
                std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(k, 0)) + 1;
                while (wanted < model.size() && model[wanted].score == model[wanted - 1].score) {
                    ++wanted;
                }
                model.resize(std::min(wanted, model.size()));
                const auto taken = morvenic::impl::take_cluster_best(scored, k);
                ASSERT_EQ(taken, model.size());
                for (std::size_t i = 0; i < taken; ++i) {
                    EXPECT_EQ(scored[i].member, model[i].member);
                }
            }
        }
    }
}

TEST(clustered_index_cluster_count, follows_the_rows_of_the_block)
{
    struct count_case {
        morvenic_index_type::type kind;
        std::uint32_t rows;
        std::int32_t clusters;
    };
    const count_case table[] = {
        {morvenic_index_type::clustered, 1999, 1},
        {morvenic_index_type::clustered, 2000, 200},
        {morvenic_index_type::clustered, 1000000, 500},
        {morvenic_index_type::clustered_quantized, 19999, 1},
        {morvenic_index_type::clustered_quantized, 20000, 20},
        {morvenic_index_type::clustered_quantized, 1000000, 50},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(std::to_string(t.rows) + " rows, kind " + std::to_string(static_cast<int>(t.kind)));
        EXPECT_EQ(clustered_index_holder::cluster_count(t.kind, t.rows), t.clusters);
    }
}

TEST_F(clustered_index, a_commit_writes_each_cluster_with_its_normalised_members)
{
    auto c = indexed(2500, morvenic_index_type::clustered);
    const auto ops = stored_blocks(*c);
    ASSERT_EQ(ops.size(), 1u);
    const auto& data = *ops[0]->data;
    ASSERT_TRUE(data.labelsFile);
    const auto clusters = data.clusterData.size();
    EXPECT_GT(clusters, 20u);
    EXPECT_LE(clusters, 200u);

    const auto centres = read_file(*c, data.centersFile);
    const auto labels = read_file(*c, data.labelsFile);
    ASSERT_EQ(labels.dtype(), nd::dtype::uint16);
    const auto label_values = labels.typed_data<std::uint16_t>();
    ASSERT_EQ(label_values.size(), 2500u);
    ASSERT_EQ(values_of(centres).size(), clusters * dim);
    // Cluster c holds, in row order, the normalised rows labelled c.
    std::vector<std::vector<std::size_t>> members(clusters);
    for (std::size_t i = 0; i < label_values.size(); ++i) {
        ASSERT_LT(label_values[i], clusters);
        members[label_values[i]].push_back(i);
    }
    for (std::size_t k = 0; k < clusters; ++k) {
        SCOPED_TRACE("cluster " + std::to_string(k));
        ASSERT_EQ(data.clusterData[k].vectors.size(), 1u);
        EXPECT_FALSE(data.clusterData[k].originalOffsets);
        const auto stored = values_of(read_file(*c, data.clusterData[k].vectors[0]));
        ASSERT_FALSE(members[k].empty());
        ASSERT_EQ(stored.size(), members[k].size() * dim);
        for (std::size_t j = 0; j < members[k].size(); ++j) {
            const auto& row = written_[members[k][j]];
            double norm = 0;
            for (const float v : row) {
                norm += double(v) * v;
            }
            norm = std::sqrt(norm);
            for (std::int64_t x = 0; x < dim; ++x) {
                ASSERT_NEAR(stored[j * dim + static_cast<std::size_t>(x)], row[static_cast<std::size_t>(x)] / norm,
                            1e-5);
            }
        }
    }
}

TEST_F(clustered_index, the_block_operation_reads_back_from_its_json_form)
{
    auto c = indexed(300, morvenic_index_type::clustered_quantized);
    const auto ops = stored_blocks(*c);
    ASSERT_EQ(ops.size(), 1u);
    icm::json json;
    ops[0]->to_json(json);
    const auto text = json.dump();
    ASSERT_NE(text.find("\"addClusteredBlock\""), std::string::npos);
    const auto& fields = json["addClusteredBlock"];
    EXPECT_EQ(fields["begin"].dump(), std::to_string(morvenic_test::row_ids_of(*c).row_id_at(0)));
    EXPECT_EQ(fields["size"].dump(), "300");
    EXPECT_TRUE(fields.contains("v"));
    EXPECT_TRUE(fields.contains("m"));
    EXPECT_TRUE(fields.contains("l"));
    // One cluster below 20,000 rows; every member 16 bits of signs.
    ASSERT_EQ(ops[0]->data->clusterData.size(), 1u);
    const auto codes = read_file(*c, ops[0]->data->clusterData[0].vectors[0]);
    EXPECT_EQ(codes.dtype(), nd::dtype::uint8);
    EXPECT_EQ(codes.typed_data<std::uint8_t>().size(), 300u * dim / 8);
}

// The stored bytes of a block: its labels, its centres, and each kept
// cluster's members.
struct block_bytes {
    std::vector<std::uint8_t> labels;
    std::vector<std::uint8_t> centres;
    std::vector<std::vector<std::uint8_t>> members;
    bool operator==(const block_bytes&) const = default;
};

// The block a commit builds, which copies its rows out of the datafiles'
// mappings into the clustering's own buffer, is the block built from the
// same rows handed over as an array: labels, centres and members byte for
// byte, whichever way the rows reach k-means.
struct copied_rows_case {
    const char* name;
    morvenic_index_type::type kind;
    std::size_t rows;
};

class clustered_index_copied_rows : public clustered_index, public ::testing::WithParamInterface<copied_rows_case> {};

TEST_P(clustered_index_copied_rows, build_the_block_the_same_rows_read_as_an_array_build)
{
    const auto& t = GetParam();
    auto c = indexed(t.rows, t.kind);
    const auto ops = stored_blocks(*c);
    ASSERT_EQ(ops.size(), 1u);
    const auto bytes_of = [&](const add_clustered_block_op& op) {
        const auto read = [&](const morvenic_core::datafile& file) {
            const auto values = read_file(*c, file).data();
            return std::vector<std::uint8_t>(values.begin(), values.end());
        };
        block_bytes out{read(op.data->labelsFile), read(op.data->centersFile), {}};
        for (const auto& cluster : op.data->clusterData) {
            out.members.push_back(read(cluster.vectors[0]));
        }
        return out;
    };
    const auto committed = bytes_of(*ops[0]);
    EXPECT_GT(committed.members.size(), 10u);

    const auto column = column_named(*c, "e");
    // The commit's build took the copying path: the stored rows are a
    // table of float32[16] rows.
    const auto table = column->stored_rows_now();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->dtype(), nd::dtype::float32);
    ASSERT_EQ(std::vector<std::int64_t>(table->row_extents().begin(), table->row_extents().end()),
              std::vector<std::int64_t>{dim});
    const auto holder = holder_of(*c);
    const morvenic::impl::index_holder::block_range range{morvenic_test::row_ids_of(*c).row_id_at(0), t.rows};
    const auto copied = await(holder->read_and_build_block(range, column, 0));
    const auto from_array = await(holder->build_block(range, float_matrix(written_)));
    const auto* copied_op = dynamic_cast<const add_clustered_block_op*>(copied.get());
    const auto* array_op = dynamic_cast<const add_clustered_block_op*>(from_array.get());
    ASSERT_NE(copied_op, nullptr);
    ASSERT_NE(array_op, nullptr);
    EXPECT_TRUE(bytes_of(*copied_op) == committed);
    EXPECT_TRUE(bytes_of(*array_op) == committed);
}

INSTANTIATE_TEST_SUITE_P(kinds, clustered_index_copied_rows,
                         ::testing::Values(copied_rows_case{"clustered", morvenic_index_type::clustered, 2500},
                                           copied_rows_case{"quantized", morvenic_index_type::clustered_quantized,
                                                            21000}),
                         [](const ::testing::TestParamInfo<copied_rows_case>& info) { return info.param.name; });

struct search_case {
    const char* name;
    morvenic_index_type::type kind;
    std::size_t rows;
    metric m;
    std::int32_t k;
    std::vector<long> allowed;
    query_core::search_config config;
};

// Probing every cluster and ranking every candidate again makes the answer
// exact; one cluster (below 2000 rows) with cosine is exact at the default
// settings.
const query_core::search_config everything{100000, 1e6};
const search_case search_table[] = {
    {"one_cluster_cosine", morvenic_index_type::clustered, 600, metric::cosine, 7, {}, {}},
    {"one_cluster_more_than_there_are", morvenic_index_type::clustered, 600, metric::cosine, 1000, {}, {}},
    {"many_clusters_cosine", morvenic_index_type::clustered, 2500, metric::cosine, 10, {}, everything},
    {"many_clusters_l2", morvenic_index_type::clustered, 2500, metric::l2, 10, {}, everything},
    {"many_clusters_filtered",
     morvenic_index_type::clustered,
     2500,
     metric::cosine,
     5,
     {3, 90, 1000, 2222, 2499, 17, 600},
     everything},
    {"a_filter_selecting_nothing", morvenic_index_type::clustered, 2500, metric::cosine, 5, {-1}, everything},
    // Every member probed is two parts' worth: the scan is split between
    // workers and the parts merged.
    {"split_scan_cosine", morvenic_index_type::clustered, 40000, metric::cosine, 10, {}, everything},
    {"split_scan_l2", morvenic_index_type::clustered, 40000, metric::l2, 10, {}, everything},
    {"quantized_cosine", morvenic_index_type::clustered_quantized, 600, metric::cosine, 10, {}, everything},
    {"quantized_l2", morvenic_index_type::clustered_quantized, 600, metric::l2, 10, {}, everything},
    {"quantized_filtered_l2", morvenic_index_type::clustered_quantized, 600, metric::l2, 3, {5, 6, 7, 500}, everything},
};

class clustered_index_search : public clustered_index, public ::testing::WithParamInterface<search_case> {};

TEST_P(clustered_index_search, gives_the_exact_best_rows)
{
    const auto& t = GetParam();
    auto c = indexed(t.rows, t.kind);
    const auto holder = holder_of(*c);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->block_count(), 1u);
    const auto query = random_rows(1, 99)[0];
    std::vector<long> candidates(t.rows);
    std::iota(candidates.begin(), candidates.end(), 0);
    std::shared_ptr<const icm::roaring> allowed;
    if (!t.allowed.empty()) {
        auto set = std::make_shared<icm::roaring>();
        candidates.clear();
        for (const auto r : t.allowed) {
            if (r >= 0) {
                set->add(static_cast<std::uint64_t>(r));
                candidates.push_back(r);
            }
        }
        allowed = set;
    }
    const auto expected = best_rows(t.m, query, written_, candidates, static_cast<std::size_t>(t.k));
    // The first search loads the blocks and scans on the thread that loaded
    // them; the second scans from the held cache on the calling thread.
    for (const char* search : {"loading the blocks", "from the held cache"}) {
        SCOPED_TRACE(search);
        const auto result = await(holder->search(float_row(query), t.k, t.m, allowed, t.config));
        EXPECT_EQ(result_rows(result), expected);
        const auto scores = values_of(result.scores);
        ASSERT_EQ(scores.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(scores[i], reference_score(t.m, written_[static_cast<std::size_t>(expected[i])], query), 1e-4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(cases, clustered_index_search, ::testing::ValuesIn(search_table),
                         [](const ::testing::TestParamInfo<search_case>& info) { return info.param.name; });

TEST_F(clustered_index, deleted_rows_are_skipped_and_new_rows_are_scored_exactly)
{
    auto c = indexed(500, morvenic_index_type::clustered);
    c->delete_rows(std::vector<std::int64_t>{0, 1, 2, 3, 4});
    await(c->create_transaction());
    // Rows appended without a build: no block covers them yet.
    c->set_indexing_mode(morvenic::indexing_mode::off);
    append(*c, random_rows(40, 23));
    const auto holder = holder_of(*c);
    ASSERT_EQ(holder->block_count(), 1u);
    std::vector<vec> current(written_.begin() + 5, written_.end());
    std::vector<long> all(current.size());
    std::iota(all.begin(), all.end(), 0);
    for (const auto m : {metric::cosine, metric::l2}) {
        SCOPED_TRACE(m == metric::cosine ? "cosine" : "L2");
        for (const std::size_t probe : {std::size_t{2}, std::size_t{520}}) {
            // The row searched for itself (an indexed row, then an appended
            // one) comes first, at its position after the delete.
            const auto& query = written_[probe];
            const auto result = await(holder->search(float_row(query), 6, m, nullptr, {100000, 1e6}));
            const auto expected = best_rows(m, query, current, all, 6);
            EXPECT_EQ(result_rows(result), expected);
            if (probe >= 5) {
                ASSERT_FALSE(result_rows(result).empty());
                EXPECT_EQ(result_rows(result).front(), static_cast<long>(probe - 5));
            }
        }
    }
}

TEST_F(clustered_index, filtered_searches_of_a_block_with_deleted_rows_while_another_thread_appends_and_commits)
{
    // Searches plan their filtered members from the rows as the container
    // holds them (the block's last rows deleted) while the writer appends
    // and commits more. Rows below `kept` never move: each search for one
    // of them finds it first, among positions the filter allows and that
    // existed when it ran.
    constexpr std::size_t rows = 3000;
    constexpr std::size_t kept = 1500;
    auto c = indexed(rows, morvenic_index_type::clustered);
    c->set_indexing_mode(morvenic::indexing_mode::off);
    c->delete_rows(std::vector<std::int64_t>{static_cast<std::int64_t>(rows) - 1, 2900, 2001, 1999});
    await(c->create_transaction());
    const auto holder = holder_of(*c);
    ASSERT_EQ(holder->block_count(), 1u);
    auto allowed = std::make_shared<icm::roaring>();
    for (std::uint64_t p = 0; p < rows + 400; p += 2) {
        allowed->add(p);
    }
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0};
    std::atomic<int> failures{0};
    std::atomic<int> searches{0};
    std::thread writer([&] {
        try {
            for (int round = 0; round < 10; ++round) {
                await(c->append_rows({{"e", float_matrix(random_rows(20, 300 + static_cast<unsigned>(round)))}}));
                await(c->create_transaction());
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
        writing = false;
    });
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&, t] {
            for (int i = 0; writing || i < 4; ++i) {
                const auto probe = static_cast<std::size_t>(2 * ((t * 131 + i * 37) % (kept / 2)));
                const auto m = i % 2 == 0 ? metric::cosine : metric::l2;
                try {
                    const auto result = await(holder->search(float_row(written_[probe]), 5, m, allowed, {10, 1e6}));
                    const auto found = result_rows(result);
                    if (found.empty() || found.front() != static_cast<long>(probe)) {
                        ++wrong;
                    }
                    for (const auto row : found) {
                        if (row % 2 != 0 || row >= static_cast<long>(rows + 200)) {
                            ++wrong;
                        }
                    }
                    ++searches;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            }
        });
    }
    writer.join();
    for (auto& thread : searchers) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(searches.load(), 16);
}

class clustered_index_racing_deletes : public clustered_index,
                                       public ::testing::WithParamInterface<morvenic_index_type::type> {};

TEST_P(clustered_index_racing_deletes, searches_give_rows_of_one_state_while_another_thread_deletes_and_commits)
{
    // The writer deletes the first row and commits, again and again: with j
    // rows deleted, position p holds the row written j + p. Each search
    // reads rows after the blocks (and, quantised, its candidates) from the
    // column while positions shift under it; its rows and scores must be
    // those of one state between its start and its end.
    constexpr std::size_t indexed_rows = 2000;
    constexpr int deletes = 40;
    auto c = indexed(indexed_rows, GetParam());
    c->set_indexing_mode(morvenic::indexing_mode::off);
    append(*c, random_rows(300, 41));
    const auto holder = holder_of(*c);
    ASSERT_EQ(holder->block_count(), 1u);
    std::atomic<int> deleted{0};
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0};
    std::atomic<int> failures{0};
    std::atomic<int> searches{0};
    std::thread writer([&] {
        try {
            for (int round = 0; round < deletes; ++round) {
                c->delete_rows(std::vector<std::int64_t>{0});
                await(c->create_transaction());
                ++deleted;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
        writing = false;
    });
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&, t] {
            for (int i = 0; writing || i < 4; ++i) {
                const auto& query = written_[static_cast<std::size_t>(100 + t * 500 + i % 7)];
                const auto m = i % 2 == 0 ? metric::cosine : metric::l2;
                try {
                    // A delete is seen once it has returned; one running may
                    // be seen already.
                    const int before = deleted.load();
                    const auto result = await(holder->search(float_row(query), 8, m, nullptr, {100000, 1e6}));
                    const int after = std::min(deleted.load() + 1, deletes);
                    const auto found = result_rows(result);
                    const auto scores = values_of(result.scores);
                    // The scan's L2 distances come from the members' norms:
                    // a row at the query's own place is a few thousandths
                    // off 0. Neighbouring rows differ by far more.
                    const double tolerance = m == metric::cosine ? 1e-4 : 1e-2;
                    bool one_state = false;
                    for (int j = before; j <= after && !one_state && found.size() == scores.size(); ++j) {
                        one_state = true;
                        for (std::size_t r = 0; r < found.size() && one_state; ++r) {
                            const auto row = static_cast<std::size_t>(found[r] + j);
                            one_state = found[r] >= 0 && row < written_.size() &&
                                        std::abs(reference_score(m, written_[row], query) - scores[r]) < tolerance;
                        }
                    }
                    const bool ordered = std::is_sorted(scores.begin(), scores.end(), [m](float a, float b) {
                        return m == metric::cosine ? a > b : a < b;
                    });
                    if (!one_state || !ordered || found.empty()) {
                        ++wrong;
                    }
                    ++searches;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            }
        });
    }
    writer.join();
    for (auto& thread : searchers) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(searches.load(), 16);
}

INSTANTIATE_TEST_SUITE_P(kinds, clustered_index_racing_deletes,
                         ::testing::Values(morvenic_index_type::clustered, morvenic_index_type::clustered_quantized),
                         [](const ::testing::TestParamInfo<morvenic_index_type::type>& info) {
                             return info.param == morvenic_index_type::clustered ? "clustered" : "quantized";
                         });

TEST_F(clustered_index, members_tied_across_the_k_th_place_give_the_exact_best_rows)
{
    // Groups of eight copies of one vector, spread over the block: a query
    // at a copy ties eight rows at the top, and one between two groups ties
    // rows on both sides of the k-th place. Every cluster probed, the rows
    // are the exact best ones, ties by position.
    auto rows = random_rows(2500, 31);
    const auto groups = random_rows(3, 32);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (std::size_t copy = 0; copy < 8; ++copy) {
            rows[g * 7 + copy * 300 + 5] = groups[g];
        }
    }
    auto c = indexed(rows, morvenic_index_type::clustered);
    const auto holder = holder_of(*c);
    std::vector<long> all(rows.size());
    std::iota(all.begin(), all.end(), 0);
    vec between(dim);
    for (std::size_t i = 0; i < between.size(); ++i) {
        between[i] = groups[0][i] * 0.5f + groups[1][i] * 0.5f;
    }
    for (const auto m : {metric::cosine, metric::l2}) {
        for (const auto& query : {groups[0], groups[2], between}) {
            for (const std::int32_t k : {1, 3, 8, 12, 20}) {
                SCOPED_TRACE(testing::Message() << (m == metric::cosine ? "cosine" : "L2") << " k " << k);
                const auto result = await(holder->search(float_row(query), k, m, nullptr, {10, 1e6}));
                EXPECT_EQ(result_rows(result), best_rows(m, query, written_, all, static_cast<std::size_t>(k)));
            }
        }
    }
}

TEST_F(clustered_index, a_search_reads_the_members_of_the_clusters_it_probes_only)
{
    // The members' file of the cluster whose centre is least similar to the
    // query is removed: a new container's searches that do not probe it
    // answer, one that probes every cluster fails with a read error, and
    // the searches after it answer again.
    auto c = indexed(20000, morvenic_index_type::clustered);
    const auto ops = stored_blocks(*c);
    ASSERT_EQ(ops.size(), 1u);
    const auto& data = *ops[0]->data;
    const auto centres = values_of(read_file(*c, data.centersFile));
    const auto clusters = data.clusterData.size();
    ASSERT_GT(clusters, 20u);
    ASSERT_EQ(centres.size(), clusters * static_cast<std::size_t>(dim));
    const auto& query = written_[1234];
    std::size_t farthest = 0;
    double least = 2.0;
    for (std::size_t k = 0; k < clusters; ++k) {
        const vec centre(centres.begin() + static_cast<std::ptrdiff_t>(k * dim),
                         centres.begin() + static_cast<std::ptrdiff_t>((k + 1) * dim));
        const auto score = reference_score(metric::cosine, centre, query);
        if (score < least) {
            least = score;
            farthest = k;
        }
    }
    ASSERT_EQ(data.clusterData[farthest].vectors.size(), 1u);
    ASSERT_TRUE(std::filesystem::remove(root_ / data.clusterData[farthest].vectors[0]->path));
    const auto reopened = open_fresh();
    const auto holder = holder_of(*reopened);
    const auto probe_near = [&] {
        for (const auto m : {metric::cosine, metric::l2}) {
            const auto found = result_rows(await(holder->search(float_row(query), 5, m, nullptr)));
            ASSERT_FALSE(found.empty());
            EXPECT_EQ(found.front(), 1234);
        }
    };
    probe_near();
    EXPECT_ANY_THROW(await(holder->search(float_row(query), 5, metric::cosine, nullptr, {10, 1e6})));
    probe_near();
}

// A search that probes few clusters against a plain model of the probe:
// the centres and labels read from the block's files, the clusters ranked
// by the cosine of their centre with the query in double precision, the
// first max(min(⌊ln(n)·52.4·f⌋, ⌊n/40·f⌋), k) of them probed, and the exact
// best rows among their members. A query whose last probed centre is too
// near the next one to rank them apart in float is left out.
TEST_F(clustered_index, a_search_gives_the_best_rows_of_the_clusters_it_probes)
{
    constexpr std::size_t rows = 20000;
    auto c = indexed(rows, morvenic_index_type::clustered);
    const auto holder = holder_of(*c);
    const auto ops = stored_blocks(*c);
    ASSERT_EQ(ops.size(), 1u);
    const auto& data = *ops[0]->data;
    const auto centres = values_of(read_file(*c, data.centersFile));
    const auto labels = read_file(*c, data.labelsFile);
    const auto label_values = labels.typed_data<std::uint16_t>();
    const auto clusters = data.clusterData.size();
    ASSERT_EQ(clusters, 200u);
    ASSERT_EQ(label_values.size(), rows);
    std::vector<std::vector<long>> members(clusters);
    for (std::size_t r = 0; r < rows; ++r) {
        members[label_values[r]].push_back(static_cast<long>(r));
    }
    auto queries = random_rows(30, 71);
    queries.insert(queries.end(), written_.begin() + 100, written_.begin() + 110);
    const auto n = static_cast<double>(clusters);
    std::size_t checked = 0;
    std::size_t missed_exact = 0;
    for (const double factor : {1.0, 2.0}) {
        for (const std::int32_t k : {1, 10, 25}) {
            const auto budget = std::max<std::int64_t>(std::min(static_cast<std::int64_t>(std::log(n) * 52.4 * factor),
                                                                static_cast<std::int64_t>(n / 40.0 * factor)),
                                                       k);
            const auto probes = static_cast<std::size_t>(std::min<std::int64_t>(budget, clusters));
            for (std::size_t qi = 0; qi < queries.size(); ++qi) {
                const auto& q = queries[qi];
                std::vector<std::pair<double, std::size_t>> near(clusters);
                for (std::size_t k2 = 0; k2 < clusters; ++k2) {
                    const vec centre(centres.begin() + static_cast<std::ptrdiff_t>(k2 * dim),
                                     centres.begin() + static_cast<std::ptrdiff_t>((k2 + 1) * dim));
                    near[k2] = {reference_score(metric::cosine, centre, q), k2};
                }
                std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
                if (probes < clusters && near[probes - 1].first - near[probes].first < 1e-5) {
                    continue;
                }
                std::vector<long> probed;
                for (std::size_t p = 0; p < probes; ++p) {
                    const auto& listed = members[near[p].second];
                    probed.insert(probed.end(), listed.begin(), listed.end());
                }
                std::sort(probed.begin(), probed.end());
                for (const auto m : {metric::cosine, metric::l2}) {
                    SCOPED_TRACE(testing::Message() << (m == metric::cosine ? "cosine" : "L2") << " factor " << factor
                                                    << " k " << k << " query " << qi);
                    std::vector<double> score(rows);
                    for (std::size_t r = 0; r < rows; ++r) {
                        score[r] = reference_score(m, written_[r], q);
                    }
                    // The k best of `among`, equal scores by position.
                    const auto best_of = [&](std::vector<long> among) {
                        std::stable_sort(among.begin(), among.end(), [&](long a, long b) {
                            const auto sa = score[static_cast<std::size_t>(a)];
                            const auto sb = score[static_cast<std::size_t>(b)];
                            return m == metric::cosine ? sa > sb : sa < sb;
                        });
                        among.resize(std::min(among.size(), static_cast<std::size_t>(k)));
                        return among;
                    };
                    const auto expected = best_of(probed);
                    const auto result = await(holder->search(float_row(q), k, m, nullptr, {10, factor}));
                    EXPECT_EQ(result_rows(result), expected);
                    std::vector<long> all(rows);
                    std::iota(all.begin(), all.end(), 0);
                    if (expected != best_of(std::move(all))) {
                        ++missed_exact;
                    }
                    ++checked;
                }
            }
        }
    }
    // Most queries are checked, and the probes matter: some of them miss
    // rows of the exact best.
    EXPECT_GE(checked, 200u);
    EXPECT_GT(missed_exact, 0u);
}

TEST_F(clustered_index, the_blocks_answer_after_a_reopen)
{
    auto c = indexed(700, morvenic_index_type::clustered);
    const auto reopened = open_fresh();
    const auto holder = holder_of(*reopened);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->block_count(), 1u);
    const auto& query = written_[321];
    const auto result = await(holder->search(float_row(query), 4, metric::cosine, nullptr));
    std::vector<long> all(700);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(result_rows(result), best_rows(metric::cosine, query, written_, all, 4));
    EXPECT_EQ(result_rows(result).front(), 321);
}

// Rows of varied length near one direction: their normalised vectors lie
// far from the origin, around a centre of about the same length, and differ
// from it mostly across that direction. A sign code then tells a member
// apart only against the query's own difference to the centre; against the
// query itself the sign along the shared direction outweighs the rest.
TEST_F(clustered_index, quantized_codes_rank_members_by_the_query_difference_to_their_centre)
{
    std::mt19937 draw(5);
    std::normal_distribution<float> spread(0.0f, 0.1f);
    std::uniform_real_distribution<float> length(0.5f, 2.0f);
    std::vector<vec> rows(600, vec(dim));
    for (auto& r : rows) {
        const float s = length(draw);
        r[0] = s;
        for (std::size_t j = 1; j < r.size(); ++j) {
            r[j] = spread(draw) * s;
        }
    }
    auto c = indexed(rows, morvenic_index_type::clustered_quantized);
    const auto holder = holder_of(*c);
    ASSERT_EQ(holder->block_count(), 1u);
    // Three candidates ranked again per query, among 600 members: each row
    // searched for itself comes first only when its code ranks it near the
    // top.
    const query_core::search_config few{3, 1.0};
    for (const std::size_t row : {0, 7, 42, 99, 150, 233, 301, 377, 420, 512, 555, 599}) {
        SCOPED_TRACE(row);
        for (const auto m : {metric::cosine, metric::l2}) {
            const auto result = await(holder->search(float_row(rows[row]), 1, m, nullptr, few));
            ASSERT_EQ(result_rows(result), std::vector<long>{static_cast<long>(row)});
            EXPECT_NEAR(values_of(result.scores)[0], m == metric::cosine ? 1.0 : 0.0, 1e-4);
        }
    }
}

// Every row the same unit vector: the centre is that vector, and a query
// equal to it has no difference to the centre at all. Its codes cannot rank
// the members, which all remain candidates.
TEST_F(clustered_index, a_quantized_search_at_a_cluster_centre_keeps_its_members)
{
    vec unit(dim, 0.0f);
    unit[3] = 1.0f;
    auto c = indexed(std::vector<vec>(40, unit), morvenic_index_type::clustered_quantized);
    const auto holder = holder_of(*c);
    ASSERT_EQ(holder->block_count(), 1u);
    for (const auto m : {metric::cosine, metric::l2}) {
        SCOPED_TRACE(m == metric::cosine ? "cosine" : "L2");
        const auto result = await(holder->search(float_row(unit), 5, m, nullptr));
        EXPECT_EQ(result_rows(result), (std::vector<long>{0, 1, 2, 3, 4}));
        for (const float s : values_of(result.scores)) {
            EXPECT_FLOAT_EQ(s, m == metric::cosine ? 1.0f : 0.0f);
        }
    }
}

TEST_F(clustered_index, a_quantized_block_needs_a_dimension_divisible_by_8)
{
    auto c = indexed(10, morvenic_index_type::clustered_quantized);
    const auto holder = holder_of(*c);
    std::vector<vec> rows(30, vec(12, 1.0f));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i][i % 12] = -2.0f;
    }
    try {
        await(holder->build_block({0, 30}, float_matrix(rows)));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Quantization requires arrays of size divisible by 8");
    }
}

TEST_F(clustered_index, a_query_of_another_length_is_refused)
{
    auto c = indexed(50, morvenic_index_type::clustered);
    const auto holder = holder_of(*c);
    EXPECT_THROW(await(holder->search(float_row(vec(5, 1.0f)), 3, metric::cosine, nullptr)), morvenic::exception);
}

} // namespace
