#include "sqx/list_constant.hpp"

#include <cstdint>
#include <string>

#include "icm/vector.hpp"
#include "nd/string_array.hpp"
#include "nd/vector_array.hpp"
#include "sqx/exception.hpp"

namespace sqx::impl::parsing_helpers {

nd::array list_to_array(const query_core::list_expr& list)
{
    using query_core::expr_tag;
    const auto& elements = *list.elements;
    bool any_float = false;
    bool any_int = false;
    bool any_bool = false;
    bool any_text = false;
    for (const auto& e : elements) {
        switch (e.tag()) {
        case expr_tag::float_literal: any_float = true; break;
        case expr_tag::integer_literal: any_int = true; break;
        case expr_tag::boolean_literal: any_bool = true; break;
        case expr_tag::string_literal: any_text = true; break;
        default: throw parser_error("Array literal must hold literals of one kind.");
        }
    }
    if (any_text) {
        if (any_float || any_int || any_bool)
            throw parser_error("Array literal must hold literals of one kind.");
        nd::string_list texts;
        for (const auto& e : elements)
            texts.push_back(e.get<std::string>());
        return nd::make_string_vector_array(std::move(texts));
    }
    if (any_bool && !any_float && !any_int) {
        icm::vector<bool> values;
        for (const auto& e : elements)
            values.push_back(e.get<bool>());
        return nd::impl::make_vector_array(std::move(values));
    }
    if (any_bool)
        throw parser_error("Array literal must hold literals of one kind.");
    if (any_float) {
        icm::vector<double> values;
        for (const auto& e : elements)
            values.push_back(e.tag() == expr_tag::float_literal ? e.get<double>()
                                                                  : static_cast<double>(e.get<std::int64_t>()));
        return nd::impl::make_vector_array(std::move(values));
    }
    icm::vector<std::int64_t> values;
    for (const auto& e : elements)
        values.push_back(e.get<std::int64_t>());
    return nd::impl::make_vector_array(std::move(values));
}

} // namespace sqx::impl::parsing_helpers
