#include "sqx/flow/evaluate_predicates.hpp"

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "morvenic_core/sample_range.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl {
namespace {

using word = icm::bit_vector::word_type;
constexpr std::uint64_t word_bits = icm::bit_vector::word_bits;

// Bits [from, from + count) of a word, count in 1..64.
word bit_mask(std::uint64_t from, std::uint64_t count) noexcept
{
    const word ones = count == word_bits ? ~word{0} : ((word{1} << count) - 1);
    return ones << from;
}

// Replaces the bits under `mask` of a word another chunk may change too.
void merge_shared_word(word& target, word mask, word bits) noexcept
{
    std::atomic_ref<word> shared(target);
    shared.fetch_and(~mask, std::memory_order_relaxed);
    shared.fetch_or(bits & mask, std::memory_order_relaxed);
}

// Writes the m packed bits of `packed` (bit u for chunk position u) to rows
// base .. base + m - 1 of `target`.
void write_bits(const icm::bit_vector& packed, std::uint64_t base, std::uint64_t m, icm::bit_vector& target)
{
    const word* source = packed.data();
    word* words = target.data();
    std::uint64_t u = 0;
    while (u < m) {
        const std::uint64_t row = base + u;
        const std::uint64_t in_word = row % word_bits;
        const std::uint64_t count = std::min(word_bits - in_word, m - u);
        // Bits u .. u + count - 1 of the packed chunk, low bit first.
        const std::uint64_t w = u / word_bits;
        const std::uint64_t b = u % word_bits;
        word value = source[w] >> b;
        if (b != 0 && w + 1 < packed.word_count()) {
            value |= source[w + 1] << (word_bits - b);
        }
        const word mask = bit_mask(in_word, count);
        word& slot = words[row / word_bits];
        if (count == word_bits) {
            slot = value;
        } else {
            merge_shared_word(slot, mask, value << in_word);
        }
        u += count;
    }
}

} // namespace

void evaluate_predicates(const predicate_chunk& chunk, std::vector<icm::bit_vector>& outputs)
{
    const std::uint64_t m = chunk.rows.size();
    if (m == 0) {
        return;
    }
    const std::int64_t first = chunk.batch->offset + chunk.rows[0];
    if (first < 0) {
        throw std::out_of_range("Filter chunk starts at negative row " + std::to_string(first) + ".");
    }
    if (chunk.rows[m - 1] - chunk.rows[0] != static_cast<long>(m - 1)) {
        throw std::invalid_argument("Filter chunk rows are not consecutive.");
    }
    const auto base = static_cast<std::uint64_t>(first);
    const morvenic_core::sample_range range{chunk.batch.get(), chunk.rows};
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        auto& target = outputs[k];
        if (base + m > target.size()) {
            throw std::out_of_range("Filter chunk of rows " + std::to_string(base) + " to " +
                                    std::to_string(base + m - 1) + " passes the " + std::to_string(target.size()) +
                                    " rows of its bit vector.");
        }
        nd::array truth = chunk.filter(range, *chunk.samples, static_cast<std::int64_t>(k));
        if (!truth.is_null() && truth.ndim() == 0) {
            // A one-row chunk may be answered with the row's value itself.
            icm::vector<nd::array> one;
            one.push_back(std::move(truth));
            truth = nd::impl::make_dynamic_array(std::move(one));
        }
        const std::uint64_t answered = truth.size();
        if (answered != m) {
            throw std::out_of_range("Filter yielded " + std::to_string(answered) + " values for a chunk of " +
                                    std::to_string(m) + " rows.");
        }
        const std::uint64_t whole = m / word_bits;
        if (base % word_bits != 0 || whole * word_bits != m) {
            // A chunk that shares a word of the target with another chunk
            // is packed on its own first, and its bits merged into place.
            icm::bit_vector packed(m);
            nd::nonzero(truth, packed.view());
            write_bits(packed, base, m, target);
            continue;
        }
        // A chunk of whole words starting on a word is packed straight into
        // place.
        nd::nonzero(truth, target.view(base / word_bits, whole, m));
    }
}

async::promise<void> evaluate_predicates_task(const async::queue& workers, predicate_chunk chunk,
                                              std::shared_ptr<std::vector<icm::bit_vector>> outputs)
{
    return async::run_on_bg_queue(
        workers,
        [chunk = std::move(chunk), outputs = std::move(outputs)] {
            if (run_was_cancelled(chunk.run_cancelled)) {
                throw async::operation_cancelled();
            }
            evaluate_predicates(chunk, *outputs);
        },
        std::numeric_limits<std::int32_t>::max());
}

} // namespace sqx::impl
