/*
 * Exercises the JSON reader and writer for column types, their element types and their storage
 * formats. The helper read parses text into a type and written dumps a type to text, so a test can
 * compare types, exact documents, or a document with its own rewriting. The reader accepts long
 * and short key names, fills in defaults and maps aliases, while the writer uses one fixed
 * spelling. Warnings are gathered by captured_log, which must be alive before the read that logs
 * them. The last tests feed bad documents and check the exception class, and for most groups of
 * errors the exact message.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "icm/exception.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type_json.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using morvenic_core::morvenic_index_type;
using morvenic_core::type;
namespace compression = morvenic_core::compression;

// Collects what is logged while it is installed.
class captured_log {
public:
    // One logged line with its arguments unchanged, so tests can check level, logger name and text
    // separately.
    struct entry {
        int level;
        std::string logger;
        std::string text;
    };

    // The registry is handed the same shared sink that this object keeps, so lines logged
    // elsewhere become visible through entries().
    captured_log() : sink_(std::make_shared<sink>()) { base::logger_registry::add(sink_); }
    // Removal goes by the sink's name, which is the same for each instance. Keep one alive at a
    // time, as the tests do, or ending one may disturb the other.
    ~captured_log() { base::logger_registry::remove("type_json_test"); }
    // A copy would share the sink, and the first of the two to be destroyed would unregister it
    // while the other was still collecting.
    captured_log(const captured_log&) = delete;
    captured_log& operator=(const captured_log&) = delete;

    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex and later lines do not change it.
    std::vector<entry> entries() const
    {
        std::lock_guard lock(sink_->mutex);
        return sink_->entries;
    }

private:
    // The part the registry sees. It is a separate shared object so that its lifetime does not
    // hang on the captured_log alone.
    struct sink : base::logger_adapter {
        std::string name() const override { return "type_json_test"; }
        void log(int level, const std::string& logger, const std::string& text) override
        {
            // The same mutex is taken by entries(), so a line being appended is never read half
            // done.
            std::lock_guard lock(mutex);
            entries.push_back({level, logger, text});
        }
        mutable std::mutex mutex;
        std::vector<entry> entries;
    };
    std::shared_ptr<sink> sink_;
};

// Exceptions from parsing and from the type reader are not caught here; the refusal tests depend
// on seeing them unchanged.
type read(std::string_view text)
{
    return morvenic_core::type_from_json(icm::parse_json(text));
}

// The dumped text is compared byte by byte in several tests, so key order and spacing count as
// part of the format.
std::string written(const type& t)
{
    return morvenic_core::type_to_json(t).dump();
}

// Gives a scalar type with an empty shape, the default storage format and no index named, which is
// written without an "i" key.
type generic_of(nd::dtype d)
{
    return type::make_generic(nd::type(d));
}

// Fields are added in the order of the braces, and that order is what the document must show. The
// schema is filled before struct_type takes it.
type struct_of(std::initializer_list<std::pair<std::string, type>> fields)
{
    auto schema = std::make_shared<morvenic_core::type_fields>();
    for (const auto& [name, t] : fields) {
        schema->add(name, t);
    }
    return morvenic_core::struct_type{std::move(schema)};
}

// A type is written, read and written again. Matching text shows that the second writing loses
// nothing, and the equality and to_string checks catch a loss that both writings would share.
TEST(type_json, every_kind_round_trips)
{
    // Departs from the defaults in index, strategy and layout, so a reader that ignored one of
    // them and fell back to its default would be caught.
    morvenic_core::generic_type indexed{nd::type(nd::dtype::int64), morvenic_core::default_storage_format(),
                                        morvenic_index_type::unique};
    indexed.format.strategy = {500, morvenic_core::chunk_unit::rows};
    indexed.format.layout = morvenic_core::chunked_storage{compression::lz4, compression::png, true};
    // The strategy has to be one row: the reader forces that for a video layout, so another count
    // would not come back equal.
    const morvenic_core::generic_type video_format{
        nd::type(nd::dtype::bytes, 4),
        {morvenic_core::video_storage{compression::mp4, nd::type(nd::dtype::bytes, 4)},
         {1, morvenic_core::chunk_unit::rows}},
        std::nullopt};
    // "x" is added before "a" on purpose of order: a reader or writer that sorted the names would
    // change the text or the schema.
    nd::type_schema element_fields;
    element_fields.add("x", nd::type(nd::dtype::float32, icm::shape{3}));
    element_fields.add("a", nd::type(nd::dtype::str));
    const type image = type::make_image(nd::type(nd::dtype::uint8), compression::jpeg);

    struct round_trip_case {
        type t;
        // Links compare by identity, so a link read back is never equal.
        bool equal_after_reading;
    };
    // Bounding boxes appear here only with coordinates, since one without them reads back with
    // empty ones and would not be equal.
    const std::vector<round_trip_case> cases = {
        {type::make_generic(nd::type(nd::dtype::float32, icm::shape{-1, 3})), true},
        {type::make_generic(nd::type(nd::dtype::uint8, icm::shape::dynamic())), true},
        {type::make_generic(nd::type(nd::dtype::int8, icm::shape{1, 2, 3, 4, 5})), true},
        {type::make_generic(nd::type(nd::make_schema_scalar(element_fields), 1)), true},
        {indexed, true},
        {video_format, true},
        {type::make_text(compression::zstd, morvenic_index_type::bm25), true},
        {type::make_text(compression::null, morvenic_index_type::none), true},
        {morvenic_core::dict_type{}, true},
        {type::make_embedding(768, nd::dtype::float32, morvenic_index_type::clustered), true},
        {type::make_embedding(16, nd::dtype::float16, morvenic_index_type::clustered_quantized), true},
        {type::make_sequence(type::make_text()), true},
        {type::make_sequence(image), true},
        {image, true},
        {type::make_bounding_box(
             nd::type(nd::dtype::float32),
             morvenic_core::bbox_coords{morvenic_core::bbox_format::ltrb, morvenic_core::bbox_pixel_type::fractional}),
         true},
        {type::make_bounding_box(nd::type(nd::dtype::int32),
                                 morvenic_core::bbox_coords{morvenic_core::bbox_format::unknown, std::nullopt}),
         true},
        {type::make_binary_mask(compression::lz4, compression::zstd), true},
        {type::make_segment_mask(nd::type(nd::dtype::uint32), compression::png, compression::lz4), true},
        {type::make_link(image), false},
        {type::make_polygon(), true},
        {morvenic_core::class_label_type{nd::type(nd::dtype::uint32, icm::shape{-1})}, true},
        {morvenic_core::point_type{nd::dtype::int32, 3}, true},
        {type::make_video(compression::mp4), true},
        {type::make_medical(compression::nii_gz), true},
        {type::make_medical(compression::null), true},
        {type::make_audio(nd::type(nd::dtype::float32), compression::wav), true},
        {morvenic_core::mesh_type{}, true},
        {struct_of({{"b", generic_of(nd::dtype::int32)},
                    {"a", struct_of({{"inner", type::make_text()}})},
                    {"c", type::make_sequence(generic_of(nd::dtype::float64))}}),
         true},
        {morvenic_core::nullable_type{std::make_shared<const type>(generic_of(nd::dtype::int8))}, true},
        {type::make_serial(nd::dtype::uint64), true},
    };
    for (const auto& c : cases) {
        const std::string first = written(c.t);
        SCOPED_TRACE(first);
        const type back = read(first);
        EXPECT_EQ(back.kind(), c.t.kind());
        EXPECT_EQ(written(back), first);
        // The result of the comparison is itself compared, so a link that suddenly came back equal
        // would fail as well.
        EXPECT_EQ(back == c.t, c.equal_after_reading);
        EXPECT_EQ(back.to_string(), c.t.to_string());
    }
}

TEST(type_json, documents_as_written)
{
    // Kinds differ in how they write no compression: medical and chunk layouts use a JSON null,
    // while the binary mask uses the string "null". The dict case has an index set, yet its data
    // is written empty, so that index does not survive storage. Changing any of these texts
    // changes the stored format.
    const std::vector<std::pair<type, std::string>> cases = {
        {type::make_generic(nd::type(nd::dtype::float32, icm::shape{-1, 3})),
         R"({"k":"generic","d":{"t":{"t":{"d":"float32"},"s":[-1,3]},"f":{"t":"chunk","s":{"t":"b","d":8000000},)"
         R"("d":{"c":null,"s":null,"is":false}}}})"},
        {type::make_embedding(768, nd::dtype::float32, morvenic_index_type::clustered),
         R"({"k":"embedding","d":{"size":768,"dtype":"float32","index":"clustered"}})"},
        {type::make_image(nd::type(nd::dtype::uint8), compression::jpeg),
         R"({"k":"image","d":{"t":{"t":{"d":"uint8"},"s":[-1,-1,-1]},"c":"jpeg"}})"},
        {type::make_sequence(type::make_text()),
         R"({"k":"sequence","d":{"type":{"k":"text","d":{"i":"none","cc":"lz4"}}}})"},
        {morvenic_core::dict_type{morvenic_index_type::inverted_index}, R"({"k":"dict","d":{}})"},
        {type::make_medical(compression::null), R"({"k":"medical","d":{"compression":null}})"},
        {type::make_medical(compression::dcm), R"({"k":"medical","d":{"compression":"dcm"}})"},
        {type::make_binary_mask(compression::null, compression::lz4),
         R"({"k":"bmask","d":{"type":{"t":{"d":"bool"},"s":[-1,-1,-1]},"sample_compression":"null",)"
         R"("chunk_compression":"lz4"}})"},
        {type::make_link(morvenic_core::dict_type{}),
         R"({"k":"link","d":{"type":"link","subtype":{"k":"dict","d":{}}}})"},
        {morvenic_core::point_type{nd::dtype::float64, 2}, R"({"k":"point","d":{"type":"float64","dimensions":2}})"},
        {type::make_serial(nd::dtype::int32), R"({"k":"serial","d":{"dt":"int32"}})"},
        {type::make_bounding_box(nd::type(nd::dtype::float32), std::nullopt),
         R"({"k":"bbox","d":{"type":{"t":{"d":"float32"},"s":[-1,-1,-1]},"coords":{}}})"},
        {type::make_bounding_box(nd::type(nd::dtype::float32),
                                 morvenic_core::bbox_coords{std::nullopt, morvenic_core::bbox_pixel_type::pixel}),
         R"({"k":"bbox","d":{"type":{"t":{"d":"float32"},"s":[-1,-1,-1]},"coords":{"type":"pixel"}}})"},
        {struct_of({{"z", generic_of(nd::dtype::int8)}, {"a", morvenic_core::mesh_type{}}}),
         R"({"k":"struct","d":{"z":{"k":"generic","d":{"t":{"t":{"d":"int8"},"s":[]},"f":{"t":"chunk",)"
         R"("s":{"t":"b","d":8000000},"d":{"c":null,"s":null,"is":false}}}},"a":{"k":"mesh","d":{}}}})"},
        {type::make_generic(nd::type(nd::make_schema_scalar([] {
             // The schema has to be filled with add before make_schema_scalar can take it, so a
             // lambda builds it in place.
             nd::type_schema s;
             s.add("v", nd::type(nd::dtype::int16));
             return s;
         }()))),
         R"({"k":"generic","d":{"t":{"t":{"s":{"v":{"t":{"d":"int16"},"s":[]}}},"s":[]},"f":{"t":"chunk",)"
         R"("s":{"t":"b","d":8000000},"d":{"c":null,"s":null,"is":false}}}})"},
    };
    for (const auto& [t, expected] : cases) {
        EXPECT_EQ(written(t), expected);
    }
}

// Covers input the writer does not produce itself: long key names, both names at once, aliases,
// other letter case and left-out members.
TEST(type_json, reader_spellings_and_defaults)
{
    // With no members at all, text falls back to lz4 chunks and no index, and both defaults are
    // then spelled out when written.
    const type text = read(R"({"kind": "text", "data": {}})");
    EXPECT_EQ(text, type::make_text(compression::lz4, morvenic_index_type::none));
    EXPECT_EQ(written(text), R"({"k":"text","d":{"i":"none","cc":"lz4"}})");

    // The short names win at both levels: "k" makes this text and not dict, and "d" supplies zstd
    // where the empty "data" would have given lz4.
    EXPECT_EQ(read(R"({"kind": "dict", "k": "text", "data": {}, "d": {"cc": "zstd"}})"),
              type::make_text(compression::zstd));
    // Index names are accepted with a capital letter, and zlib is read as zstd.
    EXPECT_EQ(read(R"({"k": "text", "d": {"indexing": "Inverted", "chunk_compression": "zlib"}})"),
              type::make_text(compression::zstd, morvenic_index_type::inverted_index));

    // A generic type keeps whether an index was named, none included.
    const type with_none = read(R"({"k":"generic","d":{"i":"none","t":{"t":{"d":"int8"}},"f":{"t":"chunk",)"
                                R"("s":{"t":"b","d":10},"d":{"c":null,"s":null}}}})");
    // A fatal check, because the next line dereferences the same pointer.
    ASSERT_NE(with_none.get_if<morvenic_core::generic_type>(), nullptr);
    EXPECT_EQ(with_none.get_if<morvenic_core::generic_type>()->index, morvenic_index_type::none);
    EXPECT_NE(written(with_none).find(R"("i":"none")"), std::string::npos);
    EXPECT_EQ(written(generic_of(nd::dtype::int8)).find(R"("i")"), std::string::npos);
    // The type read here is a temporary, so the pointer from get_if is used within the one
    // expression and must not be kept.
    EXPECT_FALSE(read(written(generic_of(nd::dtype::int8))).get_if<morvenic_core::generic_type>()->index.has_value());

    // A recognised quantization overrides the index: with "quantized" and "bm25" together the
    // result is clustered_quantized. An index of none, an unrecognised quantization and no member
    // at all each end up as clustered, so an embedding read from these has an index in each case.
    const std::vector<std::pair<std::string, morvenic_index_type::type>> embedding_indexes = {
        {R"("index": "none")", morvenic_index_type::clustered},
        {R"("index": "bm25")", morvenic_index_type::bm25},
        {R"("quantization": "quantized", "index": "bm25")", morvenic_index_type::clustered_quantized},
        {R"("quantization": "binary_quantized")", morvenic_index_type::clustered_quantized},
        {R"("quantization": "scalar")", morvenic_index_type::clustered},
        {R"("unrelated": 1)", morvenic_index_type::clustered},
    };
    for (const auto& [members, expected] : embedding_indexes) {
        // The capital in Float32 checks that dtype names are matched without regard to case.
        const type e = read(R"({"k":"embedding","d":{"size":4,"dtype":"Float32",)" + members + "}}");
        EXPECT_EQ(e, type::make_embedding(4, nd::dtype::float32, expected)) << members;
    }

    // Only the scalar type of these element types is kept.
    EXPECT_EQ(read(R"({"k":"image","d":{"type":{"t":{"d":"uint8"},"s":[10,20,3]},"sample_compression":"jpg"}})"),
              type::make_image(nd::type(nd::dtype::uint8), compression::jpeg));
    // Both spellings are present with different values, and the short ones win: uint16 from "t"
    // and png from "c".
    EXPECT_EQ(read(R"({"k":"image","d":{"t":{"t":{"d":"uint16"}},"type":{"t":{"d":"uint8"}},"c":"png",)"
                   R"("sample_compression":"jpeg"}})"),
              type::make_image(nd::type(nd::dtype::uint16), compression::png));
    // The element type in the document is ignored, so the result equals a polygon made with no
    // arguments.
    EXPECT_EQ(read(R"({"k":"polygon","d":{"type":{"t":{"d":"int8"},"s":[1]}}})"), type::make_polygon());
    // A JSON null for a compression is read as none, although the writer spells it as the string
    // "null" for this kind; the reader takes either.
    EXPECT_EQ(read(R"({"k":"bmask","d":{"sample_compression":null,"chunk_compression":null}})"),
              type::make_binary_mask(compression::null, compression::null));
    // Without "dimensions" a point has 2.
    EXPECT_EQ(read(R"({"k":"point","d":{"type":"int16"}})"), (type(morvenic_core::point_type{nd::dtype::int16, 2})));
    EXPECT_EQ(std::get<morvenic_core::point_type>(read(R"({"k":"point","d":{"type":"int16","dimensions":3}})").value())
                  .dimensions,
              3u);

    // A generic type with a video layout is chunked by single rows.
    const type video = read(R"({"k":"generic","d":{"t":{"t":{"d":"bytes"}},"f":{"t":"video",)"
                            R"("s":{"t":"num_bytes","d":5},"d":{"compression":"mp4","type":{"t":{"d":"bytes"}}}}}})");
    // The reference points into video, which is a named object for that reason; the strategy of 5
    // bytes in the document must have been replaced.
    const auto& format = video.get_if<morvenic_core::generic_type>()->format;
    EXPECT_EQ(format.strategy.count, 1);
    EXPECT_EQ(format.strategy.unit, morvenic_core::chunk_unit::rows);

    // The reader does not refuse what the factories do.
    const type nested = read(R"({"k":"sequence","d":{"type":{"k":"sequence","d":{"type":{"k":"dict","d":{}}}}}})");
    EXPECT_TRUE(nested.get_if<morvenic_core::sequence_type>()->inner->is_sequence());
    EXPECT_EQ(read(R"({"k":"image","d":{"t":{"t":{"d":"uint8"}},"c":"lz4"}})").sample_compression(), compression::lz4);
}

TEST(type_json, compression_names)
{
    // Several names share one code, so reading is many to one: jpg and jpeg both give jpeg. A
    // document read with an alias is therefore written with another name, as zlib becomes zstd
    // below.
    const std::vector<std::pair<std::string, std::uint8_t>> cases = {
        {"null", compression::null}, {"jpg", compression::jpeg},      {"jpeg", compression::jpeg},
        {"tiff", compression::tif},  {"tif", compression::tif},       {"jpeg2000", compression::jp2},
        {"jp2", compression::jp2},   {"nii.gz", compression::nii_gz}, {"zlib", compression::zstd},
        {"zstd", compression::zstd}, {"ply", compression::ply},       {"avi", compression::avi},
    };
    for (const auto& [name, code] : cases) {
        EXPECT_EQ(morvenic_core::compression_from_name(name), code) << name;
    }
    EXPECT_EQ(written(read(R"({"k":"video","d":{"sample_compression":"mp4"}})")),
              R"({"k":"video","d":{"sample_compression":"mp4"}})");
    EXPECT_EQ(written(read(R"({"k":"text","d":{"cc":"zlib"}})")), R"({"k":"text","d":{"i":"none","cc":"zstd"}})");

    // Installed just before the read under test, so that nothing logged by the earlier reads is
    // counted.
    captured_log log;
    const type upper = read(R"({"k":"smask","d":{"type":{"t":{"d":"uint8"}},"sample_compression":"JPEG",)"
                            R"("chunk_compression":null}})");
    // Compression names are matched with case, unlike dtype names. An unknown one is not refused:
    // it becomes the unknown code with a warning.
    EXPECT_EQ(upper.sample_compression(), compression::unknown);
    const auto entries = log.entries();
    // Exactly one entry also shows that the null chunk compression beside it gives no warning.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::log_level::warning);
    EXPECT_EQ(entries[0].logger, "morvenic");
    EXPECT_EQ(entries[0].text, "unknown compression: JPEG");
}

TEST(type_json, bbox_coordinates)
{
    // The lambda returns the coordinates by value, so the result outlives the temporary type they
    // are taken from.
    const auto coords_of = [](std::string_view coords) {
        return read(R"({"k":"bbox","d":{"type":{"t":{"d":"float32"}},"coords":)" + std::string(coords) + "}}")
            .get_if<morvenic_core::bounding_box_type>()
            ->coords;
    };
    // Null and an empty array mean no coordinates, while an empty object means coordinates with
    // neither member set. An array with something in it also counts as present.
    EXPECT_FALSE(coords_of("null").has_value());
    EXPECT_FALSE(coords_of("[]").has_value());
    const auto empty = coords_of("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->mode.has_value());
    EXPECT_FALSE(empty->type.has_value());
    // The mode is lowered before it is matched, so LTWH is accepted. The pixel type is not, and
    // "Pixel" is refused further down.
    const auto full = coords_of(R"({"mode": "LTWH", "type": "fractional"})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->mode, morvenic_core::bbox_format::ltwh);
    EXPECT_EQ(full->type, morvenic_core::bbox_pixel_type::fractional);
    EXPECT_TRUE(coords_of("[1]").has_value());

    // Written without coordinates, a bbox reads back with empty ones.
    const type plain = type::make_bounding_box(nd::type(nd::dtype::float32), std::nullopt);
    // The writer gives an empty object for missing coordinates, the same text as for empty ones,
    // so the difference cannot be recovered on reading.
    const type back = read(written(plain));
    ASSERT_TRUE(back.get_if<morvenic_core::bounding_box_type>()->coords.has_value());
    EXPECT_FALSE(back == plain);
}

TEST(type_json, structs_keep_document_order_and_first_definitions)
{
    // The second "z" is a polygon and is dropped: the first definition keeps both its type and its
    // place, leaving z as dict, then a.
    const type s = read(R"({"k":"struct","d":{"z":{"k":"dict","d":{}},"a":{"k":"mesh","d":{}},)"
                        R"("z":{"k":"polygon","d":{}}}})");
    const auto fields = s.fields_in_order();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].first, "z");
    EXPECT_EQ(fields[0].second.kind(), morvenic_core::type_kind::dict);
    EXPECT_EQ(fields[1].first, "a");
    EXPECT_EQ(read(R"({"k":"struct","d":{}})").to_string(), "Empty schema");
}

TEST(nd_type_json, element_type_documents)
{
    // Reads an element type on its own, without a column type around it.
    const auto nd_read = [](std::string_view text) { return morvenic_core::nd_type_from_json(icm::parse_json(text)); };
    // The plain names int and float mean the 64-bit types. In a shape, -1 is a single dimension of
    // open length.
    EXPECT_EQ(nd_read(R"({"scalar_type":{"dtype":"int"},"shape":[2,-1]})"),
              nd::type(nd::dtype::int64, icm::shape{2, -1}));
    // A shape of just -2 means that even the number of dimensions is open, and the writer uses the
    // same mark.
    EXPECT_EQ(nd_read(R"({"t":{"d":"float"},"s":[-2]})"), nd::type(nd::dtype::float64, icm::shape::dynamic()));
    // A shape that is not an array is taken as no dimensions, the same as leaving it out.
    EXPECT_EQ(nd_read(R"({"t":{"d":"uint8"},"s":5})"), nd::type(nd::dtype::uint8));
    EXPECT_EQ(nd_read(R"({"t":{"d":"uint8"}})"), nd::type(nd::dtype::uint8));
    // A "schema" member makes the element a struct. Its fields follow the rule for struct columns:
    // document order, and the first of two equal names wins, so b stays bool and the later int8 is
    // dropped.
    const nd::type s = nd_read(R"({"t":{"schema":{"b":{"t":{"d":"bool"}},"a":{"t":{"d":"str"},"s":[3]},)"
                               R"("b":{"t":{"d":"int8"}}}}})");
    ASSERT_TRUE(s.is_struct());
    ASSERT_EQ(s.schema()->size(), 2u);
    EXPECT_EQ((*s.schema())[0].first, "b");
    EXPECT_EQ((*s.schema())[0].second, nd::type(nd::dtype::boolean));
    EXPECT_EQ((*s.schema())[1].second, nd::type(nd::dtype::str, icm::shape{3}));
    EXPECT_EQ(morvenic_core::nd_type_to_json(nd::type(nd::dtype::int8, icm::shape::dynamic())).dump(),
              R"({"t":{"d":"int8"},"s":[-2]})");

    for (const std::string_view text : {R"({"t":{"d":null}})", R"({"t":{"d":{}}})"}) {
        // Made anew in each round, so each document has to log its own single warning.
        captured_log log;
        const nd::type unknown = nd_read(text);
        EXPECT_EQ(unknown.dtype(), nd::dtype::unknown);
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u) << text;
        EXPECT_EQ(entries[0].text, "null datatype");
        EXPECT_EQ(entries[0].logger, "morvenic");
        // Written back, the unknown dtype is a null the reader accepts again.
        EXPECT_EQ(morvenic_core::nd_type_to_json(unknown).dump(), R"({"t":{"d":null},"s":[]})");
    }
}

TEST(storage_format_json, long_spellings_and_defaults)
{
    // Uses the long names and leaves out "is", which then reads as false and is written out in
    // full below.
    const auto format = morvenic_core::storage_format_from_json(
        icm::parse_json(R"({"type":"chunk","strategy":{"type":"num_rows","data":7},)"
                        R"("data":{"chunk_compression":"lz4","sample_compression":null}})"));
    // The 0 is the sample compression that a JSON null is read as.
    EXPECT_TRUE(format == (morvenic_core::storage_format{morvenic_core::chunked_storage{compression::lz4, 0, false},
                                                         {7, morvenic_core::chunk_unit::rows}}));
    EXPECT_EQ(morvenic_core::storage_format_to_json(format).dump(),
              R"({"t":"chunk","s":{"t":"r","d":7},"d":{"c":"lz4","s":null,"is":false}})");
    // The number given with the dtype is a count of dimensions, each of open length, so 1 is
    // written as the shape [-1].
    const morvenic_core::storage_format video{
        morvenic_core::video_storage{compression::mp4, nd::type(nd::dtype::bytes, 1)},
        {1, morvenic_core::chunk_unit::rows}};
    EXPECT_EQ(morvenic_core::storage_format_to_json(video).dump(),
              R"({"t":"video","s":{"t":"r","d":1},"d":{"type":{"t":{"d":"bytes"},"s":[-1]},"compression":"mp4"}})");
    // A default-made format is not written as some empty document; the variant's own exception
    // reaches the caller.
    EXPECT_THROW((void)morvenic_core::storage_format_to_json(morvenic_core::storage_format{}), std::bad_variant_access);
}

// The cast also accepts classes derived from E, so a match on a base class says little by itself;
// the refusal test compares the message too.
template <typename E>
bool is_class(const std::exception& e)
{
    return dynamic_cast<const E*>(&e) != nullptr;
}

// A valid format for cases that are about some other member, so that the fault being tested is the
// one reported.
const std::string chunk_format = R"({"t":"chunk","s":{"t":"b","d":10},"d":{"c":null,"s":null}})";

// The format is spliced in as raw JSON, so the caller must pass a complete value; the element type
// around it is valid.
std::string generic_with_format(const std::string& format)
{
    return R"({"k":"generic","d":{"t":{"t":{"d":"int8"}},"f":)" + format + "}}";
}

// Both class and message are fixed here, so rewording an error is a change that callers can see.
TEST(type_json, refuses_bad_documents_with_their_messages)
{
    using namespace morvenic_core;
    // The class check is stored as a function because the expected types differ from row to row
    // and cannot be held as plain values.
    struct refusal {
        std::string document;
        std::function<bool(const std::exception&)> has_class;
        std::string message;
    };
    // The order of checks shows in these results. A serial type with the dtype name "nope" reports
    // the integer rule with "unknown" and not an unknown dtype error, unlike the embedding and
    // point cases. Strategy names are matched with case, so "R" is refused where "r" works. An
    // unknown bounding box mode is quoted in lower case because it was lowered first.
    const std::vector<refusal> cases = {
        {R"({"d":{}})", is_class<icm::exception>, "Key not found"},
        {R"({"k":"text"})", is_class<icm::exception>, "Key not found"},
        {R"({"k":"generic","d":{"t":{"t":{"d":"int8"}}}})", is_class<icm::exception>, "Key not found"},
        {R"({"k":"image","d":{"type":{"t":{"d":"int8"}}}})", is_class<icm::exception>, "Key not found"},
        {R"({"k":"embedding","d":{"dtype":"float32"}})", is_class<icm::exception>, "Key not found"},
        {R"({"k":"generic","d":{"t":{"s":[1]},"f":)" + chunk_format + "}}", is_class<icm::exception>, "Key not found"},
        {R"({"k":"Text","d":{}})", is_class<unknown_type_kind>, "The type kind 'Text' is unknown"},
        {R"({"k":"","d":{}})", is_class<unknown_type_kind>, "The type kind '' is unknown"},
        {R"({"k":"sequence","d":{"type":{"k":"list","d":{}}}})", is_class<unknown_type_kind>,
         "The type kind 'list' is unknown"},
        {R"({"k":"generic","d":{"t":{"t":{"d":"float33"}},"f":)" + chunk_format + "}}", is_class<nd::unknown_dtype>,
         "Unknown dtype: float33"},
        {R"({"k":"embedding","d":{"size":3,"dtype":"vector"}})", is_class<nd::unknown_dtype>, "Unknown dtype: vector"},
        {R"({"k":"point","d":{"type":"pt"}})", is_class<nd::unknown_dtype>, "Unknown dtype: pt"},
        {generic_with_format(R"({"t":"chunk","s":{"t":"rows","d":10},"d":{"c":null,"s":null}})"),
         is_class<invalid_chunk_strategy_type>, "The chunk strategy type 'rows' is invalid"},
        {generic_with_format(R"({"t":"chunk","s":{"t":"R","d":10},"d":{"c":null,"s":null}})"),
         is_class<invalid_chunk_strategy_type>, "The chunk strategy type 'R' is invalid"},
        {generic_with_format(R"({"t":"chunk","s":{"t":"r","d":0},"d":{"c":null,"s":null}})"), is_class<exception>,
         "num_rows must be greater than 0"},
        {generic_with_format(R"({"t":"chunk","s":{"t":"num_bytes","d":-5},"d":{"c":null,"s":null}})"),
         is_class<exception>, "num_bytes must be greater than 0"},
        {generic_with_format(R"({"t":"chunks","s":{"t":"b","d":10},"d":{}})"), is_class<unknown_format>,
         "The format 'chunks' is unknown"},
        // The strategy is read before the format's kind is checked.
        {generic_with_format(R"({"t":"chunks","s":{"t":"x","d":10},"d":{}})"), is_class<invalid_chunk_strategy_type>,
         "The chunk strategy type 'x' is invalid"},
        {R"({"k":"bbox","d":{"type":{"t":{"d":"float32"}},"coords":{"mode":"XYWH"}}})", is_class<unknown_bbox_type>,
         "The coordinate format 'xywh' is unknown"},
        {R"({"k":"bbox","d":{"type":{"t":{"d":"float32"}},"coords":{"type":"Pixel"}}})",
         is_class<unknown_bbox_type_pixel_format>, "The coordinate system pixel format 'Pixel' is unknown"},
        {R"({"k":"audio","d":{"type":{"t":{"d":"float32"}},"sample_compression":"png"}})",
         is_class<invalid_audio_compression>,
         "Provided 'audio' compression 'png' is not supported. Only null, wav and mp3 are supported"},
        {R"({"k":"serial","d":{"dt":"float32"}})", is_class<std::invalid_argument>,
         "serial_type requires an integer dtype, got float32"},
        {R"({"k":"serial","d":{"dtype":"nope"}})", is_class<std::invalid_argument>,
         "serial_type requires an integer dtype, got unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        try {
            (void)read(c.document);
            // Recorded without ending the test, so one accepted document does not hide the results
            // for the rest.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            // The real message is printed on a mismatch, since the class found is not otherwise
            // shown.
            EXPECT_TRUE(c.has_class(e)) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Here the member is present but its JSON value has the wrong type or range. These give
// icm::json_error, apart from the errors for missing keys and unknown names above.
TEST(type_json, refuses_values_of_the_wrong_json_type)
{
    // The embedding size must fit in 32 unsigned bits: 4294967296 is 2^32, one past the largest
    // value, and is refused and not wrapped to 0. Fractions are refused for sizes and chunk counts
    // alike, with no rounding.
    const std::vector<std::string> documents = {
        R"({"k":5,"d":{}})",
        R"({"k":"text","d":[]})",
        R"({"k":"text","d":{"i":3}})",
        R"({"k":"text","d":{"cc":5}})",
        R"({"k":"embedding","d":{"size":-1,"dtype":"float32"}})",
        R"({"k":"embedding","d":{"size":1.5,"dtype":"float32"}})",
        R"({"k":"embedding","d":{"size":4294967296,"dtype":"float32"}})",
        R"({"k":"embedding","d":{"size":3,"dtype":7}})",
        R"({"k":"point","d":{"type":"int8","dimensions":"two"}})",
        R"({"k":"video","d":{"sample_compression":true}})",
        R"({"k":"class_label","d":{"type":{"t":{"d":"int8"},"s":["a"]}}})",
        R"({"k":"serial","d":{"dt":8}})",
        generic_with_format(R"({"t":"chunk","s":{"t":"b","d":10},"d":{"c":null,"s":null,"is":"yes"}})"),
        generic_with_format(R"({"t":"chunk","s":{"t":"b","d":1.5},"d":{"c":null,"s":null}})"),
        generic_with_format(R"({"t":"chunk","s":{"t":"b","d":10},"d":{"c":[],"s":null}})"),
    };
    for (const auto& document : documents) {
        EXPECT_THROW((void)read(document), icm::json_error) << document;
    }
}

} // namespace
