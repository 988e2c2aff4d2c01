/*
 * Scores a document against a query by the words they share, row by row for DuckDB. Both texts
 * pass through the same lower-casing tokenizer, so matching ignores ASCII case; the document's
 * token counts are built first and then looked up for each query token.
 */
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "duckdb/common/vector_operations/binary_executor.hpp"
#include "query_engine/functions/scalar_kernels.hpp"

namespace query_engine {

namespace {

bool is_token_byte(unsigned char c) noexcept
{
    // The bound keeps bytes from 0x80 up out even under a locale where isalnum accepts them.
    return std::isalnum(c) != 0 && c < 0x80;
}

// Bytes of multi-byte UTF-8 characters are not ASCII letters or digits, so
// they separate tokens.
template <typename Emit>
void for_each_token(std::string_view text, Emit&& emit)
{
    std::string token;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_token_byte(c)) {
            token.push_back(static_cast<char>(std::tolower(c)));
        } else if (!token.empty()) {
            // The buffer is reused for the next token, so emit must copy what it keeps.
            emit(token);
            token.clear();
        }
    }
    if (!token.empty()) {
        emit(token);
    }
}

} // namespace

float bm25_pair_score(std::string_view document, std::string_view query)
{
    std::unordered_map<std::string, int> counts;
    for_each_token(document, [&counts](const std::string& token) { ++counts[token]; });
    if (counts.empty()) {
        return 0.0f;
    }
    float score = 0.0f;
    // A token the query repeats counts once per repetition.
    for_each_token(query, [&](const std::string& token) {
        const auto found = counts.find(token);
        if (found != counts.end()) {
            const auto tf = static_cast<float>(found->second);
            // Repeats in the document saturate below 2.2: tf 1 adds 1.0, tf 3 adds 6.6 / 4.2,
            // about 1.57.
            score += 2.2f * tf / (tf + 1.2f);
        }
    });
    return score;
}

void bm25_similarity_kernel(duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result)
{
    duckdb::BinaryExecutor::Execute<duckdb::string_t, duckdb::string_t, float>(
        args.data[0], args.data[1], result, args.size(), [](duckdb::string_t document, duckdb::string_t query) {
            // Short strings sit inside the string_t itself, so these views last only as long as
            // the lambda's parameters.
            return bm25_pair_score(std::string_view(document.GetData(), document.GetSize()),
                                   std::string_view(query.GetData(), query.GetSize()));
        });
}

} // namespace query_engine
