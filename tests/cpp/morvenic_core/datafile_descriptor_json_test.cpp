/*
 * Checks how a datafile descriptor is turned into JSON text and back, and what the datafile
 * constructors store. The writing tests build datafiles from meta() and a header info and compare
 * the dumped text character by character, so member order counts. The reading tests pass text
 * through icm::parse_json and datafile_from_json and look at the resulting fields, for short keys,
 * long keys and a first form that keeps its layout under "format". Refusals come in two kinds: a
 * missing key raises icm::exception, a bad value raises simdjson_error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace {

using namespace morvenic_core;

const nd::type element_type(nd::dtype::float32, icm::shape{-1});
const datafile_format v2_format = chunk_datafile_format_v2{element_type};

// The timestamp differs from run to run, which does no harm: the descriptor text carries no
// modification time, so the expected strings stay fixed.
storage::resource_meta meta(std::string path, std::uint64_t size, std::string etag)
{
    return storage::resource_meta{std::move(path), size, std::chrono::system_clock::now(), std::move(etag)};
}

// Non-zero counters make these statistics count as present, so they appear under "cs"; the
// all-zero column_statistics{} used below is left out of the text.
column_statistics some_statistics()
{
    column_statistics s;
    s.null_count = 2;
    s.total_bytes = 400;
    s.row_count = 12;
    s.min_value = -1.5;
    s.max_value = 8.0;
    return s;
}

std::string format_json(const datafile_format& f)
{
    return datafile_format_to_json(f).dump();
}

struct descriptor_case {
    datafile file;
    std::string expected;
};

TEST(datafile_descriptor_json, writes_members_in_order_and_only_when_needed)
{
    // The nested format and statistics texts come from their own writers, so a change in either
    // leaves these expectations valid and the test watches only the descriptor's own members.
    const std::string f = format_json(v2_format);
    const std::string stats = column_statistics_to_json(some_statistics()).dump();
    // After the format come the row count, then optional statistics, then an optional byte offset
    // and length. In the second case offset 0 with length 500 writes both "fo" and "fl", while the
    // last case, with 0 and 0, writes neither. A dynamic shape is written as [-2], a shape without
    // dimensions as [].
    const std::vector<descriptor_case> cases = {
        {datafile(meta("col/ab/x1", 2048, "e1"), nd::header_info(icm::shape{12, 4}, 96, true, false), v2_format, 12),
         fmt::format(R"({{"p":"col/ab/x1","c":"e1","f2":{},"s":12,"b":2048,"st":true,"hs":false,"h":96,)"
                     R"("sh":[12,4]}})",
                     f)},
        {datafile(meta("p", 1, ""), nd::header_info(icm::shape::dynamic(), 0, false, true), v2_format, 3, 0, 500),
         fmt::format(R"({{"p":"p","c":"","f2":{},"s":3,"b":1,"st":false,"hs":true,"h":0,"sh":[-2],)"
                     R"("fo":0,"fl":500}})",
                     f)},
        {datafile(meta("q", 9, "k"), nd::header_info(), v2_format, 2, some_statistics(), 7, 9),
         fmt::format(R"({{"p":"q","c":"k","f2":{},"s":2,"b":9,"st":false,"hs":false,"h":0,"sh":[],"cs":{},)"
                     R"("fo":7,"fl":9}})",
                     f, stats)},
        // Statistics whose counters are all zero count as absent.
        {datafile(meta("r", 9, "k"), nd::header_info(), v2_format, 2, column_statistics{}, 0, 0),
         fmt::format(R"({{"p":"r","c":"k","f2":{},"s":2,"b":9,"st":false,"hs":false,"h":0,"sh":[]}})", f)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(datafile_to_json(c.file).dump(), c.expected);
    }
}

// The modification time and the sequence record are not part of the text, so they come back as 0
// and null; the other fields compared here must survive unchanged.
TEST(datafile_descriptor_json, round_trips_every_written_field)
{
    auto record = std::make_unique<nd::sequence_record>();
    record->version = "4.7.4";
    // The row count 2147483647 is 2^31 - 1, the largest that is accepted; the refusal test below
    // uses one more. The three files also use three different layouts, since the format is nested
    // in the descriptor.
    const std::vector<datafile> files = {
        datafile(meta("a/b", 77, "etag"),
                 nd::header_info(icm::shape{3, 224, 224, 1}, 40, true, true, std::move(record)),
                 chunk_datafile_sequence_format{element_type, 10, 0, true}, 3, some_statistics(), 100, 77),
        datafile(meta("c", 5, "z"), nd::header_info(icm::shape{2}, 0, false, false),
                 chunk_datafile_format{element_type, 0, 1, false}, 2147483647),
        datafile(meta("v.mp4", 5, "z"), nd::header_info(), video_datafile_format{element_type, 13}, 1),
    };
    for (const auto& original : files) {
        const std::string text = datafile_to_json(original).dump();
        const datafile back = datafile_from_json(icm::parse_json(text));
        EXPECT_EQ(back->path, original->path);
        EXPECT_EQ(back->checksum, original->checksum);
        EXPECT_EQ(back->bytes, original->bytes);
        EXPECT_EQ(back->size, original->size);
        EXPECT_EQ(back->shape, original->shape);
        EXPECT_EQ(back->header_size, original->header_size);
        EXPECT_EQ(back->is_static, original->is_static);
        EXPECT_EQ(back->has_schema, original->has_schema);
        EXPECT_EQ(back->format, original->format);
        EXPECT_EQ(back->statistics, original->statistics);
        EXPECT_EQ(back->file_offset, original->file_offset);
        EXPECT_EQ(back->file_length, original->file_length);
        EXPECT_EQ(back->last_modified, 0);
        EXPECT_EQ(back->sequence, nullptr);
        // Writing the descriptor again must give the same text, which shows that what is lost on
        // reading has no effect on the output.
        EXPECT_EQ(datafile_to_json(back).dump(), text);
    }
}

TEST(datafile_descriptor_json, reads_minimal_long_key_and_shape_forms)
{
    const std::string f = format_json(v2_format);
    // Leaves out the row count, schema flag, statistics and byte range, which must then read as 0,
    // false, absent and 0 with length 0. An empty "sh" array means zero dimensions, which is not
    // the same as a dynamic shape.
    const datafile minimal = datafile_from_json(
        icm::parse_json(fmt::format(R"({{"p":"x","c":"y","b":10,"f2":{},"st":false,"h":4,"sh":[]}})", f)));
    EXPECT_EQ(minimal->size, 0);
    EXPECT_FALSE(minimal->has_schema);
    EXPECT_FALSE(minimal.has_statistics());
    EXPECT_EQ(minimal->file_offset, 0u);
    EXPECT_EQ(minimal->file_length, 0u);
    EXPECT_EQ(minimal->shape.ndim(), 0u);
    EXPECT_FALSE(minimal->shape.is_dynamic());

    // Long names replace the short ones here, and the unknown member is skipped without an error.
    // The range 3 + 8 = 11 goes past the stated 10 bytes and is still accepted, so reading does
    // not hold the two against each other.
    const datafile long_keys = datafile_from_json(icm::parse_json(
        fmt::format(R"({{"path":"x","checksum":"y","bytes":10,"size":5,"formatV2":{},"isStatic":true,"headerSize":4,)"
                    R"("shape":[-2],"hasSchema":true,"fileOffset":3,"fileLength":8,"unknown":1}})",
                    f)));
    EXPECT_EQ(long_keys->size, 5);
    EXPECT_TRUE(long_keys->is_static);
    EXPECT_TRUE(long_keys->has_schema);
    EXPECT_TRUE(long_keys->shape.is_dynamic());
    EXPECT_EQ(long_keys->file_offset, 3u);
    EXPECT_EQ(long_keys->file_length, 8u);

    const datafile many_dims = datafile_from_json(
        icm::parse_json(fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":0,"sh":[3,224,224,1]}})", f)));
    EXPECT_EQ(many_dims->shape, (icm::shape{3, 224, 224, 1}));
    // A "sh" that is not an array gives no dimensions instead of an error, unlike an array with a
    // string in it, which the refusal test expects to throw.
    const datafile not_an_array = datafile_from_json(
        icm::parse_json(fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":0,"sh":5}})", f)));
    EXPECT_EQ(not_an_array->shape.ndim(), 0u);
}

TEST(datafile_descriptor_json, reads_the_first_form)
{
    // In this form the element type sits beside "format" rather than inside it, and "is":true
    // turns the chunk layout into the sequence format. The strategy's 100 has no place in the
    // result. "st" and "h" are ignored: the file stays non-static with header size 0 although the
    // text says true and 9.
    const std::string text = fmt::format(
        R"({{"size":10,"path":"P","checksum":"K","bytes":2048,"format":{{"t":"chunk","s":{{"t":"r","d":100}},)"
        R"("d":{{"c":"lz4","s":null,"is":true}}}},"t":{},"st":true,"h":9}})",
        nd_type_to_json(element_type).dump());
    const datafile file = datafile_from_json(icm::parse_json(text));
    EXPECT_EQ(file->format, datafile_format(chunk_datafile_sequence_format{element_type, 10, 0, true}));
    EXPECT_EQ(file->size, 10);
    EXPECT_EQ(file->bytes, 2048u);
    EXPECT_EQ(file->header_size, 0);
    EXPECT_FALSE(file->is_static);

    // Without "is" the result is the plain chunk format, and the element type is accepted under
    // "type" as well as "t". The absent "size" is no error.
    const std::string plain =
        fmt::format(R"({{"path":"P","checksum":"K","bytes":1,"format":{{"t":"chunk","s":{{"t":"b","d":100}},)"
                    R"("d":{{"c":null,"s":"png"}}}},"type":{}}})",
                    nd_type_to_json(element_type).dump());
    EXPECT_EQ(datafile_from_json(icm::parse_json(plain))->format,
              datafile_format(chunk_datafile_format{element_type, 0, 1, false}));

    // The same strategy and layout shape reads well as a video column, but a descriptor in this
    // form cannot describe a video file, so the read ends in bad_variant_access.
    const std::string video =
        fmt::format(R"({{"path":"P","checksum":"K","bytes":1,"format":{{"t":"video","s":{{"t":"r","d":1}},)"
                    R"("data":{{"compression":"mp4","type":{}}}}},"t":{}}})",
                    nd_type_to_json(element_type).dump(), nd_type_to_json(element_type).dump());
    EXPECT_THROW((void)datafile_from_json(icm::parse_json(video)), std::bad_variant_access);
}

TEST(datafile_descriptor_json, refuses_missing_keys_wrong_types_and_out_of_range_counts)
{
    const std::string f = format_json(v2_format);
    // Members are spliced in right after "sh":[], so a non-empty argument has to begin with a
    // comma.
    const auto with = [&](const std::string& members) {
        return fmt::format(R"({{"p":"x","c":"y","b":1,"st":false,"h":0,"sh":[]{}}})", members);
    };
    const std::vector<std::string> missing = {
        with(""),                      // no format of either form
        with(R"(,"f":{"t":"chunk"})"), // the short first-form key alone selects the current form
        fmt::format(R"({{"c":"y","b":1,"f2":{},"st":false,"h":0,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"h":0,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":0}})", f),
    };
    for (const auto& text : missing) {
        try {
            (void)datafile_from_json(icm::parse_json(text));
            // Reached when the text was read without an exception; the failure is recorded and the
            // loop goes on to the remaining texts.
            ADD_FAILURE() << text;
        } catch (const icm::exception& e) {
            EXPECT_STREQ(e.what(), "Key not found") << text;
        }
    }
    // The required keys are present in every text, so the error must come from a value. The header
    // size 4294967296 is 2^32, which cut to 32 bits would turn into a plausible 0. In the last
    // text the offset is 2^64 - 1, so adding the length 1 would wrap the end of the range to 0.
    const std::vector<std::string> wrong = {
        fmt::format(R"({{"p":1,"c":"y","b":1,"f2":{},"st":false,"h":0,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":"1","f2":{},"st":false,"h":0,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":0,"h":0,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":0,"sh":["a"]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":-1,"f2":{},"st":false,"h":0,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":0,"sh":[],"fo":-3,"fl":1}})", f),
        // Counts that do not fit 31 bits are refused rather than cut.
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":4294967296,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":-1,"sh":[]}})", f),
        fmt::format(R"({{"p":"x","s":2147483648,"c":"y","b":1,"f2":{},"st":false,"h":0,"sh":[]}})", f),
        // A byte range that ends past 2^64.
        fmt::format(R"({{"p":"x","c":"y","b":1,"f2":{},"st":false,"h":0,"sh":[],)"
                    R"("fo":18446744073709551615,"fl":1}})",
                    f),
    };
    for (const auto& text : wrong) {
        EXPECT_THROW((void)datafile_from_json(icm::parse_json(text)), simdjson::simdjson_error) << text;
    }
}

TEST(datafile_record, constructors_widen_the_row_count_and_take_storage_metadata)
{
    // last_modified counts nanoseconds since the clock's epoch, so this number must come back
    // unchanged. The conversion compiles only where the system clock's own duration is at least as
    // fine as nanoseconds.
    const auto when = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1234567890123));
    const datafile file(storage::resource_meta{"p", 10, when, "e"}, nd::header_info(), v2_format, 42, 5, 6);
    EXPECT_EQ(file->last_modified, 1234567890123);
    EXPECT_EQ(file->checksum, "e");
    EXPECT_EQ(file->bytes, 10u);
    EXPECT_EQ(file->size, 42);
    EXPECT_EQ(file.row_count(), 42);
    const datafile copy = file;
    EXPECT_EQ(copy.record(), file.record());
    EXPECT_FALSE(datafile());
}

} // namespace
