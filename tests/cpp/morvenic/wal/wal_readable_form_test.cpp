// Which staged values the read overlay brings into their stored form: those
// holding a nullable level, unless converting them would write linked data
// (a link that no struct or sequence level encloses).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvenic/wal/wal_readable_form.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/records.hpp"
#include "morvenic_core/types/type.hpp"

namespace {

namespace mc = morvenic_core;

mc::type int32()
{
    return mc::type::make_generic(nd::type(nd::dtype::int32));
}

mc::type image_link()
{
    // Bare, so nothing encloses the link; the cases wrap it in a struct or a sequence where they
    // need an enclosing level.
    return mc::type::make_link(mc::type::make_image(nd::type(nd::dtype::uint8, 3), mc::compression::png));
}

// Takes the list by value so that the field types can be moved out of it; the finished fields are
// then shared as constant.
mc::type struct_of(std::vector<std::pair<std::string, mc::type>> named)
{
    mc::type_fields fields;
    for (auto& [name, field_type] : named) {
        fields.add(name, std::move(field_type));
    }
    return mc::struct_type{std::make_shared<const mc::type_fields>(std::move(fields))};
}

TEST(wal_readable_form, converts_nullable_levels_unless_a_conversion_would_write_linked_data)
{
    struct form_case {
        std::string name;
        mc::type column_type;
        bool converted;
    };
    // Both conditions have to hold. "struct of a link and an int32" has an enclosed link but no
    // nullable level, so it stays as it is. "nullable link" has the level, but nothing encloses
    // the link, so converting would write its data. Put inside a struct, the same nullable link is
    // converted. In "nullable struct of a link" the nullable level is outermost, yet the struct
    // still encloses the link, so the answer is yes. The last case shows that a nullable level is
    // found at any depth of nested structs.
    const std::vector<form_case> cases = {
        {"int32", int32(), false},
        {"nullable int32", mc::type::make_nullable(int32()), true},
        {"link", image_link(), false},
        {"nullable link", mc::type::make_nullable(image_link()), false},
        {"sequence of links", mc::type::make_sequence(image_link()), false},
        {"struct of a link and an int32", struct_of({{"f", image_link()}, {"k", int32()}}), false},
        {"struct of a link and a nullable", struct_of({{"f", image_link()}, {"n", mc::type::make_nullable(int32())}}),
         true},
        {"struct of a nullable link", struct_of({{"f", mc::type::make_nullable(image_link())}}), true},
        {"sequence of structs of a link and a nullable",
         mc::type::make_sequence(struct_of({{"f", image_link()}, {"n", mc::type::make_nullable(int32())}})), true},
        {"nullable struct of a link", mc::type::make_nullable(struct_of({{"f", image_link()}})), true},
        {"struct of a struct of a nullable",
         struct_of({{"s", struct_of({{"n", mc::type::make_nullable(int32())}})}, {"k", int32()}}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morvenic::impl::reads_stored_form(c.column_type), c.converted) << c.name;
    }
}

} // namespace
