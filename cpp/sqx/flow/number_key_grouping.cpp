/*
 * Groups rows by one integer key with a counting-sort style layout, split so that stretches of
 * rows can be worked on in parallel. Numbering gives each stretch its own local group numbers and
 * counts, merging maps those onto global groups and sets the write cursors, and placing scatters
 * the row numbers through the cursors. `out_.group_of` is shared by the phases: it holds local
 * numbers after the first and global ones after the last. The phases must therefore run in that
 * order, each finished for all stretches before the next begins.
 */
#include "sqx/flow/number_key_grouping.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/container/container_fwd.hpp>

#include "sqx/flow/group_row_cursors.hpp"
#include "sqx/flow/number_group_index.hpp"

namespace sqx::impl {
namespace {

// Key r of a part of T values stored at `bytes`, which need not be aligned.
template <typename T>
T stored_key(const std::uint8_t* bytes, std::size_t r) noexcept
{
    // Copying the bytes avoids a misaligned read, which dereferencing a cast pointer could cause.
    T value;
    std::memcpy(&value, bytes + r * sizeof(T), sizeof(T));
    return value;
}

// Keys spanning at most this many values are looked up in a table indexed
// by the key (4 bytes an entry, and a count of 8) instead of by hash.
constexpr std::uint64_t direct_key_span = std::uint64_t{1} << 16;

} // namespace

// Only the spans are copied, not the key bytes. Part starts are running totals of whole keys, so
// parts of 4, 0 and 3 keys start at rows 0, 4 and 4.
template <typename T>
number_key_grouping<T>::number_key_grouping(std::span<const std::span<const std::uint8_t>> parts, std::size_t stretches)
    : parts_(parts.begin(), parts.end())
{
    std::size_t total = 0;
    part_starts_.reserve(parts_.size());
    for (const auto& part : parts_) {
        part_starts_.push_back(total);
        total += part.size() / sizeof(T);
    }
    // There are never more stretches than rows, so a stretch is empty only when there are no rows
    // at all; one stretch is kept even then.
    const std::size_t count = std::clamp<std::size_t>(stretches, 1, std::max<std::size_t>(total, 1));
    stretches_.resize(count);
    // Each end uses the same formula as the next begin, so no row is skipped or taken twice: 10
    // rows in 3 stretches give [0, 3), [3, 6) and [6, 10).
    for (std::size_t s = 0; s < count; ++s) {
        stretches_[s].begin = total * s / count;
        stretches_[s].end = total * (s + 1) / count;
    }
    // Sized once up front, so stretches can write their own ranges side by side without the buffer
    // moving.
    out_.group_of.resize(total);
}

// Calls f(bytes, first, last, row) for every part's share of rows
// [begin, end): its entries [first, last), the first of them row `row`.
template <typename T>
template <typename F>
void number_key_grouping<T>::for_each_segment(std::size_t begin, std::size_t end, F&& f) const
{
    // Finds the last part starting at or before `begin`. Among parts sharing a start this is the
    // last one, which steps over empty parts.
    auto k = static_cast<std::size_t>(std::upper_bound(part_starts_.begin(), part_starts_.end(), begin) -
                                      part_starts_.begin());
    k = k == 0 ? 0 : k - 1;
    for (std::size_t row = begin; row < end && k < parts_.size(); ++k) {
        const std::size_t n = parts_[k].size() / sizeof(T);
        const std::size_t first = row - part_starts_[k];
        // `row` is never below the part's start, so neither subtraction wraps. With parts of 4 and
        // 3 keys, rows [2, 6) become entries [2, 4) at row 2 and entries [0, 2) at row 4.
        const std::size_t last = std::min(n, end - part_starts_[k]);
        if (first < last) {
            f(parts_[k].data(), first, last, row);
            row += last - first;
        }
    }
}

// Leaves local group numbers in `group_of`, which mean nothing outside this stretch until `place`
// translates them.
template <typename T>
void number_key_grouping<T>::number(std::size_t s)
{
    using K = key_type;
    stretch& own = stretches_[s];
    if (own.begin == own.end) {
        return;
    }
    // The keys' range, with two of each bound so that neighbouring keys
    // are compared side by side.
    K low{};
    // Visits just the first row, to seed the bounds with a real key. Starting from 0 would stretch
    // the range of keys such as 1000 to 1010 and could rule out the direct table.
    for_each_segment(own.begin, own.begin + 1,
                     [&](const std::uint8_t* bytes, std::size_t first, std::size_t, std::size_t) {
                         low = static_cast<K>(stored_key<T>(bytes, first));
                     });
    K high = low;
    K low_b = low;
    K high_b = low;
    for_each_segment(own.begin, own.end,
                     [&](const std::uint8_t* bytes, std::size_t first, std::size_t last, std::size_t) {
                         std::size_t r = first;
                         for (; r + 2 <= last; r += 2) {
                             const auto a = static_cast<K>(stored_key<T>(bytes, r));
                             const auto b = static_cast<K>(stored_key<T>(bytes, r + 1));
                             low = std::min(low, a);
                             high = std::max(high, a);
                             low_b = std::min(low_b, b);
                             high_b = std::max(high_b, b);
                         }
                         // A segment with an odd number of keys leaves one that the pairwise loop
                         // did not reach.
                         if (r < last) {
                             const auto a = static_cast<K>(stored_key<T>(bytes, r));
                             low = std::min(low, a);
                             high = std::max(high, a);
                         }
                     });
    low = std::min(low, low_b);
    high = std::max(high, high_b);
    std::int32_t* const group_of = out_.group_of.data();
    // The subtraction is done unsigned so that it cannot overflow: keys from -3 to 5 give 8, and
    // the full signed range still fits.
    const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // The strict comparison keeps the table at no more than 65536 entries, as it needs span + 1 of
    // them.
    if (span < direct_key_span) {
        // Every key's slot holds its group and its count; the counts are
        // read back in group order once the stretch is walked.
        std::vector<std::int32_t> table(static_cast<std::size_t>(span) + 1, -1);
        std::vector<std::int64_t> slot_counts(static_cast<std::size_t>(span) + 1, 0);
        std::int32_t next = 0;
        for_each_segment(
            own.begin, own.end, [&](const std::uint8_t* bytes, std::size_t first, std::size_t last, std::size_t row) {
                std::int32_t* out = group_of + row;
                for (std::size_t r = first; r < last; ++r) {
                    const auto key = static_cast<K>(stored_key<T>(bytes, r));
                    const auto at =
                        static_cast<std::size_t>(static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(low));
                    std::int32_t g = table[at];
                    // A negative entry marks a key not met yet. `next` and `own.keys` grow
                    // together, so a group's number is also its index in `keys`.
                    if (g < 0) {
                        g = table[at] = next++;
                        own.keys.push_back(key);
                    }
                    *out++ = g;
                    ++slot_counts[at];
                }
            });
        own.counts.reserve(own.keys.size());
        // Keys 7, 5, 7 have slots 2, 0, 2 and slot counts 1, 0, 2; walking the keys in group order
        // 7, 5 yields counts 2, 1.
        for (const K key : own.keys) {
            own.counts.push_back(slot_counts[static_cast<std::size_t>(static_cast<std::uint64_t>(key) -
                                                                      static_cast<std::uint64_t>(low))]);
        }
        return;
    }
    // Equal integers have equal bits, so the keys meet the hash index's precondition without any
    // preparation.
    number_groups<K> index;
    for_each_segment(own.begin, own.end,
                     [&](const std::uint8_t* bytes, std::size_t first, std::size_t last, std::size_t row) {
                         std::int32_t* out = group_of + row;
                         for (std::size_t r = first; r < last; ++r) {
                             const auto key = static_cast<K>(stored_key<T>(bytes, r));
                             const auto next = static_cast<std::int32_t>(own.keys.size());
                             const std::int32_t g = index.find_or_add(key, next);
                             // Known groups are all below `next`, so getting `next` back means the
                             // key was just added and needs its entries before the count is
                             // raised.
                             if (g == next) {
                                 own.keys.push_back(key);
                                 own.counts.push_back(0);
                             }
                             *out++ = g;
                             ++own.counts[static_cast<std::size_t>(g)];
                         }
                     });
}

// Runs on one thread between the two parallel phases, since it reads every stretch's keys and
// writes every stretch's `merged`.
template <typename T>
void number_key_grouping<T>::merge()
{
    // Stretches in row order, each one's groups in its first-occurrence
    // order: the merged numbering is the first-occurrence order of all rows.
    auto& sizes = out_.sizes;
    sizes.clear();
    // A lone stretch is already numbered in first-occurrence order, so the mapping is the identity
    // and no hashing is needed.
    if (stretches_.size() == 1) {
        stretch& only = stretches_.front();
        sizes = only.counts;
        only.merged.resize(only.keys.size());
        for (std::size_t g = 0; g < only.merged.size(); ++g) {
            only.merged[g] = static_cast<std::int32_t>(g);
        }
    } else {
        number_groups<key_type> index;
        for (auto& own : stretches_) {
            own.merged.resize(own.keys.size());
            // If the first stretch has keys 7, 5 with counts 2, 1 and the second 5, 9 with counts
            // 3, 1, the merged groups are 0, 1 and 1, 2, and the sizes become 2, 4, 1.
            for (std::size_t l = 0; l < own.keys.size(); ++l) {
                const auto next = static_cast<std::int32_t>(sizes.size());
                const std::int32_t g = index.find_or_add(own.keys[l], next);
                if (g == next) {
                    sizes.push_back(0);
                }
                own.merged[l] = g;
                sizes[static_cast<std::size_t>(g)] += own.counts[l];
            }
        }
    }
    const long total = place_group_cursors(stretches_, sizes);
    // The new entries are left uninitialised because `place` writes one for every row.
    out_.rows.resize(static_cast<std::size_t>(total), boost::container::default_init);
}

// Must run exactly once per stretch: a second run would take the merged numbers for local ones and
// move the cursors past their ranges.
template <typename T>
void number_key_grouping<T>::place(std::size_t s)
{
    stretch& own = stretches_[s];
    std::int32_t* const group_of = out_.group_of.data();
    long* const rows = out_.rows.data();
    long* const cursors = own.cursors.data();
    const std::int32_t* const merged = own.merged.data();
    for (std::size_t r = own.begin; r < own.end; ++r) {
        // The local number is read before being overwritten, because the cursors are indexed by
        // local group.
        const std::int32_t l = group_of[r];
        group_of[r] = merged[l];
        // Rows are visited ascending and each cursor only moves forward, so a group's rows come
        // out ascending. Keys 7, 5, 7 in a single stretch give rows 0, 2, 1.
        rows[cursors[l]++] = static_cast<long>(r);
    }
}

// Uses a single stretch, so the phases follow one another directly and the merge takes its
// identity path.
template <typename T>
number_key_groups group_number_keys(std::span<const std::span<const std::uint8_t>> parts)
{
    number_key_grouping<T> grouping(parts, 1);
    grouping.number(0);
    grouping.merge();
    grouping.place(0);
    return grouping.take();
}

// The template bodies are defined in this source file, so other files can link only against the
// key types instantiated here.
#define SQX_NUMBER_KEY_GROUPING(T)                                                                                     \
    template class number_key_grouping<T>;                                                                             \
    template number_key_groups group_number_keys<T>(std::span<const std::span<const std::uint8_t>> parts);

// Only integer types are listed: widening a floating-point key to a 64-bit integer would drop its
// fraction and join different keys.
SQX_NUMBER_KEY_GROUPING(std::int8_t)
SQX_NUMBER_KEY_GROUPING(std::int16_t)
SQX_NUMBER_KEY_GROUPING(std::int32_t)
SQX_NUMBER_KEY_GROUPING(std::int64_t)
SQX_NUMBER_KEY_GROUPING(std::uint8_t)
SQX_NUMBER_KEY_GROUPING(std::uint16_t)
SQX_NUMBER_KEY_GROUPING(std::uint32_t)
SQX_NUMBER_KEY_GROUPING(std::uint64_t)

#undef SQX_NUMBER_KEY_GROUPING

} // namespace sqx::impl
