#include "morvenic/index/clustered/binary_code_scores.hpp"

#include <array>

namespace morvenic::impl {

namespace {

// Each byte value's eight bits as ±1, most significant first; built once for
// the process, at compile time.
constexpr std::array<std::array<float, 8>, 256> byte_signs = [] {
    std::array<std::array<float, 8>, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        for (unsigned k = 0; k < 8; ++k) {
            table[v][k] = ((v >> (7 - k)) & 1u) != 0 ? 1.0f : -1.0f;
        }
    }
    return table;
}();

constexpr std::size_t byte_values = 256;

// Entry j * 256 + v: the query's contribution from code byte j holding v,
// Σ_k q[8j + k] × sign k of v, added in k order.
icm::vector<float> partial_products(const float* query, std::size_t bytes_per_code)
{
    icm::vector<float> table(bytes_per_code * byte_values, boost::container::default_init);
    for (std::size_t j = 0; j < bytes_per_code; ++j) {
        const float* q = query + 8 * j;
        float* row = table.data() + j * byte_values;
        for (std::size_t v = 0; v < byte_values; ++v) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < 8; ++k) {
                sum += q[k] * byte_signs[v][k];
            }
            row[v] = sum;
        }
    }
    return table;
}

} // namespace

icm::vector<float> binary_code_scores(const float* query, std::int32_t dim, const std::uint8_t* codes,
                                      std::size_t byte_count)
{
    icm::vector<float> scores;
    const std::size_t bytes_per_code = dim > 0 ? static_cast<std::size_t>(dim) / 8 : 0;
    if (bytes_per_code == 0 || byte_count < bytes_per_code) {
        return scores;
    }
    const std::size_t count = byte_count / bytes_per_code;
    scores.resize(count, 0.0f);

    float squared_norm = 0.0f;
    for (std::int32_t k = 0; k < dim; ++k) {
        squared_norm += query[k] * query[k];
    }
    const auto table = partial_products(query, bytes_per_code);

    for (std::size_t c = 0; c < count; ++c) {
        const std::uint8_t* code = codes + c * bytes_per_code;
        float sum = 0.0f;
        for (std::size_t j = 0; j < bytes_per_code; ++j) {
            sum += table[j * byte_values + code[j]];
        }
        scores[c] = -sum / squared_norm;
    }
    return scores;
}

} // namespace morvenic::impl
