#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

// Collects texts, and missing rows, into one byte block with one offset per
// row, then hands them over as one text column (make_text_block_array).
class text_block_builder {
public:
    // Room for `rows` more rows and `bytes` more text bytes.
    void reserve(std::size_t rows, std::size_t bytes);
    void push(std::string_view text);
    void push_missing();

    [[nodiscard]] std::size_t size() const noexcept { return offsets_.size() - 1; }
    [[nodiscard]] bool has_missing() const noexcept { return !missing_rows_.empty(); }

    // The rows as one array of dtype str (see impl::text_block_array); a
    // missing row reads as the null value of `missing_dtype`. The builder is
    // left empty.
    array finish(nd::dtype missing_dtype);

private:
    std::string bytes_;
    icm::vector<std::uint64_t> offsets_{0};
    icm::vector<std::uint64_t> missing_rows_;
};

// The rows of `pieces`, each a block of texts (impl::text_block_array) whose
// missing rows read as the null value of one dtype, joined into one such
// block; nothing when a piece is of another kind or missing dtype, or there
// is no piece.
std::optional<array> join_text_blocks(std::span<const array> pieces);

namespace impl {

// A column of texts as one byte block and row offsets: row i is bytes
// [offsets[i], offsets[i + 1]), or the null value of the missing dtype (no
// dimensions) when it is marked missing. Rows are handed out as texts of no
// dimensions (inline up to 23 bytes, a shared copy beyond), as a list of
// strings gives them; nd::text_rows reads them in place. Header: ndim 1,
// dtype str, shared holder, flags 0x01.
class text_block_array {
public:
    struct holder_t {
        std::string bytes;
        icm::vector<std::uint64_t> offsets;
        // One flag per row when any row is missing, else empty.
        icm::vector<std::uint8_t> missing;
        nd::dtype missing_dtype = nd::dtype::str;
    };

    explicit text_block_array(std::shared_ptr<const holder_t> state) noexcept : state_(std::move(state)) {}

    icm::shape shape() const { return icm::shape{static_cast<std::int64_t>(rows())}; }
    // Element i converted by nd::array::value, which refuses str elements
    // with nd::non_numeric_dtype.
    template <typename U>
    U raw(std::uint64_t i) const;
    // Row i; nd::index_out_of_bounds past the rows.
    array subscript(std::uint64_t i) const;
    bool text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts, bool* missing) const;

    [[nodiscard]] std::uint64_t rows() const noexcept { return state_->offsets.size() - 1; }
    [[nodiscard]] bool is_missing(std::uint64_t i) const noexcept
    {
        return !state_->missing.empty() && state_->missing[i] != 0;
    }
    [[nodiscard]] nd::dtype missing_dtype() const noexcept { return state_->missing_dtype; }
    [[nodiscard]] std::string_view text(std::uint64_t i) const noexcept
    {
        const auto& o = state_->offsets;
        return std::string_view(state_->bytes).substr(o[i], o[i + 1] - o[i]);
    }

private:
    std::shared_ptr<const holder_t> state_;
};

} // namespace impl
} // namespace nd
