/*
 * Holds the regular expressions that the rewrite steps search with, all reached through
 * patterns(). Callers pick capture groups by number, so adding or reordering groups means changing
 * the code that reads them. Patterns for a call stop right after its `(`, leaving the arguments to
 * bracket matching.
 */
#pragma once

#include <re2/re2.h>

// The regular expressions of the translation, compiled once per process with
// RE2's default options and kept until exit.
namespace query_engine {

struct pg_patterns {
    re2::RE2 json_arrow_chain{R"((\w+)((?:\s*->>?\s*'[^']+')+))"};
    re2::RE2 json_arrow_key{R"(->>?\s*'([^']+)')"};
    // The `\b` leaves longer names such as `::jsonb_x` alone, since `_` is a word character.
    re2::RE2 jsonb_cast{R"((?i)::\s*jsonb\b)"};
    re2::RE2 as_jsonb{R"((?i)\bAS\s+jsonb\b)"};
    // DOUBLE PRECISION stands before DOUBLE because RE2 prefers the earlier alternative; the other
    // way round, PRECISION would be left behind.
    re2::RE2 cast_json_text{
        R"((?i)(\w+->>'[^']+')::(BIGINT|INTEGER|VARCHAR|TEXT|DOUBLE PRECISION|DOUBLE|FLOAT|TIMESTAMP|DATE|BOOLEAN|DECIMAL)\b)"};
    re2::RE2 cast_double_precision{R"((?i)(\w+)::(DOUBLE\s+PRECISION)\b)"};
    // The `''` alternative keeps a doubled quote inside the literal.
    re2::RE2 cast_literal{
        R"((?i)('(?:[^']|'')*')::(BIGINT|INTEGER|VARCHAR|TEXT|DOUBLE|FLOAT|TIMESTAMP|DATE|BOOLEAN|DECIMAL)\b)"};
    re2::RE2 cast_word{R"((?i)(\w+)::(BIGINT|INTEGER|VARCHAR|TEXT|DOUBLE|FLOAT|TIMESTAMP|DATE|BOOLEAN|DECIMAL)\b)"};
    re2::RE2 epoch_timestamp{
        R"((?i)TIMESTAMP\s+WITH\s+TIME\s+ZONE\s+'epoch'\s*\+\s*INTERVAL\s+'1\s+microsecond'\s*\*\s*)"};
    re2::RE2 cast_as_bigint{R"((?i)^CAST\s*\((.+?)\s+AS\s+BIGINT\)$)"};
    re2::RE2 extract_epoch_from{R"((?i)EXTRACT\s*\(\s*EPOCH\s+FROM\s*\(\s*)"};
    re2::RE2 epoch_multiplier{R"(\s*\)\s*\)\s*\*\s*(\d+))"};
    re2::RE2 extract_field{R"((?i)EXTRACT\s*\(\s*(HOUR|DAY|MONTH|YEAR|MINUTE|SECOND|DOW|DOY|WEEK)\s+FROM\s+([^)]+)\))"};
    re2::RE2 count_star{R"((?i)\bCOUNT\s*\(\s*\*\s*\))"};
    re2::RE2 to_date_call{R"((?i)\bto_date\s*\()"};
    re2::RE2 div_call{R"((?i)\bDIV\s*\()"};
    re2::RE2 regexp_substr_call{R"((?i)\bregexp_substr\s*\()"};
    re2::RE2 jsonb_typeof_call{R"((?i)\bjsonb_typeof\s*\()"};
    re2::RE2 jsonb_object_keys_call{R"((?i)\bjsonb_object_keys\s*\()"};
    re2::RE2 jsonb_array_elements_call{R"((?i)\bjsonb_array_elements\s*\()"};
    re2::RE2 where_keyword{R"((?i)\bWHERE\s+)"};
};

const pg_patterns& patterns();

} // namespace query_engine
