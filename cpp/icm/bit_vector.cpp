/*
 * Stores a bit set in whole words and keeps the unused high bits of the last word clear.
 * Construction, filling and resizing write whole words first and mask the last one afterwards, so
 * counting and searching can go word by word. The search in find_next also drives the set-bit
 * range, whose end is the value that search returns when nothing is left.
 */
#include "icm/bit_vector.hpp"

#include <algorithm>
#include <bit>

namespace icm {

bit_vector::bit_vector(std::size_t nbits, bool value)
    : words_(words_for(nbits), value ? ~word_type{0} : word_type{0})
    , size_(nbits)
{
    clear_tail();
}

void bit_vector::fill(bool value) noexcept
{
    std::fill(words_.begin(), words_.end(), value ? ~word_type{0} : word_type{0});
    clear_tail();
}

void bit_vector::resize(std::size_t nbits, bool value)
{
    const std::size_t old_size = size_;
    words_.resize(words_for(nbits), value ? ~word_type{0} : word_type{0});
    size_ = nbits;
    // Growing from 70 to 200 bits with value true, the word resize fills words 2 and 3, and this
    // loop sets bits 70 to 127 in word 1.
    if (value && nbits > old_size && old_size % word_bits != 0) {
        // The old last word's tail bits were clear; set those now inside the vector.
        const std::size_t end_of_word = std::min(nbits, (old_size / word_bits + 1) * word_bits);
        for (std::size_t k = old_size; k < end_of_word; ++k) {
            set(k);
        }
    }
    // After shrinking, the last kept word may still hold bits past the new size.
    clear_tail();
}

std::size_t bit_vector::count() const noexcept
{
    std::size_t total = 0;
    for (word_type w : words_) {
        // The count is a library call per word on the baseline target: the
        // empty words of a sparse vector skip it.
        if (w != 0) {
            total += static_cast<std::size_t>(std::popcount(w));
        }
    }
    return total;
}

bool bit_vector::any() const noexcept
{
    return std::any_of(words_.begin(), words_.end(), [](word_type w) { return w != 0; });
}

std::size_t bit_vector::find_next(std::size_t k) const noexcept
{
    if (k >= size_) {
        return size_;
    }
    std::size_t w = k / word_bits;
    // Masks off the bits below k in the first word: for k = 70 this is word 1 without its low 6
    // bits.
    word_type word = words_[w] & (~word_type{0} << (k % word_bits));
    while (true) {
        if (word != 0) {
            const std::size_t found = w * word_bits + static_cast<std::size_t>(std::countr_zero(word));
            return std::min(found, size_);
        }
        if (++w >= words_.size()) {
            return size_;
        }
        word = words_[w];
    }
}

bit_vector::set_bit_range bit_vector::set_bits(std::size_t from) const noexcept
{
    return {set_bit_iterator(this, find_next(from)), set_bit_iterator(this, size_)};
}

bit_vector& bit_vector::operator|=(const bit_vector& other) noexcept
{
    or_assign(*this, other);
    // The OR works on whole words, so a longer other can bring in bits past this size.
    clear_tail();
    return *this;
}

bit_vector& bit_vector::operator&=(const bit_vector& other) noexcept
{
    and_assign(*this, other);
    const std::size_t n = std::min(words_.size(), other.words_.size());
    // Words that other lacks count as zero; and_assign leaves them untouched.
    for (std::size_t i = n; i < words_.size(); ++i) {
        words_[i] = 0;
    }
    return *this;
}

bit_vector_view bit_vector::view(std::size_t first_word, std::size_t words, std::size_t nbits) noexcept
{
    return bit_vector_view(this, first_word, words, nbits);
}

bit_vector_view bit_vector::view() noexcept
{
    return bit_vector_view(this, 0, words_.size(), size_);
}

void bit_vector::clear_tail() noexcept
{
    const std::size_t used = size_ % word_bits;
    // A size of 70 uses 6 bits of the last word, mask 0x3f. With used at 0 the last word is full,
    // and the mask would come out as 0 and wipe it.
    if (used != 0 && !words_.empty()) {
        words_.back() &= (word_type{1} << used) - 1;
    }
}

bit_vector_view::bit_vector_view(bit_vector* bits, std::size_t first_word, std::size_t word_count,
                                 std::size_t nbits) noexcept
    : bits_(bits)
    , first_word_(first_word)
    , word_count_(word_count)
    , size_(nbits)
{
    if (nbits == 0) {
        last_word_bits_ = 0;
    } else {
        const std::size_t rest = nbits % bit_vector::word_bits;
        last_word_bits_ = static_cast<unsigned>(rest == 0 ? bit_vector::word_bits : rest);
    }
}

} // namespace icm
