#pragma once

// The groups of one text key per row, formed in stretches of rows that
// workers can number side by side: each stretch numbers its own texts, one
// merge numbers the stretches' groups in first-occurrence order, and each
// stretch then writes its rows into their groups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "sqx/flow/text_group_index.hpp"

namespace sqx::impl {

// The groups of one text key per row, as `apply_grouping` forms them for one
// GROUP BY expression over rows in row order: in the order of their first
// row, each listing its rows ascending.
struct text_key_groups {
    icm::vector<long> rows;
    std::vector<std::int64_t> sizes;
    // The group of every row: what the folds of the result's items share.
    std::vector<std::int32_t> group_of;
    // Each group's key as its first row reads (a view into the parts), and
    // whether that row is missing.
    std::vector<std::string_view> keys;
    std::vector<char> missing;
    // Whether the group of the empty text holds both missing rows and empty
    // texts: its rows then read differently.
    bool mixed = false;
};

// The grouping of the texts of `parts` (consecutive arrays of texts, row 0
// first, whose texts the caller keeps alive), split into stretches of
// consecutive rows. With `missing_apart` (a column that records missing
// rows) the missing rows make one group of their own; otherwise a row read
// as missing is an empty text. Call number(s) once for every stretch (from
// any threads, each stretch on one), then merge() once, then place(s) once
// for every stretch (again side by side), then take(). The calls of one
// phase touch disjoint state; the caller orders the phases (a completed
// parallel loop does).
class text_key_grouping {
public:
    // At most `stretches` stretches (at least one), of about equal rows.
    text_key_grouping(std::span<const nd::array> parts, bool missing_apart, std::size_t stretches);

    [[nodiscard]] std::size_t stretch_count() const noexcept { return stretches_.size(); }

    // Numbers stretch s's texts in their first-occurrence order within it.
    void number(std::size_t s);
    // Numbers every stretch's groups across all of them and works out where
    // each stretch's rows of each group go.
    void merge();
    // Writes stretch s's rows into their groups, with their merged group.
    void place(std::size_t s);
    // The groups, once every stretch is placed; nullopt when a part did not
    // give its texts in place (the caller then reads them as arrays).
    std::optional<text_key_groups> take() noexcept;

private:
    struct stretch {
        std::size_t begin = 0;
        std::size_t end = 0;
        // Per group of the stretch, in its numbering: its key, whether its
        // first row is missing, its rows in the stretch, its merged group
        // and where its next row goes.
        std::vector<std::string_view> keys;
        std::vector<char> missing;
        std::vector<std::int64_t> counts;
        std::vector<std::int32_t> merged;
        std::vector<long> cursors;
        // The group of the missing rows when they group apart, else -1.
        std::int32_t missing_group = -1;
        // Whether the group of the empty text met a missing row, and an
        // empty text that is present.
        bool empty_missing = false;
        bool empty_present = false;
        bool readable = true;
    };

    // Numbers rows [row, row + m) of stretch `own`, whose texts are `texts`
    // (where `missing` is not set).
    void number_block(stretch& own, text_groups& index, std::size_t row, const std::string_view* texts,
                      const bool* missing, std::size_t m);

    template <typename F>
    bool for_each_block(std::size_t begin, std::size_t end, F&& f) const;

    std::span<const nd::array> parts_;
    // The first row of every part.
    std::vector<std::size_t> part_starts_;
    bool missing_apart_;
    bool readable_ = true;
    std::vector<stretch> stretches_;
    text_key_groups out_;
};

// The groups of the texts in one pass on the calling thread.
std::optional<text_key_groups> group_text_keys(std::span<const nd::array> parts, bool missing_apart);

} // namespace sqx::impl
