#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "icm/vector.hpp"

namespace icm {

class bit_vector_view;

// A packed set of bits in 64-bit words: bit k is bit k mod 64 (least
// significant first) of word k / 64. Bits of the last word at and past size()
// are always clear.
class bit_vector {
public:
    using word_type = std::uint64_t;
    static constexpr std::size_t word_bits = 64;

    class set_bit_iterator;
    struct set_bit_range;

    bit_vector() noexcept = default;
    // n bits, all clear or all set.
    explicit bit_vector(std::size_t nbits, bool value = false);

    [[nodiscard]] static constexpr std::size_t words_for(std::size_t nbits) noexcept
    {
        return (nbits + word_bits - 1) / word_bits;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t word_count() const noexcept { return words_.size(); }
    [[nodiscard]] const word_type* data() const noexcept { return words_.data(); }
    [[nodiscard]] word_type* data() noexcept { return words_.data(); }
    [[nodiscard]] const icm::vector<word_type>& words() const noexcept { return words_; }

    [[nodiscard]] bool test(std::size_t k) const noexcept { return (words_[k / word_bits] >> (k % word_bits)) & 1U; }
    [[nodiscard]] bool operator[](std::size_t k) const noexcept { return test(k); }
    void set(std::size_t k) noexcept { words_[k / word_bits] |= word_type{1} << (k % word_bits); }
    void reset(std::size_t k) noexcept { words_[k / word_bits] &= ~(word_type{1} << (k % word_bits)); }
    void set(std::size_t k, bool value) noexcept { value ? set(k) : reset(k); }
    // Sets or clears every bit below size().
    void fill(bool value) noexcept;
    // Changes the bit count; new bits take the value given.
    void resize(std::size_t nbits, bool value = false);

    // Number of set bits.
    [[nodiscard]] std::size_t count() const noexcept;
    [[nodiscard]] bool any() const noexcept;
    // First set bit at or after k, or size() when there is none.
    [[nodiscard]] std::size_t find_next(std::size_t k) const noexcept;
    // Positions of the set bits at or after `from`, ascending.
    [[nodiscard]] set_bit_range set_bits(std::size_t from = 0) const noexcept;

    // In-place OR and AND with a bit vector of the same size.
    bit_vector& operator|=(const bit_vector& other) noexcept;
    bit_vector& operator&=(const bit_vector& other) noexcept;

    // x's words replaced by x AND y (x OR y) over the words both hold; x's
    // size and its words past y's stay as they are. `and_assign` and
    // `or_assign` take the widest path the processor offers (probed once):
    // four words per step with AVX2 when there are more than three words,
    // else two per step when there are more than one, else the single word.
    static void and_assign(bit_vector& x, const bit_vector& y) noexcept;
    static void or_assign(bit_vector& x, const bit_vector& y) noexcept;
    // The paths themselves. The AVX2 ones test no flag: call them only where
    // `base::cpu_features().avx2` holds. Each finishes the words that fill no
    // whole step one at a time.
    static void and_assign_avx2(bit_vector& x, const bit_vector& y) noexcept;
    static void or_assign_avx2(bit_vector& x, const bit_vector& y) noexcept;
    static void and_assign_128(bit_vector& x, const bit_vector& y) noexcept;
    static void or_assign_128(bit_vector& x, const bit_vector& y) noexcept;
    static void and_assign_words(bit_vector& x, const bit_vector& y) noexcept;
    static void or_assign_words(bit_vector& x, const bit_vector& y) noexcept;

    // A window of whole words [first_word, first_word + words) holding nbits
    // bits (at most words * 64).
    [[nodiscard]] bit_vector_view view(std::size_t first_word, std::size_t words, std::size_t nbits) noexcept;
    // The whole vector.
    [[nodiscard]] bit_vector_view view() noexcept;

    friend bool operator==(const bit_vector& a, const bit_vector& b) noexcept
    {
        return a.size_ == b.size_ && a.words_ == b.words_;
    }

private:
    void clear_tail() noexcept;

    icm::vector<word_type> words_;
    std::size_t size_ = 0;
};

class bit_vector::set_bit_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::size_t;

    set_bit_iterator() noexcept = default;
    set_bit_iterator(const bit_vector* bits, std::size_t position) noexcept : bits_(bits), position_(position) {}

    std::size_t operator*() const noexcept { return position_; }
    set_bit_iterator& operator++() noexcept
    {
        position_ = bits_->find_next(position_ + 1);
        return *this;
    }
    set_bit_iterator operator++(int) noexcept
    {
        auto copy = *this;
        ++*this;
        return copy;
    }
    friend bool operator==(const set_bit_iterator& a, const set_bit_iterator& b) noexcept
    {
        return a.position_ == b.position_;
    }

private:
    const bit_vector* bits_ = nullptr;
    std::size_t position_ = 0;
};

struct bit_vector::set_bit_range {
    set_bit_iterator first;
    set_bit_iterator last;
    set_bit_iterator begin() const { return first; }
    set_bit_iterator end() const { return last; }
};

// A non-owning window of whole words of a bit vector, passed by value. Bit k
// of the view is bit k mod 64 of word first_word() + k / 64.
class bit_vector_view {
public:
    using word_type = bit_vector::word_type;

    bit_vector_view() noexcept = default;
    bit_vector_view(bit_vector* bits, std::size_t first_word, std::size_t word_count, std::size_t nbits) noexcept;

    [[nodiscard]] bit_vector* vector() const noexcept { return bits_; }
    [[nodiscard]] std::size_t first_word() const noexcept { return first_word_; }
    [[nodiscard]] std::size_t word_count() const noexcept { return word_count_; }
    // Bits used in the last word (1..64; 0 for an empty view).
    [[nodiscard]] unsigned last_word_bits() const noexcept { return last_word_bits_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] word_type* words() const noexcept { return bits_->data() + first_word_; }

    [[nodiscard]] bool test(std::size_t k) const noexcept
    {
        return (words()[k / bit_vector::word_bits] >> (k % bit_vector::word_bits)) & 1U;
    }
    void set(std::size_t k) const noexcept
    {
        words()[k / bit_vector::word_bits] |= word_type{1} << (k % bit_vector::word_bits);
    }
    void reset(std::size_t k) const noexcept
    {
        words()[k / bit_vector::word_bits] &= ~(word_type{1} << (k % bit_vector::word_bits));
    }
    void set(std::size_t k, bool value) const noexcept { value ? set(k) : reset(k); }

private:
    bit_vector* bits_ = nullptr;
    std::size_t first_word_ = 0;
    std::size_t word_count_ = 0;
    unsigned last_word_bits_ = 0;
    std::size_t size_ = 0;
};

} // namespace icm
