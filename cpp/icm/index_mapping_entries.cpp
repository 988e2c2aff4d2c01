#include "icm/index_mapping_entries.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "icm/vector.hpp"

namespace icm {

namespace {

// Slice arithmetic in the wide type of V's signedness, as element access does
// it, so a negative step counts down without overflow in between.
template <typename V>
using wide_index = std::conditional_t<std::is_signed_v<V>, std::int64_t, std::uint64_t>;

template <typename V>
V slice_entry(const index_mapping_t<V>& m, wide_index<V> i) noexcept
{
    return static_cast<V>(static_cast<wide_index<V>>(m.slice_start()) + i * static_cast<wide_index<V>>(m.slice_step()));
}

// Entries looked up through a part of a merged or cast selection at once.
constexpr std::size_t entries_batch = 256;

} // namespace

template <typename V>
void copy_entries(const index_mapping_t<V>& m, std::size_t first, std::size_t end, V* out)
{
    if (first >= end) {
        return;
    }
    const std::size_t n = end - first;
    using mapping = index_mapping_t<V>;
    switch (m.kind()) {
    case mapping::trivial_kind:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<V>(first + i);
        }
        return;
    case mapping::slice_kind:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = slice_entry(m, static_cast<wide_index<V>>(first + i));
        }
        return;
    case mapping::list_kind: std::memcpy(out, m.list_values().data() + first, n * sizeof(V)); return;
    case mapping::single_index_kind:
    case mapping::repeated_kind: std::fill(out, out + n, m.single_value()); return;
    case mapping::chain_kind: {
        // Entry i is first[second[i]]: the inner entries, then looked up in
        // the outer selection in place.
        const auto& pair = m.chain_parts();
        copy_entries(pair.second, first, end, out);
        map_entries(pair.first, out, n, out);
        return;
    }
    case mapping::cast_kind: {
        using partner = typename mapping::partner_type::value_type;
        icm::vector<partner> narrow(n);
        copy_entries(m.cast_source(), first, end, narrow.data());
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<V>(narrow[i]);
        }
        return;
    }
    case mapping::merged_kind: {
        // The parts that [first, end) overlaps, each copied as a whole range.
        const auto& record = m.merged_parts();
        auto part = static_cast<std::size_t>(std::upper_bound(record.offsets.begin(), record.offsets.end(), first) -
                                             record.offsets.begin()) -
                    1;
        std::size_t at = first;
        while (at < end) {
            const std::size_t base = record.offsets[part];
            const std::size_t part_end = std::min(end, base + record.parts[part].size());
            copy_entries(record.parts[part], at - base, part_end - base, out + (at - first));
            at = part_end;
            ++part;
        }
        return;
    }
    default: return;
    }
}

template <typename V>
void map_entries(const index_mapping_t<V>& m, const V* in, std::size_t n, V* out)
{
    using mapping = index_mapping_t<V>;
    switch (m.kind()) {
    case mapping::trivial_kind:
        if (in != out) {
            std::memmove(out, in, n * sizeof(V));
        }
        return;
    case mapping::slice_kind:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = slice_entry(m, static_cast<wide_index<V>>(in[i]));
        }
        return;
    case mapping::list_kind: {
        const V* list = m.list_values().data();
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = list[static_cast<std::size_t>(in[i])];
        }
        return;
    }
    case mapping::single_index_kind:
    case mapping::repeated_kind: std::fill(out, out + n, m.single_value()); return;
    case mapping::chain_kind: {
        const auto& pair = m.chain_parts();
        map_entries(pair.second, in, n, out);
        map_entries(pair.first, out, n, out);
        return;
    }
    case mapping::merged_kind: {
        // Consecutive entries that fall in one part are looked up in that
        // part together, a batch at a time: the part of an entry is searched
        // only when it leaves the part of the entry before it, so ascending
        // entries, and the ascending runs of entries in group order, walk
        // the parts in order with one lookup per run.
        const auto& record = m.merged_parts();
        V local[entries_batch];
        std::size_t part = 0;
        std::size_t i = 0;
        while (i < n) {
            const auto first = static_cast<std::size_t>(in[i]);
            if (first < record.offsets[part] || first - record.offsets[part] >= record.parts[part].size()) {
                part = static_cast<std::size_t>(std::upper_bound(record.offsets.begin(), record.offsets.end(), first) -
                                                record.offsets.begin()) -
                       1;
            }
            const std::size_t base = record.offsets[part];
            const std::size_t size = record.parts[part].size();
            std::size_t j = 0;
            // `in` is read before `out` is written: they may be the same.
            while (j < entries_batch && i + j < n) {
                const auto at = static_cast<std::size_t>(in[i + j]);
                if (at < base || at - base >= size) {
                    break;
                }
                local[j] = static_cast<V>(at - base);
                ++j;
            }
            map_entries(record.parts[part], local, j, out + i);
            i += j;
        }
        return;
    }
    case mapping::cast_kind: {
        using partner = typename mapping::partner_type::value_type;
        partner local[entries_batch];
        for (std::size_t i = 0; i < n; i += entries_batch) {
            const std::size_t j = std::min(entries_batch, n - i);
            for (std::size_t k = 0; k < j; ++k) {
                local[k] = static_cast<partner>(in[i + k]);
            }
            map_entries(m.cast_source(), local, j, local);
            for (std::size_t k = 0; k < j; ++k) {
                out[i + k] = static_cast<V>(local[k]);
            }
        }
        return;
    }
    default:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = m[static_cast<std::size_t>(in[i])];
        }
        return;
    }
}

template void copy_entries(const index_mapping_t<int>&, std::size_t, std::size_t, int*);
template void copy_entries(const index_mapping_t<long>&, std::size_t, std::size_t, long*);
template void copy_entries(const index_mapping_t<unsigned int>&, std::size_t, std::size_t, unsigned int*);
template void copy_entries(const index_mapping_t<unsigned long>&, std::size_t, std::size_t, unsigned long*);
template void map_entries(const index_mapping_t<int>&, const int*, std::size_t, int*);
template void map_entries(const index_mapping_t<long>&, const long*, std::size_t, long*);
template void map_entries(const index_mapping_t<unsigned int>&, const unsigned int*, std::size_t, unsigned int*);
template void map_entries(const index_mapping_t<unsigned long>&, const unsigned long*, std::size_t, unsigned long*);

} // namespace icm
