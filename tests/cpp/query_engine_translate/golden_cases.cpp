/*
 * Builds the table of query texts and their exact translations that the tests draw on.
 * make_families fills a vector group by group, setting inputs that must change beside near misses
 * and quoted look-alikes that must not. golden_families builds that vector on the first call and
 * then hands out the same object. An expected text is the result of the whole translation, so a
 * case can also show the effect of a rewrite that another group covers. Spacing and letter case
 * count, because the texts are compared as strings.
 */
#include "golden_cases.hpp"

namespace query_engine_test {
namespace {

// The fusion expression of the hybrid rewrite, written out for the weights
// and operands of one case.
std::string fusion(const std::string& v, const std::string& t, const std::string& qv, const std::string& qt,
                   const std::string& wv, const std::string& wt)
{
    // Each row scores its weights over 60 plus its rank in each ordering, divided by the sum of
    // the weights. With weights 0.5 and 0.5 and ranks 1 and 2 that is (0.5/61 + 0.5/62) / 1, about
    // 0.01626, so a better rank gives a higher score. NULLIF makes the result NULL when the
    // weights add up to 0. The operands are pasted in as text, and the leading marker comment is
    // part of what must match.
    return "/*MQH*/(((" + wv + ")/(60.0+CAST(row_number() OVER (ORDER BY cosine_similarity(" + v + ", " + qv +
           ") DESC NULLS LAST) AS DOUBLE))+(" + wt + ")/(60.0+CAST(row_number() OVER (ORDER BY bm25_similarity(" + t +
           ", " + qt + ") DESC NULLS LAST) AS DOUBLE)))/NULLIF((" + wv + ")+(" + wt + "),0))";
}

std::vector<golden_family> make_families()
{
    std::vector<golden_family> families;
    // A chain of arrows folds into one JSON path, so data->'a'->>'b' becomes data->>'$.a.b'. The
    // result uses ->> even where the input had only ->. A cast written after the last key applies
    // to the extracted value, so the CAST wraps the whole chain and not just the key. The <->
    // operator must not be mistaken for an arrow.
    families.push_back({"arrows",
                        {
                            {"SELECT data->'a'->>'b' FROM t", "SELECT data->>'$.a.b' FROM t"},
                            {"SELECT data -> 'a' FROM t", "SELECT data->>'$.a' FROM t"},
                            {"SELECT doc -> 'a' -> 'b' ->> 'c' AS x FROM t", "SELECT doc->>'$.a.b.c' AS x FROM t"},
                            {"SELECT payload->>'n'::INTEGER FROM t", "SELECT CAST(payload->>'$.n' AS INTEGER) FROM t"},
                            {"SELECT 'data->' || 'k' FROM t", "SELECT 'data->' || 'k' FROM t"},
                            {"SELECT e <-> [1.0, 2.0] FROM t", "SELECT e <-> [1.0, 2.0] FROM t"},
                        }});
    // Casts to types such as BIGINT, INTEGER, float, text and double precision become CAST calls,
    // while int, JSON, TEXT[] and DECIMAL(10,2) keep the :: form, and jsonb is merely renamed to
    // JSON. One pair of parentheses around the operand is absorbed by the CAST: ((a))::INTEGER
    // gives CAST((a) AS INTEGER). After a parenthesised operand double precision comes out in
    // capitals with one space, but after a plain column it keeps its spelling.
    families.push_back(
        {"casts",
         {
             {"SELECT (a + b)::double   precision FROM t", "SELECT CAST(a + b AS DOUBLE PRECISION) FROM t"},
             {"SELECT (x)::jsonb FROM t", "SELECT (x)::JSON FROM t"},
             {"SELECT CAST(doc AS jsonb) FROM t", "SELECT CAST(doc AS JSON) FROM t"},
             {"SELECT '42'::BIGINT, price::float FROM t", "SELECT CAST('42' AS BIGINT), CAST(price AS float) FROM t"},
             {"SELECT x::double precision FROM t", "SELECT CAST(x AS double precision) FROM t"},
             {"SELECT t.price::float FROM t", "SELECT CAST(t.price AS float) FROM t"},
             {"SELECT f(x)::BIGINT FROM t", "SELECT CAST(f(x) AS BIGINT) FROM t"},
             {"SELECT ((a))::INTEGER FROM t", "SELECT CAST((a) AS INTEGER) FROM t"},
             {"SELECT 'it''s'::text FROM t", "SELECT CAST('it''s' AS text) FROM t"},
             {"SELECT tags::TEXT[], p::DECIMAL(10,2) FROM t", "SELECT tags::TEXT[], p::DECIMAL(10,2) FROM t"},
             {"SELECT x::int, y::JSON FROM t", "SELECT x::int, y::JSON FROM t"},
             {"SELECT 'a::int x::BIGINT' FROM t", "SELECT 'a::int x::BIGINT' FROM t"},
         }});
    // IN lists pass through as written. The parentheses in the last case come from the grouping of
    // WHERE conditions, which takes the whole IN test as one condition.
    families.push_back(
        {"in_lists",
         {
             {"SELECT status IN ('a', 'b') FROM t", "SELECT status IN ('a', 'b') FROM t"},
             {"SELECT id IN (1, 2) FROM t", "SELECT id IN (1, 2) FROM t"},
             {"SELECT * FROM t WHERE s IN ('a','b') GROUP BY s", "SELECT * FROM t WHERE (s IN ('a','b')) GROUP BY s"},
         }});
    // Taking the remainder off first leaves a multiple of the divisor, so the quotient is cut
    // toward zero: 7 by 2 is (7 - 1) // 2 = 3, and -7.5 by 2 is (-7.5 + 1.5) // 2 = -3. Operands
    // such as a + 1 need parentheses because they are pasted beside % and //. The comma inside
    // f(x, y) must not split the arguments, and a DIV with one argument stays as it is.
    families.push_back(
        {"div_count_and_renames",
         {
             {"SELECT DIV(a, b) FROM t", "SELECT ((a - a % b) // b) FROM t"},
             {"SELECT div(a + 1, b * 2) FROM t", "SELECT (((a + 1) - (a + 1) % (b * 2)) // (b * 2)) FROM t"},
             {"SELECT DIV(f(x, y), 2) FROM t", "SELECT ((f(x, y) - f(x, y) % 2) // 2) FROM t"},
             {"SELECT DIV(a) FROM t", "SELECT DIV(a) FROM t"},
             {"SELECT 'DIV(a, b)' FROM t", "SELECT 'DIV(a, b)' FROM t"},
             {"SELECT COUNT( * ) FROM t", "SELECT count() FROM t"},
             {"SELECT count(x), 'COUNT(*)' FROM t", "SELECT count(x), 'COUNT(*)' FROM t"},
             {"SELECT to_date(s, '%Y') FROM t", "SELECT strptime(s, '%Y') FROM t"},
             {"SELECT regexp_substr(s, 'a+') FROM t", "SELECT regexp_extract(s, 'a+') FROM t"},
         }});
    // date_diff takes the start first, so t1 - t0 becomes t0, t1. A factor of 1000 or 1000000 is
    // absorbed into the unit: two seconds times 1000 is 2000 milliseconds. Another factor, such as
    // 60, stays behind a difference in seconds, and a difference with no factor is left alone.
    // SECOND goes through microseconds to keep the fraction, as 1500000 / 1000000 is 1.5. The
    // epoch sum is rewritten when parenthesised with a BIGINT cast, in either cast spelling, and
    // the bare form is kept.
    families.push_back(
        {"extract_and_epochs",
         {
             {"SELECT EXTRACT(EPOCH FROM (t1 - t0)) * 1000 FROM t", "SELECT date_diff('milliseconds', t0, t1) FROM t"},
             {"SELECT EXTRACT(epoch FROM ( t1 - t0 ) ) * 1000000 FROM t",
              "SELECT date_diff('microseconds', t0, t1) FROM t"},
             {"SELECT EXTRACT(EPOCH FROM (t1 - t0)) * 60 FROM t", "SELECT date_diff('seconds', t0, t1) * 60 FROM t"},
             {"SELECT EXTRACT(EPOCH FROM (t1 - t0)) FROM t", "SELECT EXTRACT(EPOCH FROM (t1 - t0)) FROM t"},
             {"SELECT EXTRACT(EPOCH FROM (doc->'b' - doc->'a')) * 1000 FROM t",
              "SELECT date_diff('milliseconds', doc->>'$.a', doc->>'$.b') FROM t"},
             {"SELECT EXTRACT(DOW FROM created), EXTRACT(doy FROM created), EXTRACT(HOUR FROM ts) FROM t",
              "SELECT dayofweek(created), dayofyear(created), hour(ts) FROM t"},
             {"SELECT EXTRACT(YEAR FROM ts), extract(week from ts) FROM t", "SELECT year(ts), week(ts) FROM t"},
             {"SELECT EXTRACT(SECOND FROM ts), EXTRACT(MINUTE FROM ts) FROM t",
              "SELECT (microsecond(ts) / 1000000), minute(ts) FROM t"},
             {"SELECT 'EXTRACT(DOW FROM x)' FROM t", "SELECT 'EXTRACT(DOW FROM x)' FROM t"},
             {"SELECT (TIMESTAMP WITH TIME ZONE 'epoch' + INTERVAL '1 microsecond' * CAST(ts AS BIGINT)) FROM t",
              "SELECT (TO_TIMESTAMP(CAST(ts AS BIGINT) / 1000000) ) FROM t"},
             {"SELECT (timestamp with time zone 'epoch' + interval '1  microsecond'*ts::BIGINT) AS at FROM t",
              "SELECT (TO_TIMESTAMP(CAST(ts AS BIGINT) / 1000000) ) AS at FROM t"},
             {"SELECT TIMESTAMP WITH TIME ZONE 'epoch' + INTERVAL '1 microsecond' * ts FROM t",
              "SELECT TIMESTAMP WITH TIME ZONE 'epoch' + INTERVAL '1 microsecond' * ts FROM t"},
         }});
    // Tail of the CASE that maps the engine's JSON type names to PostgreSQL's. The engine has
    // several numeric type names, so they all fall to ELSE: the value 41 reports an integer type
    // and comes out as number. The leading space separates it from json_type(doc).
    const std::string type_case = " WHEN 'OBJECT' THEN 'object' WHEN 'ARRAY' THEN 'array' WHEN 'VARCHAR' THEN 'string' "
                                  "WHEN 'BOOLEAN' THEN 'boolean' WHEN 'NULL' THEN 'null' ELSE 'number' END";
    // The argument runs to its matching parenthesis, and one inside a string does not count, as in
    // f(doc, 'a)'). Without a closing parenthesis the call stays unchanged. The argument is
    // translated too, so doc->'items' becomes a path. Wrapping the key or element list in unnest
    // gives one row per entry, as the PostgreSQL functions do.
    families.push_back(
        {"jsonb_functions",
         {
             {"SELECT jsonb_typeof(doc) FROM t", "SELECT CASE json_type(doc)" + type_case + " FROM t"},
             {"SELECT jsonb_object_keys(doc) FROM t", "SELECT unnest(json_keys(doc)) FROM t"},
             {"SELECT jsonb_array_elements(doc->'items') FROM t",
              "SELECT unnest(json_extract(doc->>'$.items', '$[*]')) FROM t"},
             {"SELECT jsonb_object_keys(f(doc, 'a)')) FROM t", "SELECT unnest(json_keys(f(doc, 'a)'))) FROM t"},
             {"SELECT 'jsonb_typeof(x)' FROM t", "SELECT 'jsonb_typeof(x)' FROM t"},
             {"SELECT jsonb_object_keys(doc FROM t", "SELECT jsonb_object_keys(doc FROM t"},
         }});
    // A brace literal on the right becomes a list: '{a,b}' gives ['a','b'], while numbers and NULL
    // stay unquoted and double quotes around an element are dropped. Text that is a JSON object,
    // including '{}', must stay a string. A cast after the literal moves into the call with it.
    // The operator itself survives when the right side is an ARRAY constructor or when there is no
    // left operand, as after the comma in the last case.
    families.push_back(
        {"containment",
         {
             {"SELECT tags @> '{a,b}' FROM t", "SELECT morvenic_contains(tags, ['a','b']) FROM t"},
             {"SELECT tags @> ARRAY['a'] FROM t", "SELECT tags @> ARRAY['a'] FROM t"},
             {"SELECT (doc) @> $1 FROM t", "SELECT morvenic_contains((doc), $1) FROM t"},
             {"SELECT doc @> '{\"k\": 1}' FROM t", "SELECT morvenic_contains(doc, '{\"k\": 1}') FROM t"},
             {"SELECT ids @> '{1, 2.5}' FROM t", "SELECT morvenic_contains(ids, [1,2.5]) FROM t"},
             {"SELECT tags @> '{\"x y\",it''s, NULL}' FROM t",
              "SELECT morvenic_contains(tags, ['x y','it''s',NULL]) FROM t"},
             {"SELECT tags @> '{a}'::text[] FROM t", "SELECT morvenic_contains(tags, ['a']::text[]) FROM t"},
             {"SELECT f(doc) @> '{}' FROM t", "SELECT morvenic_contains(f(doc), '{}') FROM t"},
             {"SELECT t.tags @> other.tags FROM t", "SELECT morvenic_contains(t.tags, other.tags) FROM t"},
             {"SELECT \"Tags\" @> '{a}' FROM t", "SELECT morvenic_contains(\"Tags\", ['a']) FROM t"},
             {"SELECT 'a @> b' FROM t", "SELECT 'a @> b' FROM t"},
             {"SELECT a, @> x FROM t", "SELECT a, @> x FROM t"},
         }});
    // A star adds the 'i' option and an exclamation mark puts NOT in front, so !~* yields both.
    // The rewrite needs a string or a parameter on the right; with a column there, as in name ~
    // other_col, the operator stays. The left operand is taken whole, be it a quoted name, a call
    // or a cast.
    families.push_back(
        {"regex_operators",
         {
             {"SELECT name ~ '^ab' FROM t", "SELECT regexp_matches(name, '^ab') FROM t"},
             {"SELECT name !~* $1 FROM t", "SELECT NOT regexp_matches(name, $1, 'i') FROM t"},
             {"SELECT name ~* 'it''s' FROM t", "SELECT regexp_matches(name, 'it''s', 'i') FROM t"},
             {"SELECT name !~ 'x' FROM t", "SELECT NOT regexp_matches(name, 'x') FROM t"},
             {"SELECT name ~ other_col FROM t", "SELECT name ~ other_col FROM t"},
             {"SELECT name::text ~* 'x' FROM t", "SELECT regexp_matches(CAST(name AS text), 'x', 'i') FROM t"},
             {"SELECT \"Name\" ~ 'a' FROM t", "SELECT regexp_matches(\"Name\", 'a') FROM t"},
             {"SELECT lower(name) ~ 'a' FROM t", "SELECT regexp_matches(lower(name), 'a') FROM t"},
             {"SELECT 'a ~ b' FROM t", "SELECT 'a ~ b' FROM t"},
         }});
    // The right operand picks the function: a vector, a list or a bare parameter gives
    // cosine_similarity, and plain text or a ::text cast gives bm25_similarity. The functions
    // score the best match highest, so a sort key that had no direction gains DESC to keep the
    // best match first, while a written ASC stays. Keys are matched by alias without regard to
    // case. In ORDER BY 3, name, s only s changes, and an alias of a cosine_similarity call
    // already in the input, like d, is left alone.
    families.push_back(
        {"similarity_operators",
         {
             {"SELECT id FROM t ORDER BY embedding <#> $1 LIMIT 10",
              "SELECT id FROM t ORDER BY cosine_similarity(embedding, $1) DESC LIMIT 10"},
             {"SELECT id, body <#> 'red shoes' AS s FROM t ORDER BY s",
              "SELECT id, bm25_similarity(body, 'red shoes') AS s FROM t ORDER BY s DESC"},
             {"SELECT e <#> '[0.1,0.2]'::vector FROM t", "SELECT cosine_similarity(e, '[0.1,0.2]'::FLOAT[]) FROM t"},
             {"SELECT e <#> '{0.1,0.2}' FROM t", "SELECT cosine_similarity(e, [0.1,0.2]) FROM t"},
             {"SELECT embedding::vector <#> $1 AS s FROM t ORDER BY s",
              "SELECT cosine_similarity(embedding::FLOAT[], $1) AS s FROM t ORDER BY s DESC"},
             {"SELECT body <#> $2::text FROM t", "SELECT bm25_similarity(body, CAST($2 AS text)) FROM t"},
             {"SELECT id FROM t ORDER BY e <#> $1 ASC", "SELECT id FROM t ORDER BY cosine_similarity(e, $1) ASC"},
             {"SELECT id FROM t ORDER BY t.e <#> ARRAY[0.1, 0.2] LIMIT 10",
              "SELECT id FROM t ORDER BY cosine_similarity(t.e, ARRAY[0.1, 0.2]) DESC LIMIT 10"},
             {"SELECT id FROM t ORDER BY e <#> [0.5, 0.5], id LIMIT 3",
              "SELECT id FROM t ORDER BY cosine_similarity(e, [0.5, 0.5]) DESC, id LIMIT 3"},
             {"SELECT name, e <#> $1 AS s FROM t ORDER BY 3, name, s",
              "SELECT name, cosine_similarity(e, $1) AS s FROM t ORDER BY 3, name, s DESC"},
             {"SELECT (a + b) <#> $1, f(x) <#> $1 FROM t", "SELECT (a + b) <#> $1, f(x) <#> $1 FROM t"},
             {"SELECT 'a <#> b' FROM t ORDER BY x", "SELECT 'a <#> b' FROM t ORDER BY x"},
             {"SELECT e <#> $1 AS \"Score\" FROM t ORDER BY \"Score\"",
              "SELECT cosine_similarity(e, $1) AS \"Score\" FROM t ORDER BY \"Score\" DESC"},
             {"SELECT e <#> $1 AS Score FROM t ORDER BY score",
              "SELECT cosine_similarity(e, $1) AS Score FROM t ORDER BY score DESC"},
             {"SELECT e <#> $1 AS s, 1 - cosine_similarity(e, $1) AS d FROM t ORDER BY d, s",
              "SELECT cosine_similarity(e, $1) AS s, 1 - cosine_similarity(e, $1) AS d FROM t ORDER BY d, s DESC"},
             {"SELECT id FROM t ORDER BY e <-> [1.0, 2.0] LIMIT 3",
              "SELECT id FROM t ORDER BY e <-> [1.0, 2.0] LIMIT 3"},
             {"SELECT id FROM t ORDER BY e <=> [1.0, 2.0] LIMIT 3",
              "SELECT id FROM t ORDER BY e <=> [1.0, 2.0] LIMIT 3"},
             {"SELECT b <#> morvenic_bm25_query('x') FROM t", "SELECT b <#> morvenic_bm25_query('x') FROM t"},
         }});
    // The rewrite needs two columns on the left and either two arguments or four on the right;
    // with two, both weights default to 0.5. The cast on the left is optional and may name the
    // weighted type. Commas inside [1.0, 0.0] or 'a, b' do not separate arguments. Three columns,
    // three arguments, an empty argument or the weighted name used as the function leave the text
    // untouched. A sort on the result gains DESC, since a higher fused score is better.
    families.push_back(
        {"hybrid_records",
         {
             {"SELECT id, (emb, body)::morvenic_hybrid_record <#> morvenic_hybrid_record($1, 'red shoes') AS score "
              "FROM t ORDER BY score LIMIT 5",
              "SELECT id, " + fusion("emb", "body", "$1", "'red shoes'", "0.5", "0.5") +
                  " AS score FROM t ORDER BY score DESC LIMIT 5"},
             {"SELECT (emb,body)::MORVENIC_HYBRID_RECORD_WEIGHTED <#> morvenic_hybrid_record( [1.0, 0.0] , 'a, b', "
              "0.7, 0.3) AS s FROM t",
              "SELECT " + fusion("emb", "body", "[1.0, 0.0]", "'a, b'", "0.7", "0.3") + " AS s FROM t"},
             {"SELECT (emb, body) <#> morvenic_hybrid_record('{0.5,1}', 'x') FROM t",
              "SELECT " + fusion("emb", "body", "[0.5,1]", "'x'", "0.5", "0.5") + " FROM t"},
             {"SELECT id FROM t ORDER BY (emb, body) <#> morvenic_hybrid_record($1, $2) LIMIT 3",
              "SELECT id FROM t ORDER BY " + fusion("emb", "body", "$1", "$2", "0.5", "0.5") + " DESC LIMIT 3"},
             {"SELECT (a, b, c)::morvenic_hybrid_record <#> morvenic_hybrid_record($1, $2) AS s FROM t",
              "SELECT (a, b, c)::morvenic_hybrid_record <#> morvenic_hybrid_record($1, $2) AS s FROM t"},
             {"SELECT (a, b)::morvenic_hybrid_record <#> morvenic_hybrid_record($1, $2, 0.5) AS s FROM t",
              "SELECT (a, b)::morvenic_hybrid_record <#> morvenic_hybrid_record($1, $2, 0.5) AS s FROM t"},
             {"SELECT (a, b) <#> morvenic_hybrid_record_weighted($1, $2) AS s FROM t",
              "SELECT (a, b) <#> morvenic_hybrid_record_weighted($1, $2) AS s FROM t"},
             {"SELECT (a, b) <#> morvenic_hybrid_record(, 'x') AS s FROM t",
              "SELECT (a, b) <#> morvenic_hybrid_record(, 'x') AS s FROM t"},
             {"SELECT '(a, b) <#> morvenic_hybrid_record($1, $2)' FROM t",
              "SELECT '(a, b) <#> morvenic_hybrid_record($1, $2)' FROM t"},
         }});
    // The cast is dropped in any letter case and its operand kept. It must match as a whole word,
    // so regclasses stays. The parentheses in the last case come from WHERE grouping.
    families.push_back({"references",
                        {
                            {"SELECT 'x'::regclass, t::REGCLASS FROM t", "SELECT 'x', t FROM t"},
                            {"SELECT x::regclasses FROM t", "SELECT x::regclasses FROM t"},
                            {"SELECT 'a::regclass' FROM t", "SELECT 'a::regclass' FROM t"},
                            {"SELECT * FROM pg_class WHERE oid = 'morvenic'::regclass",
                             "SELECT * FROM pg_class WHERE (oid = 'morvenic')"},
                        }});
    // Each condition between top-level AND and OR gets parentheses, unless it already has them.
    // The AND of BETWEEN and those inside CASE belong to their condition and do not split it. The
    // list ends at a clause such as ORDER BY, LIMIT, WINDOW or QUALIFY, or at a semicolon, but not
    // at such words inside a string or a name like group_id. Joining words come out in capitals.
    // In the subquery case the inner WHERE is grouped and the outer one is kept as written.
    families.push_back(
        {"where_grouping",
         {
             {"SELECT * FROM t WHERE a = 1 AND b BETWEEN 2 AND 3 OR c ~ 'x' ORDER BY d",
              "SELECT * FROM t WHERE (a = 1) AND (b BETWEEN 2 AND 3) OR (regexp_matches(c, 'x')) ORDER BY d"},
             {"SELECT * FROM t WHERE (a OR b)", "SELECT * FROM t WHERE (a OR b)"},
             {"SELECT * FROM t WHERE (a) OR (b)", "SELECT * FROM t WHERE (a) OR (b)"},
             {"SELECT * FROM (SELECT * FROM t WHERE x = 1) s WHERE y = 2",
              "SELECT * FROM (SELECT * FROM t WHERE (x = 1)) s WHERE y = 2"},
             {"SELECT * FROM t where note = 'a and b' and x_limit > 3\n  LIMIT 5",
              "SELECT * FROM t where (note = 'a and b') AND (x_limit > 3) LIMIT 5"},
             {"SELECT * FROM t WHERE CASE WHEN a AND b THEN 1 ELSE 0 END = 1 AND c",
              "SELECT * FROM t WHERE (CASE WHEN a AND b THEN 1 ELSE 0 END = 1) AND (c)"},
             {"SELECT * FROM t WHERE a = 1;", "SELECT * FROM t WHERE (a = 1);"},
             {"SELECT * FROM t WHERE a = 1 GROUP  BY a HAVING count() > 1",
              "SELECT * FROM t WHERE (a = 1) GROUP  BY a HAVING count() > 1"},
             {"SELECT 'where x' FROM t", "SELECT 'where x' FROM t"},
             {"SELECT a, row_number() OVER w FROM t WHERE a > 1 AND b < 2 WINDOW w AS (ORDER BY a)",
              "SELECT a, row_number() OVER w FROM t WHERE (a > 1) AND (b < 2) WINDOW w AS (ORDER BY a)"},
             {"SELECT a FROM t WHERE a > 1 OR b < 2 QUALIFY row_number() OVER (ORDER BY a) = 1",
              "SELECT a FROM t WHERE (a > 1) OR (b < 2) QUALIFY row_number() OVER (ORDER BY a) = 1"},
             {"SELECT * FROM t WHERE x = 'ORDER BY y' OR group_id = 2",
              "SELECT * FROM t WHERE (x = 'ORDER BY y') OR (group_id = 2)"},
         }});
    // Each comment becomes one space and the newline after a line comment stays, which accounts
    // for the runs of spaces expected here. Comments have to go before quotes are matched, or the
    // apostrophe in "user's" would open a string and hide the <#> after it. Block comments nest,
    // as in PostgreSQL. Comment marks inside quotes are ordinary text, and a block comment that
    // never closes is left in place.
    families.push_back(
        {"comments",
         {
             {"SELECT id -- the user's pick\nFROM t ORDER BY e <#> $1",
              "SELECT id  \nFROM t ORDER BY cosine_similarity(e, $1) DESC"},
             {"SELECT /* it's /* nested */ still */ e <#> $1 AS s FROM t",
              "SELECT   cosine_similarity(e, $1) AS s FROM t"},
             {"SELECT x FROM t -- trailing", "SELECT x FROM t  "},
             {"SELECT '-- not /* a comment', \"a--b\" FROM t", "SELECT '-- not /* a comment', \"a--b\" FROM t"},
             {"SELECT 'it''s' -- it's\n, DIV(a, b) FROM t", "SELECT 'it''s'  \n, ((a - a % b) // b) FROM t"},
             {"SELECT 1 /* open", "SELECT 1 /* open"},
         }});
    return families;
}

} // namespace

const std::vector<golden_family>& golden_families()
{
    // A local static is built once even when several threads make the first call together, as the
    // concurrent test may do. The returned reference stays valid while tests run, and callers
    // share it read-only.
    static const std::vector<golden_family> families = make_families();
    return families;
}

} // namespace query_engine_test
