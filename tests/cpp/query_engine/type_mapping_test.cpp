/*
 * Pins the DuckDB type that to_logical_type gives for a range of column types, compared by printed
 * name. A separate test looks beneath the printed name JSON, and the last one checks that an
 * unmapped dtype raises an exception instead of falling back to some type.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "duckdb/common/exception.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/type.hpp"
#include "query_engine/scan/type_mapping.hpp"

namespace {

using morvenic_core::type;

// The default empty shape stands for a scalar column: int32 alone maps to INTEGER, while uint8
// with shape {2, 2} gains two list levels.
type generic(nd::dtype d, icm::shape shape = {})
{
    return type::make_generic(nd::type(d, std::move(shape)));
}

struct mapping_case {
    std::string label;
    type column;
    std::string engine;
};

TEST(to_logical_type, maps_every_kind_and_dtype)
{
    const auto text = type::make_text();
    const type video = morvenic_core::video_type{};
    // Dimension sizes are lost in the mapping: shape {3} gives FLOAT[], not FLOAT[3]. A dynamic
    // shape gives a single list level, and a nullable column maps like the type it wraps.
    const mapping_case cases[] = {
        {"bool", generic(nd::dtype::boolean), "BOOLEAN"},
        {"uint8", generic(nd::dtype::uint8), "UTINYINT"},
        {"uint16", generic(nd::dtype::uint16), "USMALLINT"},
        {"uint32", generic(nd::dtype::uint32), "UINTEGER"},
        {"uint64", generic(nd::dtype::uint64), "UBIGINT"},
        {"int8", generic(nd::dtype::int8), "TINYINT"},
        {"int16", generic(nd::dtype::int16), "SMALLINT"},
        {"int32", generic(nd::dtype::int32), "INTEGER"},
        {"int64", generic(nd::dtype::int64), "BIGINT"},
        {"float32", generic(nd::dtype::float32), "FLOAT"},
        {"float16 never widens to DOUBLE", generic(nd::dtype::float16), "FLOAT"},
        {"bfloat16", generic(nd::dtype::bfloat16), "FLOAT"},
        {"float64", generic(nd::dtype::float64), "DOUBLE"},
        {"str", generic(nd::dtype::str), "VARCHAR"},
        {"object one dimension", generic(nd::dtype::object, icm::shape{-1}), "JSON[]"},
        {"bytes", generic(nd::dtype::bytes), "BLOB"},
        {"int128", generic(nd::dtype::int128), "HUGEINT"},
        {"float32 one fixed dimension", generic(nd::dtype::float32, icm::shape{3}), "FLOAT[]"},
        {"uint8 two dimensions", generic(nd::dtype::uint8, icm::shape{2, 2}), "UTINYINT[][]"},
        {"dynamic shape", generic(nd::dtype::int64, icm::shape::dynamic()), "BIGINT[]"},
        {"text", text, "VARCHAR"},
        {"nullable text", type::make_nullable(text), "VARCHAR"},
        {"nullable int32", type::make_nullable(generic(nd::dtype::int32)), "INTEGER"},
        {"dict", morvenic_core::dict_type{}, "JSON"},
        {"embedding", type::make_embedding(4, nd::dtype::float32, morvenic_core::morvenic_index_type::none), "FLOAT[]"},
        {"video", video, "BLOB"},
        {"bounding box has three free dimensions",
         type::make_bounding_box(nd::type(nd::dtype::float32, icm::shape{}), std::nullopt), "FLOAT[][][]"},
        {"link to int64 stays BLOB", type::make_link(generic(nd::dtype::int64)), "BLOB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(query_engine::to_logical_type(c.column).ToString(), c.engine);
    }
}

// The alias hides the base type when the type is printed, so the id is checked apart from it: the
// values are held as text.
TEST(to_logical_type, json_is_varchar_with_alias)
{
    const auto json = query_engine::to_logical_type(morvenic_core::dict_type{});
    EXPECT_EQ(json.id(), duckdb::LogicalTypeId::VARCHAR);
    EXPECT_EQ(json.GetAlias(), "JSON");
}

TEST(to_logical_type, unknown_dtype_is_refused_with_its_name)
{
    // A try block gives access to the message. FAIL records the failure and returns, so a call
    // that does not throw cannot pass unnoticed.
    try {
        query_engine::to_logical_type(generic(nd::dtype::unknown));
        FAIL() << "no exception";
    } catch (const duckdb::NotImplementedException& e) {
        // Searched as a substring, so text around the message does not matter; its last word is
        // the dtype's name.
        EXPECT_NE(std::string(e.what()).find("Unsupported morvenic dtype for DuckDB mapping: unknown"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
