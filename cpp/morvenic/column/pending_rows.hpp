#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "icm/deque.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// The values of a column's last rows, oldest first, as the appends handed
// them over: a batch stays one array and its rows are taken out of it when
// asked for, so appending a batch costs nothing per row, and a run of rows
// that whole batches hold reaches the datafile writer as views of them. A
// batch is split into rows held one by one only when one of its rows is
// replaced or removed. Not thread-safe: the owning column's container lock
// guards it.
class pending_rows {
public:
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    // Row i (below size()).
    [[nodiscard]] nd::array operator[](std::size_t i) const;
    // A copy of every row of [first, end), in order.
    [[nodiscard]] std::vector<nd::array> copy_rows(std::size_t first, std::size_t end) const;
    // The rows [first, end) as one array of rows. When every one of them
    // lies in batches of one numeric dtype and one fixed row shape, the
    // result stacks views of those batches (no element is copied, and it
    // evaluates to the same elements and shape); when every one of them is
    // a row of a batch of texts, it stacks views of those batches too;
    // otherwise it is the dynamic array of the rows, each as operator[]
    // gives it.
    [[nodiscard]] nd::array gather(std::size_t first, std::size_t end) const;
    // The bytes of each row of [first, end) when every one of them lies in
    // batches that `gather` stacks (one numeric dtype, one fixed row shape)
    // and a row holds at least one element: then all rows have that size,
    // known without making an array per row. Nothing otherwise, and for an
    // empty range.
    [[nodiscard]] std::optional<std::uint64_t> uniform_row_bytes(std::size_t first, std::size_t end) const;

    // The bytes of row i (below size()) when it is a present row of a block
    // of texts (nd::impl::text_block_array): the length of its text, which is
    // its array's element count, known without making that array. Nothing
    // for any other row.
    [[nodiscard]] std::optional<std::uint64_t> text_bytes(std::size_t i) const;
    // The bytes of the texts of [first, end) and how many of them are not
    // empty, when every one of those rows is a present row of a block of
    // texts; nothing otherwise, and for an empty range.
    struct text_sizes {
        std::uint64_t bytes = 0;
        std::uint64_t nonempty = 0;
    };
    [[nodiscard]] std::optional<text_sizes> text_bytes(std::size_t first, std::size_t end) const;

    // Adds one row at the end.
    void push_back(nd::array value);
    // Adds the rows of `batch` (its first dimension) at the end.
    void append_batch(nd::array batch);
    // Replaces row i.
    void set(std::size_t i, nd::array value);
    // Removes row i; the later rows move down one.
    void erase(std::size_t i);
    // Removes the first min(n, size()) rows.
    void erase_front(std::size_t n);

private:
    // Rows [first, first + count) of a batch, or rows held one by one when
    // `batch` is null.
    struct segment {
        nd::array batch;
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        icm::deque<nd::array> rows;
        // The stack `batch` is a piece of, kept alive with it; null
        // otherwise.
        nd::array kept;

        [[nodiscard]] bool split() const noexcept { return batch.is_null(); }
        [[nodiscard]] std::uint64_t size() const noexcept { return split() ? rows.size() : count; }
        [[nodiscard]] nd::array row(std::uint64_t k) const;
    };

    // Calls each(batch, from, to) for the runs of batch rows that make up
    // [first, end), in order, while they stack (see `gather`); whether all
    // of them did (false for an empty range).
    template <typename Each>
    bool for_each_stacked_run(std::size_t first, std::size_t end, Each&& each) const;
    // The rows [first, end) as the batches of texts that hold them, stacked
    // without a copy, when each is a row of such a batch.
    [[nodiscard]] std::optional<nd::array> stacked_texts(std::size_t first, std::size_t end) const;
    // The rows [first, end) as a view of the one batch that holds them when
    // it is a columnar body of dictionaries (the stored pairs of a nullable
    // column written whole): its columns then reach the writer as they are.
    [[nodiscard]] std::optional<nd::array> rows_of_one_columnar_batch(std::size_t first, std::size_t end) const;
    // The segment holding row i and the row's place in it.
    [[nodiscard]] std::pair<std::size_t, std::uint64_t> locate(std::size_t i) const;
    // Adds the rows of `batch` as one segment that also keeps `kept`.
    void append_segment(nd::array batch, nd::array kept);
    // Turns a batch segment into rows held one by one.
    static void split(segment& s);
    void remove_segment(std::size_t j);

    icm::deque<segment> segments_;
    // ends_[j]: one past the last row of segment j, counted from the first
    // row ever added; base_ is the count of the first row held now.
    icm::deque<std::uint64_t> ends_;
    std::uint64_t base_ = 0;
    std::size_t size_ = 0;
};

} // namespace morvenic::impl
