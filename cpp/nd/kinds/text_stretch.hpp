#pragma once

#include <cstdint>
#include <typeinfo>
#include <utility>
#include <vector>

#include "nd/kinds/range_array.hpp"
#include "nd/values/array.hpp"

namespace nd {

// Rows [first, first + count) of a column of texts stored back to back in
// one stretch of bytes, every row present and none empty: the text of row
// first + k is the `offsets[k + 1] - offsets[k]` bytes from
// `start + (offsets[k] - offsets[0])`, and `offsets[count] - offsets[0]`
// bytes follow `start`; offsets rise strictly. Texts all of one length
// have no offsets: each is `step` bytes (at least one), the one of row
// first + k from `start + k * step`. Valid while the array lives.
struct text_stretch {
    const char* start = nullptr;
    const std::uint32_t* offsets = nullptr;
    std::uint32_t step = 0;
};

// Reads the stretch of an array whose holder is of one kind; false when
// its rows are not stored so.
using text_stretch_reader = bool (*)(const array& a, std::uint64_t first, std::uint64_t count, text_stretch& out);

namespace impl {
// Never destroyed, as the readers of text_rows: a worker reading rows while
// the process exits must not meet a freed list. Filled only while static
// objects are initialised, read without a lock afterwards.
inline std::vector<std::pair<const std::type_info*, text_stretch_reader>>& text_stretch_readers()
{
    static auto* const list = new std::vector<std::pair<const std::type_info*, text_stretch_reader>>();
    return *list;
}
} // namespace impl

// The stored stretch of rows [first, first + count) of `a` (see
// text_stretch), through the ranges it is a range of and the reader added
// for the kind that holds the rows; false, with `out` unspecified, when the
// rows are not so stored (a missing or empty row among them, a kind with no
// reader), and the caller reads them with text_rows instead.
[[nodiscard]] inline bool text_stretch_of(const array& a, std::uint64_t first, std::uint64_t count, text_stretch& out)
{
    const array* at = &a;
    for (;;) {
        if (count == 0 || at->dtype() != dtype::str || at->ndim() == 0 || at->holder() == nullptr) {
            return false;
        }
        const std::type_info& kind = typeid(*at->holder());
        if (&kind != &typeid(array::concrete_holder_<impl::range_array<array>>)) {
            for (const auto& [known, reader] : impl::text_stretch_readers()) {
                if (known == &kind) {
                    return reader(*at, first, count, out);
                }
            }
            return false;
        }
        const auto& range = static_cast<const array::concrete_holder_<impl::range_array<array>>&>(*at->holder()).impl();
        const auto rows = static_cast<std::uint64_t>(range.rows());
        if (first > rows || count > rows - first) {
            return false;
        }
        first += static_cast<std::uint64_t>(range.start());
        at = &range.inner();
    }
}

// Adds the stretch reader of the holder kind of Impl when constructed: one
// static object in the source that defines the kind.
template <typename Impl>
struct text_stretch_registration {
    explicit text_stretch_registration(text_stretch_reader reader)
    {
        impl::text_stretch_readers().emplace_back(&typeid(array::concrete_holder_<Impl>), reader);
    }
};

} // namespace nd
