#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace base {

// A sequence whose copies share their elements: a copy costs a few pointer
// copies whatever the length, and `push_back` on one copy leaves every other
// copy as it was. The elements sit in blocks of 32 under a tree of 32-way
// nodes; a full block and every node above it are never written again, so
// a push copies at most the one block it fills and, once every 32 pushes,
// the path of nodes down to the new block (a handful below four billion
// elements). Reading an element walks that path; iterators keep the block
// they stand in, so a walk over the sequence reads each block once.
//
// Like a `std::vector`, one copy may be read by many threads at once but
// written by one thread with no reader; different copies may be read and
// written on different threads freely, since no write reaches a block
// another copy can see.
template <typename T>
class persistent_vector {
    static constexpr unsigned bits = 5;
    static constexpr std::size_t width = std::size_t{1} << bits;
    static constexpr std::size_t mask = width - 1;

    // A leaf holds up to `width` values, an inner node up to `width`
    // children; never both.
    struct node {
        std::vector<std::shared_ptr<const node>> children;
        std::vector<T> values;
    };

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;

        reference operator*() const { return block()[index_ & mask]; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }

        const_iterator& operator++()
        {
            ++index_;
            return *this;
        }
        const_iterator operator++(int)
        {
            auto before = *this;
            ++index_;
            return before;
        }
        const_iterator& operator--()
        {
            --index_;
            return *this;
        }
        const_iterator operator--(int)
        {
            auto before = *this;
            --index_;
            return before;
        }
        const_iterator& operator+=(difference_type n)
        {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

    private:
        friend class persistent_vector;
        const_iterator(const persistent_vector* owner, std::size_t index) : owner_(owner), index_(index) {}

        // The block of the current index, looked up again only when the
        // index has left the one kept.
        const T* block() const
        {
            const std::size_t number = index_ >> bits;
            if (block_ == nullptr || number != block_number_) {
                block_ = owner_->block_of(index_);
                block_number_ = number;
            }
            return block_;
        }

        const persistent_vector* owner_ = nullptr;
        std::size_t index_ = 0;
        mutable const T* block_ = nullptr;
        mutable std::size_t block_number_ = 0;
    };
    using iterator = const_iterator;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;
    using reverse_iterator = const_reverse_iterator;

    persistent_vector() = default;
    persistent_vector(std::initializer_list<T> values)
    {
        for (const auto& v : values) {
            push_back(v);
        }
    }
    template <std::input_iterator It>
    persistent_vector(It first, It last)
    {
        for (; first != last; ++first) {
            push_back(*first);
        }
    }

    // A copy shares every block, the last one included: neither copy may
    // write into that block afterwards, so each copies it at its next push.
    persistent_vector(const persistent_vector& other)
        : root_(other.root_)
        , tail_(other.tail_)
        , size_(other.size_)
        , shift_(other.shift_)
    {
        other.owns_tail_.store(false, std::memory_order_relaxed);
    }
    persistent_vector& operator=(const persistent_vector& other)
    {
        if (this != &other) {
            root_ = other.root_;
            tail_ = other.tail_;
            size_ = other.size_;
            shift_ = other.shift_;
            owns_tail_.store(false, std::memory_order_relaxed);
            other.owns_tail_.store(false, std::memory_order_relaxed);
        }
        return *this;
    }
    persistent_vector(persistent_vector&& other) noexcept
        : root_(std::move(other.root_))
        , tail_(std::move(other.tail_))
        , size_(std::exchange(other.size_, 0))
        , shift_(std::exchange(other.shift_, 0))
        , owns_tail_(other.owns_tail_.exchange(false, std::memory_order_relaxed))
    {
    }
    persistent_vector& operator=(persistent_vector&& other) noexcept
    {
        if (this != &other) {
            root_ = std::move(other.root_);
            tail_ = std::move(other.tail_);
            size_ = std::exchange(other.size_, 0);
            shift_ = std::exchange(other.shift_, 0);
            owns_tail_.store(other.owns_tail_.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
        }
        return *this;
    }
    ~persistent_vector() = default;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    // `i` below `size()`.
    const T& operator[](std::size_t i) const { return block_of(i)[i & mask]; }
    const T& front() const { return (*this)[0]; }
    const T& back() const { return tail_->values.back(); }

    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size_); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    void push_back(T value)
    {
        if (tail_ && tail_->values.size() < width) {
            if (!owns_tail_.load(std::memory_order_relaxed)) {
                tail_ = std::make_shared<node>(copy_of_block(*tail_));
                owns_tail_.store(true, std::memory_order_relaxed);
            }
            tail_->values.push_back(std::move(value));
            ++size_;
            return;
        }
        if (tail_) {
            add_full_block(std::move(tail_));
        }
        auto fresh = std::make_shared<node>();
        fresh->values.reserve(width);
        fresh->values.push_back(std::move(value));
        tail_ = std::move(fresh);
        owns_tail_.store(true, std::memory_order_relaxed);
        ++size_;
    }

    // Replaces the element at `i` (below `size()`), copying the block that
    // holds it and the nodes above it unless the block is this copy's own.
    void set(std::size_t i, T value)
    {
        if (i >= tail_start()) {
            if (!owns_tail_.load(std::memory_order_relaxed)) {
                tail_ = std::make_shared<node>(copy_of_block(*tail_));
                owns_tail_.store(true, std::memory_order_relaxed);
            }
            tail_->values[i & mask] = std::move(value);
            return;
        }
        auto top = std::make_shared<node>(*root_);
        node* at = top.get();
        for (unsigned level = shift_; level > 0; level -= bits) {
            auto& slot = at->children[(i >> level) & mask];
            auto child = std::make_shared<node>(*slot);
            node* next = child.get();
            slot = std::move(child);
            at = next;
        }
        at->values[i & mask] = std::move(value);
        root_ = std::move(top);
    }

    // The first `n` elements (`n` at most `size()`) as a new sequence that
    // shares every full block before the `n`th element with this one and
    // copies only the block the cut falls in: a handful of node copies per
    // block, not one element copy each. Pushes to either afterwards leave
    // the other as it was.
    [[nodiscard]] persistent_vector prefix(std::size_t n) const
    {
        persistent_vector out;
        if (n == 0) {
            return out;
        }
        const std::size_t full = (n - 1) / width;
        for (std::size_t b = 0; b < full; ++b) {
            out.size_ += width;
            out.add_full_block(block_node(b * width));
        }
        const auto* last =
            n - 1 >= tail_start() ? static_cast<const node*>(tail_.get()) : block_node(full * width).get();
        auto cut = std::make_shared<node>();
        cut->values.reserve(width);
        cut->values.assign(last->values.begin(), last->values.begin() + static_cast<std::ptrdiff_t>(n - full * width));
        out.tail_ = std::move(cut);
        out.owns_tail_.store(true, std::memory_order_relaxed);
        out.size_ = n;
        return out;
    }

    friend bool operator==(const persistent_vector& a, const persistent_vector& b)
    {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i])) {
                return false;
            }
        }
        return true;
    }

private:
    static node copy_of_block(const node& block)
    {
        node copy;
        copy.values.reserve(width);
        copy.values.assign(block.values.begin(), block.values.end());
        return copy;
    }

    // The first index of the last block, which `tail_` holds.
    std::size_t tail_start() const noexcept { return (size_ - 1) & ~mask; }

    const T* block_of(std::size_t i) const
    {
        if (i >= tail_start()) {
            return tail_->values.data();
        }
        const node* at = root_.get();
        for (unsigned level = shift_; level > 0; level -= bits) {
            at = at->children[(i >> level) & mask].get();
        }
        return at->values.data();
    }

    // The full block under the tree that holds index `i` (below `tail_start()`).
    const std::shared_ptr<const node>& block_node(std::size_t i) const
    {
        const std::shared_ptr<const node>* at = &root_;
        for (unsigned level = shift_; level > 0; level -= bits) {
            at = &(*at)->children[(i >> level) & mask];
        }
        return *at;
    }

    // Hangs the full last block under the tree, copying the nodes on its
    // path; the tree grows a level when its root is full. The loop runs once
    // per level, so the depth is bounded by the index width, not the data.
    void add_full_block(std::shared_ptr<const node> block)
    {
        const std::size_t start = size_ - width;
        if (!root_) {
            root_ = std::move(block);
            shift_ = 0;
            return;
        }
        if ((start >> bits) >= (std::size_t{1} << shift_)) {
            auto grown = std::make_shared<node>();
            grown->children.push_back(std::move(root_));
            root_ = std::move(grown);
            shift_ += bits;
        }
        auto top = std::make_shared<node>(*root_);
        node* parent = top.get();
        for (unsigned level = shift_; level > bits; level -= bits) {
            const std::size_t slot = (start >> level) & mask;
            auto child = slot < parent->children.size() ? std::make_shared<node>(*parent->children[slot])
                                                        : std::make_shared<node>();
            node* next = child.get();
            if (slot < parent->children.size()) {
                parent->children[slot] = std::move(child);
            } else {
                parent->children.push_back(std::move(child));
            }
            parent = next;
        }
        parent->children.push_back(std::move(block));
        root_ = std::move(top);
    }

    // Full blocks, hung at depth `shift_ / bits`; empty while at most one
    // block is held.
    std::shared_ptr<const node> root_;
    // The last block, with 1 to `width` values; written in place only while
    // `owns_tail_` says no copy shares it.
    std::shared_ptr<node> tail_;
    std::size_t size_ = 0;
    unsigned shift_ = 0;
    mutable std::atomic<bool> owns_tail_ = false;
};

} // namespace base
