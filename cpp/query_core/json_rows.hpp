#pragma once

// JSON values of query rows: the conversion of a row value to JSON and the
// walk of a JSON path from it, shared by the JSON predicates and operators.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "nd/values/array.hpp"

namespace sqx::impl {

// One step of a JSON path: a member name or an array position.
using json_step = std::variant<std::string, std::int64_t>;
// Steps from a column's value outwards.
using json_steps = std::vector<json_step>;

// The JSON value of a row: bool, integer and floating rows give their first
// element (integers as JSON integers, floats widened to double), object rows
// their first element's dictionary, bytes rows an empty object. str rows
// throw nd::non_numeric_dtype ("str"), unknown ones nd::unknown_dtype. The
// value owns a new document unless it is a dictionary's own.
icm::const_json row_to_json(const nd::array& row);

// The value at `path` from `value`: a key step needs an object with that
// member (the first of that name), else icm::exception "Key not found"; an
// index step an array longer than the index, else icm::exception "Index out
// of range". The empty path gives the value itself.
icm::const_json json_at_path(const icm::const_json& value, const json_steps& path);

// The value at `path` when there is one.
bool try_json_at_path(const icm::const_json& value, const json_steps& path, icm::const_json& out) noexcept;

} // namespace sqx::impl
