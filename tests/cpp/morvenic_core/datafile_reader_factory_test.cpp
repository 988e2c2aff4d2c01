/*
 * Checks how a datafile's record leads to its reader: the format and the layout flags pick the
 * class, and compression sets the memory estimate and the first access mode. Records are mostly
 * made up by the record helper with no object behind them, which works because making a reader
 * reads nothing. The last test writes a real object into the same memory store that the fixture
 * reads from, and opens it through the factory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "datafile_reader_test_support.hpp"
#include "datafile_test_support.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_dynamic.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_static.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_struct.hpp"
#include "morvenic_core/datafile/chunk_datafile_sequence_format_reader.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "morvenic_core/datafile/video_datafile_reader.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/eval.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace {

using namespace morvenic_core;
using datafile_test::await;

// Compression codes for the formats below. In the chunk and sequence formats the second argument
// applies to whole chunks and the third to single samples, with 0 for no compression.
constexpr std::uint8_t png = 1;
constexpr std::uint8_t jpeg = 3;
constexpr std::uint8_t lz4 = 10;
constexpr std::uint8_t zstd = 18;

nd::type struct_type()
{
    nd::type_schema fields;
    fields.add("x", nd::type(nd::dtype::float32, icm::shape()));
    return nd::type(nd::make_schema_scalar(std::move(fields)));
}

// A record of `bytes` bytes, or of the range [offset, offset + length) of
// such an object.
datafile record(const datafile_format& format, std::uint64_t bytes, bool is_static = false, bool has_schema = false,
                std::uint64_t offset = 0, std::uint64_t length = 0)
{
    // Rows, shape and header size are the same for each record, so tests vary only the format, the
    // object's bytes, the flags and the range. The 4 passed after the format is the row count that
    // v.rows() returns.
    return datafile(storage::resource_meta{"df/object", bytes, {}, "etag"},
                    nd::header_info(icm::shape{4, 2}, 40, is_static, has_schema), format, 4, offset, length);
}

class datafile_reader_factory : public ::testing::Test {
protected:
    std::shared_ptr<datafile_reader> open(const datafile& file)
    {
        return make_datafile_reader(file->format, file, storage_);
    }

    datafile_test::with_background_queue queue_;
    std::shared_ptr<storage::memory_store> store_ = std::make_shared<storage::memory_store>();
    // Wraps a reader over store_, so store_ must be declared first: members are initialized in the
    // order of declaration. The wrapper lets a test ask which reads took place.
    std::shared_ptr<datafile_test::recording_reader> storage_ =
        std::make_shared<datafile_test::recording_reader>(std::make_shared<storage::memory_reader>(store_, ""));
};

// A null reader gives false, since dynamic_cast of a null pointer is null.
template <typename Reader>
bool is_a(const std::shared_ptr<datafile_reader>& reader)
{
    return dynamic_cast<Reader*>(reader.get()) != nullptr;
}

// For the v2 format the static flag is decisive: a record with both flags gets the static reader.
// A schema without the static flag gives the struct reader, and neither flag gives the dynamic
// one. The other formats choose their class by themselves.
TEST_F(datafile_reader_factory, the_format_and_the_layout_flags_choose_the_class)
{
    const nd::type t(nd::dtype::int32, icm::shape{2});
    const chunk_datafile_format_v2 v2{t};
    EXPECT_TRUE(is_a<chunk_datafile_reader>(open(record(chunk_datafile_format{t, 0, 0, false}, 100))));
    EXPECT_TRUE(is_a<chunk_datafile_reader_v2_static>(open(record(v2, 100, true, false))));
    EXPECT_TRUE(is_a<chunk_datafile_reader_v2_static>(open(record(v2, 100, true, true))));
    EXPECT_TRUE(
        is_a<chunk_datafile_reader_v2_struct>(open(record(chunk_datafile_format_v2{struct_type()}, 100, false, true))));
    EXPECT_TRUE(is_a<chunk_datafile_reader_v2_dynamic>(open(record(v2, 100, false, false))));
    EXPECT_TRUE(
        is_a<chunk_datafile_sequence_format_reader>(open(record(chunk_datafile_sequence_format{t, 0, 0, true}, 100))));
    const auto video = open(record(video_datafile_format{nd::type(nd::dtype::bytes, 4), 13}, 100));
    ASSERT_TRUE(is_a<video_datafile_reader>(video));
    const auto& v = dynamic_cast<const video_datafile_reader&>(*video);
    EXPECT_EQ(v.path(), "df/object");
    EXPECT_EQ(v.compression(), 13);
    EXPECT_EQ(v.rows(), 4u);
    EXPECT_FALSE(v.is_busy());
    // Making a reader reads nothing.
    EXPECT_TRUE(storage_->reads().empty());

    // A default-made format matches no reader class, and the factory answers with an exception,
    // not with a null reader.
    const datafile none = record(datafile_format{}, 100);
    EXPECT_THROW((void)open(none), std::bad_variant_access);
}

// Sample compression sets the factor: 100 for zstd, 20 for png and jpeg, also when the chunks are
// compressed too. Chunk compression alone keeps the factor at 1. The uncompressed chunk range
// counts its length, 4096, whereas the png sequence range expects 1000 * 20 = 20000, from the
// object's bytes and not the range's 100. The value 2^40 + 1 would lose its last 1 in a float,
// which has 24 bits of precision.
TEST_F(datafile_reader_factory, memory_estimates_weigh_the_stored_bytes_by_compression)
{
    struct estimate_case {
        std::string name;
        datafile file;
        std::uint64_t expected;
    };
    const nd::type t(nd::dtype::uint8, icm::shape{-1, -1, 3});
    const std::vector<estimate_case> cases = {
        // Chunk-compressed rows weigh their stored bytes until loaded, then
        // what the reader decoded.
        {"lz4 chunks", record(chunk_datafile_format{t, lz4, 0, false}, 1000000), 1000000},
        {"lz4 sequence chunks", record(chunk_datafile_sequence_format{t, lz4, 0, true}, 1000000), 1000000},
        {"zstd samples in lz4 chunks", record(chunk_datafile_format{t, lz4, zstd, false}, 1000000), 100000000},
        {"png samples", record(chunk_datafile_format{t, 0, png, false}, 1000000), 20000000},
        {"jpeg samples in zstd chunks", record(chunk_datafile_format{t, zstd, jpeg, false}, 1000000), 20000000},
        {"zstd chunks", record(chunk_datafile_format{t, zstd, 0, false}, 1000000), 1000000},
        {"zstd samples", record(chunk_datafile_format{t, 0, zstd, false}, 1000000), 100000000},
        // Without any compression a datafile weighs the bytes it stores.
        {"uncompressed", record(chunk_datafile_format{t, 0, 0, false}, 1000000), 1000000},
        {"uncompressed past a float's exact range",
         record(chunk_datafile_format{t, 0, 0, false}, (std::uint64_t{1} << 40) + 1), (std::uint64_t{1} << 40) + 1},
        {"chunk byte range", record(chunk_datafile_format{t, 0, 0, false}, 1 << 20, false, false, 8192, 4096), 4096},
        {"chunk whole object", record(chunk_datafile_format{t, 0, 0, false}, 4096), 4096},
        {"uncompressed sequence", record(chunk_datafile_sequence_format{t, 0, 0, true}, 1000), 1000},
        {"sequence byte range", record(chunk_datafile_sequence_format{t, 0, png, true}, 1000, false, false, 10, 100),
         20000},
        {"chunkV2 static", record(chunk_datafile_format_v2{t}, 1000000, true), 1000000},
        {"chunkV2 dynamic", record(chunk_datafile_format_v2{t}, 1000000), 1000000},
        {"chunkV2 struct", record(chunk_datafile_format_v2{struct_type()}, 1000000, false, true), 1000000},
        {"video", record(video_datafile_format{nd::type(nd::dtype::bytes, 4), 13}, 1000000), 1000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open(c.file)->memory_estimate(), c.expected) << c.name;
    }
}

TEST_F(datafile_reader_factory, chunk_readers_start_partial_only_without_chunk_compression)
{
    const nd::type ragged(nd::dtype::uint8, icm::shape{-1, 3});
    const auto partial = open(record(chunk_datafile_format{ragged, 0, 0, false}, 100));
    // The mode is read right after opening, before any load. Only the chunk code counts: the png
    // samples in the sequence case below still start partial. The static_cast relies on the
    // factory's choice of class, which the first test checks.
    EXPECT_EQ(static_cast<chunk_datafile_reader&>(*partial).mode(), chunk_access_mode::partial);
    const auto whole = open(record(chunk_datafile_format{ragged, lz4, 0, false}, 100));
    EXPECT_EQ(static_cast<chunk_datafile_reader&>(*whole).mode(), chunk_access_mode::whole_chunk);
    const auto sequence_partial = open(record(chunk_datafile_sequence_format{ragged, 0, png, true}, 100));
    EXPECT_EQ(static_cast<chunk_datafile_sequence_format_reader&>(*sequence_partial).mode(),
              chunk_access_mode::partial);
    const auto sequence_whole = open(record(chunk_datafile_sequence_format{ragged, zstd, 0, true}, 100));
    EXPECT_EQ(static_cast<chunk_datafile_sequence_format_reader&>(*sequence_whole).mode(),
              chunk_access_mode::whole_chunk);
    EXPECT_EQ(impl::initial_chunk_access_mode(0), chunk_access_mode::partial);
    EXPECT_EQ(impl::initial_chunk_access_mode(zstd), chunk_access_mode::whole_chunk);
}

// Both conditions must hold. One extent of -1 is enough to fail, and text, object and bytes fail
// even as scalars, whose shape has nothing that varies. An unknown type and a struct are not
// static either.
TEST(datafile_reader_factory_rules, static_element_types_have_a_plain_dtype_and_fixed_extents)
{
    struct static_case {
        std::string name;
        nd::type type;
        bool expected;
    };
    const std::vector<static_case> cases = {
        {"float32 scalar", nd::type(nd::dtype::float32, icm::shape()), true},
        {"uint8 image", nd::type(nd::dtype::uint8, icm::shape{32, 32, 3}), true},
        {"bool", nd::type(nd::dtype::boolean, icm::shape{4}), true},
        {"varying height", nd::type(nd::dtype::uint8, icm::shape{-1, 3}), false},
        {"dynamic shape", nd::type(nd::dtype::int32, icm::shape::dynamic()), false},
        {"text", nd::type(nd::dtype::str, icm::shape()), false},
        {"object", nd::type(nd::dtype::object, icm::shape()), false},
        {"bytes", nd::type(nd::dtype::bytes, icm::shape()), false},
        {"unknown", nd::type(), false},
        {"struct", struct_type(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(impl::is_static_element_type(c.type), c.expected) << c.name;
    }
}

TEST_F(datafile_reader_factory, a_written_chunk_v2_datafile_reads_back_through_the_factory)
{
    const nd::type type(nd::dtype::int32, icm::shape{3});
    std::vector<std::int32_t> values(12);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // With value i * 3 at index i, each element tells its own position. Row 3 starts at index
        // 9, so its element 2 is index 11 and must read 33.
        values[i] = static_cast<std::int32_t>(i * 3);
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(values.data());
    const nd::array rows =
        nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(raw, values.size() * 4)),
                         icm::shape{4, 3}, nd::dtype::int32);
    // The writer shares store_ with the fixture's reader, which is how the object written here can
    // be found when it is opened.
    auto writer =
        std::make_shared<chunk_datafile_writer_v2>(std::make_shared<storage::memory_writer>(store_, ""), "", type);
    datafile_header header = await(writer->write(rows));
    const datafile file(std::move(header.meta), std::move(header.info), chunk_datafile_format_v2{type}, 4);
    const auto reader = open(file);
    // The record takes its layout flags from the header the writer returned, not from the test. An
    // int32 row of fixed shape {3} must therefore have been marked static by the writer.
    ASSERT_TRUE(is_a<chunk_datafile_reader_v2_static>(reader));
    const nd::array row = await(reader->value(3));
    EXPECT_EQ(row.shape(), (icm::shape{3}));
    EXPECT_EQ(row.value<std::int32_t>(2), 33);
    EXPECT_EQ(await(reader->all_values()).shape(), (icm::shape{4, 3}));
}

} // namespace
