/*
 * Runs the four value conversions (write and read, each for one sample or a batch) on small
 * hand-built arrays and checks either the result or the exact error text. `call` picks the
 * conversion; `run` waits for its promise and folds an exception thrown at the call and a failed
 * promise into one `result`. `run_table` sends table rows through `run`, each with a context of
 * its own. Tests about serial numbers, links and round trips instead keep one context alive,
 * because a later step needs the counter or the store left by an earlier one.
 */
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/json_conversion.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace {

namespace mc = morvenic_core;

// Names the conversion as a value, so that a table row can carry it and `call` can turn it back
// into a function call.
enum class op { convert_sample, convert_batch, decode_sample, decode_batch };

// The text goes into the trace of a failing table row, where one case name alone would not tell a
// write from a read. The last return is reached just for a value outside the enumerators.
const char* op_name(op o)
{
    switch (o) {
    case op::convert_sample: return "convert_sample";
    case op::convert_batch: return "convert_batch";
    case op::decode_sample: return "decode_sample";
    case op::decode_batch: return "decode_batch";
    }
    return "";
}

// A column owner that hands out serial numbers from a counter and keeps
// linked data in memory.
class test_context final : public mc::convert_context {
public:
    // The writer and the reader are built over the same store and the same name, so what a
    // conversion writes through one can be fetched through the other. With separate stores the
    // link test could not read its data back.
    explicit test_context(std::uint64_t next_serial = 0) : next_(next_serial)
    {
        auto store = std::make_shared<storage::memory_store>();
        writer_ = std::make_shared<storage::memory_writer>(store, "dataset");
        reader_ = std::make_shared<storage::memory_reader>(store, "dataset");
    }

    std::shared_ptr<storage::reader> link_resolver() const override { return reader_; }
    std::shared_ptr<storage::writer> link_writer() const override { return writer_; }
    std::shared_ptr<storage::reader> dataset_reader() const override { return reader_; }
    std::shared_ptr<storage::writer> dataset_writer() const override { return writer_; }
    std::uint32_t current_column_id() const override { return 7; }
    // Returns the first number of the claimed range and moves the counter past it, so ranges never
    // overlap. From 10, a claim of 3 returns 10 and leaves 13 for the next claim. The promise is
    // already fulfilled, so the caller has no background work to wait for.
    async::promise<std::uint64_t> claim_serial_range(std::uint64_t count) override
    {
        claims.push_back(count);
        const auto first = next_;
        next_ += count;
        return async::make_fulfilled_promise(first);
    }

    // The size of each claim in call order. It lets a test tell one claim of three numbers from
    // three claims of one, which would produce the same values.
    std::vector<std::uint64_t> claims;

private:
    std::uint64_t next_;
    std::shared_ptr<storage::memory_writer> writer_;
    std::shared_ptr<storage::memory_reader> reader_;
};

// The data container as a context: no per-column state.
class container_context final : public mc::convert_context {
public:
    // The storage getters return null while the two column methods below throw, so a conversion
    // can test for a missing writer but gets an exception as soon as it asks for column state.
    std::shared_ptr<storage::reader> link_resolver() const override { return nullptr; }
    std::shared_ptr<storage::writer> link_writer() const override { return nullptr; }
    std::shared_ptr<storage::reader> dataset_reader() const override { return nullptr; }
    std::shared_ptr<storage::writer> dataset_writer() const override { return nullptr; }
    std::uint32_t current_column_id() const override
    {
        throw std::logic_error("current_column_id() not available on data_container_base; use column_convert_context");
    }
    // Throws directly instead of returning a failed promise. `run` reports both in the same way,
    // so the serial test can compare this exact text.
    async::promise<std::uint64_t> claim_serial_range(std::uint64_t) override
    {
        throw std::logic_error("claim_serial_range() not available on data_container_base; use column_convert_context");
    }
};

// Takes the array by value and moves it on, so the caller's own array stays usable when it passes
// a copy. An error can leave here as an exception or inside the returned promise; `run` handles
// both.
async::promise<nd::array> call(op o, const mc::type& t, nd::array v, mc::convert_context* ctx)
{
    switch (o) {
    case op::convert_sample: return mc::convert_sample(t, std::move(v), ctx);
    case op::convert_batch: return mc::convert_batch(t, std::move(v), ctx);
    case op::decode_sample: return mc::decode_sample(t, std::move(v), ctx);
    case op::decode_batch: return mc::decode_batch(t, std::move(v), ctx);
    }
    throw std::logic_error("no such operation");
}

// Outcome of one conversion. When `error` is set, `value` is still the default array and must not
// be read. `refused_at_call` is true when the conversion threw before handing out a promise, and
// false when the promise failed or timed out.
struct result {
    bool refused_at_call = false;
    std::optional<std::string> error;
    nd::array value;
};

// Uses two try blocks so that it can tell a refusal during the call from a failure that arrives
// through the promise. It does not let a std::exception escape, so a test compares `error` instead
// of catching anything.
result run(op o, const mc::type& t, nd::array v, mc::convert_context* ctx)
{
    result r;
    async::promise<nd::array> p;
    try {
        p = call(o, t, std::move(v), ctx);
    } catch (const std::exception& e) {
        r.refused_at_call = true;
        r.error = e.what();
        return r;
    }
    try {
        auto f = async::to_std_future(std::move(p));
        // Bounds the wait, so a promise that never settles becomes the error "timed out" and fails
        // a comparison instead of hanging the whole test program. `get` is called after this
        // check, when it can no longer block.
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            r.error = "timed out";
            return r;
        }
        r.value = f.get();
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

// ---- value makers ----

template <typename T>
nd::array vec(std::initializer_list<T> items)
{
    // Derives the one extent from the number of items: three items give the shape (3), and an
    // empty list gives (0), which is how the tables make an empty embedding.
    return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(items),
                                                     icm::shape{static_cast<std::int64_t>(items.size())});
}

template <typename T>
nd::array shaped(std::initializer_list<T> items, icm::shape s)
{
    // The caller must give as many items as the product of the extents, such as four items for (2,
    // 2). Nothing is derived from the list here, unlike in `vec`.
    return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(items), std::move(s));
}

nd::array rows(std::initializer_list<nd::array> items)
{
    // Keeps each row as an array of its own, so one batch can mix lengths, dtypes and None rows. A
    // single block of values with one shape could not express the ragged and partly null batches
    // below.
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(items));
}

nd::array json(std::string_view text)
{
    return nd::from_json(icm::parse_json(text));
}

nd::array text(const std::string& s)
{
    return nd::make_string_array(s);
}

nd::array none(nd::dtype d = nd::dtype::object, std::uint8_t ndim = 0)
{
    // The arguments change places here: the helper takes the dtype first because most cases vary
    // that, while the library call wants the number of dimensions first.
    return nd::impl::make_none_array(ndim, d);
}

nd::array bytes(std::string_view s)
{
    // Copies the bytes, so the array does not depend on the lifetime of the viewed text. The view
    // also carries its length, which lets zero bytes inside the data survive.
    return nd::make_buffer_array(base::read_buffer::copy_of(s), nd::dtype::bytes);
}

std::string text_of(const nd::array& a)
{
    // Evaluates first, since a result may not hold its bytes directly yet. The evaluated array is
    // kept in a local because `d` views its memory until the string has been copied out.
    const auto e = nd::eval(a);
    const auto d = e.data();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// ---- types ----

mc::type generic(nd::dtype d, std::size_t dims)
{
    return mc::type::make_generic(nd::type(d, dims));
}

mc::type embedding(std::uint32_t size)
{
    // The extent -1 leaves the length open in the array type, so the length rule comes from `size`
    // alone. As the tables show, size 0 accepts every length except an empty one, and size 4
    // accepts just 4.
    return mc::embedding_type{nd::type(nd::dtype::float32, icm::shape{-1}), size};
}

mc::type point(std::uint32_t dims)
{
    return mc::point_type{nd::dtype::float32, dims};
}

mc::type class_label()
{
    return mc::class_label_type{nd::type(nd::dtype::uint32, 1)};
}

mc::type bbox()
{
    return mc::type::make_bounding_box(nd::type(nd::dtype::float32), std::nullopt);
}

// {a: int32 scalar, b: text}
mc::type pair_struct()
{
    // The two fields differ in how they treat None: the int32 scalar refuses it, so
    // `{"a":null,"b":"x"}` fails as a whole even though `b` is fine.
    mc::type_fields fields;
    fields.add("a", generic(nd::dtype::int32, 0));
    fields.add("b", mc::type::make_text());
    return mc::struct_type{std::make_shared<const mc::type_fields>(std::move(fields))};
}

mc::type nullable(mc::type inner)
{
    // Wraps the inner type behind a shared pointer to const, so copies of the nullable type share
    // one inner type that cannot be changed through them.
    return mc::nullable_type{std::make_shared<const mc::type>(std::move(inner))};
}

// A sequence of float32 pairs (items of the fixed shape (2)).
mc::type pairs_sequence()
{
    // The fixed item shape matters for rows without items: it is the one source for the extent 2
    // in the expected shape (0, 2).
    return mc::type::make_sequence(mc::type::make_generic(nd::type(nd::dtype::float32, icm::shape{2})));
}

// {a: nullable int32 scalar}
mc::type nullable_field_struct()
{
    mc::type_fields fields;
    fields.add("a", nullable(generic(nd::dtype::int32, 0)));
    return mc::struct_type{std::make_shared<const mc::type_fields>(std::move(fields))};
}

// ---- the tables ----

using check_fn = std::function<void(const nd::array& input, const nd::array& output)>;

// One table row. An empty `error` means that the conversion must succeed, so `{}` in that column
// is an expectation and not an omission. An empty `check` accepts any successful value.
struct conversion_case {
    std::string name;
    mc::type t;
    op operation;
    nd::array input;
    std::optional<std::string> error; // the refusal or failure message
    check_fn check;                   // what the result must be
};

void run_table(const std::vector<conversion_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + op_name(c.operation));
        // A new context for each row keeps the rows independent: neither the serial counter nor
        // stored data carries over, so rows can be added or reordered freely.
        test_context ctx(10);
        // Passes a copy of the input, so `c.input` is still there for the check that compares it
        // with the output.
        const auto r = run(c.operation, c.t, c.input, &ctx);
        // Compares the optionals as a whole, which catches three mistakes at once: an unexpected
        // error, a missing error and a different message. Messages must match to the last
        // character, including a trailing blank.
        EXPECT_EQ(r.error, c.error);
        // Skips the check after an error, expected or not, because `r.value` is then just the
        // default array.
        if (!r.error && c.check) {
            c.check(c.input, r.value);
        }
    }
}

// Checks that a conversion passed its input through. The dtype, the number of dimensions and the
// null flag must agree for every input.
void unchanged(const nd::array& in, const nd::array& out)
{
    EXPECT_EQ(out.dtype(), in.dtype());
    EXPECT_EQ(out.ndim(), in.ndim());
    EXPECT_EQ(out.flags() & nd::array::flag_null_value, in.flags() & nd::array::flag_null_value);
    // For non-null numeric data the two data pointers must be equal, so a fresh copy with the same
    // content fails. Null values and non-numeric dtypes are held to the weaker checks above.
    if (!in.is_null_value() && !nd::is_non_numeric(in.dtype())) {
        EXPECT_EQ(out.data().data(), in.data().data());
    }
}

check_fn of_dtype(nd::dtype d, std::optional<icm::shape> s = std::nullopt)
{
    // Captures the dtype and shape by value, because the check runs later from the table, when the
    // arguments of `of_dtype` are gone. Without a shape, the extents are left unchecked.
    return [d, s](const nd::array&, const nd::array& out) {
        EXPECT_EQ(out.dtype(), d);
        if (s) {
            EXPECT_EQ(out.shape(), *s);
        }
    };
}

// Expects a None that has taken on the dtype str and has no dimensions, even when the input None
// had the dtype unknown.
void str_none(const nd::array&, const nd::array& out)
{
    EXPECT_TRUE(out.is_null_value());
    EXPECT_EQ(out.dtype(), nd::dtype::str);
    EXPECT_EQ(out.ndim(), 0);
}

check_fn str_text(std::string expected)
{
    return [expected](const nd::array&, const nd::array& out) {
        EXPECT_EQ(out.dtype(), nd::dtype::str);
        EXPECT_EQ(out.ndim(), 0);
        EXPECT_EQ(text_of(out), expected);
    };
}

// Writing and reading are deliberately not symmetric in these rows. A dict object is written as
// its text and a str is written without being parsed, so `{not json` is accepted on write and
// fails only when it is read.
TEST(conversion_plain_kinds, generic_text_dict)
{
    // One dimension describes a sample, so a batch of this type has two: the shape (2, 2) is two
    // samples of two values each.
    const auto f32 = generic(nd::dtype::float32, 1);
    const auto txt = mc::type::make_text();
    const mc::type dict = mc::dict_type{};
    run_table({
        {"generic bytes pass", f32, op::convert_sample, bytes("raw"), {}, unchanged},
        {"generic ints coerced",
         f32,
         op::convert_sample,
         vec<std::int32_t>({1, 2}),
         {},
         of_dtype(nd::dtype::float32, icm::shape{2})},
        {"generic batch coerced",
         f32,
         op::convert_batch,
         shaped<std::int32_t>({1, 2, 3, 4}, {2, 2}),
         {},
         of_dtype(nd::dtype::float32, icm::shape{2, 2})},
        {"generic read cast", f32, op::decode_sample, vec<std::int32_t>({1}), {}, of_dtype(nd::dtype::float32)},
        {"text str", txt, op::convert_sample, text("hello"), {}, unchanged},
        // A None without a dtype is written as a None of dtype str, which
        // reads back as text.
        {"text unknown None accepted on write", txt, op::convert_sample, none(nd::dtype::unknown), {}, str_none},
        {"text unknown refused on read",
         txt,
         op::decode_sample,
         none(nd::dtype::unknown),
         "The data type 'unknown' can't be converted to text",
         {}},
        {"text unknown batch refused on read",
         txt,
         op::decode_batch,
         none(nd::dtype::unknown, 1),
         "The data type 'unknown' can't be converted to text",
         {}},
        {"text int",
         txt,
         op::convert_sample,
         vec<std::int32_t>({1}),
         "The data type 'int32' can't be converted to text",
         {}},
        {"text vector sample",
         txt,
         op::convert_sample,
         nd::make_string_vector_array(nd::string_list{"a", "b"}),
         "Data of type Text must have '0' dimensions provided '1'",
         {}},
        {"text scalar batch",
         txt,
         op::convert_batch,
         text("a"),
         "Data of type Text must have '1' dimensions provided '0'",
         {}},
        {"dict object to text", dict, op::convert_sample, json(R"({"k":1})"), {}, str_text(R"({"k":1})")},
        {"dict none passes", dict, op::convert_sample, none(), {}, unchanged},
        {"dict invalid str passes", dict, op::convert_sample, text("{not json"), {}, str_text("{not json")},
        {"dict int refused",
         dict,
         op::convert_sample,
         vec<std::int32_t>({1}),
         "Array with dtype=int32 cannot be converted to dict.",
         {}},
        {"dict str read parsed",
         dict,
         op::decode_sample,
         text(R"({"k":[1,2]})"),
         {},
         [](const nd::array&, const nd::array& out) {
             // Stops the lambda before `element_at` treats something other than an object array as
             // one. The parsed `[1,2]` must arrive as an array of shape (2), not as text.
             ASSERT_EQ(out.dtype(), nd::dtype::object);
             EXPECT_EQ(nd::element_at(out, 0).at("k").shape(), (icm::shape{2}));
         }},
        {"dict invalid str read fails", dict, op::decode_sample, text("{not json"), "Failed to parse JSON", {}},
        {"dict batch read",
         dict,
         op::decode_batch,
         rows({json(R"({"a":1})"), none(), text(R"({"b":2})")}),
         {},
         [](const nd::array&, const nd::array& out) {
             ASSERT_EQ(out.dtype(), nd::dtype::object);
             // Guards the indexing that follows. The three rows enter as an object, a None and a
             // text; the object stays, the None stays null, and the text is parsed on its own into
             // an object.
             ASSERT_EQ(out.size(), 3u);
             EXPECT_TRUE(nd::element_at(out[0], 0).contains("a"));
             EXPECT_TRUE(out[1].is_null_value());
             EXPECT_TRUE(nd::element_at(out[2], 0).contains("b"));
         }},
        {"dict batch read of joined-looking text",
         dict,
         op::decode_batch,
         rows({text("1, 2")}),
         "Failed to parse JSON",
         {}},
    });
}

// These rows cover rules about sizes and shapes, which apply after or beside the dtype cast.
// Doubles given to a float32 embedding are cast, for instance, while three values for size 4 are
// refused whatever their dtype.
TEST(conversion_plain_kinds, embedding_polygon_point_labels_boxes)
{
    // Only the first polygon of a sample is examined: (2, 2) followed by (1, 4) is accepted. A
    // first polygon of shape (4, 4) is refused and the message names that shape without the
    // leading extent, but (0, 5), which has no points, passes.
    const auto polygon = mc::type::make_polygon();
    // Three rows share this message: an empty sample, a batch with an empty row after a None row,
    // and a batch of shape (0, 2). The last shows that a batch without rows is refused although
    // its row extent matches the size.
    const std::string empty = "Data for the embedding column must have size, provided empty array";
    run_table({
        {"embedding size 4 refuses 3",
         embedding(4),
         op::convert_sample,
         vec<float>({1, 2, 3}),
         "Data for the embedding column must have 4 size provided 3",
         {}},
        {"embedding size 0 accepts any",
         embedding(0),
         op::convert_sample,
         vec<double>({1, 2, 3}),
         {},
         of_dtype(nd::dtype::float32, icm::shape{3})},
        {"embedding empty", embedding(0), op::convert_sample, vec<float>({}), empty, {}},
        {"embedding none passes", embedding(4), op::convert_sample, none(nd::dtype::float32, 1), {}, unchanged},
        {"embedding batch none row skipped, empty row fails",
         embedding(2),
         op::convert_batch,
         rows({vec<float>({1, 2}), none(nd::dtype::float32, 1), vec<float>({})}),
         empty,
         {}},
        {"embedding batch of no rows",
         embedding(2),
         op::convert_batch,
         nd::impl::make_vector_array_with_shape<float>(icm::vector<float>{}, icm::shape{0, 2}),
         empty,
         {}},
        {"embedding batch size mismatch",
         embedding(2),
         op::convert_batch,
         rows({vec<float>({1, 2}), vec<float>({1})}),
         "Data for the embedding column must have 2 size provided 1",
         {}},
        {"polygon (0, 5) accepted",
         polygon,
         op::convert_sample,
         nd::impl::make_vector_array_with_shape<float>(icm::vector<float>{}, icm::shape{1, 0, 5}),
         {},
         of_dtype(nd::dtype::float32)},
        {"polygon (4, 4) refused",
         polygon,
         op::convert_sample,
         nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(16, 1.0f), icm::shape{1, 4, 4}),
         "Input Polygon shape '" + icm::shape{4, 4}.to_string() + "' is invalid ",
         {}},
        {"polygon later polygon not examined",
         polygon,
         op::convert_sample,
         rows({shaped<float>({0, 0, 1, 1}, {2, 2}), shaped<float>({0, 0, 0, 0}, {1, 4})}),
         {},
         {}},
        {"polygon bytes pass", polygon, op::convert_sample, bytes("xy"), {}, unchanged},
        {"point 2 refuses 1-d",
         point(2),
         op::convert_sample,
         vec<float>({1, 2}),
         "Data must have 2 dimensions provided 1",
         {}},
        {"point 2 accepts 2-d",
         point(2),
         op::convert_sample,
         shaped<double>({1, 2}, {1, 2}),
         {},
         of_dtype(nd::dtype::float32, icm::shape{1, 2})},
        {"class label cast",
         class_label(),
         op::convert_sample,
         vec<std::int64_t>({3}),
         {},
         of_dtype(nd::dtype::uint32)},
        {"class label bytes refused",
         class_label(),
         op::convert_sample,
         bytes("3"),
         "Cannot cast from type bytes to type uint32",
         {}},
        {"bbox bytes refused",
         bbox(),
         op::convert_sample,
         bytes("3"),
         "Cannot cast from type bytes to type float32",
         {}},
        {"bbox cast",
         bbox(),
         op::decode_batch,
         shaped<std::int32_t>({1, 2, 3, 4}, {1, 4}),
         {},
         of_dtype(nd::dtype::float32)},
    });
}

// Composite types apply the rules of their inner types to each part, so the inner message comes
// out unchanged from a sequence or a nullable. A failed cast in a struct field adds the key, as in
// "for key 'a'".
TEST(conversion_composite_kinds, struct_sequence_nullable)
{
    const auto pair = pair_struct();
    // A batch of this type nests twice: rows of the batch, then embeddings within a row. One
    // embedding of the wrong size deep in the second row is enough to fail the whole batch.
    const auto seq_embedding = mc::type::make_sequence(embedding(2));
    run_table({
        {"struct converts fields",
         pair,
         op::convert_sample,
         json(R"({"a":5,"b":"x"})"),
         {},
         [](const nd::array&, const nd::array& out) {
             ASSERT_EQ(out.dtype(), nd::dtype::object);
             // A struct sample comes back as an object array with one dict, so its fields are
             // reached through element 0. The parsed 5 must have become an int32 there.
             const auto d = nd::element_at(out, 0);
             EXPECT_EQ(d.at("a").dtype(), nd::dtype::int32);
             EXPECT_EQ(d.at("a").value<std::int32_t>(0), 5);
             EXPECT_EQ(text_of(d.at("b")), "x");
         }},
        {"struct not object",
         pair,
         op::convert_sample,
         vec<std::int32_t>({1}),
         "Struct type can only be converted from object dtype",
         {}},
        {"struct batch not 1-d",
         pair,
         op::convert_batch,
         json(R"({"a":5,"b":"x"})"),
         "Struct type batch should be 1D array",
         {}},
        {"struct read lacks a field", pair, op::decode_sample, json(R"({"a":5})"), "Key not found", {}},
        {"sequence of embeddings applies the row rules",
         seq_embedding,
         op::convert_batch,
         rows({rows({vec<float>({1, 2})}), rows({vec<float>({1, 2}), vec<float>({1})})}),
         "Data for the embedding column must have 2 size provided 1",
         {}},
        {"sequence keeps row order",
         seq_embedding,
         op::convert_batch,
         rows({rows({vec<float>({1, 2})}), rows({vec<float>({3, 4}), vec<float>({5, 6})})}),
         {},
         [](const nd::array&, const nd::array& out) {
             // Rows of one and two items make a swap visible: in the wrong order, `out[0]` would
             // have size 2. `out[1][1]` is the last embedding, (5, 6), whose first value is 5.
             ASSERT_EQ(out.size(), 2u);
             EXPECT_EQ(out[0].size(), 1u);
             EXPECT_EQ(out[1].size(), 2u);
             EXPECT_EQ(nd::eval(out[1][1]).value<float>(0), 5.0f);
         }},
        {"nullable none",
         nullable(embedding(2)),
         op::convert_sample,
         none(nd::dtype::float32, 1),
         {},
         [](const nd::array&, const nd::array& out) {
             // A nullable value is written as a dict with `is_null` and `value`. For None, `value`
             // is not left out but is an empty array of the inner dtype, here float32 with the
             // shape (0).
             const auto d = nd::element_at(out, 0);
             EXPECT_TRUE(d.at("is_null").value<bool>(0));
             EXPECT_EQ(d.at("value").dtype(), nd::dtype::float32);
             EXPECT_EQ(d.at("value").shape(), (icm::shape{0}));
         }},
        {"nullable value",
         nullable(embedding(2)),
         op::convert_sample,
         vec<double>({1, 2}),
         {},
         [](const nd::array&, const nd::array& out) {
             const auto d = nd::element_at(out, 0);
             EXPECT_FALSE(d.at("is_null").value<bool>(0));
             EXPECT_EQ(d.at("value").dtype(), nd::dtype::float32);
         }},
        {"nullable inner refusal",
         nullable(embedding(2)),
         op::convert_sample,
         vec<double>({1}),
         "Data for the embedding column must have 2 size provided 1",
         {}},
        {"nullable read not object",
         nullable(embedding(2)),
         op::decode_sample,
         vec<float>({1}),
         "Nullable type expects struct (object dtype) but got: float32",
         {}},
        {"struct nullable field takes none",
         nullable_field_struct(),
         op::convert_sample,
         json(R"({"a":null})"),
         {},
         [](const nd::array&, const nd::array& out) {
             // Takes two steps in: the outer element is the struct's dict, and its field `a` is an
             // object array again, holding the `is_null` and `value` dict. The JSON null keeps the
             // int32 dtype of the inner type.
             const auto pair = nd::element_at(nd::element_at(out, 0).at("a"), 0);
             EXPECT_TRUE(pair.at("is_null").value<bool>(0));
             EXPECT_EQ(pair.at("value").dtype(), nd::dtype::int32);
         }},
        {"struct nullable field keeps a value",
         nullable_field_struct(),
         op::convert_sample,
         json(R"({"a":7})"),
         {},
         [](const nd::array&, const nd::array& out) {
             const auto pair = nd::element_at(nd::element_at(out, 0).at("a"), 0);
             EXPECT_FALSE(pair.at("is_null").value<bool>(0));
             EXPECT_EQ(pair.at("value").dtype(), nd::dtype::int32);
             EXPECT_EQ(pair.at("value").value<std::int32_t>(0), 7);
         }},
        {"struct nullable field refuses text",
         nullable_field_struct(),
         op::convert_sample,
         json(R"({"a":"x"})"),
         "Cannot cast from type str to type int32 for key 'a'",
         {}},
        {"struct field of a plain scalar refuses none",
         pair,
         op::convert_sample,
         json(R"({"a":null,"b":"x"})"),
         "Invalid Operation: None value for scalar type",
         {}},
        {"sequence row without items keeps the item extents",
         pairs_sequence(),
         op::convert_sample,
         rows({}),
         {},
         of_dtype(nd::dtype::float32, icm::shape{0, 2})},
        {"sequence rows without items keep the item extents",
         pairs_sequence(),
         op::convert_batch,
         rows({rows({}), shaped<float>({1, 2}, {1, 2})}),
         {},
         [](const nd::array&, const nd::array& out) {
             // The first row has no items to take extents from, so its shape (0, 2) comes from the
             // item type. The second row keeps its own shape (1, 2).
             ASSERT_EQ(out.size(), 2u);
             EXPECT_EQ(out[0].shape(), (icm::shape{0, 2}));
             EXPECT_EQ(out[1].shape(), (icm::shape{1, 2}));
         }},
    });
}

// Feeds the written form straight into the read conversion, so the two sides must agree on the
// stored dict. The int32 input must come back as int16, which shows that the inner type's dtype is
// applied.
TEST(conversion_composite_kinds, nullable_round_trip_through_stored_pairs)
{
    test_context ctx;
    const auto t = nullable(generic(nd::dtype::int16, 1));
    const auto stored = run(op::convert_batch, t, rows({vec<std::int32_t>({1, 2}), none(nd::dtype::int16, 1)}), &ctx);
    // Ends the test before `stored.value` is used. The message after `<<` is evaluated only when
    // the assertion fails, that is, when `error` holds a value, so dereferencing it there is
    // valid.
    ASSERT_FALSE(stored.error) << *stored.error;
    const auto read = run(op::decode_batch, t, stored.value, &ctx);
    ASSERT_FALSE(read.error) << *read.error;
    ASSERT_EQ(read.value.size(), 2u);
    EXPECT_EQ(read.value[0].dtype(), nd::dtype::int16);
    EXPECT_EQ(nd::eval(read.value[0]).value<std::int16_t>(1), 2);
    // The None row must come back as a None with its dtype, not as the empty array that stands in
    // for it in the stored form.
    EXPECT_TRUE(read.value[1].is_null_value());
    EXPECT_EQ(read.value[1].dtype(), nd::dtype::int16);
}

TEST(conversion_serial, values_come_from_the_context)
{
    const auto serial = mc::type::make_serial(nd::dtype::int32);
    {
        test_context ctx(10);
        // The input supplies just the number of rows; its zeros are not kept. Starting at 10, the
        // three rows receive 10, 11 and 12.
        const auto r = run(op::convert_batch, serial, vec<std::int32_t>({0, 0, 0}), &ctx);
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.value.dtype(), nd::dtype::int32);
        ASSERT_EQ(r.value.shape(), (icm::shape{3}));
        for (std::uint64_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.value.value<std::int32_t>(i), 10 + static_cast<std::int32_t>(i));
        }
        // One claim of 3 for the whole batch, not one claim per row.
        EXPECT_EQ(ctx.claims, (std::vector<std::uint64_t>{3}));
        // Uses the same context again, so the sample continues at 13. A None is enough as input,
        // because its content is not used.
        const auto one = run(op::convert_sample, serial, none(), &ctx);
        ASSERT_FALSE(one.error);
        EXPECT_EQ(one.value.value<std::int32_t>(0), 13);
    }
    struct serial_case {
        std::string name;
        mc::type t;
        // Null here does not mean that the conversion gets none: the loop puts `outer` in its
        // place, except for the case named "no context".
        mc::convert_context* ctx;
        std::string error;
    };
    // Declared before `cases`, which stores its address, so it outlives every use in the loop.
    container_context container;
    mc::type_fields fields;
    fields.add("id", serial);
    const mc::type serial_in_struct = mc::struct_type{std::make_shared<const mc::type_fields>(std::move(fields))};
    const std::vector<serial_case> cases = {
        {"no context", serial, nullptr, "serial_type requires a convert_context for writing"},
        {"update through the container", serial, &container,
         "claim_serial_range() not available on data_container_base; use column_convert_context"},
        {"nested in a struct", serial_in_struct, nullptr, "serial_type requires a convert_context for writing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_context outer;
        auto* ctx = c.ctx != nullptr ? c.ctx : &outer;
        const auto input = c.t.kind() == mc::type_kind::struct_ ? json(R"({"id":1})") : vec<std::int32_t>({1});
        // Passes null just for the case with that name. The struct case therefore runs with a full
        // context and still expects the message about a missing one: a serial inside a struct is
        // refused even when the caller has a context.
        const auto r = run(op::convert_sample, c.t, input, c.name == "no context" ? nullptr : ctx);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(conversion_link, data_is_stored_and_read_back_through_the_context)
{
    test_context ctx;
    const auto link = mc::type::make_link(mc::type::make_image(nd::type(nd::dtype::uint8, 3), mc::compression::png));
    icm::vector<std::uint8_t> values(12);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Gives each of the twelve bytes its own value, from 3 up to 20 * 11 + 3 = 223, which
        // still fits a byte. Swapped channels or pixels would therefore show up in the comparison.
        values[i] = static_cast<std::uint8_t>(20 * i + 3);
    }
    // Builds the array from a copy of `values`, which stays in place for the comparison after
    // decoding.
    const auto pixels =
        nd::impl::make_vector_array_with_shape<std::uint8_t>(icm::vector<std::uint8_t>(values), icm::shape{2, 2, 3});
    const auto stored = run(op::convert_sample, link, pixels, &ctx);
    ASSERT_FALSE(stored.error) << *stored.error;
    const auto reference = text_of(stored.value);
    // A search from the end limited to position 0 can match only at the start, so this tests for
    // the prefix.
    EXPECT_EQ(reference.rfind("_linked_data/", 0), 0u);
    // The name between the folder and the extension has 32 characters: 13 + 32 + 4 makes 49 in
    // all. Its characters are not checked, as a test cannot predict them.
    EXPECT_EQ(reference.size(), std::string("_linked_data/").size() + 32 + std::string(".png").size());

    // Stored as the image's png file and decoded back to its pixels; the raw
    // pixels would read as twelve bytes.
    const auto read = run(op::decode_sample, link, stored.value, &ctx);
    ASSERT_FALSE(read.error) << *read.error;
    ASSERT_EQ(read.value.shape(), (icm::shape{2, 2, 3}));
    EXPECT_EQ(read.value.dtype(), nd::dtype::uint8);
    const auto decoded = nd::eval(read.value);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(decoded.value<std::uint8_t>(i), values[i]) << i;
    }

    // Bytes given for an image without a header to read its shape from are
    // refused; with one they are stored as they are and decoded on read.
    const auto headerless = run(op::convert_sample, link, bytes("\x89PNG\r\n\x1a\n fake"), &ctx);
    ASSERT_TRUE(headerless.error);
    EXPECT_NE(headerless.error->find("image header"), std::string::npos) << *headerless.error;
    using namespace std::string_view_literals;
    // The signature and a whole 2 x 2 RGB header chunk, then pixel data that
    // is no zlib stream, then the end chunk.
    const auto header_only = "\x89PNG\r\n\x1a\n\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02"
                             "\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73"
                             "\x00\x00\x00\x04\x49\x44\x41\x54\x01\x02\x03\x04\x7d\x5b\xc3\xd6"
                             "\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"sv;
    const auto fake = run(op::convert_sample, link, bytes(header_only), &ctx);
    ASSERT_FALSE(fake.error) << *fake.error;
    // Writing looks at the header alone, so the broken pixel data surfaces here, on the first
    // read.
    const auto unreadable = run(op::decode_sample, link, fake.value, &ctx);
    ASSERT_TRUE(unreadable.error);
    EXPECT_NE(unreadable.error->find("PNG"), std::string::npos) << *unreadable.error;

    struct link_case {
        std::string name;
        nd::array value;
        mc::convert_context* ctx;
        std::optional<std::string> error;
    };
    // Has a context but no link writer, which separates "no writer" from "no context" in the cases
    // below.
    container_context read_only;
    const std::vector<link_case> cases = {
        {"str passes", text("https://host/x.png"), nullptr, {}},
        {"none passes", none(nd::dtype::str), nullptr, {}},
        {"no context", bytes("abc"), nullptr, "Convert context required for automatic link data storage"},
        {"no writer", bytes("abc"), &read_only,
         "No writer available for automatic link data storage. Dataset may be read-only."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A str or a None is taken as it is and needs no context at all. The bytes "abc" have no
        // image header either, yet the context errors are expected, so those checks must come
        // before the header is read.
        EXPECT_EQ(run(op::convert_sample, link, c.value, c.ctx).error, c.error);
    }
}

TEST(conversion_rewrite, only_dict_batches_are_rewritten)
{
    // Two objects and a None, to show that the rewrite turns objects into text and leaves a null
    // row null.
    const auto batch = rows({json(R"({"a":1})"), json(R"({"b":2})"), none()});
    const auto rewritten = mc::rewrite_batch(mc::dict_type{}, batch);
    ASSERT_EQ(rewritten.size(), 3u);
    EXPECT_TRUE(rewritten.is_dynamic());
    EXPECT_EQ(rewritten[0].dtype(), nd::dtype::str);
    EXPECT_EQ(text_of(rewritten[1]), R"({"b":2})");
    EXPECT_TRUE(rewritten[2].is_null_value());
    for (const auto& t : {mc::type::make_text(), embedding(2), pair_struct()}) {
        const auto same = mc::rewrite_batch(t, batch);
        // Compares the holders and not the contents, so even an equal copy would fail. The types
        // in this loop need not fit the batch, because for them it is handed back without being
        // looked at.
        EXPECT_EQ(same.holder(), batch.holder());
    }
}

// An image is written as encoded bytes and read back as pixels with the original shape, whereas a
// video accepts bytes alone and refuses the same pixel array by its dtype.
TEST(conversion_media, media_kinds_go_through_the_media_arms)
{
    test_context ctx;
    const auto image = mc::type::make_image(nd::type(nd::dtype::uint8, 3), mc::compression::png);
    const auto pixels =
        nd::impl::make_vector_array_with_shape<std::uint8_t>(icm::vector<std::uint8_t>(12, 9), icm::shape{2, 2, 3});
    const auto stored = run(op::convert_sample, image, pixels, &ctx);
    ASSERT_FALSE(stored.error) << *stored.error;
    EXPECT_EQ(stored.value.dtype(), nd::dtype::bytes);
    const auto read = run(op::decode_sample, image, stored.value, &ctx);
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.value.shape(), (icm::shape{2, 2, 3}));
    EXPECT_EQ(run(op::convert_sample, mc::type(mc::video_type{}), pixels, &ctx).error,
              "Video type only supports byte arrays, but got 'uint8'");
}

} // namespace
