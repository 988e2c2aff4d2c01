#include "sqx/compile/text_row_kernels.hpp"

#include <cstdint>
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

void answer_present_rows(bool* out, const bool* missing, std::size_t count, bool negate) noexcept
{
    // Eight rows at a time: each bool is a byte of 0 or 1.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t flip = negate ? ones : 0;
    std::size_t j = 0;
    for (; j + 8 <= count; j += 8) {
        std::uint64_t answers = 0;
        std::uint64_t absent = 0;
        std::memcpy(&answers, out + j, 8);
        std::memcpy(&absent, missing + j, 8);
        answers = (answers ^ flip) & ~absent & ones;
        std::memcpy(out + j, &answers, 8);
    }
    for (; j < count; ++j) {
        out[j] = !missing[j] & (out[j] != negate);
    }
}

} // namespace sqx::impl
