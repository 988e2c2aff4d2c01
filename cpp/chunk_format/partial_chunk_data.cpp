/*
 * Divides a chunk's samples into pieces to fetch and cuts single samples out of the fetched ones.
 * The constructor builds a binary tree over the sample offsets, whose leaves are the pieces;
 * piece_of walks down it, and the fetched buffers sit in a map keyed by a leaf's first sample. The
 * tree does not change after construction, so pieces_lock_ guards just the map.
 */
#include <algorithm>
#include <mutex>
#include <string>

#include "chunk_format/exception.hpp"
#include "chunk_format/partial_chunk.hpp"

namespace chunk_format::impl {

partial_chunk_data::partial_chunk_data(chunk_header header, sample_offsets offsets)
    : header_(std::move(header))
    , offsets_(std::move(offsets))
{
    pieces_.max_load_factor(1.0f);
    split();
}

void partial_chunk_data::split()
{
    tree_.push_back(node{0, static_cast<std::uint32_t>(sample_count())});
    for (std::size_t k = 0; k < tree_.size(); ++k) {
        // Copied, because the push_back calls below can reallocate tree_.
        const node n = tree_[k];
        const std::uint64_t begin = offsets_[n.first];
        const std::uint64_t end = offsets_[n.end];
        if (end - begin <= max_piece_bytes) {
            continue;
        }
        // Halved in 64 bits, so offsets near 4 GiB split where they should.
        const std::uint64_t middle = (begin + end) >> 1;
        // Cuts at the first sample starting at or after the middle. Offsets 0, 100000, 150000,
        // 300000 have middle 150000, giving samples [0, 2) and [2, 3); the first half is cut again
        // at sample 1.
        const auto found = std::lower_bound(offsets_.begin() + n.first, offsets_.begin() + n.end, middle);
        const auto s = static_cast<std::uint32_t>(found - offsets_.begin());
        // A cut at either end would leave one side empty and the other unchanged, so the loop
        // would not finish. The node stays a leaf even though it exceeds max_piece_bytes.
        if (s == n.first || s == n.end) {
            continue;
        }
        tree_[k].left = static_cast<std::int32_t>(tree_.size());
        tree_.push_back(node{n.first, s});
        tree_[k].right = static_cast<std::int32_t>(tree_.size());
        tree_.push_back(node{s, n.end});
    }
}

std::size_t partial_chunk_data::piece_count() const noexcept
{
    const auto leaves = std::count_if(tree_.begin(), tree_.end(), [](const node& n) { return n.left < 0; });
    return static_cast<std::size_t>(leaves);
}

std::pair<std::uint32_t, std::uint32_t> partial_chunk_data::piece_of(std::uint64_t i) const
{
    if (i >= sample_count()) {
        throw chunk_corrupted();
    }
    std::size_t k = 0;
    // Children are set in pairs, so a missing left child marks a leaf. Siblings meet at left.end,
    // which decides the side.
    while (tree_[k].left >= 0) {
        const node& left = tree_[static_cast<std::size_t>(tree_[k].left)];
        k = i < left.end ? static_cast<std::size_t>(tree_[k].left) : static_cast<std::size_t>(tree_[k].right);
    }
    return {tree_[k].first, tree_[k].end};
}

void partial_chunk_data::store_piece(std::uint32_t first,
                                     std::variant<base::read_buffer, std::exception_ptr> piece) const
{
    std::lock_guard guard(pieces_lock_);
    pieces_.insert_or_assign(first, std::move(piece));
}

bool partial_chunk_data::has_piece(std::uint32_t first) const
{
    std::lock_guard guard(pieces_lock_);
    return pieces_.contains(first);
}

base::read_buffer partial_chunk_data::sample_bytes(std::uint64_t i) const
{
    const auto [first, end] = piece_of(i);
    // Taken out under the lock so that checking and slicing can run without it.
    base::read_buffer piece;
    {
        std::lock_guard guard(pieces_lock_);
        const auto found = pieces_.find(first);
        if (found == pieces_.end()) {
            throw exception("the piece of sample " + std::to_string(i) + " has not been fetched");
        }
        if (const auto* error = std::get_if<std::exception_ptr>(&found->second)) {
            std::rethrow_exception(*error);
        }
        piece = std::get<base::read_buffer>(found->second);
    }
    // Offsets count from the payload start, the buffer from its piece. In a piece starting at 60,
    // a sample from 100 to 140 is bytes 40 to 80.
    const std::uint64_t begin = std::uint64_t(offsets_[i]) - offsets_[first];
    const std::uint64_t stop = std::uint64_t(offsets_[i + 1]) - offsets_[first];
    if (stop > piece.size()) {
        throw chunk_corrupted("sample " + std::to_string(i) + " lies outside its fetched piece");
    }
    return piece.subspan(begin, stop);
}

} // namespace chunk_format::impl
