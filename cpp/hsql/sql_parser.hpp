#pragma once

#include <string_view>

#include "hsql/sql_parser_result.hpp"

namespace hsql {

class SQLParser {
public:
    // Parses `text` into `result` (made empty by the caller). Success or
    // failure is read from `result.is_valid`; a failure always carries a
    // message and a position. Text holding a zero byte, text of 2^31 - 2
    // bytes or more and a scanner that cannot get its memory are refused
    // with an error. Keeps no state between calls: any number of threads may
    // parse at once.
    static void parse(std::string_view text, SQLParserResult& result);
};

} // namespace hsql
