#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "heimdall/dataset_view.hpp"
#include "heimdall/exceptions.hpp"
#include "memory_dataset.hpp"

namespace {

using heimdall_test::int_column;
using heimdall_test::memory_column;
using heimdall_test::memory_dataset;

std::shared_ptr<memory_dataset> dataset_of(const std::vector<std::pair<std::string, std::size_t>>& columns)
{
    std::vector<std::shared_ptr<memory_column>> list;
    for (const auto& [name, rows] : columns) {
        list.push_back(int_column(name, std::vector<std::int64_t>(rows, 1)));
    }
    return std::make_shared<memory_dataset>(std::move(list));
}

TEST(dataset_view, size_is_the_longest_column_and_length_the_shortest)
{
    struct case_type {
        std::vector<std::size_t> lengths;
        std::int64_t size;
        std::int64_t length;
    };
    const std::vector<case_type> cases = {
        {{5, 7, 7}, 7, 5}, {{}, 0, 0}, {{7, 5, 5}, 7, 5}, {{3}, 3, 3}, {{0, 4}, 4, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::size_t>> columns;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            columns.emplace_back("c" + std::to_string(i), c.lengths[i]);
        }
        const auto view = dataset_of(columns);
        const heimdall::dataset_view& base = *view;
        EXPECT_EQ(base.size(), c.size);
        EXPECT_EQ(heimdall::dataset_length(base), c.length);
    }
}

TEST(dataset_view, default_schema_follows_column_order)
{
    auto text = std::make_shared<memory_column>("b", morvenic_core::type::make_text(), std::vector<std::int64_t>{});
    const auto view = std::make_shared<memory_dataset>(
        std::vector<std::shared_ptr<memory_column>>{int_column("a", {1, 2}), text, int_column("a", {3})});

    const auto schema = view->schema();
    ASSERT_EQ(schema->size(), 3u);
    const std::vector<std::string> names = {"a", "b", "a"};
    std::size_t i = 0;
    for (const auto& definition : *schema) {
        EXPECT_EQ(definition.name, names[i]);
        EXPECT_EQ(definition.id, 0);
        EXPECT_FALSE(definition.default_value.has_value());
        EXPECT_EQ(definition.type, view->get_column_view(static_cast<std::int32_t>(i))->type());
        ++i;
    }
    // Of two definitions with one name, the first in column order is found.
    EXPECT_EQ(schema->find("b").type, morvenic_core::type::make_text());
    EXPECT_EQ(schema->find("a").type, (*schema)[0].type);
    EXPECT_EQ(schema->to_string(), "a: int64\nb: text (compression=lz4)\na: int64\n");
}

TEST(dataset_view, schema_lookup_of_a_missing_name_names_it)
{
    const auto view = dataset_of({{"a", 1}});
    const auto schema = view->schema();
    for (const std::string name : {"x", "A", "a ", ""}) {
        try {
            (void)schema->find(name);
            ADD_FAILURE() << "found " << name;
        } catch (const heimdall::column_does_not_exist& e) {
            EXPECT_EQ(std::string(e.what()), "Column '" + name + "' does not exist");
        }
    }
}

namespace {

morvenic_core::type struct_of(std::initializer_list<std::pair<std::string, morvenic_core::type>> members)
{
    morvenic_core::type_fields fields;
    for (const auto& [name, member] : members) {
        fields.add(name, member);
    }
    return morvenic_core::struct_type{std::make_shared<const morvenic_core::type_fields>(std::move(fields))};
}

} // namespace

TEST(dataset_view, struct_definitions_put_the_indented_data_type_on_following_lines)
{
    using morvenic_core::type;
    const type int32 = type::make_generic(nd::type(nd::dtype::int32));
    const type float32 = type::make_generic(nd::type(nd::dtype::float32));
    const type meta = struct_of({{"a", int32}, {"b", float32}});
    struct text_case {
        const char* name;
        type column_type;
        std::string text;
    };
    const std::vector<text_case> cases = {
        {"meta", meta, "meta:\n    a: int32\n    b: float32"},
        {"empty", struct_of({}), "empty:\n    "},
        {"nested", struct_of({{"m", meta}, {"z", int32}}),
         "nested:\n    m:\n        a: int32\n        b: float32\n    z: int32"},
        {"g", type::make_generic(meta.element_type()), "g:\n    a: int32\n    b: float32"},
        // Sequences and nullables print their nested text unindented.
        {"s", type::make_sequence(meta), "s: sequence[a: int32\nb: float32\n]"},
        {"n", type::make_text(), "n: text (compression=lz4)"},
        {"id", type::make_generic(nd::type(nd::dtype::int64)), "id: int64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((heimdall::column_definition_view{0, c.name, c.column_type, std::nullopt}.to_string()), c.text);
    }
}

TEST(dataset_view, default_metadata_is_empty)
{
    const auto view = dataset_of({{"a", 2}});
    const heimdall::dataset_view& base = *view;
    const nd::dict metadata = base.metadata();
    EXPECT_TRUE(metadata.keys().empty());
    EXPECT_FALSE(metadata.contains("a"));
}

TEST(dataset_view, writable_dataset_hands_out_one_column_object)
{
    const auto view = dataset_of({{"a", 2}, {"b", 2}});
    for (std::int32_t i = 0; i < view->columns_count(); ++i) {
        const std::shared_ptr<heimdall::column> column = view->get_column(i);
        const std::shared_ptr<heimdall::column_view> column_view = view->get_column_view(i);
        EXPECT_EQ(column_view.get(), static_cast<heimdall::column_view*>(column.get()));
    }
}

TEST(heimdall_exceptions, messages)
{
    struct case_type {
        heimdall::exception error;
        std::string text;
    };
    const std::vector<case_type> cases = {
        {heimdall::column_does_not_exist("labels"), "Column 'labels' does not exist"},
        {heimdall::column_does_not_exist(std::int64_t{3}), "Column '3' does not exist"},
        {heimdall::invalid_operation("Virtual tensor is not chunked."),
         "Invalid operation - Virtual tensor is not chunked."},
        {heimdall::invalid_operation("Can't fetch bytes of the virtual column."),
         "Invalid operation - Can't fetch bytes of the virtual column."},
        {heimdall::exception("as given"), "as given"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.error.what()), c.text);
    }
    EXPECT_THROW(throw heimdall::invalid_operation("x"), base::exception);
}

} // namespace
