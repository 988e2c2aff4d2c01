// A block of fixed-width values converted into the scan's output vector:
// the vector may view the block's bytes, and it must keep them alive for as
// long as it shows them and never write into them once the chunk is reset.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/types/data_chunk.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "query_engine/scan/scan_convert.hpp"
#include "query_engine/scan/type_mapping.hpp"
#include "scan_test_support.hpp"

namespace {

using duckdb::idx_t;

// `count` values of T laid out `offset` bytes into a buffer of their own, as
// a read of a window hands them over; the buffer is returned beside them.
template <typename T>
std::pair<nd::array, std::shared_ptr<std::vector<std::uint8_t>>> laid_out(std::size_t count, std::size_t offset,
                                                                          T first)
{
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(count * sizeof(T) + offset + sizeof(T));
    for (std::size_t r = 0; r < count; ++r) {
        const T value = static_cast<T>(first + static_cast<T>(r));
        std::memcpy(bytes->data() + offset + r * sizeof(T), &value, sizeof(T));
    }
    const nd::impl::std_span_array_nd view(bytes, {bytes->data() + offset, count * sizeof(T)},
                                           icm::shape{static_cast<std::int64_t>(count)}, nd::dtype_of_v<T>);
    return {nd::impl::make_span_array(view), bytes};
}

template <typename T>
void check_block(const char* name, duckdb::LogicalType type, std::size_t offset)
{
    SCOPED_TRACE(std::string(name) + " at byte offset " + std::to_string(offset));
    constexpr std::size_t rows = 2048;
    std::shared_ptr<heimdall::column_view> column = std::make_shared<test_columns::memory_column>(
        "v", nd::impl::make_vector_array(icm::vector<T>(rows, T{})),
        morvenic_core::type::make_generic(nd::type(nd::dtype_of_v<T>, icm::shape{})));
    auto source = scan_test::make_source({column});
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {type});
    chunk.SetCardinality(rows);
    {
        auto [samples, bytes] = laid_out<T>(rows, offset, T{7});
        morvenic_scan_convert_samples(*source, 0, 0, samples, chunk.data[0], rows);
        // The block's own array and buffer go: the vector alone holds them.
    }
    const auto* values = duckdb::FlatVector::GetData<T>(chunk.data[0]);
    for (std::size_t r = 0; r < rows; ++r) {
        ASSERT_EQ(values[r], static_cast<T>(T{7} + static_cast<T>(r))) << "row " << r;
    }
    EXPECT_TRUE(duckdb::FlatVector::Validity(chunk.data[0]).AllValid());

    // After a reset the chunk writes into its own memory, not the block's.
    auto [samples, bytes] = laid_out<T>(rows, offset, T{1});
    const auto kept = *bytes;
    morvenic_scan_convert_samples(*source, 0, 0, samples, chunk.data[0], rows);
    chunk.Reset();
    chunk.SetCardinality(rows);
    auto* written = duckdb::FlatVector::GetData<T>(chunk.data[0]);
    for (std::size_t r = 0; r < rows; ++r) {
        written[r] = T{3};
    }
    EXPECT_EQ(*bytes, kept);
}

TEST(scan_convert, fixed_width_blocks_arrive_whole_and_outlive_their_read)
{
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
        check_block<std::int8_t>("int8", duckdb::LogicalType::TINYINT, offset);
        check_block<std::int32_t>("int32", duckdb::LogicalType::INTEGER, offset);
        check_block<std::int64_t>("int64", duckdb::LogicalType::BIGINT, offset);
        check_block<std::uint16_t>("uint16", duckdb::LogicalType::USMALLINT, offset);
        check_block<float>("float32", duckdb::LogicalType::FLOAT, offset);
        check_block<double>("float64", duckdb::LogicalType::DOUBLE, offset);
    }
}

TEST(scan_convert, kept_texts_serve_the_rows_they_hold_and_the_block_serves_the_others)
{
    // 4096 rows in two blocks; the match kept rows 5, 700 and 2100 of them.
    nd::text_block_builder builder;
    for (int i = 0; i < 4096; ++i) {
        builder.push(i % 10 == 3 ? std::string() : "row " + std::to_string(i) + " of a text past twelve bytes");
    }
    const nd::array texts = builder.finish(nd::dtype::str);
    auto sink = std::make_shared<query_engine::read_rows_sink>();
    sink->rows = texts;
    const std::string kept_five = "kept row five";
    sink->keep({0, 4096, {5, 700, 2100}, {kept_five, "row 700 of a text past twelve bytes", ""}});
    const auto stored = query_engine::stored_text_rows::make(*sink);
    ASSERT_TRUE(stored);
    const auto convert = [&](std::int64_t start, std::vector<idx_t> rows) {
        duckdb::Vector vector(duckdb::LogicalType::VARCHAR, 2048);
        duckdb::SelectionVector needed(2048);
        for (idx_t k = 0; k < rows.size(); ++k) {
            needed.set_index(k, rows[k]);
        }
        morvenic_scan_convert_stored_texts(*stored, start, vector, 2048, &needed, rows.size());
        std::vector<std::string> out;
        for (const auto r : rows) {
            out.push_back(duckdb::FlatVector::GetData<duckdb::string_t>(vector)[r].GetString());
        }
        return out;
    };
    // Only kept rows: their kept texts (row 5's differs from the block's, so
    // that it shows where the text came from).
    EXPECT_EQ(convert(0, {5, 700}), (std::vector<std::string>{kept_five, "row 700 of a text past twelve bytes"}));
    EXPECT_EQ(convert(2048, {52}), (std::vector<std::string>{""}));
    // A row the match did not keep: the block's own texts serve them all.
    EXPECT_EQ(convert(0, {5, 6}),
              (std::vector<std::string>{"row 5 of a text past twelve bytes", "row 6 of a text past twelve bytes"}));
}

} // namespace

namespace {

// `values` as one float32 sample of the given shape.
nd::array floats(std::vector<float> values, icm::shape shape)
{
    return nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(values.begin(), values.end()),
                                                         std::move(shape));
}

// The engine texts of the rows of a box column holding `rows`, filled into a
// vector of the column's engine type.
std::vector<std::string> box_cells(icm::vector<nd::array> rows)
{
    const auto bbox = morvenic_core::type::make_bounding_box(nd::type(nd::dtype::float32, icm::shape{}), std::nullopt);
    const auto n = static_cast<idx_t>(rows.size());
    const auto samples = nd::impl::make_dynamic_array(std::move(rows));
    std::shared_ptr<heimdall::column_view> column = std::make_shared<test_columns::memory_column>("b", samples, bbox);
    auto source = scan_test::make_source({column});
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {query_engine::to_logical_type(bbox)});
    chunk.SetCardinality(n);
    morvenic_scan_convert_samples(*source, 0, 0, samples, chunk.data[0], n);
    std::vector<std::string> out;
    for (idx_t r = 0; r < n; ++r) {
        out.push_back(chunk.data[0].GetValue(r).ToString());
    }
    return out;
}

} // namespace

TEST(scan_convert, box_rows_of_fewer_dimensions_nest_in_lists_of_one)
{
    icm::vector<nd::array> rows;
    rows.push_back(floats({1, 2, 3, 4}, icm::shape{4}));
    rows.push_back(floats({1, 2, 3, 4, 5, 6, 7, 8}, icm::shape{2, 4}));
    rows.push_back(floats({1, 2, 3, 4, 5, 6, 7, 8}, icm::shape{2, 1, 4}));
    rows.push_back(floats({}, icm::shape{0, 4}));
    EXPECT_EQ(box_cells(std::move(rows)),
              (std::vector<std::string>{"[[[1.0, 2.0, 3.0, 4.0]]]", "[[[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]]]",
                                        "[[[1.0, 2.0, 3.0, 4.0]], [[5.0, 6.0, 7.0, 8.0]]]", "[]"}));
}

TEST(scan_convert, box_row_of_more_dimensions_is_refused_naming_the_column)
{
    icm::vector<nd::array> rows;
    rows.push_back(floats({1, 2, 3, 4}, icm::shape{4}));
    rows.push_back(floats({1, 2, 3, 4}, icm::shape{1, 1, 1, 4}));
    try {
        box_cells(std::move(rows));
        FAIL() << "no exception";
    } catch (const query_engine::scan_value_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "pg_morvenic: a sample of 4 dimensions does not fit FLOAT[][][] in column \"b\" at row 1");
    }
}

TEST(scan_convert, an_object_in_a_blob_column_is_its_json_text)
{
    icm::vector<nd::dict> meshes;
    meshes.emplace_back(icm::parse_json(R"({"triangles": [[0, 1, 2]]})"));
    meshes.emplace_back(icm::parse_json(R"({"vertices": [1.5]})"));
    const auto samples = nd::impl::make_vector_array(std::move(meshes));
    const morvenic_core::type mesh = morvenic_core::mesh_type{};
    std::shared_ptr<heimdall::column_view> column = std::make_shared<test_columns::memory_column>("m", samples, mesh);
    auto source = scan_test::make_source({column});
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {query_engine::to_logical_type(mesh)});
    chunk.SetCardinality(2);
    morvenic_scan_convert_samples(*source, 0, 0, samples, chunk.data[0], 2);
    const auto* cells = duckdb::FlatVector::GetData<duckdb::string_t>(chunk.data[0]);
    EXPECT_EQ(cells[0].GetString(), R"({"triangles":[[0,1,2]]})");
    EXPECT_EQ(cells[1].GetString(), R"({"vertices":[1.5]})");
}
