/*
 * Groups rows by the text they hold, hashing each text's bytes and looking the hash up in an
 * open-addressing index. The row range is cut into stretches that number their texts
 * independently. A single merge then maps those local numbers to global ones, and a last pass
 * rewrites each row's number and lists the row under its group. Between the first and last pass,
 * `out_.group_of` holds stretch-local numbers, so the phases cannot be reordered or repeated. A
 * part whose texts cannot be viewed in place turns the later phases into no-ops and the result
 * into nullopt.
 */
#include "sqx/flow/text_key_grouping.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/container/container_fwd.hpp>

#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/text_stretch.hpp"
#include "sqx/flow/group_row_cursors.hpp"

namespace sqx::impl {
namespace {

// Copying through memcpy permits any alignment; the caller guarantees 8 readable bytes at p.
std::uint64_t load8(const char* p) noexcept
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint64_t load4(const char* p) noexcept
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Xors the two halves of the 128-bit product, so high bits reach the result too: for 2^63 and 4
// the product is 2^65, whose low half is 0 and high half 2, giving 2.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t mix_a = 0xa0761d6478bd642fULL;
constexpr std::uint64_t mix_b = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t mix_c = 0x8ebc6af09c88c6e3ULL;

std::uint64_t process_seed() noexcept
{
    // The address of a static (moved by address-space randomisation) and
    // the clock at the first grouping.
    static const std::uint64_t seed = [] {
        static const char anchor = 0;
        const auto at = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor));
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The set lowest bit keeps the seed from being 0.
        return fold(at ^ mix_a, now ^ mix_b) | 1;
    }();
    return seed;
}

constexpr std::size_t block_rows = nd::text_block_rows;

} // namespace

std::uint64_t text_key_hash(std::string_view text) noexcept
{
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t seed = process_seed() ^ (n * mix_c);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Up to 16 bytes are covered by two loads that may overlap: with n = 11 they read bytes 0-7
    // and 3-10. The length goes into the seed and the final fold, because overlapping loads alone
    // do not tell lengths apart.
    if (n <= 16) {
        if (n >= 8) {
            a = load8(p);
            b = load8(p + n - 8);
        } else if (n >= 4) {
            a = load4(p);
            b = load4(p + n - 4);
        } else if (n > 0) {
            // For 1 to 3 bytes these indexes stay in range and cover every byte: n = 2 reads bytes
            // 0, 1, 1. An empty text reads nothing, so its data pointer may be null.
            a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
                (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
                static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1]));
        }
    } else {
        std::size_t i = 0;
        // The strict bound leaves 1 to 16 bytes for the two tail loads, which may reread bytes
        // already folded: n = 32 runs one round and the tail reads bytes 16-31; n = 17 also runs
        // one, and the tail reads 1-16.
        for (; i + 16 < n; i += 16) {
            seed = fold(load8(p + i) ^ mix_a, load8(p + i + 8) ^ seed);
        }
        a = load8(p + n - 16);
        b = load8(p + n - 8);
    }
    return fold(mix_b ^ n, fold(a ^ mix_a, b ^ seed));
}

text_key_grouping::text_key_grouping(std::span<const nd::array> parts, bool missing_apart, std::size_t stretches)
    : parts_(parts)
    , missing_apart_(missing_apart)
{
    std::size_t total = 0;
    part_starts_.reserve(parts_.size());
    for (const auto& part : parts_) {
        part_starts_.push_back(total);
        total += part.ndim() == 0 ? 0 : static_cast<std::size_t>(part.size());
    }
    // No more stretches than rows, yet at least one, so empty input still gets a single empty
    // stretch.
    const std::size_t count = std::clamp<std::size_t>(stretches, 1, std::max<std::size_t>(total, 1));
    stretches_.resize(count);
    for (std::size_t s = 0; s < count; ++s) {
        // Neighbouring bounds use the same formula, leaving no gap or overlap: 10 rows in 3
        // stretches give 0-3, 3-6 and 6-10.
        stretches_[s].begin = total * s / count;
        stretches_[s].end = total * (s + 1) / count;
    }
    // Sized before any stretch runs, so that concurrent writers touch separate elements and never
    // reallocate.
    out_.group_of.resize(total);
}

// Calls f(row, texts, missing, count) for the rows [begin, end) a block at a
// time, each block within one part; false when a part cannot give its texts
// in place.
template <typename F>
bool text_key_grouping::for_each_block(std::size_t begin, std::size_t end, F&& f) const
{
    std::string_view texts[block_rows];
    bool missing[block_rows];
    // Picks the last part starting at or before `begin`, which skips empty parts sharing that
    // start: sizes 5, 0, 7 give starts 0, 5, 5, and row 5 lands in part 2.
    auto k = static_cast<std::size_t>(std::upper_bound(part_starts_.begin(), part_starts_.end(), begin) -
                                      part_starts_.begin());
    k = k == 0 ? 0 : k - 1;
    for (std::size_t row = begin; row < end && k < parts_.size(); ++k) {
        const std::size_t n = parts_[k].ndim() == 0 ? 0 : static_cast<std::size_t>(parts_[k].size());
        const std::size_t last = std::min(n, end - part_starts_[k]);
        for (std::size_t first = row - part_starts_[k]; first < last;) {
            const std::size_t m = std::min(block_rows, last - first);
            // Texts stored back to back, all present, are cut from their
            // offsets; others are viewed row by row.
            if (nd::text_stretch stretch; nd::text_stretch_of(parts_[k], first, m, stretch)) {
                for (std::size_t j = 0; j < m; ++j) {
                    missing[j] = false;
                    // Without offsets every text is `step` bytes long. With them, positions are
                    // taken relative to the block's first offset, since `start` already points at
                    // that row's text.
                    texts[j] = stretch.offsets == nullptr
                                   ? std::string_view(stretch.start + j * stretch.step, stretch.step)
                                   : std::string_view(stretch.start + (stretch.offsets[j] - stretch.offsets[0]),
                                                      stretch.offsets[j + 1] - stretch.offsets[j]);
                }
            } else if (!nd::text_rows(parts_[k], first, m, texts, missing)) {
                return false;
            }
            f(row, static_cast<const std::string_view*>(texts), static_cast<const bool*>(missing), m);
            first += m;
            row += m;
        }
    }
    return true;
}

void text_key_grouping::number_block(stretch& own, text_groups& index, std::size_t row, const std::string_view* texts,
                                     const bool* missing, std::size_t m)
{
    // The hashes first, apart from the lookups, so that their loads and
    // products overlap.
    std::uint64_t hashes[block_rows];
    for (std::size_t j = 0; j < m; ++j) {
        hashes[j] = text_key_hash(missing[j] ? std::string_view() : texts[j]);
    }
    std::int32_t* const out = out_.group_of.data() + row;
    for (std::size_t j = 0; j < m; ++j) {
        std::int32_t g = 0;
        // The missing group takes a number from the same sequence but stays out of the index; its
        // stored key is an empty view, and a present empty text still gets a group of its own.
        if (missing[j] && missing_apart_) {
            if (own.missing_group < 0) {
                own.missing_group = static_cast<std::int32_t>(own.keys.size());
                own.keys.emplace_back();
                own.missing.push_back(1);
                own.counts.push_back(0);
            }
            g = own.missing_group;
        } else {
            const std::string_view key = missing[j] ? std::string_view() : texts[j];
            const auto next = static_cast<std::int32_t>(own.keys.size());
            g = index.find_or_add(key, hashes[j], next);
            // Existing groups are all numbered below `next`, so equality means the key was just
            // added and the per-group vectors must grow together.
            if (g == next) {
                own.keys.push_back(key);
                own.missing.push_back(missing[j] ? 1 : 0);
                own.counts.push_back(0);
            }
            if (key.empty()) {
                own.empty_missing |= missing[j];
                own.empty_present |= !missing[j];
            }
        }
        out[j] = g;
        ++own.counts[static_cast<std::size_t>(g)];
    }
}

void text_key_grouping::number(std::size_t s)
{
    stretch& own = stretches_[s];
    if (own.begin == own.end) {
        return;
    }
    text_groups index;
    own.readable = for_each_block(own.begin, own.end,
                                  [&](std::size_t row, const std::string_view* texts, const bool* missing,
                                      std::size_t m) { number_block(own, index, row, texts, missing, m); });
}

void text_key_grouping::merge()
{
    for (const auto& own : stretches_) {
        readable_ = readable_ && own.readable;
    }
    // Numbering may have stopped midway, so the local groups are incomplete and must not be
    // merged.
    if (!readable_) {
        return;
    }
    // Stretches in row order, each one's groups in its first-occurrence
    // order: the merged numbering is the first-occurrence order of all rows.
    auto& sizes = out_.sizes;
    text_groups index;
    std::int32_t missing_group = -1;
    bool empty_missing = false;
    bool empty_present = false;
    for (auto& own : stretches_) {
        empty_missing |= own.empty_missing;
        empty_present |= own.empty_present;
        own.merged.resize(own.keys.size());
        for (std::size_t l = 0; l < own.keys.size(); ++l) {
            const auto next = static_cast<std::int32_t>(sizes.size());
            std::int32_t g = 0;
            // The missing group is recognised by its number, not its key, because looking up its
            // empty key would join it to the empty text.
            if (static_cast<std::int32_t>(l) == own.missing_group) {
                if (missing_group < 0) {
                    missing_group = next;
                }
                g = missing_group;
            } else {
                g = index.find_or_add(own.keys[l], text_key_hash(own.keys[l]), next);
            }
            if (g == next) {
                sizes.push_back(0);
                out_.keys.push_back(own.keys[l]);
                out_.missing.push_back(own.missing[l]);
            }
            // For stretches holding a, b and b, c, both number locally 0, 1; the merged maps
            // become 0, 1 and 1, 2.
            own.merged[l] = g;
            sizes[static_cast<std::size_t>(g)] += own.counts[l];
        }
    }
    out_.mixed = !missing_apart_ && empty_missing && empty_present;
    const long total = place_group_cursors(stretches_, sizes);
    // The new elements are left unset, as `place` writes them.
    out_.rows.resize(static_cast<std::size_t>(total), boost::container::default_init);
}

void text_key_grouping::place(std::size_t s)
{
    if (!readable_) {
        return;
    }
    stretch& own = stretches_[s];
    std::int32_t* const group_of = out_.group_of.data();
    long* const rows = out_.rows.data();
    long* const cursors = own.cursors.data();
    const std::int32_t* const merged = own.merged.data();
    for (std::size_t r = own.begin; r < own.end; ++r) {
        // The local number must be read before it is overwritten, since it indexes both `merged`
        // and the stretch's cursors. Going through rows in ascending order keeps each group's rows
        // ascending.
        const std::int32_t l = group_of[r];
        group_of[r] = merged[l];
        rows[cursors[l]++] = static_cast<long>(r);
    }
}

std::optional<text_key_groups> text_key_grouping::take() noexcept
{
    if (!readable_) {
        return std::nullopt;
    }
    // Moves the result out, so it can be taken only once.
    return std::move(out_);
}

// With one stretch the merged numbers equal the local ones, but `merge` is still needed to size
// the rows and set the cursors that `place` uses.
std::optional<text_key_groups> group_text_keys(std::span<const nd::array> parts, bool missing_apart)
{
    text_key_grouping grouping(parts, missing_apart, 1);
    grouping.number(0);
    grouping.merge();
    grouping.place(0);
    return grouping.take();
}

} // namespace sqx::impl
