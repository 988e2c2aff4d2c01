#pragma once

// The JSON value of one query row, shared by ORDER BY keys and the JSON
// predicates and operators. The two read most rows alike and differ in a
// few kinds of row; each difference is a rule the caller chooses.

#include "icm/json_wrapper/const_json.hpp"
#include "nd/values/array.hpp"

namespace query_core {

struct json_row_rules {
    // What a text row gives.
    enum class text_row {
        // Its bytes as a JSON string.
        json_string,
        // nd::non_numeric_dtype ("str").
        refused,
    };
    // What a row of raw bytes gives.
    enum class bytes_row {
        json_null,
        empty_object,
    };
    // What a missing object row (a null row or null value) gives.
    enum class missing_object {
        json_null,
        // Read as any other object row: its first element's dictionary.
        read,
    };

    text_row text = text_row::refused;
    bytes_row bytes = bytes_row::empty_object;
    missing_object missing = missing_object::read;

    // ORDER BY over JSON keys: text rows and missing rows are keys too.
    static constexpr json_row_rules order_keys()
    {
        return {text_row::json_string, bytes_row::json_null, missing_object::json_null};
    }
    // Operands of the JSON predicates and operators.
    static constexpr json_row_rules operands()
    {
        return {text_row::refused, bytes_row::empty_object, missing_object::read};
    }
};

// The JSON value of a row: bool, integer and floating rows give their first
// element (integers as JSON integers, 128-bit ones and floats as the nearest
// double), object rows their first element's dictionary; text, bytes and
// missing object rows as `rules` say. Other dtypes throw nd::unknown_dtype.
// The value owns a new document unless it is a dictionary's own.
icm::const_json json_of_row(const nd::array& row, const json_row_rules& rules);

} // namespace query_core
