#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "icm/bit_vector.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/json_predicates.hpp"
#include "sqx/compile/like_pattern.hpp"
#include "sqx/compile/row_operators.hpp"
#include "sqx/compile/text_row_kernels.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

using query_core::binary_op;
using query_core::expr;
using query_core::expr_tag;

// Whether the right operand has one value for every row of a range: a
// literal (a class name compared with a class-label column included) or a
// parameter. Such a value is taken once and broadcast by the kernel instead
// of being repeated row by row.
bool row_independent(const array_functor& f)
{
    if (f.tag() == 2) {
        return true;
    }
    if (f.tag() != 0) {
        return false;
    }
    return f.is_constant() || (f.htype() == morvenic_core::htype::class_label && f.expression().holds<std::string>());
}

nd::array value_of_row_independent(const array_functor& f, const morvenic_core::sample_range& range,
                                   const query_core::data_map& data, std::int64_t k)
{
    if (f.tag() == 2) {
        const auto& values = std::get<2>(f.value()).values;
        if (k < 0 || static_cast<std::uint64_t>(k) >= values.size()) {
            throw std::out_of_range("Parameter set " + std::to_string(k) + " is out of range.");
        }
        return values[static_cast<std::size_t>(k)];
    }
    const morvenic_core::sample any{range.batch, 0};
    return std::get<0>(f.value())(any, data, k);
}

// left kernel right over the rows of a range, rows paired by position.
array_functor combined(const expr& e, array_functor left, array_functor right, binary_kernel kernel, nd::type type)
{
    const bool right_constant = row_independent(right);
    return range_functor(
        [left = std::move(left), right = std::move(right), kernel,
         right_constant](morvenic_core::sample_range range, const query_core::data_map& data, std::int64_t k) {
            nd::array l = left(range, data, k);
            if (!right_constant) {
                return combine_rows(std::move(l), right(range, data, k), kernel, false);
            }
            nd::array r = value_of_row_independent(right, range, data, k);
            const bool scalar = !r.is_null() && r.ndim() == 0;
            // An array value (a DATA sample, a list parameter) is every row's
            // right operand, not one value per row.
            if (!scalar) {
                r = nd::impl::make_dynamic_repeated_array(std::move(r), range.size());
            }
            return combine_rows(std::move(l), std::move(r), kernel, scalar);
        },
        e, std::move(type), morvenic_core::htype::generic, false);
}

// The dtype a true division yields: floating whatever the operands (int64 /
// int64 is float64). Declaring the promoted integer dtype instead would make
// an ORDER or GROUP key read the quotient as an integer and truncate it.
nd::dtype division_dtype(nd::dtype promoted)
{
    return nd::is_numeric(promoted) ? nd::division_result_dtype(promoted) : promoted;
}

// The declared row shape of left kernel right: the left's, except that a
// row of one element against a scalar gives a scalar.
icm::shape arithmetic_rows(const icm::shape& left, const icm::shape& right)
{
    const bool one_element = !left.is_dynamic() && !left.empty() &&
                             std::all_of(left.begin(), left.end(), [](std::int64_t e) { return e == 1; });
    if (one_element && !right.is_dynamic() && right.empty()) {
        return icm::shape();
    }
    return left;
}

array_functor arithmetic(const expr& e, binary_kernel kernel, parsing_context& ctx)
{
    const auto& [l, r] = *e.get<query_core::binary_expr>().operands;
    array_functor left = generate_functor(l, ctx);
    array_functor right = generate_functor(r, ctx);
    nd::dtype d = nd::promoted_dtype(left.dtype(), right.dtype());
    if (kernel == &nd::divide) {
        d = division_dtype(d);
    }
    nd::type type(d, arithmetic_rows(left.type().shape(), right.type().shape()));
    return combined(e, std::move(left), std::move(right), kernel, std::move(type));
}

array_functor logical(const expr& e, binary_kernel kernel, parsing_context& ctx)
{
    const auto& [l, r] = *e.get<query_core::binary_expr>().operands;
    array_functor left = generate_functor(l, ctx);
    array_functor right = generate_functor(r, ctx);
    nd::type type(nd::promoted_dtype(left.dtype(), right.dtype()), left.type().shape());
    return range_functor([left = std::move(left), right = std::move(right),
                          kernel](morvenic_core::sample_range range, const query_core::data_map& data,
                                  std::int64_t k) { return kernel(left(range, data, k), right(range, data, k)); },
                         e, std::move(type), morvenic_core::htype::generic, false);
}

bool textual(nd::dtype d)
{
    return d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes;
}

bool json_or_struct(const heimdall::column_view& column)
{
    const auto h = column.htype();
    return h == static_cast<std::uint8_t>(morvenic_core::htype::json) ||
           h == static_cast<std::uint8_t>(morvenic_core::htype::struct_);
}

// `column_side` compared with `other_side` as JSON values by Op, the column
// on the left.
template <typename Op>
array_functor json_compare_with(const expr& e, const expr& column_side, const expr& other_side, parsing_context& ctx)
{
    const std::int32_t column = find_column(query_core::subscript_base(column_side), ctx);
    const auto& view = *ctx.columns[static_cast<std::size_t>(column)];
    if (!json_or_struct(view)) {
        throw parser_error("Specific comparison is applicable only on json.");
    }
    json_comparison<Op> c;
    c.path = json_path(column_side);
    c.other = generate_functor(other_side, ctx);
    c.column = column;
    return range_functor(std::move(c), e, nd::type(nd::dtype::boolean, column_type(view).shape()),
                         morvenic_core::htype::generic, false);
}

// The JSON comparison with the column on the right (Converse keeps it on the
// left of the relation) and, failing that, on the left (Op as written).
template <typename Op, typename Converse>
std::optional<array_functor> json_comparison_of(const expr& e, const expr& l, const expr& r, parsing_context& ctx)
{
    try {
        return json_compare_with<Converse>(e, r, l, ctx);
    } catch (const parser_error&) {
    }
    try {
        return json_compare_with<Op>(e, l, r, ctx);
    } catch (const base::exception&) {
        // Neither side is a JSON column: compared as arrays.
    }
    return std::nullopt;
}

std::optional<array_functor> try_json_comparison(binary_op op, const expr& e, const expr& l, const expr& r,
                                                 parsing_context& ctx)
{
    switch (op) {
    case binary_op::equal: return json_comparison_of<std::equal_to<void>, std::equal_to<void>>(e, l, r, ctx);
    case binary_op::not_equal:
        return json_comparison_of<std::not_equal_to<void>, std::not_equal_to<void>>(e, l, r, ctx);
    case binary_op::less: return json_comparison_of<std::less<void>, std::greater<void>>(e, l, r, ctx);
    case binary_op::less_equal:
        return json_comparison_of<std::less_equal<void>, std::greater_equal<void>>(e, l, r, ctx);
    case binary_op::greater: return json_comparison_of<std::greater<void>, std::less<void>>(e, l, r, ctx);
    default: return json_comparison_of<std::greater_equal<void>, std::less_equal<void>>(e, l, r, ctx);
    }
}

// The text of a row-independent operand that is one text (a str value of
// no dimensions); false otherwise.
bool single_text(const nd::array& value, std::string_view& text)
{
    if (value.is_null() || value.is_null_value() || value.ndim() != 0 || value.dtype() != nd::dtype::str ||
        !value.is_contiguous()) {
        return false;
    }
    text = row_text(value);
    return true;
}

// One truth value per row, where a row of `missing` is a missing value (the
// comparison of a missing text). Filters take a missing row as no row; a
// row read alone is the value or the missing boolean, so NOT keeps it
// missing.
struct truth_rows {
    explicit truth_rows(std::size_t n) : values(n, false), missing(n, false) {}
    icm::vector<bool> values;
    icm::vector<bool> missing;
};

class truth_rows_array {
public:
    explicit truth_rows_array(std::shared_ptr<const truth_rows> rows) noexcept : rows_(std::move(rows)) {}

    icm::shape shape() const { return icm::shape({static_cast<std::int64_t>(rows_->values.size())}); }
    template <typename U>
    U raw(std::uint64_t i) const
    {
        return static_cast<U>(rows_->values[i] && !rows_->missing[i]);
    }
    nd::array subscript(std::uint64_t i) const
    {
        if (i >= rows_->values.size()) {
            throw nd::index_out_of_bounds(static_cast<std::int64_t>(i),
                                          static_cast<std::int64_t>(rows_->values.size()));
        }
        if (rows_->missing[i]) {
            return nd::impl::make_none_array(0, nd::dtype::boolean);
        }
        return nd::array(static_cast<bool>(rows_->values[i]));
    }
    void nonzero(icm::bit_vector_view bits) const
    {
        const std::size_t n = std::min<std::size_t>(bits.size(), rows_->values.size());
        for (std::size_t i = 0; i < n; ++i) {
            bits.set(i, rows_->values[i] && !rows_->missing[i]);
        }
    }

private:
    std::shared_ptr<const truth_rows> rows_;
};

// Without missing rows the values are a plain boolean vector. With them the
// array has a dynamic shape: NOT then negates row by row, keeping them
// missing.
nd::array make_truth_rows(std::shared_ptr<truth_rows> rows)
{
    if (std::none_of(rows->missing.begin(), rows->missing.end(), [](bool m) { return m; })) {
        return nd::impl::make_vector_array(std::move(rows->values));
    }
    return nd::array::make_holder<truth_rows_array>(1, nd::dtype::boolean, nd::array::flag_dynamic_shape,
                                                    std::shared_ptr<const truth_rows>(std::move(rows)));
}

// = and <> of a text column with one text (a literal or a parameter),
// compared over the column's stored texts in place. A missing row is a
// missing value of the result, as the row-by-row comparison gives it; a
// column that cannot give its texts so, or another operand, takes that
// comparison.
struct text_equality {
    array_functor column_side;
    array_functor value_side;
    std::int32_t column = -1;
    binary_kernel kernel;
    bool column_left = true;
    // The text of a text literal operand.
    std::optional<std::string> literal;

    nd::array operator()(morvenic_core::sample_range range, const query_core::data_map& data, std::int64_t k) const
    {
        const bool independent = row_independent(value_side);
        nd::array value;
        std::string_view text;
        bool known = false;
        if (literal) {
            text = *literal;
            known = true;
        } else if (independent) {
            value = value_of_row_independent(value_side, range, data, k);
            // A value's row form is its text over one row.
            const nd::array one = !value.is_null() && value.ndim() == 1 && value.size() == 1 ? value[0] : value;
            known = single_text(one, text);
        }
        if (known) {
            const bool negate = kernel == &nd::not_equal;
            const nd::array& values = range.batch->columns[static_cast<std::size_t>(column)].data;
            auto truth = std::make_shared<truth_rows>(range.indices.size());
            bool* equal = truth->values.data();
            bool* absent = truth->missing.data();
            const bool read = for_each_selected_text_block(
                values, range.indices,
                [&](std::size_t i, const std::string_view* texts, const bool* missing, std::size_t m) {
                    equal_text_rows(text, texts, m, equal + i);
                    std::memcpy(absent + i, missing, m);
                    answer_present_rows(equal + i, missing, m, negate);
                });
            if (read) {
                return make_truth_rows(std::move(truth));
            }
        }
        // The comparison `combined` makes of the operands in their order.
        if (!column_left) {
            return combine_rows(value_side(range, data, k), column_side(range, data, k), kernel, false);
        }
        nd::array c = column_side(range, data, k);
        if (!independent) {
            return combine_rows(std::move(c), value_side(range, data, k), kernel, false);
        }
        if (literal) {
            value = value_of_row_independent(value_side, range, data, k);
        }
        const bool scalar = !value.is_null() && value.ndim() == 0;
        if (!scalar) {
            value = nd::impl::make_dynamic_repeated_array(std::move(value), range.size());
        }
        return combine_rows(std::move(c), std::move(value), kernel, scalar);
    }
};

// The text of an operand that is a text literal.
std::optional<std::string> text_literal(const expr& operand)
{
    if (operand.tag() != expr_tag::string_literal) {
        return std::nullopt;
    }
    const auto* text = operand.get_if<std::string>();
    return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

// The column position of an operand that reads a scalar text column as it
// is (no subscripts, no functions); -1 otherwise.
std::int32_t plain_text_column(const expr& operand, const array_functor& f, const parsing_context& ctx)
{
    if (operand.tag() != expr_tag::column || ctx.options.null_column_reads != 0 || f.dtype() != nd::dtype::str ||
        !f.type().shape().empty() || f.tag() == 2) {
        return -1;
    }
    const std::int32_t position = find_column(operand, ctx);
    const auto& view = *ctx.columns[static_cast<std::size_t>(position)];
    if (column_dtype(view) != nd::dtype::str || !column_type(view).shape().empty() ||
        view.htype() == static_cast<std::uint8_t>(morvenic_core::htype::class_label) || json_or_struct(view)) {
        return -1;
    }
    return position;
}

array_functor comparison(const expr& e, binary_kernel kernel, parsing_context& ctx)
{
    const auto& node = e.get<query_core::binary_expr>();
    const auto& [l, r] = *node.operands;
    array_functor left = generate_functor(l, ctx);
    array_functor right = generate_functor(r, ctx);
    const nd::dtype ld = left.dtype();
    const nd::dtype rd = right.dtype();
    if (ld != nd::dtype::unknown && rd != nd::dtype::unknown) {
        if ((ld == nd::dtype::str && !textual(rd)) || (!textual(ld) && rd == nd::dtype::str)) {
            throw parser_error("Can't compare values of dtypes: " + std::string(nd::dtype_name(ld)) + " and " +
                               std::string(nd::dtype_name(rd)));
        }
    }
    if (ld == nd::dtype::object || rd == nd::dtype::object) {
        if (auto json = try_json_comparison(node.op, e, l, r, ctx)) {
            return std::move(*json);
        }
    }
    // Texts have no ordering: the comparison kernel refuses one when it reads
    // the rows, and a filter takes a row it cannot read for no row, so the
    // query would answer with no rows at all. The kernel's error is raised
    // here instead, where the query fails with it.
    const bool ordering = kernel != &nd::equal && kernel != &nd::not_equal;
    if (ordering && (ld == nd::dtype::str || rd == nd::dtype::str)) {
        throw nd::non_numeric_dtype(nd::dtype_name(nd::dtype::str));
    }
    ctx.current_column = -1;
    nd::type type(nd::dtype::boolean, left.type().shape());
    if (kernel == &nd::equal || kernel == &nd::not_equal) {
        std::optional<std::string> right_text = text_literal(r);
        std::optional<std::string> left_text = text_literal(l);
        const std::int32_t on_left = right_text || row_independent(right) ? plain_text_column(l, left, ctx) : -1;
        const std::int32_t on_right =
            on_left < 0 && (left_text || row_independent(left)) ? plain_text_column(r, right, ctx) : -1;
        if (on_left >= 0 || on_right >= 0) {
            const bool column_left = on_left >= 0;
            text_equality f{column_left ? std::move(left) : std::move(right),
                            column_left ? std::move(right) : std::move(left),
                            column_left ? on_left : on_right,
                            kernel,
                            column_left,
                            column_left ? std::move(right_text) : std::move(left_text)};
            return range_functor(std::move(f), e, std::move(type), morvenic_core::htype::generic, false);
        }
    }
    return combined(e, std::move(left), std::move(right), kernel, std::move(type));
}

template <bool CaseInsensitive, bool Negate>
struct like_range {
    std::shared_ptr<const like<std::string, CaseInsensitive, Negate>> predicate;

    nd::array operator()(morvenic_core::sample_range range, const query_core::data_map&, std::int64_t k) const
    {
        const nd::array& values = range.batch->columns[static_cast<std::size_t>(predicate->column)].data;
        return nd::impl::make_vector_array(predicate->test_rows(values, range.indices, k));
    }
};

std::vector<std::string> like_pattern_texts(const expr& pattern, const parsing_context& ctx)
{
    if (const auto* text = pattern.get_if<std::string>()) {
        return {*text};
    }
    const auto index =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(pattern.get<query_core::parameter_expr>().index));
    const nd::array& p = ctx.parameters;
    if (p.is_null() || !p.is_dynamic() || p.ndim() <= 1) {
        throw parser_error("Like operator requires string as input.");
    }
    std::vector<std::string> texts;
    texts.reserve(p.size());
    for (std::uint64_t s = 0; s < p.size(); ++s) {
        const nd::array set = p[s];
        if (set.dtype() != nd::dtype::str || set.ndim() == 0 || set.size() <= index) {
            throw parser_error("Like operator requires string literal as input parameter.");
        }
        const nd::array element = set[index];
        if (element.ndim() != 0) {
            throw parser_error("Like operator requires string literal as input parameter.");
        }
        texts.emplace_back(row_text(element));
    }
    return texts;
}

template <bool CaseInsensitive, bool Negate>
array_functor like_functor(const expr& e, std::int32_t column, const std::vector<std::string>& texts)
{
    like<std::string, CaseInsensitive, Negate> predicate;
    predicate.column = column;
    predicate.patterns.reserve(texts.size());
    for (const auto& text : texts) {
        predicate.patterns.push_back(compile_like_pattern(text, CaseInsensitive));
        predicate.shortcuts.push_back(like_shortcut_of(text, CaseInsensitive));
    }
    return range_functor(
        like_range<CaseInsensitive, Negate>{
            std::make_shared<const like<std::string, CaseInsensitive, Negate>>(std::move(predicate))},
        e, nd::type(nd::dtype::boolean, icm::shape{}), morvenic_core::htype::generic, false);
}

template <bool CaseInsensitive, bool Negate>
struct like_json_range {
    std::shared_ptr<const like<icm::const_json, CaseInsensitive, Negate>> predicate;

    nd::array operator()(morvenic_core::sample_range range, const query_core::data_map&, std::int64_t k) const
    {
        return nd::impl::make_vector_array(json_test_rows(*predicate, range, k));
    }
};

template <bool CaseInsensitive, bool Negate>
array_functor like_json_functor(const expr& e, std::int32_t column, const std::vector<std::string>& texts,
                                json_steps path)
{
    like<icm::const_json, CaseInsensitive, Negate> predicate;
    predicate.column = column;
    predicate.path = std::move(path);
    for (const auto& text : texts) {
        predicate.patterns.push_back(compile_like_pattern(text, CaseInsensitive));
    }
    return range_functor(
        like_json_range<CaseInsensitive, Negate>{
            std::make_shared<const like<icm::const_json, CaseInsensitive, Negate>>(std::move(predicate))},
        e, nd::type(nd::dtype::boolean, icm::shape{}), morvenic_core::htype::generic, false);
}

array_functor like(const expr& e, binary_op op, parsing_context& ctx)
{
    const auto& [l, r] = *e.get<query_core::binary_expr>().operands;
    if (!r.holds<std::string>() && !r.holds<query_core::parameter_expr>()) {
        throw parser_error("Like operator is applicable only on string literals.");
    }
    const std::int32_t column = find_column(query_core::subscript_base(l), ctx);
    const nd::dtype d = column_dtype(*ctx.columns[static_cast<std::size_t>(column)]);
    if (d != nd::dtype::str && d != nd::dtype::object) {
        throw parser_error("Like operator is applicable only on textual column.");
    }
    const std::vector<std::string> texts = like_pattern_texts(r, ctx);
    if (d == nd::dtype::object) {
        json_steps path = json_path(l);
        switch (op) {
        case binary_op::like: return like_json_functor<false, false>(e, column, texts, std::move(path));
        case binary_op::not_like: return like_json_functor<false, true>(e, column, texts, std::move(path));
        default: return like_json_functor<true, false>(e, column, texts, std::move(path));
        }
    }
    switch (op) {
    case binary_op::like: return like_functor<false, false>(e, column, texts);
    case binary_op::not_like: return like_functor<false, true>(e, column, texts);
    default: return like_functor<true, false>(e, column, texts);
    }
}

} // namespace

array_functor generate_binary_operator(const expr& e, parsing_context& ctx)
{
    switch (e.get<query_core::binary_expr>().op) {
    case binary_op::add: return arithmetic(e, nd::add, ctx);
    case binary_op::subtract: return arithmetic(e, nd::subtract, ctx);
    case binary_op::multiply: return arithmetic(e, nd::multiply, ctx);
    case binary_op::divide: return arithmetic(e, nd::divide, ctx);
    case binary_op::modulo: return arithmetic(e, nd::mod, ctx);
    case binary_op::logical_and: return logical(e, nd::logical_and, ctx);
    case binary_op::logical_or: return logical(e, nd::logical_or, ctx);
    case binary_op::equal: return comparison(e, nd::equal, ctx);
    case binary_op::not_equal: return comparison(e, nd::not_equal, ctx);
    case binary_op::less: return comparison(e, nd::less, ctx);
    case binary_op::less_equal: return comparison(e, nd::less_equal, ctx);
    case binary_op::greater: return comparison(e, nd::greater, ctx);
    case binary_op::greater_equal: return comparison(e, nd::greater_equal, ctx);
    case binary_op::in: return generate_in_operator(e, ctx);
    case binary_op::like:
    case binary_op::not_like:
    case binary_op::ilike: return like(e, e.get<query_core::binary_expr>().op, ctx);
    }
    return array_functor();
}

} // namespace sqx::impl::parsing_helpers
