/*
 * Checks which combinations of column type, index kind and index category create_index_holder
 * accepts, and what a column is left with afterwards. Small builders make the types and index
 * requests, parameter tables pair them with expected results, and made_by turns the holder found
 * on the column into an enum value that can be compared. Other tests cover refusal messages,
 * replacement of a holder, lifetime, cache budgets, the index types a holder answers for and the
 * index a column type implies. The tests share no state: each makes its own test_column_view, and
 * a holder has to be created before it is read back from the column.
 */
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/system_resources.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder_factory.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/test_column_view.hpp"

namespace {

using morvenic::impl::clustered_index_holder;
using morvenic::impl::create_index_holder;
using morvenic::impl::embeddings_matrix_index_holder;
using morvenic::impl::implicit_index_type;
using morvenic::impl::inverted_index_holder;
using morvenic::impl::json_index_holder;
using morvenic::impl::unique_index_holder;
using morvenic_core::index_category;
using morvenic_core::index_type;
using morvenic_core::type;
using kind = morvenic_core::morvenic_index_type;
using morvenic_test::test_column_view;

// Leaving out the shape gives scalar rows; the embedding and matrix cases pass one or two
// dimensions.
type generic(nd::dtype d, icm::shape shape = {})
{
    return type::make_generic(nd::type(d, std::move(shape)));
}
// Takes the index mark as an optional because a missing mark and an explicit none are different
// inputs, and the implicit index table tries both.
type generic_indexed(nd::dtype d, std::optional<kind::type> index)
{
    return morvenic_core::generic_type{nd::type(d), morvenic_core::default_storage_format(), index};
}
type text(kind::type index = kind::none)
{
    return type::make_text(morvenic_core::compression::lz4, index);
}
type dict(kind::type index = kind::none)
{
    return morvenic_core::dict_type{index};
}
type embedding(std::int64_t size, kind::type index = kind::none)
{
    return type::make_embedding(size, nd::dtype::float32, index);
}

// Marks a single dimension as unknown while the number of dimensions stays known, as in
// {none_extent, 128}. The cases with icm::shape::dynamic() leave the whole shape unknown instead.
constexpr std::int64_t none_extent = icm::shape::unknown_extent;

// Which holder a request makes; refused when none.
enum class made { refused, text, numeric, clustered, matrix, json, unique };

// Lets a failed comparison of two made values print words in place of raw numbers.
std::ostream& operator<<(std::ostream& os, made m)
{
    // Indexed by the enumerator's value, so the order must match the enum: made::clustered is 3
    // and picks the fourth string. A new enumerator needs its name at the same position, or the
    // lookup gives a wrong name or runs past the end.
    static constexpr const char* names[] = {"refused", "text", "numeric", "clustered", "matrix", "json", "unique"};
    return os << names[static_cast<int>(m)];
}

// Tries the concrete holder classes one after another. A null holder fails each cast and ends as
// refused, and so does a holder of a class not tried here, so a new holder class needs its own
// branch.
made made_by(const std::shared_ptr<query_core::index_holder>& holder)
{
    if (const auto* inverted = dynamic_cast<const inverted_index_holder*>(holder.get())) {
        // Text and numeric indexes share one holder class, so the cast alone cannot tell them
        // apart and the target decides.
        return inverted->indexed() == inverted_index_holder::target::text ? made::text : made::numeric;
    }
    if (dynamic_cast<const clustered_index_holder*>(holder.get()) != nullptr) {
        return made::clustered;
    }
    if (dynamic_cast<const embeddings_matrix_index_holder*>(holder.get()) != nullptr) {
        return made::matrix;
    }
    if (dynamic_cast<const json_index_holder*>(holder.get()) != nullptr) {
        return made::json;
    }
    if (dynamic_cast<const unique_index_holder*>(holder.get()) != nullptr) {
        return made::unique;
    }
    return made::refused;
}

// One row of the acceptance table. The label also becomes part of the test's name, so it has to be
// unique within the table and use only letters, digits and underscores.
struct creation_case {
    std::string label;
    type column_type;
    index_type index;
    made expected;
};

// Without this operator, GoogleTest would describe a failing parameter by its raw bytes instead of
// its label.
std::ostream& operator<<(std::ostream& os, const creation_case& c)
{
    return os << c.label;
}

class index_holder_creation : public ::testing::TestWithParam<creation_case> {};

// Each row starts from a column without a holder. A refused row must throw and leave the column
// that way; an accepted row must attach a holder of the expected class, tied to this column and
// still without blocks.
TEST_P(index_holder_creation, makes_the_holder_of_the_table_or_refuses)
{
    const auto& c = GetParam();
    auto column = test_column_view::make("col", c.column_type);
    if (c.expected == made::refused) {
        EXPECT_THROW(create_index_holder(column, c.index), morvenic::invalid_index_creation);
        // The exception alone is not enough: a factory that attached the holder first and
        // validated afterwards would pass the line above and fail here.
        EXPECT_EQ(column->holder(), nullptr);
        // The remaining checks need a holder, which a refused request does not leave behind.
        return;
    }
    create_index_holder(column, c.index);
    ASSERT_NE(column->holder(), nullptr);
    EXPECT_EQ(made_by(column->holder()), c.expected);
    // The column hands its holder out as a query_core type; column() and block_count() are reached
    // through the morvenic base class, so the cast must succeed first.
    const auto* holder = dynamic_cast<const morvenic::impl::index_holder*>(column->holder().get());
    ASSERT_NE(holder, nullptr);
    // Compares pointers, so the holder has to refer to this very column and not to an equal one.
    EXPECT_EQ(holder->column(), column);
    EXPECT_EQ(holder->block_count(), 0u);
}

// This builder and the five after it fix the category and leave the kind open. That allows pairs
// that do not belong together, such as text_index(kind::pooled_quantized), which the refusal rows
// need.
index_type text_index(kind::type k)
{
    return {k, index_category::text_index};
}
index_type embedding_index(kind::type k)
{
    return {k, index_category::embedding_index};
}
index_type matrix_index(kind::type k)
{
    return {k, index_category::embeddings_matrix_index};
}
index_type json_index(kind::type k)
{
    return {k, index_category::json_index};
}
index_type numeric_index(kind::type k)
{
    return {k, index_category::numeric_index};
}
index_type unique_index(kind::type k)
{
    return {k, index_category::unique_index};
}

// Many refusals differ from an accepted row in one respect, which shows what the rule depends on.
// For the matrix index, float32 with shape {3, 4} and pooled_quantized is accepted; changing the
// kind to clustered, the dtype to float64 or the shape to {4} is refused. Some categories are
// looser about the kind: a text index may be made with none, a unique index with bm25, and an
// embedding index on an embedding column with none. When a rule changes, both its accepted and its
// refused rows need another look.
INSTANTIATE_TEST_SUITE_P(
    acceptance_table, index_holder_creation,
    ::testing::Values(
        // Text indexes: kinds 0 to 3 on text columns only.
        creation_case{"text_inverted", text(), text_index(kind::inverted_index), made::text},
        creation_case{"text_bm25", text(), text_index(kind::bm25), made::text},
        creation_case{"text_exact", text(), text_index(kind::exact_text), made::text},
        creation_case{"text_none", text(), text_index(kind::none), made::text},
        creation_case{"text_pooled", text(), text_index(kind::pooled_quantized), made::refused},
        creation_case{"text_unique_kind", text(), text_index(kind::unique), made::refused},
        creation_case{"text_on_generic", generic(nd::dtype::str), text_index(kind::inverted_index), made::refused},
        creation_case{"text_on_dict", dict(), text_index(kind::bm25), made::refused},
        // Numeric indexes: kind inverted_index on generic numbers.
        creation_case{"numeric_int64", generic(nd::dtype::int64), numeric_index(kind::inverted_index), made::numeric},
        creation_case{"numeric_float32", generic(nd::dtype::float32), numeric_index(kind::inverted_index),
                      made::numeric},
        creation_case{"numeric_bfloat16", generic(nd::dtype::bfloat16), numeric_index(kind::inverted_index),
                      made::numeric},
        creation_case{"numeric_int128", generic(nd::dtype::int128), numeric_index(kind::inverted_index), made::numeric},
        creation_case{"numeric_bool", generic(nd::dtype::boolean), numeric_index(kind::inverted_index), made::refused},
        creation_case{"numeric_str", generic(nd::dtype::str), numeric_index(kind::inverted_index), made::refused},
        creation_case{"numeric_object", generic(nd::dtype::object), numeric_index(kind::inverted_index), made::refused},
        creation_case{"numeric_bytes", generic(nd::dtype::bytes), numeric_index(kind::inverted_index), made::refused},
        creation_case{"numeric_unknown", generic(nd::dtype::unknown), numeric_index(kind::inverted_index),
                      made::refused},
        creation_case{"numeric_bm25", generic(nd::dtype::int64), numeric_index(kind::bm25), made::refused},
        creation_case{"numeric_on_text", text(), numeric_index(kind::inverted_index), made::refused},
        // Unique indexes: text, serial and generic values of a fixed width.
        creation_case{"unique_text", text(), unique_index(kind::unique), made::unique},
        creation_case{"unique_serial", type::make_serial(nd::dtype::int64), unique_index(kind::unique), made::unique},
        creation_case{"unique_bool", generic(nd::dtype::boolean), unique_index(kind::unique), made::unique},
        creation_case{"unique_any_kind", generic(nd::dtype::int32), unique_index(kind::bm25), made::unique},
        creation_case{"unique_dict", dict(), unique_index(kind::unique), made::refused},
        creation_case{"unique_generic_str", generic(nd::dtype::str), unique_index(kind::unique), made::refused},
        creation_case{"unique_generic_bytes", generic(nd::dtype::bytes), unique_index(kind::unique), made::refused},
        // Embedding indexes: embedding columns, or one fixed dimension.
        creation_case{"embedding_fixed_vector", generic(nd::dtype::float32, {128}), embedding_index(kind::clustered),
                      made::clustered},
        creation_case{"embedding_dynamic_extent", generic(nd::dtype::float32, {none_extent}),
                      embedding_index(kind::clustered), made::refused},
        creation_case{"embedding_two_dimensions", generic(nd::dtype::float32, {4, 4}), embedding_index(kind::clustered),
                      made::refused},
        creation_case{"embedding_scalar", generic(nd::dtype::float32), embedding_index(kind::clustered), made::refused},
        creation_case{"embedding_unknown_shape", generic(nd::dtype::float32, icm::shape::dynamic()),
                      embedding_index(kind::clustered), made::refused},
        creation_case{"embedding_column", embedding(0), embedding_index(kind::clustered_quantized), made::clustered},
        creation_case{"embedding_column_sized", embedding(16), embedding_index(kind::none), made::clustered},
        // Embeddings-matrix indexes: pooled_quantized over 2-d float16/float32.
        creation_case{"matrix_float16_dynamic_rows", generic(nd::dtype::float16, {none_extent, 128}),
                      matrix_index(kind::pooled_quantized), made::matrix},
        creation_case{"matrix_float32", generic(nd::dtype::float32, {3, 4}), matrix_index(kind::pooled_quantized),
                      made::matrix},
        creation_case{"matrix_other_kind", generic(nd::dtype::float32, {3, 4}), matrix_index(kind::clustered),
                      made::refused},
        creation_case{"matrix_float64", generic(nd::dtype::float64, {3, 4}), matrix_index(kind::pooled_quantized),
                      made::refused},
        creation_case{"matrix_one_dimension", generic(nd::dtype::float32, {4}), matrix_index(kind::pooled_quantized),
                      made::refused},
        creation_case{"matrix_unknown_shape", generic(nd::dtype::float32, icm::shape::dynamic()),
                      matrix_index(kind::pooled_quantized), made::refused},
        // JSON indexes: inverted_index on dict columns only.
        creation_case{"json_dict", dict(), json_index(kind::inverted_index), made::json},
        creation_case{"json_other_kind", dict(), json_index(kind::bm25), made::refused},
        creation_case{"json_on_text", text(), json_index(kind::inverted_index), made::refused}),
    [](const ::testing::TestParamInfo<creation_case>& info) { return info.param.label; });

// Pins the whole message for two refusals, because the index is not named the same way in both:
// the matrix request appears as 'EmbeddingsMatrixIndexType', the text request by its kind,
// 'clustered'.
TEST(index_holder_factory, refusal_names_column_index_and_type)
{
    const auto column_type = generic(nd::dtype::float64, {3, 4});
    auto column = test_column_view::make("vectors", column_type);
    try {
        create_index_holder(column, matrix_index(kind::pooled_quantized));
        // Reached only if no exception was thrown; without it, a request that wrongly succeeded
        // would let the test pass unnoticed.
        FAIL() << "the index was created";
    } catch (const morvenic::invalid_index_creation& e) {
        // The type's part of the message comes from to_string(), so a change in how types are
        // printed does not break this test.
        EXPECT_EQ(std::string(e.what()), "Invalid index creation for column 'vectors'. Index "
                                         "'EmbeddingsMatrixIndexType' cannot be created on type '" +
                                             column_type.to_string() + "'");
    }
    auto words = test_column_view::make("words", text());
    try {
        create_index_holder(words, text_index(kind::clustered));
        FAIL() << "the index was created";
    } catch (const morvenic::exception& e) {
        // Caught through the base class this time, so the full message must also be available to
        // callers that handle only morvenic::exception.
        EXPECT_EQ(std::string(e.what()), "Invalid index creation for column 'words'. Index 'clustered' cannot be "
                                         "created on type '" +
                                             text().to_string() + "'");
    }
}

// A refused request must leave the column as it was, so an index already in place survives a bad
// one; only a successful request swaps the holder.
TEST(index_holder_factory, a_refusal_keeps_the_held_holder_and_a_success_replaces_it)
{
    auto column = test_column_view::make("words", text());
    create_index_holder(column, text_index(kind::bm25));
    // Keeping a shared pointer to the first holder keeps it alive, so the later comparison cannot
    // be fooled by a new holder placed at the same address.
    const auto first = column->holder();
    // The request fails because a JSON index needs a dict column and this one holds text.
    EXPECT_THROW(create_index_holder(column, json_index(kind::inverted_index)), morvenic::invalid_index_creation);
    EXPECT_EQ(column->holder(), first);

    // A unique index is allowed on text, so this request succeeds, and the class of the holder
    // then shows that the text holder is gone.
    create_index_holder(column, unique_index(kind::unique));
    EXPECT_EQ(made_by(column->holder()), made::unique);
}

// The column owns its holder, so a strong reference back would form a cycle and neither would be
// freed. The test checks that the holder refers to its column weakly, and what it answers once the
// column is gone.
TEST(index_holder_factory, holders_do_not_keep_their_column_alive)
{
    auto column = test_column_view::make("ids", generic(nd::dtype::int32));
    create_index_holder(column, unique_index(kind::unique));
    // This copy of the pointer keeps the holder alive after the column, and with it the column's
    // own reference, has been destroyed.
    const auto holder = std::dynamic_pointer_cast<unique_index_holder>(column->holder());
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->column_name(), "ids");
    EXPECT_EQ(holder->value_dtype(), nd::dtype::int32);

    // Watches the column without owning it; a strong pointer here would itself keep the column
    // alive and spoil the check.
    std::weak_ptr<test_column_view> watched = column;
    // Drops the test's only strong reference, so the column can live on only if something else,
    // such as the holder, still owns it.
    column.reset();
    EXPECT_TRUE(watched.expired());
    // With the column gone the holder falls back to fixed answers: a null column, an empty name,
    // and the object dtype where it said int32 before. Code that runs after a column is dropped
    // can therefore still ask, but must expect these values.
    EXPECT_EQ(holder->column(), nullptr);
    EXPECT_EQ(holder->column_name(), "");
    EXPECT_EQ(holder->value_dtype(), nd::dtype::object);
}

// Matrix, JSON and clustered holders get a fixed share of the machine's memory, so their budgets
// can be compared exactly. The text holder's budget can only be held between limits.
TEST(index_holder_factory, reader_cache_budgets_follow_the_holder_class)
{
    // An integer division: on a machine with 16 GiB in total, the expected budget is 2 GiB.
    const auto eighth_of_total = base::total_memory() / 8;
    auto matrix = test_column_view::make("m", generic(nd::dtype::float32, {2, 2}));
    create_index_holder(matrix, matrix_index(kind::pooled_quantized));
    auto json = test_column_view::make("j", dict());
    create_index_holder(json, json_index(kind::inverted_index));
    auto vectors = test_column_view::make("v", embedding(8));
    create_index_holder(vectors, embedding_index(kind::clustered));
    for (const auto& column : {matrix, json, vectors}) {
        const auto* holder = dynamic_cast<const morvenic::impl::index_holder*>(column->holder().get());
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->cache_budget(), eighth_of_total) << column->name();
    }

    // The available memory moves; it never exceeds the total.
    auto words = test_column_view::make("w", text());
    create_index_holder(words, text_index(kind::inverted_index));
    const auto* text_holder = dynamic_cast<const morvenic::impl::index_holder*>(words->holder().get());
    ASSERT_NE(text_holder, nullptr);
    // Two bounds replace an exact value: the budget must be above zero and no larger than the
    // share given to the holders above.
    EXPECT_GT(text_holder->cache_budget(), 0u);
    EXPECT_LE(text_holder->cache_budget(), eighth_of_total);
}

// One index is created per row, then two lists are asked about: the types the column must report
// and those it must not. The second list catches a holder that answers yes too freely.
struct listing_case {
    std::string label;
    type column_type;
    index_type created;
    std::vector<index_type> listed;
    std::vector<index_type> not_listed;
};

std::ostream& operator<<(std::ostream& os, const listing_case& c)
{
    return os << c.label;
}

class index_listing : public ::testing::TestWithParam<listing_case> {};

// Asks through the column, as column_lists_index does the lookup, and compares kind and category
// as a pair: a match in only one of the two is not enough.
TEST_P(index_listing, the_holder_answers_for_its_index_types_only)
{
    const auto& c = GetParam();
    auto column = test_column_view::make("col", c.column_type);
    create_index_holder(column, c.created);
    for (const auto& index : c.listed) {
        // Prints category and kind on failure, since one row checks several index types and its
        // label does not say which one was wrong.
        EXPECT_TRUE(morvenic::impl::column_lists_index(*column, index))
            << index_category_name(index.category) << "/" << kind::to_string(index.kind);
    }
    for (const auto& index : c.not_listed) {
        EXPECT_FALSE(morvenic::impl::column_lists_index(*column, index))
            << index_category_name(index.category) << "/" << kind::to_string(index.kind);
    }
}

// The created type and the listed types can differ. A text holder made as none reports
// inverted_index and exact_text but not none itself, and a unique holder made as bm25 does not
// report (bm25, unique). The clustered holder, in contrast, keeps the kind it was made with: made
// as clustered_quantized, it denies clustered. So callers cannot assume that the type they passed
// at creation is the one that is listed.
INSTANTIATE_TEST_SUITE_P(
    holder_classes, index_listing,
    ::testing::Values(
        // A text holder answers for all three text kinds, whatever kind made it.
        listing_case{"text_made_as_bm25",
                     text(),
                     text_index(kind::bm25),
                     {text_index(kind::inverted_index), text_index(kind::bm25), text_index(kind::exact_text)},
                     {text_index(kind::none), numeric_index(kind::inverted_index), unique_index(kind::unique)}},
        listing_case{"text_made_as_none",
                     text(),
                     text_index(kind::none),
                     {text_index(kind::inverted_index), text_index(kind::exact_text)},
                     {text_index(kind::none)}},
        listing_case{"numeric",
                     generic(nd::dtype::int64),
                     numeric_index(kind::inverted_index),
                     {numeric_index(kind::inverted_index)},
                     {text_index(kind::inverted_index)}},
        listing_case{"json",
                     dict(),
                     json_index(kind::inverted_index),
                     {json_index(kind::inverted_index)},
                     {text_index(kind::inverted_index)}},
        // The unique holder lists (unique, unique) whatever kind made it.
        listing_case{"unique_made_as_bm25",
                     text(),
                     unique_index(kind::bm25),
                     {unique_index(kind::unique)},
                     {unique_index(kind::bm25), text_index(kind::bm25)}},
        listing_case{"matrix",
                     generic(nd::dtype::float16, {2, 8}),
                     matrix_index(kind::pooled_quantized),
                     {matrix_index(kind::pooled_quantized)},
                     {embedding_index(kind::pooled_quantized)}},
        listing_case{"clustered",
                     embedding(4),
                     embedding_index(kind::clustered_quantized),
                     {embedding_index(kind::clustered_quantized)},
                     {embedding_index(kind::clustered), matrix_index(kind::pooled_quantized)}}),
    [](const ::testing::TestParamInfo<listing_case>& info) { return info.param.label; });

// No index was created, so the column has no holder; the question must then be answered with false
// rather than fail.
TEST(index_holder_factory, a_column_without_holder_lists_nothing)
{
    const auto column = test_column_view::make("col", text());
    EXPECT_FALSE(morvenic::impl::column_lists_index(*column, text_index(kind::inverted_index)));
}

// An empty expected value means that the column type brings no index of its own.
struct implicit_case {
    std::string label;
    type column_type;
    std::optional<index_type> expected;
};

std::ostream& operator<<(std::ostream& os, const implicit_case& c)
{
    return os << c.label;
}

class implicit_index : public ::testing::TestWithParam<implicit_case> {};

// Comparing optionals covers both directions: an index where none is expected fails, and so does a
// missing one or one of another kind or category.
TEST_P(implicit_index, follows_the_column_type)
{
    EXPECT_EQ(implicit_index_type(GetParam().column_type), GetParam().expected);
}

// The kind none is not treated alike for all types. A plain text or dict column and a generic
// column marked none imply no index, while a plain embedding column still implies one, (none,
// embedding_index). The acceptance table has a matching row in which an embedding column takes an
// index of kind none. For the other marked types the kind is carried over and the column type
// picks the category: dict gives json_index, generic gives numeric_index.
INSTANTIATE_TEST_SUITE_P(
    column_types, implicit_index,
    ::testing::Values(implicit_case{"text_plain", text(), std::nullopt},
                      implicit_case{"text_bm25", text(kind::bm25), text_index(kind::bm25)},
                      implicit_case{"dict_plain", dict(), std::nullopt},
                      implicit_case{"dict_inverted", dict(kind::inverted_index), json_index(kind::inverted_index)},
                      implicit_case{"embedding_plain", embedding(8), embedding_index(kind::none)},
                      implicit_case{"embedding_clustered", embedding(8, kind::clustered),
                                    embedding_index(kind::clustered)},
                      implicit_case{"generic_unmarked", generic_indexed(nd::dtype::int64, std::nullopt), std::nullopt},
                      implicit_case{"generic_marked_none", generic_indexed(nd::dtype::int64, kind::none), std::nullopt},
                      implicit_case{"generic_marked_inverted", generic_indexed(nd::dtype::int64, kind::inverted_index),
                                    numeric_index(kind::inverted_index)},
                      implicit_case{"serial", type::make_serial(nd::dtype::int64), std::nullopt}),
    [](const ::testing::TestParamInfo<implicit_case>& info) { return info.param.label; });

} // namespace
