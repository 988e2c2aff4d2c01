#include "query_engine/translate/operand_scan.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

constexpr std::string_view record_name = "morvenic_hybrid_record";
constexpr std::string_view weighted_record_name = "morvenic_hybrid_record_weighted";

// The fusion of the two rankings: (WV / (60 + vector rank) + WT / (60 + text
// rank)) / (WV + WT), ranks counted over every row most similar first with
// NULL similarities last; a weight sum of 0 gives NULL.
void append_fusion(std::string& out, const std::string& v, const std::string& t, const std::string& qv,
                   const std::string& qt, const std::string& wv, const std::string& wt)
{
    out += "/*MQH*/((";
    out += "(" + wv + ")/(60.0+CAST(row_number() OVER (ORDER BY cosine_similarity(" + v + ", " + qv +
           ") DESC NULLS LAST) AS DOUBLE))";
    out += "+(" + wt + ")/(60.0+CAST(row_number() OVER (ORDER BY bm25_similarity(" + t + ", " + qt +
           ") DESC NULLS LAST) AS DOUBLE))";
    out += ")/NULLIF((" + wv + ")+(" + wt + "),0))";
}

} // namespace

std::string rewrite_hybrid_record(const std::string& text)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    return rewrite_operator_sites(text, parity, "<#>", [&](const operator_site& site) -> std::optional<site_rewrite> {
        // Left side: an optional cast to one of the record types, then the
        // row's closing parenthesis. Nothing already written out can belong
        // to it.
        std::size_t at = site.left_end;
        std::size_t word = at;
        while (word > site.floor && is_word_byte(text[word - 1])) {
            --word;
        }
        if (word < at) {
            const std::string_view name(text.data() + word, at - word);
            const bool is_record =
                (name.size() == record_name.size() && iequals_at(name, 0, record_name)) ||
                (name.size() == weighted_record_name.size() && iequals_at(name, 0, weighted_record_name));
            if (!is_record) {
                return std::nullopt;
            }
            at = word;
            while (at > site.floor && is_space(text[at - 1])) {
                --at;
            }
            if (at < site.floor + 2 || text[at - 1] != ':' || text[at - 2] != ':') {
                return std::nullopt;
            }
            at -= 2;
            while (at > site.floor && is_space(text[at - 1])) {
                --at;
            }
        }
        if (at == site.floor || text[at - 1] != ')') {
            return std::nullopt;
        }
        const std::uint32_t row_open = parens.partner(at - 1);
        if (row_open == bracket_index::none || row_open < site.floor) {
            return std::nullopt;
        }
        const auto row = split_top_level(std::string_view(text).substr(row_open + 1, at - 1 - row_open - 1));
        if (row.size() != 2) {
            return std::nullopt;
        }
        const std::string v = trim(row[0]);
        const std::string t = trim(row[1]);
        if (v.empty() || t.empty()) {
            return std::nullopt;
        }
        // Right side: a call of the plain record name with two or four arguments.
        std::size_t right = site.right;
        if (!iequals_at(text, right, record_name)) {
            return std::nullopt;
        }
        right += record_name.size();
        while (right < text.size() && is_space(text[right])) {
            ++right;
        }
        if (right == text.size() || text[right] != '(') {
            return std::nullopt;
        }
        const std::uint32_t call_close = parens.partner(right);
        if (call_close == bracket_index::none) {
            return std::nullopt;
        }
        auto arguments = split_top_level(std::string_view(text).substr(right + 1, call_close - right - 1));
        if (arguments.size() != 2 && arguments.size() != 4) {
            return std::nullopt;
        }
        bool empty_argument = false;
        for (auto& argument : arguments) {
            argument = trim(argument);
            empty_argument = empty_argument || argument.empty();
        }
        if (empty_argument) {
            return std::nullopt;
        }
        // A query vector written as a PostgreSQL array literal ('{0.1,0.2}')
        // becomes a list literal, which the engine reads as a list of floats.
        if (auto list = pg_array_to_list_literal(arguments[0]); !list.empty()) {
            arguments[0] = std::move(list);
        }
        const std::string wv = arguments.size() == 4 ? arguments[2] : "0.5";
        const std::string wt = arguments.size() == 4 ? arguments[3] : "0.5";
        site_rewrite made{row_open, call_close + 1, {}};
        append_fusion(made.text, v, t, arguments[0], arguments[1], wv, wt);
        return made;
    });
}

} // namespace query_engine
