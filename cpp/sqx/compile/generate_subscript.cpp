/*
 * Compiles subscripts into functors that evaluate their base over the same range and then pick
 * elements from each row. Static subscripts take one of two paths. A JSON base, or a key anywhere
 * in the chain, leads to a walk along the path row by row; otherwise the subscripts become slice
 * descriptors applied to the whole batch. Dynamic subscripts evaluate a second functor that gives
 * a list of positions for each row. Declared shapes leave out the row dimension, while the
 * evaluated arrays have it, so the descriptors start with an extra slice that keeps all rows.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "icm/exception.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/slice.hpp"
#include "nd/kinds/subscript.hpp"
#include "nd/values/json_conversion.hpp"
#include "sqx/compile/compile_errors.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

using query_core::expr;

// The index and slice subscripts of an expression and of the index nodes
// directly below it, in written order (innermost first): x[1][2:4] gives
// [1, 2:4].
subscript_list written_subscripts(const expr& e)
{
    // The walk goes from the outermost node inwards, so for x[1][2:4] it meets 2:4 first. The
    // reverse loop below restores the written order. The pointers refer to nodes owned by e.
    std::vector<const query_core::index_expr*> nodes;
    const expr* current = &e;
    while (const auto* index = current->get_if<query_core::index_expr>()) {
        nodes.push_back(index);
        current = index->operand.get();
    }
    subscript_list out;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        // The node is rebuilt over an empty operand, so that subscript_indices finds only the
        // subscripts of this node and nothing from the nodes below it. Otherwise inner subscripts
        // could be listed more than once.
        const expr node = query_core::make_index(expr(), *(*it)->indices);
        for (const auto& s : subscript_indices(node)) {
            out.push_back(s);
        }
    }
    return out;
}

// The number of positions a slice of `extent` selects.
std::int64_t slice_length(const nd::slice_spec& s, std::int64_t extent)
{
    const std::int64_t start = s.start.value_or(0);
    // A stop past the end is cut to the extent, and a missing stop means the extent.
    const std::int64_t stop = std::min(s.stop.value_or(extent), extent);
    if (s.step <= 0 || stop <= start) {
        return 0;
    }
    // The division rounds up, because a last partial step still selects a position. For 1:8:3 over
    // an extent of 10 it is (8 - 1 + 2) / 3 = 3, the positions 1, 4 and 7.
    return (stop - start + s.step - 1) / s.step;
}

icm::shape subscript_shape(const icm::shape& base, const subscript_list& subscripts)
{
    if (subscripts.size() > base.size()) {
        throw icm::out_of_range("Can't subscript more than dimensions. Shape has " + std::to_string(base.size()) +
                                " dimensions, but " + std::to_string(subscripts.size()) + " were requested.");
    }
    // A single index removes its dimension, a slice replaces the extent with its length, and
    // dimensions without a subscript stay. The shape (4, 5, 6) under [1, 2:4] becomes (2, 6). An
    // extent of -1 stands for a free one.
    std::vector<std::int64_t> extents;
    for (std::size_t d = 0; d < base.size(); ++d) {
        if (d >= subscripts.size()) {
            extents.push_back(base[d]);
        } else if (!subscripts[d].is_single_index()) {
            // A free extent leaves the length open unless the slice has a stop.
            if (base[d] >= 0) {
                extents.push_back(slice_length(subscripts[d], base[d]));
            } else if (subscripts[d].stop) {
                // With the largest possible extent only the written stop limits the length, so 2:6
                // on a free dimension gives 4.
                extents.push_back(slice_length(subscripts[d], std::numeric_limits<std::int64_t>::max()));
            } else {
                extents.push_back(-1);
            }
        }
    }
    return icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
}

// A descriptor made concrete against the extent of its dimension; an
// unknown extent (ragged rows) leaves the slice as written.
nd::slice_spec against_extent(const nd::slice_spec& s, std::int64_t extent)
{
    if (s.is_single_index()) {
        return nd::slice_spec::single_index(s.start.value_or(0));
    }
    if (extent < 0) {
        return s;
    }
    // What is capped is the length and not the stop itself: over an extent of 5, both 2:10 and the
    // open slice 2: become 2:7.
    const std::int64_t start = s.start.value_or(0);
    if (s.stop) {
        return nd::slice_spec{start, start + std::min(*s.stop - start, extent), s.step};
    }
    return nd::slice_spec{start, start + extent, s.step};
}

array_functor json_subscript(const expr& e, array_functor base, json_steps path)
{
    // Decides what a missing step does. In a JSON column rows may differ in structure, so the row
    // becomes null; for a value of another kind the whole evaluation fails with an error. It is
    // read here because base is moved into the lambda.
    const bool json_column = base.htype() == morvenic_core::htype::json;
    return range_functor(
        [base = std::move(base), path = std::move(path),
         json_column](morvenic_core::sample_range range, const query_core::data_map& data, std::int64_t k) {
            const nd::array values = base(range, data, k);
            // A base without a row dimension counts as having no rows, and the result is then an
            // empty array.
            const std::uint64_t n = values.ndim() == 0 ? 0 : values.size();
            icm::vector<nd::array> rows;
            rows.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                const nd::array row = values[i];
                // Tested before any conversion, so one ragged row stops the evaluation of the
                // whole range.
                if (row.is_dynamic()) {
                    throw parser_error("Can't convert array to json.");
                }
                if (row.is_null() || row.is_null_value()) {
                    // A missing row has no value at any path.
                    rows.push_back(nd::from_json(icm::const_json::parse("null")));
                    continue;
                }
                // A value of another kind (a text, a list) is walked in its
                // JSON form, whose text the error shows.
                icm::const_json current = json_column ? row_to_json(row) : nd::to_json(row);
                bool found = true;
                // A step is either a key or a position, and each one narrows current to the value
                // it selects. For {"a": [7, 8]} and the path a, 0, current becomes [7, 8] and then
                // 7.
                for (const auto& step : path) {
                    if (const auto* key = std::get_if<std::string>(&step)) {
                        if (!current.is_object() || !current.contains(*key)) {
                            if (!json_column) {
                                throw json_key_is_not_found("Key " + *key + " not found in object " + current.dump());
                            }
                            found = false;
                            break;
                        }
                        current = current[std::string_view(*key)];
                    } else {
                        const auto position = std::get<std::int64_t>(step);
                        // A negative position counts as absent and is not taken from the end of
                        // the array.
                        if (!current.is_array() || position < 0 ||
                            static_cast<std::uint64_t>(position) >= current.size()) {
                            if (!json_column) {
                                throw json_index_is_not_found("Index " + std::to_string(position) +
                                                              " not found in object " + current.dump());
                            }
                            found = false;
                            break;
                        }
                        current = current[static_cast<std::size_t>(position)];
                    }
                }
                // Covers only the conversion back from JSON. The errors for missing keys and
                // positions are thrown before this block and keep their own types.
                try {
                    rows.push_back(found ? nd::from_json(current) : nd::from_json(icm::const_json::parse("null")));
                } catch (const icm::exception&) {
                    throw parser_error("Can't convert json to orderable value.");
                }
            }
            // There is one entry per input row, with nulls standing in for missing ones, so the
            // result stays aligned with the range.
            return nd::impl::make_dynamic_array(std::move(rows));
        },
        e, nd::type(nd::dtype::object, icm::shape{}), morvenic_core::htype::json, false);
}

// Whether a key subscript is written among the subscripts of `e`.
bool has_key_subscript(const expr& e)
{
    // The walk passes through index nodes and stops at the first node of another kind. In
    // x["a"][1] the outer index is passed and the key below it is found.
    const expr* current = &e;
    for (;;) {
        if (current->holds<query_core::key_expr>()) {
            return true;
        }
        if (const auto* index = current->get_if<query_core::index_expr>()) {
            current = index->operand.get();
            continue;
        }
        return false;
    }
}

bool is_missing_row(const nd::array& row) noexcept
{
    // A missing row comes in two forms, a null array or an array holding a null value, and both
    // have to be recognised.
    return row.is_null() || row.is_null_value();
}

// Subscripts every row of a batch. A missing row of a nullable column has no
// element at any subscript: it stays missing, as it does under arithmetic,
// instead of failing the whole batch. Only ragged batches can hold one.
nd::array subscript_rows(const nd::array& batch, std::span<const nd::slice_spec> specs)
{
    if (batch.ndim() == 0 || !batch.is_dynamic()) {
        return nd::slice(batch, specs);
    }
    const std::uint64_t n = batch.size();
    bool missing = false;
    // Stops at the first missing row. Without one, the whole batch is sliced in a single call, and
    // the slower loop row by row is avoided.
    for (std::uint64_t i = 0; i < n && !missing; ++i) {
        missing = is_missing_row(batch[i]);
    }
    if (!missing) {
        return nd::slice(batch, specs);
    }
    icm::vector<nd::array> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        nd::array row = batch[i];
        if (is_missing_row(row)) {
            // The missing row goes back in its own place, which keeps the number and order of rows
            // equal to those of the batch.
            rows.push_back(std::move(row));
            continue;
        }
        // The row as a batch of one, so that it is subscripted exactly as
        // the rows of a batch without missing rows are.
        icm::vector<nd::array> one;
        one.push_back(std::move(row));
        // The first descriptor belongs to the row dimension, so a bare row can't be sliced with
        // these specs. The final [0] takes off the dimension that the batch of one added.
        rows.push_back(nd::slice(nd::impl::make_dynamic_array(std::move(one)), specs)[0]);
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

} // namespace

array_functor generate_array_index_static(const expr& e, parsing_context& ctx)
{
    const expr& base_expr = query_core::subscript_base(e);
    array_functor base = generate_functor(base_expr, ctx);
    // A copy, because dims below refers into it and base is moved away before the functor is
    // built.
    const nd::type base_type = base.type();
    // The whole chain of subscripts becomes one path, so x["a"][1]["b"] is walked in a single
    // functor and not in three nested ones.
    if (base.dtype() == nd::dtype::object && base.htype() == morvenic_core::htype::json && base_type.shape().empty()) {
        return json_subscript(e, std::move(base), json_path(e));
    }
    // A key names a member of an object: over any other value (a text, a
    // list) the path is walked in the value's JSON form, where the key is
    // not found, rather than dropped.
    if (has_key_subscript(e)) {
        return json_subscript(e, std::move(base), json_path(e));
    }

    const subscript_list written = written_subscripts(e);
    const icm::shape& dims = base_type.shape();
    // Must come before the loop below, which reads dims[d] for each written subscript.
    if (written.size() > dims.size()) {
        throw array_indexing_dimension_error("Can't slice array more than actual dimensions. " +
                                             std::to_string(dims.size()) + " < " + std::to_string(written.size()));
    }
    subscript_list specs;
    // An open slice with step 1 for the row dimension. For rows of shape (4, 6), x[1][2:4] is
    // applied to the batch as [:, 1, 2:4].
    specs.push_back(nd::slice_spec{std::nullopt, std::nullopt, 1});
    for (std::size_t d = 0; d < written.size(); ++d) {
        specs.push_back(against_extent(written[d], dims[d]));
    }
    // The declared type describes one row, so the leading slice is left out again. In the example
    // above the resulting shape is (2).
    const subscript_list row_specs(specs.begin() + 1, specs.end());
    nd::type type(base_type.dtype(), subscript_shape(dims, row_specs));
    const auto htype = base.htype();
    return range_functor(
        [base = std::move(base), specs = std::move(specs)](morvenic_core::sample_range range,
                                                           const query_core::data_map& data, std::int64_t k) {
            return subscript_rows(base(range, data, k), std::span<const nd::slice_spec>(specs.data(), specs.size()));
        },
        e, std::move(type), htype, false);
}

array_functor generate_array_index_dynamic(const expr& e, parsing_context& ctx)
{
    const auto& node = e.get<query_core::dynamic_index_expr>();
    array_functor value = generate_functor(query_core::subscript_base(*node.operand), ctx);
    array_functor index = generate_functor(query_core::subscript_base(*node.index), ctx);
    if (value.htype() == morvenic_core::htype::json || value.dtype() == nd::dtype::object) {
        throw parser_error("Can't use json as array index.");
    }
    const icm::shape& dims = value.type().shape();
    nd::type type(value.dtype(), dims.empty() ? icm::shape{} : icm::shape::from_range(dims.begin() + 1, dims.end()));
    const auto htype = value.htype();
    return range_functor(
        [value = std::move(value), index = std::move(index)](morvenic_core::sample_range range,
                                                             const query_core::data_map& data, std::int64_t k) {
            const nd::array a = value(range, data, k);
            // A value without a row dimension is returned as it is, and the index expression is
            // then not evaluated at all.
            if (a.ndim() == 0) {
                return a;
            }
            const nd::array positions = index(range, data, k);
            // Row r of the value is paired with row r of the index, so both must have the same
            // number of rows.
            if (positions.ndim() == 0 || positions.size() != a.size()) {
                throw parser_error("Indexes dimensions do not match with source array.");
            }
            icm::vector<nd::array> rows;
            rows.reserve(a.size());
            for (std::uint64_t r = 0; r < a.size(); ++r) {
                const nd::array p = positions[r];
                if (p.is_null()) {
                    throw nd::invalid_operation("Null array");
                }
                // Each row needs a list of positions; a single number is refused and is not taken
                // as a list of one.
                if (p.ndim() != 1) {
                    throw parser_error("Indexes should be 1D array.");
                }
                icm::vector<long> list;
                list.reserve(p.size());
                for (std::uint64_t i = 0; i < p.size(); ++i) {
                    // Positions are read as 32-bit integers and widened to the type the index
                    // mapping takes.
                    list.push_back(static_cast<long>(p.value<std::int32_t>(i)));
                }
                // Positions may come in any order: the row [10, 20, 30] with the positions [2, 0]
                // gives [30, 10].
                rows.push_back(nd::subscript(a[r], icm::index_mapping_t<long>::list(std::move(list))));
            }
            // The rows are joined as a dynamic array because their position lists may differ in
            // length, two for one row and three for the next.
            return nd::impl::make_dynamic_array(std::move(rows));
        },
        e, std::move(type), htype, false);
}

} // namespace sqx::impl::parsing_helpers
