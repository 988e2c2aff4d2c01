#include "sqx/text_row_kernels.hpp"

#include <cstring>
#include <utility>

namespace sqx::impl {
namespace {

// The longest literal compared with loads of a fixed size.
constexpr std::size_t fixed_literal_bytes = 16;

// The rows whose length `fits` the literal's (N bytes) compared over their
// first N bytes. A row that does not fit is compared with the literal
// itself, so the loads never pass its bytes and the loop has no branch.
template <std::size_t N, typename Fits>
void fixed_rows(const char* literal, const std::string_view* texts, std::size_t count, bool* out, Fits fits) noexcept
{
    for (std::size_t j = 0; j < count; ++j) {
        const bool fit = fits(texts[j].size());
        const char* bytes = fit ? texts[j].data() : literal;
        out[j] = fit & (std::memcmp(bytes, literal, N) == 0);
    }
}

template <typename Fits, std::size_t... N>
void dispatch_fixed(std::string_view literal, const std::string_view* texts, std::size_t count, bool* out, Fits fits,
                    std::index_sequence<N...>) noexcept
{
    // One loop per literal length from 1 to fixed_literal_bytes.
    (void)((literal.size() == N + 1 ? (fixed_rows<N + 1>(literal.data(), texts, count, out, fits), true) : false) ||
           ...);
}

} // namespace

void equal_text_rows(std::string_view literal, const std::string_view* texts, std::size_t count, bool* out) noexcept
{
    const std::size_t n = literal.size();
    if (n == 0) {
        for (std::size_t j = 0; j < count; ++j) {
            out[j] = texts[j].empty();
        }
        return;
    }
    if (n <= fixed_literal_bytes) {
        dispatch_fixed(
            literal, texts, count, out, [n](std::size_t size) { return size == n; },
            std::make_index_sequence<fixed_literal_bytes>());
        return;
    }
    for (std::size_t j = 0; j < count; ++j) {
        out[j] = texts[j].size() == n && std::memcmp(texts[j].data(), literal.data(), n) == 0;
    }
}

void prefix_text_rows(std::string_view literal, const std::string_view* texts, std::size_t count, bool* out) noexcept
{
    const std::size_t n = literal.size();
    if (n == 0) {
        for (std::size_t j = 0; j < count; ++j) {
            out[j] = true;
        }
        return;
    }
    if (n <= fixed_literal_bytes) {
        dispatch_fixed(
            literal, texts, count, out, [n](std::size_t size) { return size >= n; },
            std::make_index_sequence<fixed_literal_bytes>());
        return;
    }
    for (std::size_t j = 0; j < count; ++j) {
        out[j] = texts[j].size() >= n && std::memcmp(texts[j].data(), literal.data(), n) == 0;
    }
}

} // namespace sqx::impl
