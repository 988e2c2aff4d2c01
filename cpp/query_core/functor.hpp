#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "icm/vector.hpp"
#include "morvenic_core/sample.hpp"
#include "morvenic_core/sample_range.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/expr.hpp"

namespace query_core {

// Arrays the executor prepared for a batch besides its rows (the samples
// named by DATA calls). Functors read it and hand it on unchanged.
using data_map = std::map<data_reference, nd::array>;

// A compiled expression evaluated on an argument of type A: a per-row functor
// (A = `const morvenic_core::sample&`) or a range functor (A =
// `morvenic_core::sample_range`, one result for all rows of the range, its
// first dimension enumerating the rows). Immutable once built; its callable
// only reads its captured state and the data map, so one functor may be
// evaluated from several threads at once.
template <typename R, typename A>
struct functor_t {
    using result_type = R;
    using argument_type = A;
    using function_type = std::function<R(A, const data_map&, std::int64_t)>;

    // Takes (argument, data map, parameter-set index); empty when default
    // constructed, and calling it then raises std::bad_function_call.
    function_type function;
    // The expression the functor was compiled from.
    expr expression;
    // The type of one row's value.
    nd::type type;
    morvenic_core::htype htype = morvenic_core::htype::generic;
    // Set on column reads and on the JSON form of IS NULL.
    bool column_flag = false;
    // Set on functors built from a callable of nothing (literals, array
    // constants).
    bool is_constant = false;

    functor_t() = default;

    // From a callable of the argument, or of (argument, data map, index).
    template <typename F>
        requires(std::is_invocable_r_v<R, F&, A> || std::is_invocable_r_v<R, F&, A, const data_map&, std::int64_t>)
    functor_t(F f, expr e, nd::type t, morvenic_core::htype h, bool column)
        : function(adapt_argument(std::move(f)))
        , expression(std::move(e))
        , type(std::move(t))
        , htype(h)
        , column_flag(column)
    {
    }

    // From a callable of nothing (a constant) or of the data map alone.
    template <typename F>
        requires(std::is_invocable_r_v<R, F&> || std::is_invocable_r_v<R, F&, const data_map&>)
    functor_t(F f, expr e, nd::type t, morvenic_core::htype h)
        : function(adapt_nullary(std::move(f)))
        , expression(std::move(e))
        , type(std::move(t))
        , htype(h)
        , is_constant(!std::is_invocable_r_v<R, F&, const data_map&>)
    {
    }

    R operator()(A argument, const data_map& data, std::int64_t parameter_set) const
    {
        return function(std::forward<A>(argument), data, parameter_set);
    }

private:
    template <typename F>
    static function_type adapt_argument(F f)
    {
        if constexpr (std::is_invocable_r_v<R, F&, A, const data_map&, std::int64_t>) {
            return function_type(std::move(f));
        } else {
            return [f = std::move(f)](A argument, const data_map&, std::int64_t) mutable {
                return f(std::forward<A>(argument));
            };
        }
    }

    template <typename F>
    static function_type adapt_nullary(F f)
    {
        if constexpr (std::is_invocable_r_v<R, F&, const data_map&>) {
            return [f = std::move(f)](A, const data_map& data, std::int64_t) mutable { return f(data); };
        } else {
            return [f = std::move(f)](A, const data_map&, std::int64_t) mutable { return f(); };
        }
    }
};

namespace impl {

template <typename T>
struct range_result {
    using type = icm::vector<T>;
};
template <>
struct range_result<nd::array> {
    using type = nd::array;
};

} // namespace impl

// What a range functor of T yields: one array whose first dimension
// enumerates the rows for T = nd::array, else one value of T per row.
template <typename T>
using range_result_t = typename impl::range_result<T>::type;

// Values that do not depend on the row: one per parameter set.
template <typename T>
struct parameter_constants {
    icm::vector<T> values;
    expr expression;
    nd::type type;
    morvenic_core::htype htype = morvenic_core::htype::generic;
};

// A compiled expression in one of three forms; the tag (one byte) is the
// form's index: 0 per-row functor, 1 range functor, 2 parameter constants.
// `generic_functor<nd::array>` is what expressions compile to; the instances
// for double, float, int, std::string and icm::const_json are the typed forms
// ORDER, SAMPLE and GROUP keys are evaluated in.
template <typename T>
class generic_functor {
public:
    using row_functor = functor_t<T, const morvenic_core::sample&>;
    using range_functor = functor_t<range_result_t<T>, morvenic_core::sample_range>;
    using constants = parameter_constants<T>;
    using value_type = std::variant<row_functor, range_functor, constants>;

    generic_functor() = default;
    generic_functor(row_functor f) : value_(std::move(f)) {}
    generic_functor(range_functor f) : value_(std::move(f)) {}
    generic_functor(constants c) : value_(std::move(c)) {}

    [[nodiscard]] std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(value_.index()); }
    [[nodiscard]] const value_type& value() const noexcept { return value_; }

    [[nodiscard]] const expr& expression() const noexcept
    {
        return std::visit([](const auto& form) -> const expr& { return form.expression; }, value_);
    }
    [[nodiscard]] const nd::type& type() const noexcept
    {
        return std::visit([](const auto& form) -> const nd::type& { return form.type; }, value_);
    }
    // The dtype the values carry: object for a struct (dictionary) type.
    [[nodiscard]] nd::dtype dtype() const noexcept { return type().dtype(); }
    [[nodiscard]] morvenic_core::htype htype() const noexcept
    {
        return std::visit([](const auto& form) { return form.htype; }, value_);
    }
    [[nodiscard]] bool column_flag() const noexcept
    {
        return std::visit(
            [](const auto& form) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(form)>, constants>) {
                    return false;
                } else {
                    return form.column_flag;
                }
            },
            value_);
    }
    [[nodiscard]] bool is_constant() const noexcept
    {
        return std::visit(
            [](const auto& form) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(form)>, constants>) {
                    return false;
                } else {
                    return form.is_constant;
                }
            },
            value_);
    }

    // The functor as one callable over a whole range. A per-row functor keeps
    // its expression, type, htype and column flag and loses `is_constant`;
    // constants repeat the value of the parameter set once per row and have
    // both flags clear. The result owns copies of all it uses.
    [[nodiscard]] range_functor batch_f() const
    {
        switch (value_.index()) {
        case 0: {
            const auto& row = std::get<0>(value_);
            range_functor result;
            result.function = [f = row.function](morvenic_core::sample_range range, const data_map& data,
                                                 std::int64_t parameter_set) {
                return evaluate_rows(f, range, data, parameter_set);
            };
            result.expression = row.expression;
            result.type = row.type;
            result.htype = row.htype;
            result.column_flag = row.column_flag;
            return result;
        }
        case 1: return std::get<1>(value_);
        default: {
            const auto& c = std::get<2>(value_);
            range_functor result;
            result.function = [values = c.values](morvenic_core::sample_range range, const data_map&,
                                                  std::int64_t parameter_set) {
                return repeat(values, range.size(), parameter_set);
            };
            result.expression = c.expression;
            result.type = c.type;
            result.htype = c.htype;
            return result;
        }
        }
    }

    // Evaluates the functor over a range: one result per row of the range.
    [[nodiscard]] range_result_t<T> operator()(const morvenic_core::sample_range& range, const data_map& data,
                                               std::int64_t parameter_set) const
    {
        switch (value_.index()) {
        case 0: return evaluate_rows(std::get<0>(value_).function, range, data, parameter_set);
        case 1: return std::get<1>(value_)(range, data, parameter_set);
        default: return repeat(std::get<2>(value_).values, range.size(), parameter_set);
        }
    }

private:
    static range_result_t<T> evaluate_rows(const typename row_functor::function_type& f,
                                           const morvenic_core::sample_range& range, const data_map& data,
                                           std::int64_t parameter_set)
    {
        icm::vector<T> results;
        results.reserve(range.size());
        for (std::size_t k = 0; k < range.size(); ++k) {
            const morvenic_core::sample row{range.batch, static_cast<std::int32_t>(range.row(k))};
            results.push_back(f(row, data, parameter_set));
        }
        if constexpr (std::is_same_v<T, nd::array>) {
            return nd::impl::make_dynamic_array(std::move(results));
        } else {
            return results;
        }
    }

    static range_result_t<T> repeat(const icm::vector<T>& values, std::size_t rows, std::int64_t parameter_set)
    {
        // Checked once per range: an index past the constants would read
        // outside them.
        if (parameter_set < 0 || static_cast<std::uint64_t>(parameter_set) >= values.size()) {
            throw std::out_of_range("Parameter set " + std::to_string(parameter_set) + " is out of range.");
        }
        const auto& value = values[static_cast<std::size_t>(parameter_set)];
        if constexpr (std::is_same_v<T, nd::array>) {
            return nd::impl::make_dynamic_repeated_array(value, rows);
        } else {
            return icm::vector<T>(rows, value);
        }
    }

    value_type value_;
};

// The typed form of an array functor for ORDER, SAMPLE and GROUP keys: a
// range functor (htype generic, both flags clear) that fails with
// query_core::exception "Can't convert array to scalar in ORDER/SAMPLE/GROUP
// expressions." for a row that does not hold exactly one element.
template <typename T>
generic_functor<T> meta_to_generic(const generic_functor<nd::array>& functor);

template <>
generic_functor<double> meta_to_generic<double>(const generic_functor<nd::array>& functor);

// The number of elements a row value holds, as ORDER, SAMPLE and GROUP keys
// count them; "Null array" (nd::invalid_operation) for the null array.
std::uint64_t scalar_element_count(const nd::array& value);

} // namespace query_core
