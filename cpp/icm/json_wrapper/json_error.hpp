#pragma once

#include <string>

#include <simdjson.h>

namespace icm {

// The error of a JSON accessor: a value of the wrong type, a number that does
// not fit, a missing field or a position past the end. It is the JSON
// library's error type, so handlers of that type catch it, and its text is the
// code's name followed by the library's description.
class json_error : public simdjson::simdjson_error {
public:
    explicit json_error(simdjson::error_code code);

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

namespace impl {

[[noreturn]] void throw_incorrect_type();
[[noreturn]] void throw_number_out_of_range();
[[noreturn]] void throw_no_such_field();
[[noreturn]] void throw_index_out_of_bounds();

} // namespace impl

} // namespace icm
