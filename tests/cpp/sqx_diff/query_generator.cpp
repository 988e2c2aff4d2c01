#include "sqx_diff/query_generator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace sqx_diff {

// One expression in both dialects. `floating` marks a value that may be a
// NaN, whose comparisons the SQL side must spell out.
struct query_generator::part {
    std::string ours;
    std::string oracle;
    bool floating = false;
};

namespace {

struct column_form {
    const char* name;
    const char* oracle; // the column as a 64-bit SQL value
    bool floating;
};

const column_form number_columns[] = {
    {"i32", "CAST(i32 AS BIGINT)", false},
    {"i64", "i64", false},
    {"f32", "CAST(f32 AS DOUBLE)", true},
    {"f64", "f64", true},
};

const char* const all_columns[] = {"id", "i32", "i64", "f32", "f64", "b", "t"};

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') {
            out.push_back('\'');
        }
    }
    return out + "'";
}

// The comparison `l op r` under IEEE rules, in SQL.
std::string ieee_comparison(const std::string& l, const std::string& op, const std::string& r, bool l_nan, bool r_nan)
{
    std::string out = "(" + l + " " + op + " " + r;
    if (!l_nan && !r_nan) {
        return out + ")";
    }
    const char* join = op == "<>" ? " OR " : " AND NOT ";
    if (l_nan) {
        out += join + std::string("isnan(") + l + ")";
    }
    if (r_nan) {
        out += join + std::string("isnan(") + r + ")";
    }
    return out + ")";
}

// A test of the text column. The column is declared without Nullable, so
// it holds no missing value: an empty text is tested as the empty string, as
// SQL tests it.
query_generator::part text_test(const std::string& ours, const std::string& oracle)
{
    return {ours, oracle, false};
}

} // namespace

query_generator::query_generator(std::uint64_t seed, std::string url) : rng_(seed), url_(std::move(url)) {}

std::int64_t query_generator::uniform(std::int64_t lo, std::int64_t hi)
{
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
}

bool query_generator::chance(int percent)
{
    return uniform(0, 99) < percent;
}

std::string query_generator::integer_literal()
{
    if (chance(85)) {
        return std::to_string(uniform(-60, 60));
    }
    const char* const special[] = {"2147483647", "-2147483648", "16777216", "-1", "0", "1099511627776"};
    return special[uniform(0, 5)];
}

// Sixteenths of small integers: exact as float32 and float64 and printed
// without rounding.
std::string query_generator::float_literal()
{
    return fmt::format("{:.4f}", static_cast<double>(uniform(-1000, 1000)) / 16.0);
}

query_generator::part query_generator::number_expression()
{
    const auto& c = number_columns[uniform(0, 3)];
    part column{c.name, c.oracle, c.floating};
    if (chance(50)) {
        return column;
    }
    switch (uniform(0, 5)) {
    case 0:
    case 1: {
        const char* const ops[] = {"+", "-", "*"};
        const std::string op = ops[uniform(0, 2)];
        // Products stay below 2^53 and exact: the literal is small.
        const std::string literal = c.floating ? float_literal() : std::to_string(uniform(-9, 9));
        return {"(" + column.ours + " " + op + " " + literal + ")",
                "(" + column.oracle + " " + op + " " + literal + ")", c.floating};
    }
    case 2: {
        const std::string divisor = std::to_string(uniform(1, 9) * (chance(50) ? 1 : -1));
        return {"(" + column.ours + " / " + divisor + ")", "(CAST(" + column.oracle + " AS DOUBLE) / " + divisor + ")",
                c.floating};
    }
    case 3: {
        // The remainder takes the dividend's sign in both.
        const std::string divisor = std::to_string(uniform(2, 9) * (chance(70) ? 1 : -1));
        return {"(" + column.ours + " % " + divisor + ")", "(" + column.oracle + " % " + divisor + ")", c.floating};
    }
    case 4:
        // Negation keeps the dtype, and the int32 minimum (a row of the
        // table) has no negation there: that query fails. The column is
        // negated in int64 instead (i32 * 1 meets an int64 literal).
        if (c.name == std::string("i32")) {
            return {"(-(i32 * 1))", "(-CAST(i32 AS BIGINT))", false};
        }
        return {"(-" + column.ours + ")", "(-" + column.oracle + ")", c.floating};
    default: {
        const char* const ops[] = {"+", "-"};
        const std::string op = ops[uniform(0, 1)];
        if (chance(50)) {
            return {"(i64 " + op + " i32)", "(i64 " + op + " CAST(i32 AS BIGINT))", false};
        }
        return {"(f64 " + op + " f32)", "(f64 " + op + " CAST(f32 AS DOUBLE))", true};
    }
    }
}

query_generator::part query_generator::computed_item()
{
    const auto pick = uniform(0, 9);
    if (pick == 0) {
        const part forms[] = {
            {"ABS(i64)", "ABS(i64)", false},
            {"ABS(f64)", "ABS(f64)", true},
            {"ABS(f32)", "ABS(CAST(f32 AS DOUBLE))", true},
            // The int32 minimum has no ABS in int32: taken in int64.
            {"ABS(i32 * 1)", "ABS(CAST(i32 AS BIGINT))", false},
        };
        return forms[uniform(0, 3)];
    }
    if (pick == 1) {
        // Both engines round a double square root correctly.
        return chance(50) ? part{"SQRT(ABS(f64))", "SQRT(ABS(f64))", true}
                          : part{"SQRT(ABS(i64))", "SQRT(CAST(ABS(i64) AS DOUBLE))", true};
    }
    if (pick == 2) {
        const part inner = number_expression();
        // ABS of the int32 column alone is the first form's.
        if (inner.ours.find(" / ") == std::string::npos && inner.ours != "i32") {
            return {"ABS(" + inner.ours + ")", "ABS(" + inner.oracle + ")", inner.floating};
        }
    }
    for (;;) {
        part p = number_expression();
        if (p.ours.find(" / ") == std::string::npos && p.ours.find("(-i32)") == std::string::npos) {
            return p;
        }
    }
}

query_generator::part query_generator::comparison()
{
    const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = ops[uniform(0, 5)];
    const part l = number_expression();
    part r;
    if (chance(40)) {
        r = number_expression();
    } else {
        const std::string literal = l.floating && chance(80) ? float_literal() : integer_literal();
        r = {literal, literal, false};
    }
    return {"(" + l.ours + " " + op + " " + r.ours + ")",
            ieee_comparison(l.oracle, op, r.oracle, l.floating, r.floating), false};
}

query_generator::part query_generator::between()
{
    if (chance(20)) {
        const char* const words[] = {"", "a", "ab", "abc", "b", "ba", "B", "zeta", "\xc3\xa9"};
        const std::string lo = quoted(words[uniform(0, 8)]);
        const std::string hi = quoted(words[uniform(0, 8)]);
        const std::string text = "(t BETWEEN " + lo + " AND " + hi + ")";
        return text_test(text, text);
    }
    const auto& c = number_columns[uniform(0, 3)];
    std::string ours = std::string("(") + c.name + " BETWEEN ";
    std::string oracle = std::string("(") + c.oracle + " BETWEEN ";
    for (int k = 0; k < 2; ++k) {
        const std::string joint = k == 0 ? " AND " : ")";
        if (c.floating) {
            const std::string v = float_literal();
            ours += v + joint;
            oracle += v + joint;
        } else if (chance(25)) {
            // A fractional bound of an integer column rounds inwards.
            const std::string v = float_literal();
            ours += v + joint;
            oracle += v + joint;
        } else {
            const std::string v = integer_literal();
            ours += v + joint;
            oracle += v + joint;
        }
    }
    if (c.floating) {
        oracle = "(" + oracle + " AND NOT isnan(" + c.oracle + "))";
    }
    return {ours, oracle, false};
}

query_generator::part query_generator::membership()
{
    const int count = static_cast<int>(uniform(1, 5));
    const auto pick = uniform(0, 3);
    std::string ours;
    std::string oracle;
    if (pick == 0) {
        const char* const words[] = {"", "a", "ab", "abc", "b", "B", "Abc", "a_c", "\xc3\xa9", "ca"};
        std::string list;
        for (int k = 0; k < count; ++k) {
            list += (k ? ", " : "") + quoted(words[uniform(0, 9)]);
        }
        const part test = text_test("(t IN (" + list + "))", "(t IN (" + list + "))");
        ours = test.ours;
        oracle = test.oracle;
    } else if (pick == 3) {
        std::string list;
        for (int k = 0; k < count; ++k) {
            list += (k ? ", " : "") + float_literal();
        }
        const bool narrow = chance(40);
        const std::string name = narrow ? "f32" : "f64";
        const std::string value = narrow ? "CAST(f32 AS DOUBLE)" : "f64";
        ours = "(" + name + " IN (" + list + "))";
        oracle = "(" + value + " IN (" + list + ") AND NOT isnan(" + value + "))";
    } else {
        const char* name = pick == 1 ? "i32" : "i64";
        std::string ours_list;
        std::string oracle_list;
        for (int k = 0; k < count; ++k) {
            const std::string sep = k ? ", " : "";
            if (chance(20)) {
                // A fraction equals no integer.
                const std::string v = float_literal();
                ours_list += sep + v;
                oracle_list += sep + v;
            } else {
                const std::string v = integer_literal();
                ours_list += sep + v;
                oracle_list += sep + v;
            }
        }
        ours = std::string("(") + name + " IN (" + ours_list + "))";
        oracle = std::string("(") + name + " IN (" + oracle_list + "))";
    }
    if (chance(25)) {
        // x NOT IN (...) is NOT over the membership.
        const auto at = ours.find(" IN (");
        ours = ours.substr(0, at) + " NOT" + ours.substr(at);
        oracle = "NOT " + oracle;
    }
    return {ours, oracle, false};
}

query_generator::part query_generator::like()
{
    // '%' any run, '?' any one character, '_' a literal underscore.
    const char* const pieces[] = {"a", "b", "c", "A", "B", "%", "%", "?", "_", "\xc3\xa9"};
    std::string ours;
    std::string oracle;
    const auto length = uniform(0, 4);
    for (std::int64_t k = 0; k < length; ++k) {
        const std::string piece = pieces[uniform(0, 9)];
        ours += piece;
        oracle += piece == "?" ? "_" : piece == "_" ? "\\_" : piece;
    }
    const char* const ops[] = {"LIKE", "NOT LIKE", "ILIKE"};
    const std::string op = ops[uniform(0, 2)];
    return text_test("(t " + op + " " + quoted(ours) + ")", "(t " + op + " " + quoted(oracle) + " ESCAPE '\\')");
}

// Equality only: texts have no ordering comparison (BETWEEN orders them).
query_generator::part query_generator::text_comparison()
{
    const char* const words[] = {"", "a", "ab", "abc", "b", "B", "Abc", "zeta", "\xc3\xa9", "_"};
    const std::string op = chance(50) ? "=" : "<>";
    const std::string word = quoted(words[uniform(0, 9)]);
    return {"(t " + op + " " + word + ")", "(t " + op + " " + word + ")", false};
}

// b, b = 0 or b = 1; now and then IS [NOT] NULL, true for no text (an empty
// one included: the text column holds no missing value) and no number.
query_generator::part query_generator::boolean_test()
{
    if (chance(30)) {
        const bool negated = chance(50);
        const std::string is = negated ? " IS NOT NULL)" : " IS NULL)";
        if (chance(60)) {
            return {"(t" + is, negated ? "TRUE" : "FALSE", false};
        }
        const auto& c = number_columns[uniform(0, 3)];
        return {std::string("(") + c.name + is, negated ? "TRUE" : "FALSE", false};
    }
    if (chance(30)) {
        // The bool column is a test of its own.
        return {"b", "b", false};
    }
    const std::string text = std::string("(b = ") + (chance(50) ? "1" : "0") + ")";
    return {text, text, false};
}

query_generator::part query_generator::predicate(int depth)
{
    if (depth == 0 || chance(40)) {
        const auto pick = uniform(0, 99);
        if (pick < 35) {
            return comparison();
        }
        if (pick < 50) {
            return between();
        }
        if (pick < 65) {
            return membership();
        }
        if (pick < 80) {
            return like();
        }
        if (pick < 92) {
            return text_comparison();
        }
        return boolean_test();
    }
    if (chance(20)) {
        const part inner = predicate(depth - 1);
        return {"NOT " + inner.ours, "NOT " + inner.oracle, false};
    }
    const part l = predicate(depth - 1);
    const part r = predicate(depth - 1);
    const std::string op = chance(50) ? " AND " : " OR ";
    return {"(" + l.ours + op + r.ours + ")", "(" + l.oracle + op + r.oracle + ")", false};
}

query_generator::part query_generator::order_key()
{
    switch (uniform(0, 5)) {
    case 0: return {"t", "t", false};
    case 1: return {"b", "b", false};
    case 2: return {"id", "id", false};
    default: return number_expression();
    }
}

// Our order of a key, in SQL: NaN keys last whichever the direction, equal
// keys by row, the row order reversed with the direction. Adding 0.0 makes
// -0.0 and 0.0 one key, as they are to us.
std::string query_generator::ordering(const part& key, bool descending, const std::string& row) const
{
    return key_ordering(key, descending) + ", " + row + (descending ? " DESC" : " ASC");
}

std::string query_generator::key_ordering(const part& key, bool descending) const
{
    const std::string direction = descending ? " DESC" : " ASC";
    if (key.floating) {
        return "isnan(" + key.oracle + ") ASC, (" + key.oracle + " + 0.0)" + direction;
    }
    return key.oracle + direction;
}

std::string query_generator::random_window()
{
    const char* const limits[] = {"0", "1", "2", "5", "10", "63", "64", "65", "100", "1000"};
    const char* const offsets[] = {"0", "1", "3", "64", "500"};
    std::string window = std::string(" LIMIT ") + limits[uniform(0, 9)];
    if (chance(50)) {
        window += std::string(" OFFSET ") + offsets[uniform(0, 4)];
    }
    return window;
}

// A filter, ordering and window over the rows of a sub-query that has its
// own. The outer statement reads the sub-query's rows in the sub-query's
// order, so its equal keys keep that order (pos on the SQL side), not the
// source's.
generated_query query_generator::sub_query()
{
    generated_query q;
    q.columns.assign(std::begin(all_columns), std::end(all_columns));
    std::string inner_ours = "SELECT * FROM \"" + url_ + "\"";
    std::string inner_oracle = "SELECT *, row_number() OVER (ORDER BY $ORDER) AS pos FROM t";
    if (chance(80)) {
        const part p = predicate(static_cast<int>(uniform(0, 2)));
        inner_ours += " WHERE " + p.ours;
        inner_oracle += " WHERE " + p.oracle;
    }
    std::string inner_order = "id ASC";
    if (chance(60)) {
        const part key = order_key();
        const bool descending = chance(50);
        inner_ours += " ORDER BY " + key.ours + (descending ? " DESC" : "");
        inner_order = ordering(key, descending, "id");
    }
    inner_oracle.replace(inner_oracle.find("$ORDER"), 6, inner_order);
    inner_oracle += " ORDER BY " + inner_order;
    if (chance(40)) {
        const std::string window = random_window();
        inner_ours += window;
        inner_oracle += window;
    }
    q.ours = "SELECT * FROM (" + inner_ours + ") AS s";
    q.oracle = "WITH s AS (" + inner_oracle + ") SELECT id, i32, i64, f32, f64, b, t FROM s";
    if (chance(70)) {
        const part p = predicate(static_cast<int>(uniform(0, 2)));
        q.ours += " WHERE " + p.ours;
        q.oracle += " WHERE " + p.oracle;
    }
    std::string outer_order = "pos ASC";
    if (chance(40)) {
        const part key = order_key();
        const bool descending = chance(50);
        q.ours += " ORDER BY " + key.ours + (descending ? " DESC" : "");
        outer_order = ordering(key, descending, "pos");
    }
    q.oracle += " ORDER BY " + outer_order;
    if (chance(30)) {
        const std::string window = random_window();
        q.ours += window;
        q.oracle += window;
    }
    return q;
}

// UNION, INTERSECT and EXCEPT of filters over the one source: rows are
// compared by identity (the id column makes that the same as SQL's values),
// the operations fold from left to right whatever their kind (SQL binds
// INTERSECT first), and the merged rows come in row order. UNION ALL keeps a
// row once per statement that selects it, as DuckDB's does over rows with
// distinct ids. A trailing LIMIT belongs to the whole
// chain and cuts its final merge: A UNION B UNION C LIMIT 3 is
// ((A UNION B) UNION C) LIMIT 3.
generated_query query_generator::set_operation()
{
    generated_query q;
    q.columns.assign(std::begin(all_columns), std::end(all_columns));
    const std::string select_ours = "SELECT * FROM \"" + url_ + "\" WHERE ";
    const std::string select_oracle = "SELECT id, i32, i64, f32, f64, b, t FROM t WHERE ";
    std::string window;
    if (chance(40)) {
        const char* const limits[] = {"0", "1", "5", "64", "1000"};
        window = std::string(" LIMIT ") + limits[uniform(0, 4)];
        if (chance(50)) {
            window += std::string(" OFFSET ") + (chance(50) ? "2" : "65");
        }
    }
    part p = predicate(static_cast<int>(uniform(0, 2)));
    q.ours = select_ours + p.ours;
    q.oracle = select_oracle + p.oracle;
    const int operations = static_cast<int>(uniform(1, 2));
    for (int k = 0; k < operations; ++k) {
        const char* const kinds[] = {"UNION", "INTERSECT", "EXCEPT", "UNION ALL"};
        const std::string kind = kinds[uniform(0, 3)];
        const std::string& oracle_kind = kind;
        p = predicate(static_cast<int>(uniform(0, 2)));
        q.ours += " " + kind + " " + select_ours + p.ours;
        q.oracle = "(" + q.oracle + ") " + oracle_kind + " (" + select_oracle + p.oracle + ")";
    }
    if (!window.empty()) {
        q.oracle = "SELECT * FROM (" + q.oracle + ") ORDER BY id" + window;
    }
    q.ours += window;
    q.oracle = "SELECT * FROM (" + q.oracle + ") ORDER BY id";
    return q;
}

generated_query query_generator::next()
{
    if (chance(12)) {
        return set_operation();
    }
    if (chance(12)) {
        return sub_query();
    }
    generated_query q;
    const std::string from = " FROM \"" + url_ + "\"";
    std::string where_ours;
    std::string where_oracle;
    if (chance(80)) {
        const part p = predicate(static_cast<int>(uniform(0, 3)));
        where_ours = " WHERE " + p.ours;
        where_oracle = " WHERE " + p.oracle;
    }
    std::string order_ours;
    std::string order_oracle = "id ASC";
    q.grouped = chance(20);
    const bool ordered = chance(60);
    // A statement that groups, orders and cuts groups the rows of the cut,
    // whichever road computes the ordering.
    const bool windowed = chance(40);
    if (ordered) {
        const part key = order_key();
        const bool descending = chance(50);
        order_ours = " ORDER BY " + key.ours + (descending ? " DESC" : chance(50) ? " ASC" : "");
        order_oracle = ordering(key, descending, "id");
        if (chance(25)) {
            // Every key orders, each in its own direction; rows equal in
            // both keep row order whatever the directions.
            const part second = order_key();
            const bool second_descending = chance(50);
            order_ours += ", " + second.ours + (second_descending ? " DESC" : "");
            order_oracle = key_ordering(key, descending) + ", " + key_ordering(second, second_descending) + ", id ASC";
        }
    }
    std::string window_ours;
    std::string window_oracle;
    if (windowed) {
        window_ours = random_window();
        window_oracle = window_ours;
    }
    if (q.grouped) {
        const part keys[] = {{"i32", "i32", false},
                             {"b", "b", false},
                             {"t", "t", false},
                             {"f64", "(f64 + 0.0)", false},
                             {"f32", "(CAST(f32 AS DOUBLE) + 0.0)", false},
                             {"i64", "i64", false},
                             {"(i32 % 5)", "(CAST(i32 AS BIGINT) % 5)", false}};
        const part& key = keys[uniform(0, 6)];
        q.ours = "SELECT *" + from + where_ours + " GROUP BY " + key.ours + order_ours + window_ours;
        q.oracle = "WITH sel AS (SELECT id, " + key.oracle + " AS gk, row_number() OVER (ORDER BY " + order_oracle +
                   ") AS pos FROM t" + where_oracle + " ORDER BY " + order_oracle + window_oracle +
                   ") SELECT list(id ORDER BY pos) FROM sel GROUP BY gk ORDER BY min(pos)";
        return q;
    }
    std::string select = "*";
    if (chance(50)) {
        q.columns = {"id"};
        for (std::size_t k = 1; k < std::size(all_columns); ++k) {
            if (chance(40)) {
                q.columns.push_back(all_columns[k]);
            }
        }
        select.clear();
        for (const auto& c : q.columns) {
            select += (select.empty() ? "" : ", ") + c;
        }
    } else {
        q.columns.assign(std::begin(all_columns), std::end(all_columns));
    }
    std::string oracle_select;
    for (const auto& c : q.columns) {
        oracle_select += (oracle_select.empty() ? "" : ", ") + c;
    }
    if (chance(35)) {
        // Computed items beside the star or the listed columns.
        const bool listed = select != "*";
        const int items = static_cast<int>(uniform(1, 3));
        for (int k = 0; k < items; ++k) {
            const part item = computed_item();
            std::string name = "c" + std::to_string(k) + (item.floating ? "_f" : "");
            bool aliased = true;
            if (listed && chance(40)) {
                // Without an alias the item is named after the one column it
                // reads, when that column is not listed already.
                std::vector<std::string> read;
                for (const auto& c : number_columns) {
                    if (item.ours.find(c.name) != std::string::npos) {
                        read.push_back(c.name);
                    }
                }
                const bool floating_name = !read.empty() && read.front()[0] == 'f';
                if (read.size() == 1 && floating_name == item.floating &&
                    std::find(q.columns.begin(), q.columns.end(), read.front()) == q.columns.end()) {
                    name = read.front();
                    aliased = false;
                }
            }
            select += ", " + item.ours + (aliased ? " AS " + name : "");
            oracle_select += ", " + item.oracle;
            q.columns.push_back(name);
        }
    }
    q.ours = "SELECT " + select + from + where_ours + order_ours + window_ours;
    q.oracle = "SELECT " + oracle_select + " FROM t" + where_oracle + " ORDER BY " + order_oracle + window_oracle;
    return q;
}

std::string query_generator::parameter_value()
{
    return fmt::format("{:.1f}", static_cast<double>(uniform(-120, 120)) / 2.0);
}

// One comparison of a number column with a value of the parameter set
// (BETWEEN and a literal IN list take literals only), on either side.
generated_batch_query query_generator::placeholder_test()
{
    const auto& c = number_columns[uniform(0, 3)];
    const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = ops[uniform(0, 5)];
    if (chance(25)) {
        return {std::string("(? ") + op + " " + c.name + ")", ieee_comparison("$$", op, c.oracle, false, c.floating),
                1};
    }
    return {std::string("(") + c.name + " " + op + " ?)", ieee_comparison(c.oracle, op, "$$", c.floating, false), 1};
}

generated_batch_query query_generator::next_batch()
{
    generated_batch_query q = placeholder_test();
    if (chance(50)) {
        const std::string op = chance(50) ? " AND " : " OR ";
        if (chance(50)) {
            const generated_batch_query other = placeholder_test();
            q = {"(" + q.ours + op + other.ours + ")", "(" + q.oracle + op + other.oracle + ")",
                 q.placeholders + other.placeholders};
        } else {
            const part fixed = predicate(1);
            q = {"(" + q.ours + op + fixed.ours + ")", "(" + q.oracle + op + fixed.oracle + ")", q.placeholders};
        }
    }
    q.ours = "SELECT id FROM \"" + url_ + "\" WHERE " + q.ours;
    q.oracle = "SELECT id FROM t WHERE " + q.oracle + " ORDER BY id";
    return q;
}

} // namespace sqx_diff
