#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/exception.hpp"
#include "heimdall_common/forwarding_column_view.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/kernels/dynamic_transformed_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/reductions/contains.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/json_equal.hpp"
#include "query_core/json_rows.hpp"
#include "sqx/compile/convert_literal.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/predicates.hpp"
#include "sqx/compile/wildcard.hpp"
#include "sqx/functions/builtin_factories.hpp"

namespace sqx::impl {

// Whether a row holds one of the label values a class-name pattern selected.
// `values` is sorted and free of duplicates, so each element is one
// lower-bound search.
template <typename T>
struct contains_any {
    std::vector<T> values;
    std::int32_t column = -1;

    bool operator()(const morvenic_core::sample& s) const
    {
        const nd::array row = s.value(static_cast<std::size_t>(column));
        const std::uint64_t count = row.ndim() == 0 ? 1 : row.volume();
        for (std::uint64_t i = 0; i < count; ++i) {
            const T v = row.template value<T>(i);
            const auto it = std::lower_bound(values.begin(), values.end(), v);
            if (it != values.end() && *it == v) {
                return true;
            }
        }
        return false;
    }
};

// Whether the JSON value at `path` of a row equals the needle, is a string
// holding it, or is an array with an element equal to it.
struct contains_json {
    json_steps path;
    icm::const_json needle;
    std::int32_t column = -1;

    bool operator()(const morvenic_core::sample& s) const
    {
        const nd::array row = s.value(static_cast<std::size_t>(column));
        if (row.is_null() || row.is_null_value()) {
            return false;
        }
        // A str row is refused; every other failure of the walk answers false.
        const icm::const_json whole = row_to_json(row);
        icm::const_json value;
        if (!try_json_at_path(whole, path, value)) {
            return false;
        }
        try {
            if (json_equal(value, needle)) {
                return true;
            }
            if (value.is_string() && needle.is_string()) {
                const std::string_view text = value.get_string();
                const std::string_view part = needle.get_string();
                return part.empty() || (!text.empty() && text.find(part) != std::string_view::npos);
            }
            if (value.is_array()) {
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (json_equal(value[i], needle)) {
                        return true;
                    }
                }
            }
        } catch (const std::exception&) {
        }
        return false;
    }
};

namespace {

// The text of one row or query value, its bytes kept by `holder`; none for
// a missing one.
std::optional<std::string_view> text_of(const nd::array& value, nd::array& holder)
{
    if (value.is_null() || value.is_null_value()) {
        return std::nullopt;
    }
    if (value.ndim() != 0 && value.size() != 1) {
        return std::nullopt;
    }
    if (value.dtype() != nd::dtype::str) {
        return std::nullopt;
    }
    // Materialised first: a lazily computed text (a parameter spread over
    // the rows) holds its bytes only once evaluated.
    holder = nd::eval(value.ndim() == 0 ? value : nd::array(value[0]));
    const auto bytes = holder.data();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The distinct tokens of a text, ascending.
std::vector<std::string> distinct_words(query_core::index_holder::text_tokenizer words, std::string_view text)
{
    auto tokens = words(text);
    std::vector<std::string> out(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Whether `text` holds every one of `wanted` (distinct, ascending) among
// its words; nothing is held by a query without words.
bool holds_every_word(query_core::index_holder::text_tokenizer words, std::string_view text,
                      const std::vector<std::string>& wanted)
{
    if (wanted.empty()) {
        return false;
    }
    const auto have = distinct_words(words, text);
    return std::includes(have.begin(), have.end(), wanted.begin(), wanted.end());
}

// CONTAINS(column, 'text') on a column whose text index reads words: the
// query's words are read once.
struct contains_words {
    std::vector<std::string> wanted;
    query_core::index_holder::text_tokenizer words = nullptr;
    std::int32_t column = -1;

    bool operator()(const morvenic_core::sample& s) const
    {
        nd::array held;
        const auto text = text_of(s.value(static_cast<std::size_t>(column)), held);
        return text && holds_every_word(words, *text, wanted);
    }
};

// The same test row by row, the query text being computed per row.
struct contains_words_row {
    query_core::index_holder::text_tokenizer words = nullptr;

    nd::array operator()(const nd::array& a, const nd::array& b) const
    {
        nd::array held_text;
        nd::array held_query;
        const auto text = text_of(a, held_text);
        const auto query = text_of(b, held_query);
        return nd::array(text && query && holds_every_word(words, *text, distinct_words(words, *query)));
    }
};

// The tokenizer of the text index declared on the column, found through
// the adapters that present it; null when the column has none or its index
// keeps whole texts.
query_core::index_holder::text_tokenizer declared_words(const std::shared_ptr<heimdall::column_view>& column)
{
    heimdall::column_view* c = column.get();
    while (c != nullptr) {
        if (const auto holder = c->index_holder()) {
            return holder->contains_tokenizer();
        }
        const auto* adapter = dynamic_cast<const heimdall_common::forwarding_column_view*>(c);
        if (adapter == nullptr) {
            return nullptr;
        }
        c = adapter->source().get();
    }
    return nullptr;
}

} // namespace

namespace functions_parser {
namespace {

using parsing_helpers::array_functor;

template <typename P>
array_functor per_sample(P predicate, const query_core::function_expr& call, nd::type type)
{
    return parsing_helpers::row_functor(
        [predicate = std::move(predicate)](const morvenic_core::sample& s) { return nd::array(predicate(s)); },
        query_core::expr(call), std::move(type), morvenic_core::htype::generic, false);
}

// The positions of the class names the whole pattern matches, `?` standing
// for any one character and `*` for any run.
std::vector<std::int32_t> matching_classes(const std::string& pattern, const std::vector<std::string>& names)
{
    std::string regex;
    for (const char c : pattern) {
        if (c == '?') {
            regex += '.';
        } else if (c == '*') {
            regex += ".*";
        } else {
            regex += c;
        }
    }
    std::vector<std::int32_t> positions;
    const RE2 re(regex, RE2::Quiet);
    if (!re.ok()) {
        return positions;
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (RE2::FullMatch(names[k], re)) {
            positions.push_back(static_cast<std::int32_t>(k));
        }
    }
    return positions;
}

template <typename T>
array_functor class_label_form(const query_core::function_expr& call, const query_core::expr& v, std::int32_t column,
                               const parsing_context& ctx, nd::type type)
{
    const auto& view = *ctx.columns[static_cast<std::size_t>(column)];
    const auto* pattern = v.get_if<std::string>();
    if (pattern == nullptr || view.htype() != static_cast<std::uint8_t>(morvenic_core::htype::class_label) ||
        !has_wildcard(*pattern)) {
        throw parser_error("The expression can't be treated as regex");
    }
    const auto names = ctx.class_names.find(view.name());
    const std::vector<std::int32_t> positions =
        names == ctx.class_names.end() ? std::vector<std::int32_t>{} : matching_classes(*pattern, names->second);
    if (positions.empty()) {
        throw parser_error("The expression can't be treated as regex");
    }
    std::set<T> set;
    for (const std::int32_t k : positions) {
        if constexpr (std::is_same_v<T, bool>) {
            set.insert(k != 0);
        } else {
            set.insert(static_cast<T>(k));
        }
    }
    return per_sample(contains_any<T>{std::vector<T>(set.begin(), set.end()), column}, call, std::move(type));
}

array_functor specialised_contains(const query_core::function_expr& call, parsing_context& ctx)
{
    const auto& arguments = query_core::function_arguments(call);
    const query_core::expr& x = arguments.at(0);
    const query_core::expr& v = arguments.at(1);
    const std::int32_t column = parsing_helpers::find_column(query_core::subscript_base(x), ctx);
    const auto& view = *ctx.columns[static_cast<std::size_t>(column)];
    nd::type type(nd::dtype::boolean, parsing_helpers::column_type(view).shape());
    if (view.htype() == static_cast<std::uint8_t>(morvenic_core::htype::json)) {
        return per_sample(contains_json{parsing_helpers::json_path(x), parsing_helpers::json_literal(v), column}, call,
                          std::move(type));
    }
    switch (parsing_helpers::column_dtype(view)) {
    case nd::dtype::boolean: return class_label_form<bool>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint8: return class_label_form<std::uint8_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint16: return class_label_form<std::uint16_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint32: return class_label_form<std::uint32_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::uint64: return class_label_form<std::uint64_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int8: return class_label_form<std::int8_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int16: return class_label_form<std::int16_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int32: return class_label_form<std::int32_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::int64: return class_label_form<std::int64_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::float32:
    case nd::dtype::float16:
    case nd::dtype::bfloat16: return class_label_form<float>(call, v, column, ctx, std::move(type));
    case nd::dtype::float64: return class_label_form<double>(call, v, column, ctx, std::move(type));
    case nd::dtype::int128: return class_label_form<std::int64_t>(call, v, column, ctx, std::move(type));
    case nd::dtype::str: throw nd::non_numeric_dtype("str");
    case nd::dtype::object: throw nd::non_numeric_dtype("object");
    case nd::dtype::bytes: throw nd::non_numeric_dtype("bytes");
    default: throw nd::unknown_dtype();
    }
}

// CONTAINS over a text column carrying a text index that reads words: a
// row matches when it holds every word of the query text, as the index
// answers it; none when the column is no such column.
std::optional<array_functor> word_contains(const query_core::function_expr& call, parsing_context& ctx)
{
    const auto& arguments = query_core::function_arguments(call);
    if (arguments.size() != 2 || !arguments[0].holds<query_core::column_expr>()) {
        return std::nullopt;
    }
    std::int32_t column = -1;
    try {
        column = parsing_helpers::find_column(arguments[0], ctx);
    } catch (const base::exception&) {
        return std::nullopt;
    }
    const auto& view = ctx.columns[static_cast<std::size_t>(column)];
    if (view == nullptr || view->htype() != static_cast<std::uint8_t>(morvenic_core::htype::text)) {
        return std::nullopt;
    }
    const auto words = declared_words(view);
    if (words == nullptr) {
        return std::nullopt;
    }
    nd::type type(nd::dtype::boolean, parsing_helpers::column_type(*view).shape());
    if (const auto* text = arguments[1].get_if<std::string>()) {
        return per_sample(contains_words{distinct_words(words, *text), words, column}, call, std::move(type));
    }
    array_functor x = parsing_helpers::generate_functor(arguments[0], ctx);
    array_functor v = parsing_helpers::generate_functor(arguments[1], ctx);
    return parsing_helpers::range_functor(
        [x = std::move(x), v = std::move(v), words](morvenic_core::sample_range range, const query_core::data_map& data,
                                                    std::int64_t k) {
            nd::array b = v(range, data, k);
            nd::array a = x(range, data, k);
            return nd::impl::make_dynamic_transformed_array_2(std::move(a), std::move(b), contains_words_row{words});
        },
        query_core::expr(call), std::move(type), morvenic_core::htype::generic, false);
}

struct contains_row {
    nd::array operator()(nd::array a, nd::array b) const { return nd::array(nd::contains(a, b)); }
};

// Whether an argument reads a scalar text column as it is (no subscripts,
// no functions): its position, or -1.
std::int32_t plain_text_column(const query_core::expr& argument, const array_functor& f, const parsing_context& ctx)
{
    if (argument.tag() != query_core::expr_tag::column || ctx.options.null_column_reads != 0 ||
        f.dtype() != nd::dtype::str || !f.type().shape().empty() || f.tag() == 2) {
        return -1;
    }
    const std::int32_t position = parsing_helpers::find_column(argument, ctx);
    const auto& view = *ctx.columns[static_cast<std::size_t>(position)];
    const auto htype = view.htype();
    if (parsing_helpers::column_dtype(view) != nd::dtype::str || !parsing_helpers::column_type(view).shape().empty() ||
        htype == static_cast<std::uint8_t>(morvenic_core::htype::class_label) ||
        htype == static_cast<std::uint8_t>(morvenic_core::htype::json) ||
        htype == static_cast<std::uint8_t>(morvenic_core::htype::struct_)) {
        return -1;
    }
    return position;
}

// CONTAINS(text column, 'text') over the column's stored texts in place: a
// text holds the literal as a run, a missing row only the empty text, as
// nd::contains answers them. A column that cannot give its texts so takes
// the row-by-row form.
struct contains_text {
    array_functor x;
    array_functor v;
    std::string needle;
    std::int32_t column = -1;

    nd::array operator()(morvenic_core::sample_range range, const query_core::data_map& data, std::int64_t k) const
    {
        const nd::array& values = range.batch->columns[static_cast<std::size_t>(column)].data;
        icm::vector<bool> out(range.indices.size(), false);
        const std::string_view part = needle;
        if (for_each_selected_text(values, range.indices, [&](std::size_t i, std::string_view text, bool missing) {
                out[i] = missing ? part.empty() : text.find(part) != std::string_view::npos;
            })) {
            return nd::impl::make_vector_array(std::move(out));
        }
        nd::array b = v(range, data, k);
        nd::array a = x(range, data, k);
        return nd::impl::make_dynamic_transformed_array_2(std::move(a), std::move(b), contains_row{});
    }
};

// Row i: nd::contains(row i of x, row i of v), computed when read.
array_functor element_wise_contains(const query_core::function_expr& call, parsing_context& ctx)
{
    const auto& arguments = query_core::function_arguments(call);
    array_functor x = parsing_helpers::generate_functor(arguments.at(0), ctx);
    array_functor v = parsing_helpers::generate_functor(arguments.at(1), ctx);
    const nd::type type(nd::dtype::boolean, x.type().shape());
    if (const auto* literal = arguments.at(1).get_if<std::string>();
        literal != nullptr && arguments.at(1).tag() == query_core::expr_tag::string_literal &&
        v.dtype() == nd::dtype::str) {
        const std::int32_t column = plain_text_column(arguments.at(0), x, ctx);
        if (column >= 0) {
            return parsing_helpers::range_functor(contains_text{std::move(x), std::move(v), *literal, column},
                                                  query_core::expr(call), type, morvenic_core::htype::generic, false);
        }
    }
    return parsing_helpers::range_functor(
        [x = std::move(x), v = std::move(v)](morvenic_core::sample_range range, const query_core::data_map& data,
                                             std::int64_t k) {
            nd::array b = v(range, data, k);
            nd::array a = x(range, data, k);
            return nd::impl::make_dynamic_transformed_array_2(std::move(a), std::move(b), contains_row{});
        },
        query_core::expr(call), type, morvenic_core::htype::generic, false);
}

} // namespace

array_functor contains_(const query_core::function_expr& call, parsing_context& ctx)
{
    (void)query_core::function_arguments(call);
    if (auto words = word_contains(call, ctx)) {
        return std::move(*words);
    }
    try {
        return specialised_contains(call, ctx);
    } catch (const base::exception&) {
        // The specialised forms do not apply; the element-wise form does.
    }
    return element_wise_contains(call, ctx);
}

} // namespace functions_parser
} // namespace sqx::impl
