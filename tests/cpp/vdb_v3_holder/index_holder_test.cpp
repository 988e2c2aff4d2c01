/*
 * Runs the index choice and top-k search of index_holder against stored_tensor, a test subclass
 * that supplies descriptors and serves indexes from memory. The holder picks an id from the
 * descriptors, request_index turns that id into an index, and the answer comes back through a
 * promise. Descriptors and loadable graphs are kept apart, so a test can describe an index that
 * cannot be loaded. Expected rows come from the brute-force ranking in exact.
 */
#include "vdb_v3/holder/index_holder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <sstream>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "base/exception.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "query_core/expr.hpp"
#include "vdb_v3/data_source.hpp"
#include "vdb_v3/index/hnsw_index.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace {

using namespace std::chrono_literals;
using query_core::expr;

constexpr int dimension = 6;
constexpr std::size_t rows = 150;

// The fixed seed makes the rows repeatable, so a test may name a row by number, such as row 40,
// and compute its expected neighbours from the same data.
std::vector<float> random_rows(unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> data(rows * dimension);
    for (auto& x : data) {
        x = value(generator);
    }
    return data;
}

// Copies the values into a string the array then owns, so the source may go away. The count is the
// total number of floats and must equal the product of the shape: {3, 1, 6} needs 18.
nd::array floats(const float* values, std::vector<std::int64_t> shape, std::size_t count)
{
    std::string bytes(count * sizeof(float), '\0');
    std::memcpy(bytes.data(), values, bytes.size());
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)),
                            icm::shape(std::span<const std::int64_t>(shape)), nd::dtype::float32);
}

// A tensor with stored descriptors whose "cos" and "l2" indexes are real
// graphs over the same rows; every other id fails like an unknown one.
class stored_tensor final : public vdb_v3::index_holder {
public:
    // Builds both graphs whatever the descriptors say. Ids such as "ip", "cos2" or "text" can
    // therefore be described while indexes_ has nothing for them.
    stored_tensor(std::vector<vdb_v3::vdb_index_info> descriptors, const std::vector<float>& data)
        : descriptors_(std::move(descriptors))
    {
        for (const int metric : {1, 3}) {
            const auto space = vdb_v3::create_space(metric, dimension);
            const vdb_v3::span_data_source source(data.data(), rows, dimension);
            vdb_v3::impl::mutable_hnsw graph(*space, source, "", rows, 16, 200, {1, nullptr});
            std::ostringstream out;
            graph.writeGraph(out);
            // The buffer is made from a shared string, because the stream and the graph are both
            // gone once this loop step ends.
            auto bytes = std::make_shared<const std::string>(std::move(out).str());
            indexes_[metric == 1 ? "l2" : "cos"] = vdb_v3::hnsw_index::from_buffer(
                floats(data.data(), {static_cast<std::int64_t>(rows), dimension}, data.size()),
                base::read_buffer::of_string(bytes), 0, metric);
        }
        for (auto& [id, index] : indexes_) {
            // A search list of 300 is longer than the 150 rows, so the graph search is not cut
            // short and its answers can be compared with an exact ranking.
            index->set_search_params(icm::const_json::parse(R"({"ef": 300})"));
        }
    }

    std::vector<vdb_v3::vdb_index_info> vdb_indexes() const override { return descriptors_; }
    async::promise<std::shared_ptr<vdb_v3::index>> request_index(const std::string& id) override
    {
        // The id is logged before the lookup, so a request that fails is recorded too.
        requested.push_back(id);
        const auto found = indexes_.find(id);
        if (found == indexes_.end()) {
            // A missing id is reported through the promise rather than thrown here, so the caller
            // meets the error when it reads the result.
            return async::make_error_promise<std::shared_ptr<vdb_v3::index>>(
                std::make_exception_ptr(base::exception("Invalid vdb index id.")));
        }
        return async::make_fulfilled_promise(found->second);
    }
    async::promise<std::shared_ptr<vdb_v3::index>> request_inverted_index(const std::string&,
                                                                          const query_core::text_search_info&) override
    {
        throw std::runtime_error("Not implemented");
    }
    async::promise<nd::array> request_tensor_data() override { throw std::runtime_error("unused"); }
    async::promise<vdb_v3::index_updates> add_vectors(const std::vector<std::int64_t>&) override
    {
        throw std::runtime_error("unused");
    }
    async::promise<vdb_v3::index_updates> remove_vectors(const std::vector<std::int64_t>&) override
    {
        throw std::runtime_error("unused");
    }
    async::promise<vdb_v3::index_updates> update_vectors(const std::vector<std::int64_t>&) override
    {
        throw std::runtime_error("unused");
    }
    void unload_caches() override {}

    // Ids passed to request_index, in order of the calls. Tests read it to see which index the
    // holder chose and how often it asked.
    std::vector<std::string> requested;

private:
    std::vector<vdb_v3::vdb_index_info> descriptors_;
    std::map<std::string, std::shared_ptr<vdb_v3::index>> indexes_;
};

// Leaves kind at its default, which is what sets this descriptor apart from one made by inverted,
// where kind is 1.
vdb_v3::vdb_index_info hnsw(std::string id, std::int32_t distance)
{
    vdb_v3::vdb_index_info d;
    d.name = std::move(id);
    d.metric = distance;
    return d;
}

vdb_v3::vdb_index_info inverted(std::string id)
{
    vdb_v3::vdb_index_info d;
    d.name = std::move(id);
    d.kind = 1;
    return d;
}

// Builds the ORDER BY expression in the form each function takes: L2_NORM has one argument, the
// difference emb - query, while the other functions get the column and the query as two arguments.
expr similarity(std::string function, expr query)
{
    if (function == "L2_NORM") {
        return query_core::make_function(function, query_core::expr_vector{query_core::make_binary(
                                                       query_core::binary_op::subtract,
                                                       expr(query_core::column_expr{"emb", ""}), std::move(query))});
    }
    return query_core::make_function(
        std::move(function), query_core::expr_vector{expr(query_core::column_expr{"emb", ""}), std::move(query)});
}

query_core::top_k_request request(std::string function, expr query, std::uint8_t descending, std::int32_t limit = 5)
{
    query_core::top_k_request r;
    r.order = similarity(std::move(function), std::move(query));
    r.limit = limit;
    r.descending = descending;
    return r;
}

// Nearest rows by a plain double-precision metric, nearest first.
std::vector<long> exact(const std::vector<float>& data, const float* q, int k, int metric)
{
    // Both metrics are scored so that smaller is nearer: the squared distance for metric 1, and
    // one minus the cosine for the rest. The caller must keep k within the number of rows, since
    // the final loop indexes scored without a check.
    std::vector<std::pair<double, long>> scored;
    for (std::size_t r = 0; r < rows; ++r) {
        double l2 = 0, dot = 0, nr = 0, nq = 0;
        for (int i = 0; i < dimension; ++i) {
            const double a = data[r * dimension + i];
            l2 += (a - q[i]) * (a - q[i]);
            dot += a * q[i];
            nr += a * a;
            nq += double{q[i]} * q[i];
        }
        scored.emplace_back(metric == 1 ? l2 : 1 - dot / std::sqrt(nr * nq), static_cast<long>(r));
    }
    // Pairs compare by score first and then by row, so equal scores are listed by ascending row
    // number.
    std::sort(scored.begin(), scored.end());
    std::vector<long> out;
    for (int i = 0; i < k; ++i) {
        out.push_back(scored[static_cast<std::size_t>(i)].second);
    }
    return out;
}

std::vector<long> rows_of(const query_core::query_result& result)
{
    std::vector<long> out;
    // The length is taken from the scores, which hold one float per answered row, and rows is then
    // read at the same positions.
    for (std::size_t i = 0; i < result.scores.typed_data<float>().size(); ++i) {
        out.push_back(result.rows[static_cast<long>(i)]);
    }
    // The holder answers best first: the query's ORDER BY reads the rows in
    // the order given.
    return out;
}

class index_holder_test : public ::testing::Test {
protected:
    // The background queue is global to the process. The old one is kept so that TearDown can put
    // it back and later tests do not inherit this one.
    void SetUp() override
    {
        previous_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(2));
    }
    void TearDown() override { async::set_general_bg_queue(previous_); }

    const std::vector<float> data_ = random_rows(5);

private:
    async::queue previous_;
};

// Checks the choice of index without loading one: the tensor is const, while request_index is not.
// The direction matters as much as the metric, because an index yields nearest rows first, which
// means ascending for a distance and descending for a similarity.
TEST_F(index_holder_test, the_first_matching_descriptor_serves_the_order)
{
    const auto query = expr(floats(data_.data(), {dimension}, dimension));
    struct row {
        std::string what;
        std::vector<vdb_v3::vdb_index_info> descriptors;
        std::string function;
        std::uint8_t descending;
        std::string expected;
    };
    const std::vector<row> rows{
        {"cosine descending", {hnsw("l2", 1), hnsw("cos", 3)}, "COSINE_SIMILARITY", 1, "cos"},
        {"cosine ascending", {hnsw("cos", 3)}, "COSINE_SIMILARITY", 0, ""},
        {"l2 ascending", {hnsw("cos", 3), hnsw("l2", 1)}, "L2_NORM", 0, "l2"},
        {"l2 descending", {hnsw("l2", 1)}, "L2_NORM", 1, ""},
        {"two matches: the first", {hnsw("cos", 3), hnsw("cos2", 3)}, "COSINE_SIMILARITY", 1, "cos"},
        {"inner product never orders", {hnsw("ip", 2)}, "COSINE_SIMILARITY", 1, ""},
        {"no descriptors", {}, "COSINE_SIMILARITY", 1, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const stored_tensor tensor(r.descriptors, data_);
        EXPECT_EQ(tensor.order_index_id(request(r.function, query, r.descending)), r.expected);
        // can_order_by must agree with order_index_id: it is true exactly where an id is expected.
        EXPECT_EQ(tensor.can_order_by(request(r.function, query, r.descending)), !r.expected.empty());
    }
    // An ORDER BY that is not a function call.
    query_core::top_k_request plain;
    plain.order = expr(query_core::column_expr{"emb", ""});
    EXPECT_FALSE(stored_tensor({hnsw("cos", 3)}, data_).can_order_by(plain));
}

// Covers three forms of query: a float64 literal, a parameter with several sets of values, and a
// search limited by a row filter.
TEST_F(index_holder_test, top_k_answers_each_query_of_the_batch_with_the_exact_nearest_rows)
{
    stored_tensor tensor({hnsw("l2", 1), hnsw("cos", 3)}, data_);
    // One literal vector, given as float64 as literals are.
    std::vector<double> literal(data_.begin() + 40 * dimension, data_.begin() + 41 * dimension);
    std::string bytes(literal.size() * sizeof(double), '\0');
    std::memcpy(bytes.data(), literal.data(), bytes.size());
    const auto literal_array =
        nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)), icm::shape{dimension}, nd::dtype::float64);
    auto one = async::to_std_future(tensor.top_k(request("COSINE_SIMILARITY", expr(literal_array), 1), {}, {}));
    ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
    const auto answers = one.get();
    ASSERT_EQ(answers.size(), 1u);
    // The literal is a copy of row 40, so that row comes first, followed by its four nearest by
    // cosine.
    EXPECT_EQ(rows_of(answers[0]), exact(data_, data_.data() + 40 * dimension, 5, 3));
    // One request, and for "cos", although the "l2" descriptor stands first in the list: the
    // metric has to match before the order counts.
    EXPECT_EQ(tensor.requested, std::vector<std::string>{"cos"});

    // A batch of three parameter rows: three answers in row order.
    auto r = request("L2_NORM", expr(query_core::parameter_expr{0}), 0, 4);
    // Each parameter set holds one value: the query vector.
    r.parameters = floats(data_.data() + 10 * dimension, {3, 1, dimension}, 3 * dimension);
    const query_core::bound_values none;
    auto batch = async::to_std_future(tensor.top_k(r, none, {}));
    ASSERT_EQ(batch.wait_for(30s), std::future_status::ready);
    const auto results = batch.get();
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        // The parameters were copied from rows 10, 11 and 12, so answer j is checked against row
        // 10 + j. For j = 2 the query is row 12.
        EXPECT_EQ(rows_of(results[j]), exact(data_, data_.data() + (10 + j) * dimension, 4, 1));
    }

    // Only the allowed rows may answer.
    auto allowed = std::make_shared<icm::roaring>();
    // Allows the even rows, 75 of the 150. The query below is row 11, so its own nearest row is
    // one the filter must keep out.
    for (std::uint64_t row = 0; row < rows; row += 2) {
        allowed->add(row);
    }
    auto filtered = async::to_std_future(tensor.top_k(
        request("L2_NORM", expr(floats(data_.data() + 11 * dimension, {dimension}, dimension)), 0), {}, allowed));
    ASSERT_EQ(filtered.wait_for(30s), std::future_status::ready);
    for (const long row : rows_of(filtered.get().at(0))) {
        EXPECT_EQ(row % 2, 0);
    }
}

TEST_F(index_holder_test, no_matching_index_fails_the_search_with_the_loaders_error)
{
    // The descriptor has the inner product metric, which does not serve a cosine order, so no id
    // matches.
    stored_tensor tensor({hnsw("ip", 2)}, data_);
    auto f = async::to_std_future(
        tensor.top_k(request("COSINE_SIMILARITY", expr(floats(data_.data(), {dimension}, dimension)), 1), {}, {}));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    try {
        f.get();
        ADD_FAILURE();
    } catch (const base::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid vdb index id.");
    }
    // The single entry shows that the loader was still asked once, and that its error is the one
    // the caller receives.
    EXPECT_EQ(tensor.requested, std::vector<std::string>{""});
}

TEST_F(index_holder_test, text_search_needs_an_inverted_index_and_value_lookups_find_nothing)
{
    const query_core::text_search_info info{"emb", 0, {{"cat"}}};
    // A descriptor of the HNSW kind does not count as a text index, even though it covers the same
    // tensor.
    EXPECT_FALSE(stored_tensor({hnsw("cos", 3)}, data_).supports_text_search(info));
    stored_tensor with_text({hnsw("cos", 3), inverted("text"), inverted("text2")}, data_);
    EXPECT_TRUE(with_text.supports_text_search(info));
    // With two inverted descriptors the first in the list is used, the same rule as for ordering.
    EXPECT_EQ(with_text.text_index_id(), "text");
    EXPECT_FALSE(with_text.supports_inverted_search());
    EXPECT_TRUE(with_text.index_types().empty());
    EXPECT_EQ(with_text.index_type_name(), "");
    auto lookup = with_text.run_query(query_core::inverted_index_search_info{});
    // The value lookup is answered at once with an empty result, so there is no need to wait on
    // the background queue.
    ASSERT_TRUE(lookup.is_ready());
    EXPECT_TRUE(lookup.get().empty());
    // The text index is asked for by its id; an HNSW index refuses the text
    // search.
    auto f = async::to_std_future(with_text.run_query(info));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    // indexes_ holds "l2" and "cos" but no "text", so request_index answers with its error promise
    // and get rethrows that error.
    EXPECT_THROW(f.get(), std::exception);
    // One entry: the value lookup above asked for no index.
    EXPECT_EQ(with_text.requested, std::vector<std::string>{"text"});
}

} // namespace
