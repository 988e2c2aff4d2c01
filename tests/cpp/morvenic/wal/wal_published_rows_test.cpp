// Which column types a publish converts as an append converts them before
// it writes an entry (every type without a serial level), and of which the
// converted rows are kept for reading (every type whose conversion neither
// stores nor encodes: no media kinds, serial numbers or links that no struct
// or sequence level encloses).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvenic/wal/wal_published_rows.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/records.hpp"
#include "morvenic_core/types/type.hpp"

namespace {

namespace mc = morvenic_core;

mc::type int32()
{
    return mc::type::make_generic(nd::type(nd::dtype::int32));
}

mc::type png_image()
{
    return mc::type::make_image(nd::type(nd::dtype::uint8, 3), mc::compression::png);
}

mc::type struct_of(std::vector<std::pair<std::string, mc::type>> named)
{
    mc::type_fields fields;
    for (auto& [name, field_type] : named) {
        fields.add(name, std::move(field_type));
    }
    return mc::struct_type{std::make_shared<const mc::type_fields>(std::move(fields))};
}

TEST(wal_published_rows, converts_every_type_but_serial_ones_and_keeps_what_neither_stores_nor_encodes)
{
    struct check_case {
        std::string name;
        mc::type column_type;
        bool checked;
        bool without_storing;
    };
    const std::vector<check_case> cases = {
        {"int32", int32(), true, true},
        {"text", mc::type::make_text(), true, true},
        {"nullable int32", mc::type::make_nullable(int32()), true, true},
        {"sequence of int32", mc::type::make_sequence(int32()), true, true},
        {"struct of an int32 and a text", struct_of({{"a", int32()}, {"b", mc::type::make_text()}}), true, true},
        {"struct of a link", struct_of({{"f", mc::type::make_link(png_image())}, {"k", int32()}}), true, true},
        {"sequence of structs of a link", mc::type::make_sequence(struct_of({{"f", mc::type::make_link(png_image())}})),
         true, true},
        {"sequence of links", mc::type::make_sequence(mc::type::make_link(png_image())), true, true},
        {"link", mc::type::make_link(png_image()), true, false},
        {"nullable link", mc::type::make_nullable(mc::type::make_link(png_image())), true, false},
        {"image", png_image(), true, false},
        {"sequence of images", mc::type::make_sequence(png_image()), true, false},
        {"struct of an image", struct_of({{"i", png_image()}}), true, false},
        {"serial", mc::type::make_serial(nd::dtype::int64), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morvenic::impl::checked_when_published(c.column_type), c.checked) << c.name;
        EXPECT_EQ(morvenic::impl::converts_without_storing(c.column_type), c.without_storing) << c.name;
    }
}

} // namespace
