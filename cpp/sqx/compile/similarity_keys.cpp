#include "sqx/compile/similarity_keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "distance/distance_kernels.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/values/eval.hpp"
#include "query_core/array_literal.hpp"

namespace sqx::impl {
namespace {

using query_core::expr;
using query_core::expr_tag;

enum class similarity { l2_distance, cosine };

// The numbers of an ARRAY[...] of numbers or an array constant, when they
// are one float32 vector; the general functions see the same array.
std::optional<icm::vector<float>> float_vector(const expr& e)
{
    if (const auto* list = e.get_if<query_core::list_expr>()) {
        // A literal's numbers straight into the vector; nested, empty and
        // refused literals are no one float32 vector.
        const auto& elements = *list->elements;
        if (elements.empty() || elements.front().tag() == expr_tag::list) {
            return std::nullopt;
        }
        try {
            return numeric_array_literal_values(*list);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    nd::array a;
    try {
        if (e.tag() == expr_tag::array_constant) {
            a = e.get<nd::array>();
        } else {
            return std::nullopt;
        }
        if (a.is_null() || a.dtype() != nd::dtype::float32 || a.is_dynamic() || a.ndim() != 1) {
            return std::nullopt;
        }
        a = nd::eval(std::move(a));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto values = a.typed_data<float>();
    if (values.empty()) {
        return std::nullopt;
    }
    return icm::vector<float>(values.begin(), values.end());
}

const query_core::expr_vector* call_arguments(const expr& e, const char* name, std::size_t count)
{
    if (e.tag() != expr_tag::function) {
        return nullptr;
    }
    const auto& call = e.get<query_core::function_expr>();
    if (call.name != name || call.arguments == nullptr) {
        return nullptr;
    }
    const auto* list = std::get_if<query_core::expr_vector>(call.arguments.get());
    return list != nullptr && list->size() == count ? list : nullptr;
}

// (the column operand, the constant) of a pair in either order.
std::optional<std::pair<expr, icm::vector<float>>> column_and_vector(const expr& a, const expr& b)
{
    if (a.tag() == expr_tag::column) {
        if (auto v = float_vector(b)) {
            return std::make_pair(a, std::move(*v));
        }
    }
    if (b.tag() == expr_tag::column) {
        if (auto v = float_vector(a)) {
            return std::make_pair(b, std::move(*v));
        }
    }
    return std::nullopt;
}

struct similarity_form {
    similarity kind;
    expr column;
    icm::vector<float> constant;
    // The column's name in a batch.
    std::string name;
};

std::optional<similarity_form> form_of(const expr& order)
{
    if (const auto* args = call_arguments(order, "L2_NORM", 1)) {
        const expr& inner = args->front();
        if (inner.tag() != expr_tag::binary) {
            return std::nullopt;
        }
        const auto& difference = inner.get<query_core::binary_expr>();
        if (difference.op != query_core::binary_op::subtract || difference.operands == nullptr) {
            return std::nullopt;
        }
        // a - q and q - a differ in sign only, exactly: their squares agree.
        if (auto pair = column_and_vector(difference.operands->first, difference.operands->second)) {
            return similarity_form{similarity::l2_distance, std::move(pair->first), std::move(pair->second),
                                   std::string()};
        }
        return std::nullopt;
    }
    if (const auto* args = call_arguments(order, "COSINE_SIMILARITY", 2)) {
        // Products and the product of the norms do not depend on the order.
        if (auto pair = column_and_vector((*args)[0], (*args)[1])) {
            return similarity_form{similarity::cosine, std::move(pair->first), std::move(pair->second), std::string()};
        }
    }
    return std::nullopt;
}

// Σ x_i² one term after another, as the norm adds them.
float squares(const float* x, std::size_t n) noexcept
{
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum += x[i] * x[i];
    }
    return sum;
}

// The distance of each row: the squares of the differences added one term
// after another, as the general function adds them, then the root.
void l2_scores(const float* rows, std::size_t n, const float* q, std::size_t d, float* out) noexcept
{
    vdb_v3::l2_squared_rows(rows, n, q, static_cast<std::int32_t>(d), out);
    for (std::size_t r = 0; r < n; ++r) {
        out[r] = std::sqrt(out[r]);
    }
}

// (a · q) / (|a| |q|), 0 where the product of the norms is 0, as the
// general function computes it: the float32 dot product in the shared
// distance kernel's fixed summation order and the norms added term by term,
// both in one pass over the rows.
void cosine_scores(const float* rows, std::size_t n, const float* q, std::size_t d, float* out) noexcept
{
    const auto length = static_cast<std::int32_t>(d);
    vdb_v3::cosine_rows(rows, n, q, std::sqrt(squares(q, d)), length, out);
}

// Scores rows [first, first + count) of one contiguous float32 piece of
// `d`-element rows into `out`.
void score_piece(const nd::array& piece, std::size_t first, std::size_t count, const similarity_form& form, float* out)
{
    const std::size_t d = form.constant.size();
    const float* rows = piece.typed_data<float>().data() + first * d;
    if (form.kind == similarity::l2_distance) {
        l2_scores(rows, count, form.constant.data(), d, out);
    } else {
        cosine_scores(rows, count, form.constant.data(), d, out);
    }
}

// Whether an array holds float32 rows of exactly `d` elements, contiguous.
bool plain_vectors(const nd::array& a, std::size_t d)
{
    if (a.is_null() || !a.is_contiguous() || a.is_dynamic() || a.dtype() != nd::dtype::float32 || a.ndim() != 2) {
        return false;
    }
    const icm::shape shape = a.shape();
    return shape.size() == 2 && shape[1] == static_cast<std::int64_t>(d) &&
           a.typed_data<float>().size() == static_cast<std::size_t>(shape[0]) * d;
}

using stacked_pieces = nd::impl::vstacked_list_array<float, nd::impl::piece_list>;

// The scores of the range's rows of the batch column `name` when they lie
// in one contiguous array or in the contiguous pieces of a stacked one,
// read where they are; nothing for any other column.
std::optional<icm::vector<float>> scores_of(const morvenic_core::sample_range& range, const similarity_form& form)
{
    if (range.batch == nullptr || range.indices.kind() != icm::index_mapping_t<long>::slice_kind ||
        range.indices.slice_step() != 1 || range.size() == 0) {
        return std::nullopt;
    }
    const nd::array* column = nullptr;
    for (const auto& c : range.batch->columns) {
        if (c.name == form.name) {
            if (column != nullptr) {
                return std::nullopt;
            }
            column = &c.data;
        }
    }
    if (column == nullptr || column->is_null()) {
        return std::nullopt;
    }
    const std::size_t d = form.constant.size();
    const std::size_t n = range.size();
    const auto first = static_cast<std::size_t>(range.row(0));
    icm::vector<float> out(n, boost::container::default_init);
    if (plain_vectors(*column, d)) {
        if (first + n > static_cast<std::size_t>(column->shape()[0])) {
            return std::nullopt;
        }
        score_piece(*column, first, n, form, out.data());
        return out;
    }
    const auto* holder = dynamic_cast<const nd::impl::holder_core_<stacked_pieces>*>(column->holder());
    if (holder == nullptr) {
        return std::nullopt;
    }
    const auto& stacked = holder->impl();
    const auto& pieces = stacked.pieces();
    const auto& offsets = stacked.offsets();
    std::size_t done = 0;
    for (std::size_t p = 0; p < pieces.size() && done < n; ++p) {
        const nd::array& piece = pieces[p];
        if (!plain_vectors(piece, d)) {
            return std::nullopt;
        }
        const auto piece_first = static_cast<std::size_t>(offsets[p]);
        const auto piece_rows = static_cast<std::size_t>(piece.shape()[0]);
        const std::size_t want = first + done;
        if (want >= piece_first + piece_rows || want < piece_first) {
            continue;
        }
        const std::size_t count = std::min(piece_rows - (want - piece_first), n - done);
        score_piece(piece, want - piece_first, count, form, out.data() + done);
        done += count;
    }
    if (done != n) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<query_core::order_functor> similarity_order_key(const query_core::expr& order,
                                                              const query_core::order_functor& general)
{
    const auto* keys = std::get_if<query_core::generic_functor<float>>(&general);
    if (keys == nullptr || !query_core::is_set(*keys)) {
        return std::nullopt;
    }
    auto form = form_of(order);
    if (!form) {
        return std::nullopt;
    }
    // The column is read from the batch by its name; a qualified one is
    // left to the general key.
    const auto& column = form->column.get<query_core::column_expr>();
    if (!column.table.empty() || column.name.empty()) {
        return std::nullopt;
    }
    form->name = column.name;
    auto shared = std::make_shared<const similarity_form>(std::move(*form));
    query_core::generic_functor<float>::range_functor fast;
    fast.function = [fallback = keys->batch_f(), shared](morvenic_core::sample_range range,
                                                         const query_core::data_map& data, std::int64_t k) {
        if (auto scores = scores_of(range, *shared)) {
            return std::move(*scores);
        }
        return fallback(range, data, k);
    };
    fast.expression = keys->expression();
    fast.type = keys->type();
    fast.htype = keys->htype();
    fast.column_flag = keys->column_flag();
    return query_core::order_functor(query_core::generic_functor<float>(std::move(fast)));
}

} // namespace sqx::impl
