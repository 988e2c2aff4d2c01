/*
 * Tests how index classes reduce to a pair of kind and category, how that pair prints, how
 * bounding box format names are read, and when a type may be made nullable. The index cases sit in
 * a table whose rows hold the converted pair beside the expected one. Refusals are tested by
 * catching the exception and comparing its message, with an explicit failure where the call
 * returns.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic_core/index_categories.hpp"
#include "morvenic_core/types/bbox_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type.hpp"

namespace {

using morvenic_core::index_category;
using morvenic_core::index_type;
using kind = morvenic_core::morvenic_index_type;

// Most rows expect the kind to come through unchanged. The exceptions are a kind of none, which a
// unique index turns into unique and an embedding index into clustered, while a numeric index
// leaves it as none.
TEST(index_categories, each_class_gives_its_category_and_keeps_its_kind)
{
    // Both pairs are built while the table is filled, so a conversion that throws fails the test
    // before any row is compared.
    struct index_case {
        const char* name;
        index_type made;
        index_type expected;
    };
    using morvenic_core::embedding_index_type;
    // For embeddings the kind can also come from a quantization: binary gives clustered_quantized,
    // and the value 0, cast to the enum to get something other than binary, falls back to
    // clustered.
    const std::vector<index_case> cases = {
        {"text",
         morvenic_core::text_index_type{kind::clustered}.to_index_type(),
         {kind::clustered, index_category::text_index}},
        {"json",
         morvenic_core::json_index_type{kind::inverted_index}.to_index_type(),
         {kind::inverted_index, index_category::json_index}},
        {"numeric",
         morvenic_core::numeric_index_type{kind::none}.to_index_type(),
         {kind::none, index_category::numeric_index}},
        {"unique of none",
         morvenic_core::make_unique_index(kind::none).to_index_type(),
         {kind::unique, index_category::unique_index}},
        {"unique of bm25",
         morvenic_core::make_unique_index(kind::bm25).to_index_type(),
         {kind::bm25, index_category::unique_index}},
        {"embedding default",
         embedding_index_type{}.to_index_type(),
         {kind::clustered, index_category::embedding_index}},
        {"embedding of none",
         embedding_index_type::from_kind(kind::none).to_index_type(),
         {kind::clustered, index_category::embedding_index}},
        {"embedding of pooled",
         embedding_index_type::from_kind(kind::pooled_quantized).to_index_type(),
         {kind::pooled_quantized, index_category::embedding_index}},
        {"binary quantization",
         embedding_index_type::from_quantization(embedding_index_type::binary).to_index_type(),
         {kind::clustered_quantized, index_category::embedding_index}},
        {"other quantization",
         embedding_index_type::from_quantization(static_cast<embedding_index_type::quantization_type>(0))
             .to_index_type(),
         {kind::clustered, index_category::embedding_index}},
        {"matrix",
         morvenic_core::embeddings_matrix_index_type{kind::pooled_quantized}.to_index_type(),
         {kind::pooled_quantized, index_category::embeddings_matrix_index}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, which would otherwise show only the two pairs.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.made, c.expected);
    }
}

TEST(index_categories, text_names_the_kind_except_for_the_embeddings_matrix)
{
    EXPECT_EQ(morvenic_core::index_type_text({kind::exact_text, index_category::text_index}), "exact_text");
    // The category decides first here: the pooled_quantized kind does not show in the text.
    EXPECT_EQ(morvenic_core::index_type_text({kind::pooled_quantized, index_category::embeddings_matrix_index}),
              "EmbeddingsMatrixIndexType");
    EXPECT_EQ(morvenic_core::index_type_text({kind::none, index_category::numeric_index}), "none");
    // The cast makes a kind outside the named ones; it has to print as unknown and not throw.
    EXPECT_EQ(morvenic_core::index_type_text({static_cast<kind::type>(9), index_category::json_index}), "unknown");
}

TEST(bbox_names, coordinate_formats_ignore_case_and_pixel_formats_do_not)
{
    EXPECT_EQ(morvenic_core::bbox_coordinate_format_from_name("LTWH"), morvenic_core::bbox_format::ltwh);
    EXPECT_EQ(morvenic_core::bbox_coordinate_format_from_name("ccwh"), morvenic_core::bbox_format::ccwh);
    // Unknown is itself an accepted name with its own enum value, unlike a name that is not
    // recognised, which throws.
    EXPECT_EQ(morvenic_core::bbox_coordinate_format_from_name("Unknown"), morvenic_core::bbox_format::unknown);
    try {
        (void)morvenic_core::bbox_coordinate_format_from_name("XYXY");
        ADD_FAILURE() << "XYXY accepted";
    } catch (const morvenic_core::unknown_bbox_type& e) {
        // The message holds the name in lower case, although XYXY was passed: it reports the
        // folded form used for the lookup.
        EXPECT_STREQ(e.what(), "The coordinate format 'xyxy' is unknown");
    }
    EXPECT_EQ(morvenic_core::bbox_pixel_format_from_name("fractional"), morvenic_core::bbox_pixel_type::fractional);
    // Pixel names are matched as given, so a capital letter is enough for a refusal, and the
    // message repeats the name with its capital.
    try {
        (void)morvenic_core::bbox_pixel_format_from_name("Pixel");
        ADD_FAILURE() << "Pixel accepted";
    } catch (const morvenic_core::unknown_bbox_type_pixel_format& e) {
        EXPECT_STREQ(e.what(), "The coordinate system pixel format 'Pixel' is unknown");
    }
}

TEST(type_factories, nullable_refuses_a_nullable_and_takes_anything_else)
{
    using morvenic_core::type;
    const type inner = type::make_generic(nd::type(nd::dtype::int32));
    const type nullable = type::make_nullable(inner);
    EXPECT_EQ(nullable.kind(), morvenic_core::type_kind::nullable);
    // The inner type is held through a pointer, so it is dereferenced to compare the types and not
    // the addresses.
    EXPECT_EQ(*nullable.get_if<morvenic_core::nullable_type>()->inner, inner);
    // A sequence is accepted; the refusal below concerns an argument that is itself nullable.
    EXPECT_NO_THROW((void)type::make_nullable(type::make_sequence(inner)));
    try {
        (void)type::make_nullable(nullable);
        ADD_FAILURE() << "nullable of nullable accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot create nullable of nullable type");
    }
}

} // namespace
