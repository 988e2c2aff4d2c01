#include "nd/kinds/text_rows.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/stacked_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/text_stretch.hpp"

namespace nd {
namespace {

// Never destroyed: a worker still reading rows while the process exits
// (a background build of postings, say) must not meet a freed list.
std::vector<std::pair<const std::type_info*, text_rows_reader>>& readers()
{
    static auto* const list = new std::vector<std::pair<const std::type_info*, text_rows_reader>>();
    return *list;
}

// The kind's implementation when the holder is of that kind. Kinds are told
// apart by the address of their type's identity, one per kind in the module
// that makes them: a comparison of names, as a cast does it, would cost more
// than the read of a few rows it decides. A holder made elsewhere is read as
// arrays instead.
template <typename Impl>
const Impl* kind_of(const array::holder_& h, const std::type_info& kind) noexcept
{
    if (&kind != &typeid(array::concrete_holder_<Impl>)) {
        return nullptr;
    }
    return &static_cast<const array::concrete_holder_<Impl>&>(h).impl();
}

// A row held as an array of its own: a text of no dimensions, or missing.
// An empty text that is not a null value is left to the row's own reading.
bool row_text(const array& row, std::string_view& text, bool& missing)
{
    if (row.is_null() || row.is_null_value()) {
        missing = true;
        text = {};
        return true;
    }
    if (row.dtype() != dtype::str || row.ndim() != 0 || !row.is_contiguous()) {
        return false;
    }
    const std::span<const std::uint8_t> bytes = row.data();
    if (bytes.empty()) {
        return false;
    }
    missing = false;
    text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

// Rows of a list of stacked pieces, each part read from the piece that
// holds it.
template <typename Container>
bool pieces_text_rows(const impl::vstacked_list_array_base<Container>& stack, std::uint64_t first, std::uint64_t count,
                      std::string_view* texts, bool* missing)
{
    const auto& pieces = stack.pieces();
    const auto& offsets = stack.offsets();
    const auto total = static_cast<std::uint64_t>(stack.shape()[0]);
    if (first > total || count > total - first) {
        return false;
    }
    std::uint64_t done = 0;
    auto piece = static_cast<std::size_t>(stack.piece_of_row(static_cast<std::int64_t>(first)));
    while (done < count) {
        if (piece >= pieces.size()) {
            return false;
        }
        const auto start = static_cast<std::uint64_t>(offsets[piece]);
        const std::uint64_t row = first + done;
        const std::uint64_t size = pieces[piece].ndim() == 0 ? 0 : pieces[piece].size();
        if (row < start || row - start >= size) {
            if (row < start) {
                return false;
            }
            ++piece;
            continue;
        }
        const std::uint64_t part = std::min(count - done, size - (row - start));
        if (!text_rows(pieces[piece], row - start, part, texts + done, missing + done)) {
            return false;
        }
        done += part;
        ++piece;
    }
    return true;
}

// The stretch of rows that lie in one piece of a list of stacked pieces, as
// that piece stores them; false for rows across pieces (each piece is
// stored apart).
template <typename Container>
bool pieces_text_stretch(const impl::vstacked_list_array_base<Container>& stack, std::uint64_t first,
                         std::uint64_t count, text_stretch& out)
{
    const auto& pieces = stack.pieces();
    const auto& offsets = stack.offsets();
    const auto total = static_cast<std::uint64_t>(stack.shape()[0]);
    if (count == 0 || first > total || count > total - first) {
        return false;
    }
    const auto piece = static_cast<std::size_t>(stack.piece_of_row(static_cast<std::int64_t>(first)));
    if (piece >= pieces.size()) {
        return false;
    }
    const auto start = static_cast<std::uint64_t>(offsets[piece]);
    const std::uint64_t size = pieces[piece].ndim() == 0 ? 0 : pieces[piece].size();
    if (first < start || first - start >= size || count > size - (first - start)) {
        return false;
    }
    return text_stretch_of(pieces[piece], first - start, count, out);
}

template <typename Stack>
bool stack_text_stretch(const array& a, std::uint64_t first, std::uint64_t count, text_stretch& out)
{
    return pieces_text_stretch(static_cast<const array::concrete_holder_<Stack>&>(*a.holder()).impl(), first, count,
                               out);
}

const text_stretch_registration<impl::dynamic_vstacked_list_array<std::string_view, impl::piece_list>>
    dynamic_pieces_stretches(
        &stack_text_stretch<impl::dynamic_vstacked_list_array<std::string_view, impl::piece_list>>);
const text_stretch_registration<impl::vstacked_list_array<std::string_view, impl::piece_list>>
    pieces_stretches(&stack_text_stretch<impl::vstacked_list_array<std::string_view, impl::piece_list>>);

} // namespace

void add_text_rows_reader(const std::type_info& kind, text_rows_reader reader)
{
    readers().emplace_back(&kind, reader);
}

bool text_rows(const array& a, std::uint64_t first, std::uint64_t count, std::string_view* texts, bool* missing)
{
    if (count == 0) {
        return true;
    }
    if (a.dtype() != dtype::str || a.ndim() == 0) {
        return false;
    }
    const array::holder_* h = a.holder();
    if (h == nullptr) {
        return false;
    }
    const std::type_info& kind = typeid(*h);
    if (const auto* range = kind_of<impl::range_array<array>>(*h, kind)) {
        const auto rows = static_cast<std::uint64_t>(range->rows());
        if (first > rows || count > rows - first) {
            return false;
        }
        return text_rows(range->inner(), static_cast<std::uint64_t>(range->start()) + first, count, texts, missing);
    }
    if (const auto* stack = kind_of<impl::dynamic_vstacked_array>(*h, kind)) {
        const std::uint64_t n = stack->first().size();
        const std::uint64_t end = first + count;
        if (end < first) {
            return false;
        }
        if (first >= n) {
            return text_rows(stack->second(), first - n, count, texts, missing);
        }
        const std::uint64_t head = std::min(end, n) - first;
        if (!text_rows(stack->first(), first, head, texts, missing)) {
            return false;
        }
        return end <= n || text_rows(stack->second(), 0, end - n, texts + head, missing + head);
    }
    if (const auto* stack = kind_of<impl::dynamic_vstacked_list_array<std::string_view, impl::piece_list>>(*h, kind)) {
        return pieces_text_rows(*stack, first, count, texts, missing);
    }
    if (const auto* stack = kind_of<impl::vstacked_list_array<std::string_view, impl::piece_list>>(*h, kind)) {
        return pieces_text_rows(*stack, first, count, texts, missing);
    }
    if (const auto* list = kind_of<impl::dynamic_array>(*h, kind)) {
        const auto& rows = list->arrays();
        if (first > rows.size() || count > rows.size() - first) {
            return false;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            if (!row_text(rows[first + k], texts[k], missing[k])) {
                return false;
            }
        }
        return true;
    }
    for (const auto& [known, reader] : readers()) {
        if (known == &kind) {
            return reader(a, first, count, texts, missing);
        }
    }
    return false;
}

} // namespace nd
