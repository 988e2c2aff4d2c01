/*
 * Checks how the value class `type` of morvenic_core behaves: building it, naming it, viewing it,
 * laying it out in storage, printing it and comparing it. Small helpers at the top build inputs,
 * and the tests feed them, mostly as tables of input and expected result, through factories, name
 * lookup and direct record construction. The route matters: factories refuse bad arguments at
 * once, while a record built directly skips those checks and is refused only when its storage
 * format is asked for. Exception tables share one runner that compares both class and full message
 * text. The tests share no mutable state and can run in any order.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using morvenic_core::htype;
using morvenic_core::morvenic_index_type;
using morvenic_core::type;
using morvenic_core::type_kind;
namespace compression = morvenic_core::compression;

// The second constructor argument is a number of dimensions, not an extent: `free_dims(d, 3)` is a
// rank-3 type whose three sizes are open, and it prints as `(None, None, None)`. A fixed size
// needs an `icm::shape` instead.
nd::type free_dims(nd::dtype d, std::size_t n)
{
    return nd::type(d, n);
}

// Fields are added in the order they are listed, and that order is part of the result, since the
// equality test treats the same fields in another order as a different struct. An empty list is
// accepted and gives a struct without fields.
type struct_of(std::initializer_list<std::pair<std::string, type>> fields)
{
    auto schema = std::make_shared<morvenic_core::type_fields>();
    for (const auto& [name, t] : fields) {
        schema->add(name, t);
    }
    // The schema is filled before this point and the pointer is then moved away, so this helper
    // keeps no handle through which the finished struct could still be changed.
    return morvenic_core::struct_type{std::move(schema)};
}

// Passing only a dtype gives a scalar, with no dimensions. That is not the same as one free
// dimension: the equality test expects scalar float32 and one-dimensional float32 to differ.
type generic_of(nd::dtype d)
{
    return type::make_generic(nd::type(d));
}

// The cast is made on a pointer, so a mismatch yields null and then false, where a reference cast
// would throw. Classes derived from E are accepted too, so this alone does not prove the exact
// class. An instantiation such as `is_class<nd::invalid_type>` is passed around as a plain
// function.
template <typename E>
bool is_class(const std::exception& e)
{
    return dynamic_cast<const E*>(&e) != nullptr;
}

// One call that must throw. The action is stored and not run while the table is built, so the
// exception appears inside the runner's try block. The message is the complete expected text, not
// a fragment.
struct refusal_case {
    std::string name;
    std::function<void()> action;
    std::function<bool(const std::exception&)> has_class;
    std::string message;
};

// Runs each action in turn and checks what it throws. Anything thrown that does not derive from
// std::exception passes through this function and cuts off the remaining cases.
void expect_refusals(const std::vector<refusal_case>& cases)
{
    for (const auto& c : cases) {
        // The trace ties a failure to its case, because the assertions below sit on the same lines
        // for the whole table.
        SCOPED_TRACE(c.name);
        try {
            c.action();
            // Reached only if the action returned normally. The failure is recorded without
            // leaving the function, so later cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            // Both checks are non-fatal, so an exception of the wrong class still has its message
            // compared, and the text is printed to show what was really thrown.
            EXPECT_TRUE(c.has_class(e)) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(type_kind, names_follow_the_kind_codes_and_are_empty_outside)
{
    // The position in this list is the numeric code, so the order must match the enumeration:
    // entry 0 is "generic", entry 17 is "struct" and entry 19 is "serial". A new kind placed in
    // the middle would shift all names after it.
    const std::vector<std::string> names = {"generic", "text",  "dict", "embedding", "sequence",    "image", "bbox",
                                            "bmask",   "smask", "link", "polygon",   "class_label", "point", "video",
                                            "medical", "audio", "mesh", "struct",    "nullable",    "serial"};
    for (std::size_t code = 0; code < names.size(); ++code) {
        EXPECT_EQ(morvenic_core::kind_name(static_cast<type_kind>(code)), names[code]);
    }
    // The list covers codes 0 to 19, so 20 is the first code past the end. 255 is the largest
    // value a byte can hold, which checks the far end as well.
    EXPECT_EQ(morvenic_core::kind_name(static_cast<type_kind>(20)), "");
    EXPECT_EQ(morvenic_core::kind_name(static_cast<type_kind>(255)), "");
    EXPECT_EQ(morvenic_core::htype_name(htype::bbox_3d), "bbox.3d");
    // Unlike `kind_name`, `htype_name` answers an unnamed code with the word "unknown". Only 26
    // and 28 are checked here, and nothing is asserted about 27.
    EXPECT_EQ(morvenic_core::htype_name(static_cast<htype>(26)), "unknown");
    EXPECT_EQ(morvenic_core::htype_name(static_cast<htype>(28)), "unknown");
}

TEST(type_kind, every_record_has_its_kind_code)
{
    // Entries come both from factories and from records such as `dict_type{}` or `mesh_type{}`,
    // which convert to `type` when the pair is built. The expected kind must hold for either
    // route.
    const std::vector<std::pair<type, type_kind>> cases = {
        {generic_of(nd::dtype::int32), type_kind::generic},
        {type::make_text(), type_kind::text},
        {morvenic_core::dict_type{}, type_kind::dict},
        {type::make_embedding(4, nd::dtype::float32, morvenic_index_type::none), type_kind::embedding},
        {type::make_sequence(type::make_text()), type_kind::sequence},
        {type::make_image(nd::type(nd::dtype::uint8), compression::png), type_kind::image},
        {type::make_bounding_box(nd::type(nd::dtype::float32), std::nullopt), type_kind::bbox},
        {type::make_binary_mask(compression::null, compression::null), type_kind::bmask},
        {type::make_segment_mask(nd::type(nd::dtype::uint32), compression::null, compression::null), type_kind::smask},
        {type::make_link(type::make_text()), type_kind::link},
        {type::make_polygon(), type_kind::polygon},
        {morvenic_core::class_label_type{nd::type(nd::dtype::uint32)}, type_kind::class_label},
        {morvenic_core::point_type{}, type_kind::point},
        {type::make_video(compression::mp4), type_kind::video},
        {type::make_medical(compression::dcm), type_kind::medical},
        {type::make_audio(nd::type(nd::dtype::float32), compression::wav), type_kind::audio},
        {morvenic_core::mesh_type{}, type_kind::mesh},
        {struct_of({{"a", generic_of(nd::dtype::int32)}}), type_kind::struct_},
        {morvenic_core::nullable_type{std::make_shared<const type>(generic_of(nd::dtype::int8))}, type_kind::nullable},
        {type::make_serial(nd::dtype::int64), type_kind::serial},
    };
    // The printed form labels a failing entry, since the kinds themselves are enum values that say
    // little in a test log.
    for (const auto& [t, kind] : cases) {
        EXPECT_EQ(t.kind(), kind) << t.to_string();
    }
}

TEST(type_factories, refuse_invalid_arguments_with_their_messages)
{
    using namespace morvenic_core;
    // The rejected compression is quoted by name in the message, so these texts also depend on the
    // code-to-name mapping: jpeg is quoted as 'jpeg' although the supported list says jpg, and
    // code 200, which has no name, is quoted as 'unknown'. Bool and int128 are refused for serial
    // types just as float32 is. A refused type name is quoted with its original capitals, as
    // 'Float33' shows, although lookup ignores case for the names it knows.
    const std::vector<refusal_case> cases = {
        {"text compression png", [] { (void)type::make_text(compression::png); }, is_class<invalid_text_compression>,
         "Provided Text compression 'png' is not supported. Only null, lz4 and zstd are supported"},
        {"check_text_compression jpeg", [] { check_text_compression(compression::jpeg); },
         is_class<invalid_text_compression>,
         "Provided Text compression 'jpeg' is not supported. Only null, lz4 and zstd are supported"},
        {"image lz4", [] { (void)type::make_image(nd::type(nd::dtype::uint8), compression::lz4); },
         is_class<invalid_image_compression>,
         "Provided image compression 'lz4' is not supported. Only null, jpg and png are supported"},
        {"binary mask png", [] { (void)type::make_binary_mask(compression::png, compression::null); },
         is_class<invalid_binary_mask_compression>,
         "Provided 'binary_mask' compression 'png' is not supported. Only null and lz4 are supported"},
        {"segment mask jpeg",
         [] { (void)type::make_segment_mask(nd::type(nd::dtype::uint8), compression::jpeg, compression::null); },
         is_class<invalid_segment_mask_compression>,
         "Provided 'segment_mask' compression 'jpeg' is not supported. Only null, lz4 and png are supported"},
        {"medical png", [] { (void)type::make_medical(compression::png); }, is_class<invalid_medical_compression>,
         "Provided 'medical' compression 'png' is not supported. Supported: null (raw bytes pass-through), nii, "
         "nii.gz, dcm"},
        {"audio mp4", [] { (void)type::make_audio(nd::type(nd::dtype::float32), compression::mp4); },
         is_class<invalid_audio_compression>,
         "Provided 'audio' compression 'mp4' is not supported. Only null, wav and mp3 are supported"},
        {"video mkv", [] { (void)type::make_video(compression::mkv); }, is_class<invalid_video_compression>,
         "Provided image compression 'mkv' is not supported. Only mp4 are supported"},
        {"video of an unknown code", [] { (void)type::make_video(200); }, is_class<invalid_video_compression>,
         "Provided image compression 'unknown' is not supported. Only mp4 are supported"},
        {"sequence of sequence", [] { (void)type::make_sequence(type::make_sequence(type::make_text())); },
         is_class<invalid_sequence_of_sequence>, "A sequence of sequence is not allowed"},
        {"moved sequence of sequence",
         [] {
             // The inner sequence is a named value here and holds a scalar rather than a text. The
             // refusal has to depend on the kind of the argument, whatever that sequence contains
             // and however it is handed over.
             type inner = type::make_sequence(generic_of(nd::dtype::int8));
             (void)type::make_sequence(std::move(inner));
         },
         is_class<invalid_sequence_of_sequence>, "A sequence of sequence is not allowed"},
        {"serial float32", [] { (void)type::make_serial(nd::dtype::float32); }, is_class<std::invalid_argument>,
         "serial_type requires an integer dtype, got float32"},
        {"serial bool", [] { (void)type::make_serial(nd::dtype::boolean); }, is_class<std::invalid_argument>,
         "serial_type requires an integer dtype, got bool"},
        {"serial int128", [] { (void)type::make_serial(nd::dtype::int128); }, is_class<std::invalid_argument>,
         "serial_type requires an integer dtype, got int128"},
        {"name object", [] { (void)morvenic_core::type_from_name("object"); }, is_class<nd::invalid_type>,
         "Invalid type: 'object'"},
        {"name Any", [] { (void)morvenic_core::type_from_name("Any"); }, is_class<nd::invalid_type>,
         "Invalid type: 'Any'"},
        {"name List", [] { (void)morvenic_core::type_from_name("List"); }, is_class<nd::invalid_type>,
         "Invalid type: 'List'"},
        {"unknown name kept as given", [] { (void)morvenic_core::type_from_name("Float33"); },
         is_class<nd::invalid_type>, "Invalid type: 'Float33'"},
    };
    expect_refusals(cases);
}

// Both mask factories judge only their sample compression. The chunk compression passes through
// unchecked at this stage, and an unsuitable one is refused later, by `storage()`.
TEST(type_factories, masks_take_exactly_the_sample_compressions_their_messages_name)
{
    // The chunk argument is png throughout, which the storage test shows to be refused as a chunk
    // compression for a binary mask. Construction must still succeed.
    for (const std::uint8_t c : {compression::null, compression::png, compression::lz4}) {
        EXPECT_NO_THROW((void)type::make_segment_mask(nd::type(nd::dtype::uint8), c, compression::png));
    }
    // zstd belongs to the refused group for the sample argument, though a mask may use it for its
    // chunks, as the storage table does with a binary mask.
    for (const std::uint8_t c : {compression::nii, compression::nii_gz, compression::zstd}) {
        SCOPED_TRACE(morvenic_core::compression_name(c));
        EXPECT_THROW((void)type::make_segment_mask(nd::type(nd::dtype::uint8), c, compression::null),
                     morvenic_core::invalid_segment_mask_compression);
    }
    // A binary mask accepts a shorter list than a segment mask: png is missing. The jpeg chunk
    // compression is again accepted without complaint.
    for (const std::uint8_t c : {compression::null, compression::lz4}) {
        EXPECT_NO_THROW((void)type::make_binary_mask(c, compression::jpeg));
    }
    // "zlib" reads as the zstd code; a binary mask refuses it like png.
    EXPECT_THROW((void)type::make_binary_mask(morvenic_core::compression_from_name("zlib"), compression::null),
                 morvenic_core::invalid_binary_mask_compression);
}

TEST(type_factories, accept_what_their_messages_list)
{
    // These are the three codes the image message calls null, png and jpg. lz4 is absent because
    // the image factory refuses it.
    for (const std::uint8_t c : {compression::null, compression::png, compression::jpeg}) {
        EXPECT_NO_THROW((void)type::make_image(nd::type(nd::dtype::uint8), c));
    }
    // The loop relies on dtype codes 1 to 8 being the integer types that `make_serial` takes.
    // Renumbering `nd::dtype` would make it test other dtypes, so both must change together.
    for (std::uint8_t code = 1; code <= 8; ++code) {
        EXPECT_NO_THROW((void)type::make_serial(static_cast<nd::dtype>(code)));
    }
    // Only the direct inner kind is checked.
    const type nullable_of_sequence =
        morvenic_core::nullable_type{std::make_shared<const type>(type::make_sequence(type::make_text()))};
    // The outer kind of the argument is nullable, so the sequence one level further in goes
    // unnoticed and no exception is thrown. A change that looked through nullables would break
    // this.
    EXPECT_NO_THROW((void)type::make_sequence(nullable_of_sequence));
}

// Lookup ignores case, so "DICT" and "dict" give equal types. Names without a width map to the
// 64-bit dtype: "float" gives float64 and "INT" gives int64.
TEST(type_from_name, parses_dict_text_and_dtype_names)
{
    // "Text" expects lz4 and no index spelled out, so this row fails if the meaning of the name
    // changes, even if the defaults of `make_text` were changed along with it.
    const std::vector<std::pair<std::string, type>> cases = {
        {"dict", morvenic_core::dict_type{}},
        {"DICT", morvenic_core::dict_type{}},
        {"Text", type::make_text(compression::lz4, morvenic_index_type::none)},
        {"float", generic_of(nd::dtype::float64)},
        {"INT", generic_of(nd::dtype::int64)},
        {"boolean", generic_of(nd::dtype::boolean)},
        {"str32", generic_of(nd::dtype::str)},
        {"Float16", generic_of(nd::dtype::float16)},
        {"uint8", generic_of(nd::dtype::uint8)},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(morvenic_core::type_from_name(name), expected) << name;
    }
}

TEST(type_views, element_types_per_kind)
{
    // The image is given fixed extents on purpose. Its element type is expected with three free
    // dimensions, so 10, 20 and 3 are dropped and only the rank remains.
    const type image = type::make_image(nd::type(nd::dtype::uint8, icm::shape{10, 20, 3}), compression::jpeg);
    const type serial = type::make_serial(nd::dtype::uint16);
    // Shapes follow three patterns. Media kinds use a fixed rank whatever shape was passed: audio
    // built with shape (5) still has 2 free dimensions. Embeddings and class labels keep their
    // shape, except that an embedding size of -2 gives a dynamic one. A sequence adds one
    // dimension to its inner type and frees all sizes: an image goes from 3 to 4, text from 0 to
    // 1, and shape (2, 2) to 3. The last row builds a nested sequence directly, since the factory
    // would refuse it, and stays at 255.
    const std::vector<std::pair<type, nd::type>> cases = {
        {type::make_text(), nd::type(nd::dtype::str)},
        {morvenic_core::dict_type{}, nd::type(nd::dtype::object)},
        {image, free_dims(nd::dtype::uint8, 3)},
        {type::make_embedding(768, nd::dtype::float16, morvenic_index_type::clustered),
         nd::type(nd::dtype::float16, icm::shape{768})},
        {type::make_embedding(-2, nd::dtype::float32, morvenic_index_type::clustered),
         nd::type(nd::dtype::float32, icm::shape::dynamic())},
        {morvenic_core::point_type{nd::dtype::int32, 3}, free_dims(nd::dtype::int32, 3)},
        {serial, nd::type(nd::dtype::uint16)},
        {type::make_binary_mask(compression::null, compression::null), free_dims(nd::dtype::boolean, 3)},
        {type::make_audio(nd::type(nd::dtype::int16, icm::shape{5}), compression::mp3), free_dims(nd::dtype::int16, 2)},
        {type::make_video(compression::mp4), free_dims(nd::dtype::bytes, 4)},
        {type::make_medical(compression::nii), free_dims(nd::dtype::uint8, 3)},
        {type::make_polygon(), free_dims(nd::dtype::float32, 3)},
        {morvenic_core::mesh_type{}, nd::type(nd::dtype::object)},
        {morvenic_core::class_label_type{nd::type(nd::dtype::uint32, icm::shape{4})},
         nd::type(nd::dtype::uint32, icm::shape{4})},
        {type::make_link(type::make_link(image)), free_dims(nd::dtype::uint8, 3)},
        {type::make_sequence(image), free_dims(nd::dtype::uint8, 4)},
        {type::make_sequence(type::make_text()), free_dims(nd::dtype::str, 1)},
        {type::make_sequence(type::make_generic(nd::type(nd::dtype::int8, icm::shape{2, 2}))),
         free_dims(nd::dtype::int8, 3)},
        // An open rank inside a sequence stays open: 255 free dimensions.
        {type::make_sequence(type::make_generic(nd::type(nd::dtype::int8, icm::shape::dynamic()))),
         free_dims(nd::dtype::int8, 255)},
        {morvenic_core::sequence_type{std::make_shared<const type>(
             type::make_sequence(type::make_generic(nd::type(nd::dtype::int8, icm::shape::dynamic()))))},
         free_dims(nd::dtype::int8, 255)},
    };
    for (const auto& [t, expected] : cases) {
        // The actual element type is printed next to the type itself, because a wrong rank or
        // dtype would otherwise be hard to tell from the failure.
        EXPECT_EQ(t.element_type(), expected) << t.to_string() << " gave " << nd::to_string(t.element_type());
    }
}

// Separates two views: the element type is what a reader of the value sees, and the stored type is
// what is written. They agree for an image and differ for nullables and links.
TEST(type_views, struct_and_nullable_element_and_stored_types)
{
    // The fields are named "b" and then "a" so that the insertion order is not the alphabetical
    // one. A container that sorted its keys would fail the checks that follow.
    const type s = struct_of({{"b", generic_of(nd::dtype::float32)}, {"a", type::make_text()}});
    const nd::type element = s.element_type();
    // Fatal assertions are used here because the next lines dereference the schema and index into
    // it. Going on after a failure could read a missing schema or an entry past its end.
    ASSERT_TRUE(element.is_struct());
    ASSERT_EQ(element.schema()->size(), 2u);
    EXPECT_EQ((*element.schema())[0].first, "b");
    EXPECT_EQ((*element.schema())[1].first, "a");
    EXPECT_EQ((*element.schema())[1].second, nd::type(nd::dtype::str));
    // This form leaves out the text compression and has no newline at the end, whereas `to_string`
    // would give "a: text (compression=lz4)" and end each field with a newline.
    EXPECT_EQ(s.data_type_name(), "b: float32\na: text");
    EXPECT_EQ(s.fields_in_order().size(), 2u);
    EXPECT_EQ(s.fields_in_order()[0].first, "b");

    const type nullable_int = morvenic_core::nullable_type{std::make_shared<const type>(generic_of(nd::dtype::int32))};
    EXPECT_EQ(nullable_int.element_type(), nd::type(nd::dtype::int32));
    // The element type of a nullable is just that of its inner type, int32 here. The stored type
    // wraps it in a two-field struct with the flag `is_null` first and `value` second, so code
    // that reads by position depends on this order.
    const nd::type stored = nullable_int.stored_type();
    ASSERT_TRUE(stored.is_struct());
    ASSERT_EQ(stored.schema()->size(), 2u);
    EXPECT_EQ((*stored.schema())[0].first, "is_null");
    EXPECT_EQ((*stored.schema())[0].second, nd::type(nd::dtype::boolean));
    EXPECT_EQ((*stored.schema())[1].first, "value");
    EXPECT_EQ((*stored.schema())[1].second, nd::type(nd::dtype::int32));

    const type image = type::make_image(nd::type(nd::dtype::uint8), compression::png);
    // A nullable around a link is the exception to that wrapping: it is stored as a plain string,
    // the same as a link that is not nullable, with no `is_null` field.
    const type nullable_link = morvenic_core::nullable_type{std::make_shared<const type>(type::make_link(image))};
    EXPECT_EQ(nullable_link.stored_type(), nd::type(nd::dtype::str));
    EXPECT_EQ(image.stored_type(), free_dims(nd::dtype::uint8, 3));
}

// The kind predicates see through links but not through other wrappers, while `is_link` also looks
// inside sequences and nullables. Code that branches on several predicates must allow for more
// than one being true.
TEST(type_views, predicates_follow_links)
{
    const type image = type::make_image(nd::type(nd::dtype::uint8), compression::png);
    // Two nested links check that following goes on to the final target and does not stop after
    // one step.
    const type link_link = type::make_link(type::make_link(image));
    EXPECT_TRUE(link_link.is_image());
    EXPECT_TRUE(link_link.is_link());
    EXPECT_EQ(link_link.htype(), htype::image);
    // The category comes from the image at the end of the chain, but the stored form stays that of
    // a link, a string. Asking `is_image` alone therefore does not tell how the data is stored.
    EXPECT_EQ(link_link.stored_type(), nd::type(nd::dtype::str));
    EXPECT_FALSE(image.is_link());

    const type seq_of_nullable_link = type::make_sequence(morvenic_core::nullable_type{
        std::make_shared<const type>(type::make_link(type::make_video(compression::mp4)))});
    // The search goes through the sequence and then the nullable before it reaches the link, so a
    // link two wrappers down still counts.
    EXPECT_TRUE(seq_of_nullable_link.is_link());
    EXPECT_FALSE(seq_of_nullable_link.is_video()); // only links are followed
    EXPECT_TRUE(type::make_link(type::make_video(compression::mp4)).is_video());
    EXPECT_TRUE(type::make_link(type::make_segment_mask(nd::type(nd::dtype::uint8), 0, 0)).is_segment_mask());
    EXPECT_TRUE(seq_of_nullable_link.is_sequence());
    // The outermost kind is the sequence, and the nullable inside it is not reported.
    // `is_nullable` thus behaves differently from `is_link` on the same value.
    EXPECT_FALSE(seq_of_nullable_link.is_nullable());
    EXPECT_TRUE(type::make_serial(nd::dtype::int8).is_serial());
}

TEST(type_views, category_codes)
{
    // Wrappers have no category of their own here: a sequence of text reports text and a nullable
    // polygon reports polygon. A dict reports json, so category names and kind names cannot be
    // used for one another.
    const std::vector<std::pair<type, htype>> cases = {
        {generic_of(nd::dtype::int32), htype::generic},
        {type::make_text(), htype::text},
        {morvenic_core::dict_type{}, htype::json},
        {type::make_embedding(3, nd::dtype::float32, morvenic_index_type::none), htype::embedding},
        {type::make_bounding_box(nd::type(nd::dtype::float32), std::nullopt), htype::bbox},
        {type::make_binary_mask(0, 0), htype::binary_mask},
        {type::make_segment_mask(nd::type(nd::dtype::uint8), 0, 0), htype::segment_mask},
        {type::make_polygon(), htype::polygon},
        {morvenic_core::class_label_type{nd::type(nd::dtype::uint32)}, htype::class_label},
        {morvenic_core::point_type{}, htype::point},
        {type::make_video(compression::mp4), htype::video},
        {type::make_medical(0), htype::medical},
        {type::make_audio(nd::type(nd::dtype::float32), 0), htype::audio},
        {morvenic_core::mesh_type{}, htype::mesh},
        {struct_of({}), htype::struct_},
        {type::make_serial(nd::dtype::int64), htype::serial},
        {type::make_sequence(type::make_text()), htype::text},
        {morvenic_core::nullable_type{std::make_shared<const type>(type::make_polygon())}, htype::polygon},
    };
    for (const auto& [t, expected] : cases) {
        EXPECT_EQ(t.htype(), expected) << t.to_string();
    }
}

// An empty optional means that the kind does not report such a compression at all. That is
// different from a type that reports a compression code whose meaning is "null".
TEST(type_views, compressions_per_kind)
{
    const type image = type::make_image(nd::type(nd::dtype::uint8), compression::jpeg);
    const type mask = type::make_binary_mask(compression::lz4, compression::zstd);
    // The record is changed before it is turned into a `type`, which is how a non-default format
    // gets in without a factory argument.
    morvenic_core::generic_type with_format{nd::type(nd::dtype::int8), morvenic_core::default_storage_format(),
                                            std::nullopt};
    // The fields are chunk compression, sample compression and the sequence flag, in that order.
    // The layout is one alternative of a variant, and assigning it leaves the chunking strategy as
    // it was.
    with_format.format.layout = morvenic_core::chunked_storage{compression::lz4, compression::png, false};
    const type generic = with_format;

    EXPECT_EQ(image.sample_compression(), compression::jpeg);
    EXPECT_EQ(image.chunk_compression(), std::nullopt);
    // The mask factory takes the sample compression first and the chunk compression second, so lz4
    // must come back as the sample one and zstd as the chunk one. Swapped arguments would show
    // here.
    EXPECT_EQ(mask.sample_compression(), compression::lz4);
    EXPECT_EQ(mask.chunk_compression(), compression::zstd);
    EXPECT_EQ(type::make_medical(compression::dcm).sample_compression(), compression::dcm);
    EXPECT_EQ(type::make_text(compression::zstd).chunk_compression(), compression::zstd);
    // Sequences and links pass these questions on to the type they wrap.
    EXPECT_EQ(type::make_sequence(mask).chunk_compression(), compression::zstd);
    EXPECT_EQ(type::make_link(image).sample_compression(), compression::jpeg);
    // The format set above does carry lz4 and png, yet both answers are empty. For a generic type
    // these must be read from its storage format, not from the compression views.
    EXPECT_EQ(generic.sample_compression(), std::nullopt);
    EXPECT_EQ(generic.chunk_compression(), std::nullopt);
    EXPECT_EQ(morvenic_core::dict_type{}.index, morvenic_index_type::none);
}

// Builds the expected format with the usual strategy of 8000000 bytes per chunk. The order here is
// chunk and then sample, the reverse of the mask factories: `make_binary_mask(lz4, zstd)`
// corresponds to `chunked(zstd, lz4, false)`.
morvenic_core::storage_format chunked(std::uint8_t chunk, std::uint8_t sample, bool sequence)
{
    return {morvenic_core::chunked_storage{chunk, sample, sequence}, {8000000, morvenic_core::chunk_unit::bytes}};
}

TEST(type_views, storage_formats_per_kind)
{
    using morvenic_core::chunk_unit;
    const type png_image = type::make_image(nd::type(nd::dtype::uint8), compression::png);
    morvenic_core::generic_type by_rows{nd::type(nd::dtype::int8), morvenic_core::default_storage_format(),
                                        std::nullopt};
    // Only the strategy is replaced, by 1000 rows, so this type differs from the default in how
    // chunks are cut and not in compression.
    by_rows.format.strategy = {1000, chunk_unit::rows};
    const type generic_by_rows = by_rows;
    // A generic type returns the format it carries, while other kinds derive theirs. A sequence
    // takes over the inner format and sets the sequence flag, so the 1000-row strategy survives
    // the wrapping. A link to a png image gets no png, because what it stores is the link string
    // and not the image. Video stands apart, with its own layout alternative and a strategy of one
    // row.
    const std::vector<std::pair<type, morvenic_core::storage_format>> cases = {
        {generic_of(nd::dtype::int32), chunked(0, 0, false)},
        {generic_by_rows, by_rows.format},
        {type::make_text(compression::zstd), chunked(compression::zstd, 0, false)},
        {morvenic_core::dict_type{}, chunked(compression::lz4, 0, false)},
        {png_image, chunked(0, compression::png, false)},
        {type::make_binary_mask(compression::lz4, compression::zstd),
         chunked(compression::zstd, compression::lz4, false)},
        {type::make_medical(compression::nii_gz), chunked(0, compression::nii_gz, false)},
        {type::make_audio(nd::type(nd::dtype::float32), compression::mp3), chunked(0, compression::mp3, false)},
        {morvenic_core::mesh_type{}, chunked(0, compression::ply, false)},
        {type::make_video(compression::mp4),
         {morvenic_core::video_storage{compression::mp4, free_dims(nd::dtype::bytes, 4)}, {1, chunk_unit::rows}}},
        {type::make_sequence(png_image), chunked(0, compression::png, true)},
        {type::make_sequence(generic_by_rows), {morvenic_core::chunked_storage{0, 0, true}, {1000, chunk_unit::rows}}},
        {type::make_embedding(8, nd::dtype::float32, morvenic_index_type::none), chunked(0, 0, false)},
        {type::make_link(png_image), chunked(0, 0, false)},
        {type::make_serial(nd::dtype::int64), chunked(0, 0, false)},
    };
    for (const auto& [t, expected] : cases) {
        // The comparison happens inside the condition, so the test log would only report false.
        // The printed type is what identifies the row.
        EXPECT_TRUE(t.storage() == expected) << t.to_string();
    }
}

// `storage()` makes its own compression checks, which matters for values the factories did not
// vet: records built directly, and mask chunk compressions.
TEST(type_views, storage_refuses_compressions_the_chunks_cannot_hold)
{
    using namespace morvenic_core;
    // The sample compression is checked before the chunk compression: a segment mask with bmp
    // samples and jpeg chunks reports only bmp. The binary mask row comes from a factory that
    // accepted the png chunk compression, so the refusal first appears here. In the sequence row
    // the error comes from the text inside, which shows that wrapping does not skip the check.
    const std::vector<refusal_case> cases = {
        {"text chunked with png", [] { (void)type(text_type{compression::png}).storage(); },
         is_class<unsupported_chunk_compression>,
         "Provided chunk compression 'png' is not supported. Only lz4 is supported"},
        {"image of tif, read unchecked",
         [] {
             (void)type(image_type{nd::type(nd::dtype::uint8, 3), compression::tif}).storage();
         },
         is_class<unsupported_sample_compression>,
         "Provided sample compression 'tif' is not supported. Only jpg, png or lz4 are supported"},
        {"segment mask with both unsupported reports the sample compression",
         [] {
             (void)type(segment_mask_type{nd::type(nd::dtype::uint8, 3), compression::bmp, compression::jpeg})
                 .storage();
         },
         is_class<unsupported_sample_compression>,
         "Provided sample compression 'bmp' is not supported. Only jpg, png or lz4 are supported"},
        {"binary mask chunked with png",
         [] { (void)type::make_binary_mask(compression::lz4, compression::png).storage(); },
         is_class<unsupported_chunk_compression>,
         "Provided chunk compression 'png' is not supported. Only lz4 is supported"},
        {"sequence of a text chunked with jpeg",
         [] { (void)type(sequence_type{std::make_shared<const type>(text_type{compression::jpeg})}).storage(); },
         is_class<unsupported_chunk_compression>,
         "Provided chunk compression 'jpeg' is not supported. Only lz4 is supported"},
    };
    expect_refusals(cases);
    // Building the sequence succeeds, and the failure comes only when its format is requested: a
    // sequence needs the chunked alternative of the layout, and a video holds the other one. It
    // stands outside the table because the standard library leaves the text of this exception to
    // the implementation, so no exact message can be expected.
    EXPECT_THROW((void)type::make_sequence(type::make_video(compression::mp4)).storage(), std::bad_variant_access);
}

TEST(type_text, text_forms_per_kind)
{
    const type image = type::make_image(nd::type(nd::dtype::uint8), compression::jpeg);
    // Scalars print only their dtype, while types with dimensions print an array form in which a
    // size of -1 appears as None. Each struct field ends with a newline, and a nested struct
    // starts on a new line after its name, without indentation. With "outer" holding "inner", the
    // text is "outer:", then "inner: bool" with its own newline, then the newline that closes
    // "outer", which leaves an empty line before "z: dict".
    const std::vector<std::pair<type, std::string>> cases = {
        {generic_of(nd::dtype::float32), "float32"},
        {type::make_generic(nd::type(nd::dtype::float32, icm::shape{-1, 3})), "array(dtype=float32, shape=(None, 3))"},
        {generic_of(nd::dtype::str), "text"},
        {type::make_text(compression::zstd), "text (compression=zstd)"},
        {morvenic_core::dict_type{}, "dict"},
        {type::make_embedding(768, nd::dtype::float32, morvenic_index_type::clustered), "embedding(768, clustered)"},
        {type::make_sequence(type::make_text()), "sequence[text (compression=lz4)]"},
        {image, "kind=image, dtype=array(dtype=uint8, shape=(None, None, None))"},
        {type::make_bounding_box(nd::type(nd::dtype::float32), std::nullopt),
         "kind=bbox, dtype=array(dtype=float32, shape=(None, None, None))"},
        {type::make_binary_mask(0, 0), "kind=bmask, dtype=array(dtype=bool, shape=(None, None, None))"},
        {type::make_segment_mask(nd::type(nd::dtype::uint8), 0, 0),
         "kind=smask, dtype=array(dtype=uint8, shape=(None, None, None))"},
        {type::make_link(morvenic_core::dict_type{}), "kind=link subtype=[dict]"},
        {type::make_polygon(), "polygon"},
        {morvenic_core::class_label_type{nd::type(nd::dtype::uint32, icm::shape{-1})},
         "kind=class_label, dtype=array(dtype=uint32, shape=(None))"},
        {morvenic_core::point_type{}, "point"},
        {type::make_video(compression::mp4),
         "kind=video, dtype=array(dtype=bytes, shape=(None, None, None, None)), compression=mp4"},
        {type::make_medical(compression::null), "medical(compressione: null)"},
        {type::make_audio(nd::type(nd::dtype::float32), compression::wav),
         "kind=audio, dtype=array(dtype=float32, shape=(None, None))"},
        {morvenic_core::mesh_type{}, "mesh"},
        {morvenic_core::nullable_type{std::make_shared<const type>(generic_of(nd::dtype::int8))}, "nullable[int8]"},
        {type::make_serial(nd::dtype::uint32), "serial[uint32]"},
        {struct_of({}), "Empty schema"},
        {struct_of({{"x", generic_of(nd::dtype::int32)}, {"y", type::make_text()}}),
         "x: int32\ny: text (compression=lz4)\n"},
        {struct_of(
             {{"outer", struct_of({{"inner", generic_of(nd::dtype::boolean)}})}, {"z", morvenic_core::dict_type{}}}),
         "outer:\ninner: bool\n\nz: dict\n"},
    };
    for (const auto& [t, expected] : cases) {
        // The whole string is compared, so spaces and trailing newlines count. Code that parses or
        // displays these forms depends on the exact text.
        EXPECT_EQ(t.to_string(), expected);
    }
}

TEST(type_equality, compares_the_records_as_each_kind_says)
{
    const type image = type::make_image(nd::type(nd::dtype::uint8), compression::png);
    const type link = type::make_link(image);
    // The copy refers to the same target as the original link. The table uses it to tell identity
    // from equal content: a link equals its copy, but two links built separately from the same
    // image do not compare equal.
    const type link_copy = link;
    const type i32 = generic_of(nd::dtype::int32);
    morvenic_core::generic_type by_rows{nd::type(nd::dtype::int32), morvenic_core::default_storage_format(),
                                        std::nullopt};
    // Only the unit changes, from bytes to rows, and the chunk size number stays the default. This
    // is enough to make two generic types unequal.
    by_rows.format.strategy.unit = morvenic_core::chunk_unit::rows;
    // The record is copied out of the variant, so setting an index on it leaves `i32` unchanged
    // for the other cases. `std::get` would throw if the value held another kind.
    morvenic_core::generic_type indexed = std::get<morvenic_core::generic_type>(i32.value());
    // An index that is present but set to `none` is expected to differ from having no index at
    // all.
    indexed.index = morvenic_index_type::none;

    struct equality_case {
        std::string name;
        type a;
        type b;
        bool equal;
    };
    // What counts differs by kind. Points are equal whatever their dtype or size, and videos
    // compare only their compression, so 13 and 13 match despite different element types while 13
    // and 14 do not. Sequences and nullables compare their inner types by value, unlike links.
    // Sizes are compared literally: -1 is no wildcard, so (-1, 3) and (5, 3) differ. A bbox
    // without coords also differs from one whose coords are present but empty.
    const std::vector<equality_case> cases = {
        {"points of different dtypes and dimensions", morvenic_core::point_type{nd::dtype::int8, 2},
         morvenic_core::point_type{nd::dtype::float64, 3}, true},
        {"videos differing only in element type", morvenic_core::video_type{nd::type(nd::dtype::bytes, 4), 13},
         morvenic_core::video_type{nd::type(nd::dtype::uint8, 1), 13}, true},
        {"videos of other compressions", morvenic_core::video_type{nd::type(nd::dtype::bytes, 4), 13},
         morvenic_core::video_type{nd::type(nd::dtype::bytes, 4), 14}, false},
        {"link and its copy", link, link_copy, true},
        {"two links built separately", type::make_link(image), type::make_link(image), false},
        {"sequences of equal inner types", type::make_sequence(image), type::make_sequence(image), true},
        {"nullables of separate equal inner types", morvenic_core::nullable_type{std::make_shared<const type>(i32)},
         morvenic_core::nullable_type{std::make_shared<const type>(generic_of(nd::dtype::int32))}, true},
        {"structs with the same fields in the same order", struct_of({{"a", i32}, {"b", type::make_text()}}),
         struct_of({{"a", i32}, {"b", type::make_text()}}), true},
        {"structs with the same fields in other orders", struct_of({{"a", i32}, {"b", type::make_text()}}),
         struct_of({{"b", type::make_text()}, {"a", i32}}), false},
        {"structs with int32 and int64 fields", struct_of({{"a", i32}}),
         struct_of({{"a", generic_of(nd::dtype::int64)}}), false},
        {"generic by bytes and by rows", i32, by_rows, false},
        {"generic with and without an index", i32, indexed, false},
        {"dict with an index and the dict of a name", morvenic_core::dict_type{morvenic_index_type::inverted_index},
         morvenic_core::type_from_name("dict"), false},
        {"shapes (-1, 3) and (5, 3)", type::make_generic(nd::type(nd::dtype::float32, icm::shape{-1, 3})),
         type::make_generic(nd::type(nd::dtype::float32, icm::shape{5, 3})), false},
        {"scalar and one-dimensional float32", generic_of(nd::dtype::float32),
         type::make_generic(nd::type(nd::dtype::float32, 1)), false},
        {"different kinds", type::make_text(), morvenic_core::dict_type{}, false},
        {"text of other compressions", type::make_text(compression::lz4), type::make_text(compression::zstd), false},
        {"bbox without and with empty coords", type::make_bounding_box(nd::type(nd::dtype::float32), std::nullopt),
         type::make_bounding_box(nd::type(nd::dtype::float32), morvenic_core::bbox_coords{}), false},
        {"bbox with other modes",
         type::make_bounding_box(nd::type(nd::dtype::float32),
                                 morvenic_core::bbox_coords{morvenic_core::bbox_format::ltwh, std::nullopt}),
         type::make_bounding_box(nd::type(nd::dtype::float32),
                                 morvenic_core::bbox_coords{morvenic_core::bbox_format::ltrb, std::nullopt}),
         false},
        {"serials of other dtypes", type::make_serial(nd::dtype::int32), type::make_serial(nd::dtype::int64), false},
        {"embeddings of other sizes", type::make_embedding(3, nd::dtype::float32, morvenic_index_type::none),
         type::make_embedding(4, nd::dtype::float32, morvenic_index_type::none), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // The reversed comparison checks symmetry, so each pair needs to be listed only once. An
        // operator that looked at the left side alone could pass in one direction and fail in the
        // other.
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
}

TEST(index_type, names_and_parsing)
{
    EXPECT_EQ(morvenic_index_type::to_string(morvenic_index_type::clustered_quantized), "clustered_quantized");
    // 8 has no name, and converting it gives a fallback word, not an exception.
    EXPECT_EQ(morvenic_index_type::to_string(static_cast<morvenic_index_type::type>(8)), "unknown");
    // Case is ignored, and the inverted index has two spellings, "inverted" and "inverted_index".
    // An unrecognised name such as "hnsw" quietly becomes `none`, whereas `type_from_name` throws,
    // so a caller cannot tell a misspelt index from a deliberate "none" by the result.
    const std::vector<std::pair<std::string, morvenic_index_type::type>> cases = {
        {"Inverted", morvenic_index_type::inverted_index},
        {"inverted_index", morvenic_index_type::inverted_index},
        {"BM25", morvenic_index_type::bm25},
        {"exact_text", morvenic_index_type::exact_text},
        {"pooled_quantized", morvenic_index_type::pooled_quantized},
        {"CLUSTERED", morvenic_index_type::clustered},
        {"clustered_quantized", morvenic_index_type::clustered_quantized},
        {"unique", morvenic_index_type::unique},
        {"none", morvenic_index_type::none},
        {"hnsw", morvenic_index_type::none},
        {"", morvenic_index_type::none},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(morvenic_index_type::from_string(text), expected) << text;
    }
}

} // namespace
