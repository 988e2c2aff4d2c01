/*
 * Checks, case by case, which storage layout choose_datafile_format picks from an element type,
 * two compression codes and the sequence flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "morvenic_core/datafile/datafile_format_choice.hpp"

namespace {

using namespace morvenic_core;

nd::type struct_type()
{
    nd::type_schema fields;
    fields.add("x", nd::type(nd::dtype::float32, icm::shape()));
    return nd::type(nd::make_schema_scalar(std::move(fields)));
}

struct choice_case {
    std::string name;
    nd::type type;
    std::uint8_t sample_compression;
    std::uint8_t chunk_compression;
    bool is_sequence;
    datafile_format expected;
};

TEST(datafile_format_choice, follows_the_element_type_and_the_settings)
{
    const nd::type scalar_int(nd::dtype::int64, icm::shape());
    const nd::type object(nd::dtype::object, icm::shape());
    const nd::type image(nd::dtype::uint8, icm::shape{-1, -1, 3});
    const nd::type dynamic(nd::dtype::int32, icm::shape::dynamic());
    const nd::type schema = struct_type();
    constexpr std::uint8_t png = 1;
    constexpr std::uint8_t lz4 = 10;
    // Without compression the fixed-shape scalar stays in the first layout, while object, struct,
    // open-dimension and dynamic types go to v2; a single compression code is enough to bring
    // object or image back. Sequences get the sequence format, except for structs, which use the
    // other two layouts. Mind the argument order: the chooser takes the sample code before the
    // chunk code, but the formats list the chunk code first, so png samples alone give {image, 0,
    // png, false}.
    const std::vector<choice_case> cases = {
        {"scalar without compressions", scalar_int, 0, 0, false, chunk_datafile_format{scalar_int, 0, 0, false}},
        {"object without compressions", object, 0, 0, false, chunk_datafile_format_v2{object}},
        {"object with lz4 chunks", object, 0, lz4, false, chunk_datafile_format{object, lz4, 0, false}},
        {"image with png samples", image, png, 0, false, chunk_datafile_format{image, 0, png, false}},
        {"image without compressions", image, 0, 0, false, chunk_datafile_format_v2{image}},
        {"dynamic shape without dimensions", dynamic, 0, 0, false, chunk_datafile_format_v2{dynamic}},
        {"struct without compressions", schema, 0, 0, false, chunk_datafile_format_v2{schema}},
        {"image sequence", image, 0, 0, true, chunk_datafile_sequence_format{image, 0, 0, true}},
        {"compressed image sequence", image, png, lz4, true, chunk_datafile_sequence_format{image, lz4, png, true}},
        {"scalar sequence", scalar_int, 0, 0, true, chunk_datafile_sequence_format{scalar_int, 0, 0, true}},
        {"struct sequence without compressions", schema, 0, 0, true, chunk_datafile_format_v2{schema}},
        {"struct sequence with lz4 chunks", schema, 0, lz4, true, chunk_datafile_format{schema, lz4, 0, true}},
    };
    // The case name is streamed into the failure message, as the compared formats alone would not
    // say which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(choose_datafile_format(c.type, c.sample_compression, c.chunk_compression, c.is_sequence), c.expected)
            << c.name;
    }
}

} // namespace
