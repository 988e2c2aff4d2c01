/*
 * Checks how index descriptors, a kind paired with a category, are written to JSON and read back.
 * Writing gives an object with the category under "type" and the kind under "value". Reading is
 * lenient about unknown names, which fall back to a default, but strict about structure: a missing
 * key or a value that is not a string throws.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/index_type.hpp"

namespace {

using morvenic_core::index_category;
using morvenic_core::index_type;
using kind = morvenic_core::morvenic_index_type;

index_type read(const std::string& text)
{
    return morvenic_core::index_type_from_json(icm::parse_json(text));
}

TEST(index_type, json_form)
{
    struct case_type {
        index_type index;
        std::string text;
    };
    // The kind alone does not identify an index: inverted_index appears under text, JSON and
    // numeric categories, so the category has to survive the round trip as well.
    const std::vector<case_type> cases = {
        {{kind::inverted_index, index_category::text_index}, R"({"type":"text_index","value":"inverted_index"})"},
        {{kind::bm25, index_category::text_index}, R"({"type":"text_index","value":"bm25"})"},
        {{kind::exact_text, index_category::text_index}, R"({"type":"text_index","value":"exact_text"})"},
        {{kind::clustered, index_category::embedding_index}, R"({"type":"embedding_index","value":"clustered"})"},
        {{kind::clustered_quantized, index_category::embedding_index},
         R"({"type":"embedding_index","value":"clustered_quantized"})"},
        {{kind::pooled_quantized, index_category::embeddings_matrix_index},
         R"({"type":"embeddings_matrix_index","value":"pooled_quantized"})"},
        {{kind::inverted_index, index_category::json_index}, R"({"type":"json_index","value":"inverted_index"})"},
        {{kind::inverted_index, index_category::numeric_index}, R"({"type":"numeric_index","value":"inverted_index"})"},
        {{kind::unique, index_category::unique_index}, R"({"type":"unique_index","value":"unique"})"},
    };
    for (const auto& c : cases) {
        // The exact text is compared, so the order of the keys and the absence of spaces are part
        // of what is checked.
        EXPECT_EQ(morvenic_core::index_type_to_json(c.index).dump(), c.text);
        EXPECT_EQ(read(c.text), c.index) << c.text;
    }
    // The embeddings-matrix alternative always names its one kind.
    EXPECT_EQ(morvenic_core::index_type_to_json({kind::none, index_category::embeddings_matrix_index}).dump(),
              R"({"type":"embeddings_matrix_index","value":"pooled_quantized"})");
}

TEST(index_type, reading_fills_in_single_kind_alternatives)
{
    struct case_type {
        std::string text;
        index_type index;
    };
    // For the embedding, matrix, unique and JSON categories an unrecognised value becomes a usable
    // kind, such as "bogus" to pooled_quantized. Text and numeric indexes get none instead. An
    // unknown category is read as a text index and keeps its kind, so no_such_index with bm25 is a
    // bm25 text index.
    const std::vector<case_type> cases = {
        {R"({"type":"embedding_index","value":"none"})", {kind::clustered, index_category::embedding_index}},
        {R"({"type":"embeddings_matrix_index","value":"bogus"})",
         {kind::pooled_quantized, index_category::embeddings_matrix_index}},
        {R"({"type":"unique_index","value":"none"})", {kind::unique, index_category::unique_index}},
        {R"({"type":"text_index","value":"none"})", {kind::none, index_category::text_index}},
        {R"({"type":"numeric_index","value":"other"})", {kind::none, index_category::numeric_index}},
        {R"({"type":"json_index","value":"INVERTED"})", {kind::inverted_index, index_category::json_index}},
        {R"({"type":"no_such_index","value":"bm25"})", {kind::bm25, index_category::text_index}},
        {R"({"type":"Text_Index","value":"none"})", {kind::none, index_category::text_index}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text), c.index) << c.text;
    }
}

TEST(index_type, reading_refuses_incomplete_descriptors)
{
    // A document that is not an object, like [1], is reported in the same way as an object lacking
    // one of the two keys.
    for (const std::string text : {R"({"value":"bm25"})", R"({"type":"text_index"})", R"([1])"}) {
        try {
            (void)read(text);
            ADD_FAILURE() << "read " << text;
        } catch (const icm::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Key not found") << text;
        }
    }
    // Here the keys are present but hold a number or null, so the error comes from simdjson and
    // has a different type from the missing-key one.
    EXPECT_THROW((void)read(R"({"type":"text_index","value":3})"), simdjson::simdjson_error);
    EXPECT_THROW((void)read(R"({"type":null,"value":"bm25"})"), simdjson::simdjson_error);
}

} // namespace
