#pragma once

// nd::array: the type-erased n-dimensional array value.
//
// Implementing a new array kind
// -----------------------------
// Write a plain class `Impl` (copyable and movable) and bind it with
// `nd::array::make_holder<Impl>(ndim, dtype, flags, ctor args...)`; the maker
// stores the bound holder inline (mode 2) when `concrete_holder_<Impl>` fits in
// the 24 storage bytes (Impl's members take at most 16 bytes), otherwise in one
// make-shared block (mode 3) that copies of the array share.
//
// Every Impl defines these const members:
//   icm::shape shape() const;
//   template <typename U> U raw(std::uint64_t i) const;  // element i read at the width of U
//                          // (std::uint8_t to std::uint64_t), the flat row-major
//                          // index counted in elements of that width
//   nd::array subscript(std::uint64_t i) const;    // sub-array along the first dimension
// The holder's raw_u8..raw_u64 call raw at their width. A kind that defines
// raw in a source file instantiates it there with ND_RAW_READS(kind).
// and may define any of these const members; a missing one keeps the default
// of nd::array::holder_, which throws nd::invalid_operation with
// "<signature> method is not implemented for this array." (dict_at throws
// "Can't convert array value to dict."):
//   std::span<const std::uint8_t> data() const;
//   nd::dict dict_at(std::uint64_t i) const;
//   nd::iterator begin() const;  nd::iterator end() const;   // both or neither
//   nd::array range(std::uint64_t start, std::uint64_t stop) const;
//   nd::array eval() const;
//   void copy_data(std::span<std::uint8_t> destination) const;
//   template <typename V> nd::array stride(icm::index_mapping_t<V>&& m) const;
//   void nonzero(icm::bit_vector_view bits) const;
// Without begin(), nd::array::begin() falls back to an iterator that reads
// through operator[]. Indices are not checked by nd::array; a kind checks
// them itself where its contract requires it (nd::normalize_index helps).
//
// Flags (array::flag_*): 0x01 dynamic shape, 0x02 contiguous (data() returns
// every element), 0x04 lazy (holder's eval() materialises), 0x08 with 0x04,
// 0x10 holder implements stride, 0x20 null value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "icm/shape.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/iterator.hpp"

namespace icm {
template <typename V>
class index_mapping_t;
class bit_vector_view;
} // namespace icm

namespace nd {

class dict;

namespace impl {
// Numeric element types that a scalar can be stored inline for.
template <typename T>
concept inline_scalar =
    std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int8_t> ||
    std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, base::half> ||
    std::is_same_v<T, base::bfloat16> || std::is_same_v<T, __int128>;
} // namespace impl

class array {
public:
    class holder_;
    template <typename Impl>
    class concrete_holder_;

    enum class storage_mode : std::uint8_t {
        null = 0,
        inline_value = 1,
        inline_holder = 2,
        shared_holder = 3,
    };

    static constexpr std::uint8_t flag_dynamic_shape = 0x01;
    static constexpr std::uint8_t flag_contiguous = 0x02;
    static constexpr std::uint8_t flag_lazy = 0x04;
    static constexpr std::uint8_t flag_lazy_copy = 0x08;
    static constexpr std::uint8_t flag_holder_stride = 0x10;
    static constexpr std::uint8_t flag_null_value = 0x20;

    static constexpr std::size_t storage_size = 24;
    static constexpr std::size_t max_inline_bytes = 23;

    // The null array: no contents, ndim 0, dtype unknown, flags 0.
    array() noexcept { std::memset(storage_, 0, storage_size); }

    // An inline scalar of the element type's dtype (ndim 0, flags 0x02).
    template <impl::inline_scalar T>
    explicit array(T value) noexcept : array()
    {
        set_inline(dtype_of_v<T>, &value, sizeof(T));
    }

    // An inline value of up to 23 bytes (numeric scalar bytes, or the
    // characters of a string); longer values throw nd::invalid_operation.
    static array inline_value(nd::dtype d, std::span<const std::uint8_t> bytes);
    static array inline_value(nd::dtype d, std::string_view bytes);

    // Binds Impl (see the top of this file) and stores it inline when its
    // concrete holder fits, else in one shared block.
    template <typename Impl, typename... Args>
    static array make_holder(std::uint8_t ndim, nd::dtype d, std::uint8_t flags, Args&&... args);

    // The number of dimensions recorded for a shape: its extent count.
    static std::uint8_t ndim_of(const icm::shape& s) noexcept { return static_cast<std::uint8_t>(s.size()); }

    array(const array& other);
    // The source is left null.
    array(array&& other) noexcept;
    array& operator=(const array& other);
    array& operator=(array&& other) noexcept;
    ~array() { release(); }

    [[nodiscard]] nd::dtype dtype() const noexcept { return dtype_; }
    [[nodiscard]] std::uint8_t ndim() const noexcept { return ndim_; }
    [[nodiscard]] std::uint8_t flags() const noexcept { return flags_; }
    [[nodiscard]] storage_mode mode() const noexcept { return mode_; }

    [[nodiscard]] bool is_null() const noexcept { return mode_ == storage_mode::null; }
    [[nodiscard]] bool is_dynamic() const noexcept { return (flags_ & flag_dynamic_shape) != 0; }
    [[nodiscard]] bool is_contiguous() const noexcept { return (flags_ & flag_contiguous) != 0; }
    [[nodiscard]] bool is_lazy() const noexcept { return (flags_ & flag_lazy) != 0; }
    [[nodiscard]] bool is_null_value() const noexcept { return (flags_ & flag_null_value) != 0; }

    // The holder of modes 2 and 3; null for modes 0 and 1.
    [[nodiscard]] const holder_* holder() const noexcept;
    // Users of a shared (mode 3) implementation; 0 for the other modes.
    [[nodiscard]] long use_count() const noexcept;

    // "Null array" for mode 0; the empty shape for inline values.
    [[nodiscard]] icm::shape shape() const;
    // The raw element bytes; "Null array" for mode 0.
    [[nodiscard]] std::span<const std::uint8_t> data() const;
    // data() read as elements of T (the dtype is not consulted).
    template <typename T>
    [[nodiscard]] std::span<const T> typed_data() const
    {
        const auto bytes = data();
        return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
    }

    // Raw element reads at a flat element index counted in that width; the
    // array must not be null. No bounds check.
    [[nodiscard]] std::uint8_t raw_u8(std::uint64_t i) const;
    [[nodiscard]] std::uint16_t raw_u16(std::uint64_t i) const;
    [[nodiscard]] std::uint32_t raw_u32(std::uint64_t i) const;
    [[nodiscard]] std::uint64_t raw_u64(std::uint64_t i) const;
    // The raw read of U's width (std::uint8_t to std::uint64_t).
    template <typename U>
    [[nodiscard]] U raw(std::uint64_t i) const
    {
        if constexpr (std::is_same_v<U, std::uint8_t>) {
            return raw_u8(i);
        } else if constexpr (std::is_same_v<U, std::uint16_t>) {
            return raw_u16(i);
        } else if constexpr (std::is_same_v<U, std::uint32_t>) {
            return raw_u32(i);
        } else {
            static_assert(std::is_same_v<U, std::uint64_t>, "raw reads are unsigned of 1, 2, 4 or 8 bytes");
            return raw_u64(i);
        }
    }

    // Iteration along the first dimension. A kind without its own iterator is
    // walked through operator[]; such an iterator must not outlive the array.
    [[nodiscard]] iterator begin() const;
    [[nodiscard]] iterator end() const;

    // The sub-array at index i along the first dimension.
    [[nodiscard]] array operator[](std::uint64_t i) const;

    // The first extent (row count). 0 for the dynamic-shape marker.
    [[nodiscard]] std::uint64_t size() const;
    // The number of scalar elements of the whole array.
    [[nodiscard]] std::uint64_t volume() const;
    [[nodiscard]] std::uint64_t element_count() const { return volume(); }
    // True when the array has no elements.
    [[nodiscard]] bool empty() const;

    // Flat element i converted to T; T is a numeric element type or nd::dict.
    template <typename T>
    [[nodiscard]] T value(std::uint64_t i) const;

private:
    void set_inline(nd::dtype d, const void* bytes, std::size_t length) noexcept;
    void copy_from(const array& other);
    void move_from(array& other) noexcept;
    void release() noexcept;
    [[nodiscard]] const holder_& checked_holder() const;
    template <typename T>
    [[nodiscard]] T numeric_value(std::uint64_t i) const;

    using shared_holder_ptr = std::shared_ptr<const holder_>;
    [[nodiscard]] shared_holder_ptr& shared_ptr_storage() noexcept
    {
        return *std::launder(reinterpret_cast<shared_holder_ptr*>(storage_));
    }
    [[nodiscard]] const shared_holder_ptr& shared_ptr_storage() const noexcept
    {
        return *std::launder(reinterpret_cast<const shared_holder_ptr*>(storage_));
    }

    alignas(8) std::byte storage_[storage_size];
    std::uint8_t ndim_ = 0;
    nd::dtype dtype_ = nd::dtype::unknown;
    storage_mode mode_ = storage_mode::null;
    std::uint8_t flags_ = 0;
};

static_assert(sizeof(array) == 32);

// The interface every array kind is bound to. Slot order: copy_into,
// move_into, destroy, destroy_and_free, shape, data, raw_u8, raw_u16, raw_u32,
// raw_u64, dict_at, begin, end, subscript, range, eval, copy_data,
// stride(long), stride(int), nonzero. The non-pure slots are the defaults,
// which throw nd::invalid_operation.
class array::holder_ {
public:
    holder_() = default;
    holder_(const holder_&) = delete;
    holder_& operator=(const holder_&) = delete;

    // Constructs a copy of this holder in another array's 24 storage bytes.
    virtual void copy_into(void* storage) const = 0;
    // Move-constructs this holder there; this one may then only be destroyed.
    virtual void move_into(void* storage) noexcept = 0;
    virtual void destroy() noexcept = 0;
    virtual void destroy_and_free() noexcept = 0;
    virtual icm::shape shape() const = 0;
    virtual std::span<const std::uint8_t> data() const;
    virtual std::uint8_t raw_u8(std::uint64_t i) const = 0;
    virtual std::uint16_t raw_u16(std::uint64_t i) const = 0;
    virtual std::uint32_t raw_u32(std::uint64_t i) const = 0;
    virtual std::uint64_t raw_u64(std::uint64_t i) const = 0;
    virtual nd::dict dict_at(std::uint64_t i) const;
    virtual iterator begin() const;
    virtual iterator end() const;
    virtual array subscript(std::uint64_t i) const = 0;
    virtual array range(std::uint64_t start, std::uint64_t stop) const;
    virtual array eval() const;
    virtual void copy_data(std::span<std::uint8_t> destination) const;
    virtual array stride(icm::index_mapping_t<long>&& mapping) const;
    virtual array stride(icm::index_mapping_t<int>&& mapping) const;
    virtual void nonzero(icm::bit_vector_view bits) const;

protected:
    ~holder_() = default;
};

namespace impl {

// Detection of the optional members of an array kind.
template <typename Impl>
concept has_data = requires(const Impl& i) {
                       {
                           i.data()
                           } -> std::convertible_to<std::span<const std::uint8_t>>;
                   };
template <typename Impl>
concept has_dict_at = requires(const Impl& i, std::uint64_t k) { i.dict_at(k); };
template <typename Impl>
concept has_iteration = requires(const Impl& i) {
                            {
                                i.begin()
                                } -> std::same_as<iterator>;
                            {
                                i.end()
                                } -> std::same_as<iterator>;
                        };
template <typename Impl>
concept has_range = requires(const Impl& i, std::uint64_t a) {
                        {
                            i.range(a, a)
                            } -> std::same_as<array>;
                    };
template <typename Impl>
concept has_eval = requires(const Impl& i) {
                       {
                           i.eval()
                           } -> std::same_as<array>;
                   };
template <typename Impl>
concept has_copy_data = requires(const Impl& i, std::span<std::uint8_t> d) { i.copy_data(d); };
template <typename Impl, typename V>
concept has_stride = requires(const Impl& i, icm::index_mapping_t<V>&& m) {
                         {
                             i.stride(std::move(m))
                             } -> std::same_as<array>;
                     };
template <typename Impl>
concept has_nonzero = requires(const Impl& i, icm::bit_vector_view&& b) { i.nonzero(std::move(b)); };

// The concrete holder's implementation object and the slots every kind
// provides, plus the optional slots whose argument and result types are
// always complete here.
template <typename Impl>
class holder_core_ : public array::holder_ {
public:
    template <typename... Args>
    explicit holder_core_(std::in_place_t, Args&&... args) : impl_(std::forward<Args>(args)...)
    {
    }
    holder_core_(const holder_core_& other) : array::holder_(), impl_(other.impl_) {}
    holder_core_(holder_core_&& other) noexcept : array::holder_(), impl_(std::move(other.impl_)) {}

    icm::shape shape() const final { return impl_.shape(); }
    std::span<const std::uint8_t> data() const final
    {
        if constexpr (has_data<Impl>) {
            return impl_.data();
        } else {
            return array::holder_::data();
        }
    }
    std::uint8_t raw_u8(std::uint64_t i) const final { return impl_.template raw<std::uint8_t>(i); }
    std::uint16_t raw_u16(std::uint64_t i) const final { return impl_.template raw<std::uint16_t>(i); }
    std::uint32_t raw_u32(std::uint64_t i) const final { return impl_.template raw<std::uint32_t>(i); }
    std::uint64_t raw_u64(std::uint64_t i) const final { return impl_.template raw<std::uint64_t>(i); }
    iterator begin() const final
    {
        if constexpr (has_iteration<Impl>) {
            return impl_.begin();
        } else {
            return array::holder_::begin();
        }
    }
    iterator end() const final
    {
        if constexpr (has_iteration<Impl>) {
            return impl_.end();
        } else {
            return array::holder_::end();
        }
    }
    array subscript(std::uint64_t i) const final;
    array range(std::uint64_t start, std::uint64_t stop) const final;
    array eval() const final;
    void copy_data(std::span<std::uint8_t> destination) const final
    {
        if constexpr (has_copy_data<Impl>) {
            impl_.copy_data(destination);
        } else {
            array::holder_::copy_data(destination);
        }
    }
    array stride(icm::index_mapping_t<long>&& mapping) const final;
    array stride(icm::index_mapping_t<int>&& mapping) const final;

    [[nodiscard]] const Impl& impl() const noexcept { return impl_; }

protected:
    ~holder_core_() = default;
    Impl impl_;
};

// dict_at and nonzero are overridden only for kinds that define them, so
// that kinds without them need neither nd::dict nor icm::bit_vector_view.
template <typename Impl, bool = has_dict_at<Impl>>
class holder_dict_layer_ : public holder_core_<Impl> {
public:
    using holder_core_<Impl>::holder_core_;

protected:
    ~holder_dict_layer_() = default;
};

template <typename Impl>
class holder_dict_layer_<Impl, true> : public holder_core_<Impl> {
public:
    using holder_core_<Impl>::holder_core_;
    // The result type is spelled through Impl so that it is checked only
    // when a kind with dict_at is bound (nd::dict is complete there).
    decltype(std::declval<const Impl&>().dict_at(0)) dict_at(std::uint64_t i) const final
    {
        return this->impl_.dict_at(i);
    }

protected:
    ~holder_dict_layer_() = default;
};

template <typename Impl>
struct bit_vector_view_of {
    using type = icm::bit_vector_view;
};

template <typename Impl, bool = has_nonzero<Impl>>
class holder_nonzero_layer_ : public holder_dict_layer_<Impl> {
public:
    using holder_dict_layer_<Impl>::holder_dict_layer_;

protected:
    ~holder_nonzero_layer_() = default;
};

template <typename Impl>
class holder_nonzero_layer_<Impl, true> : public holder_dict_layer_<Impl> {
public:
    using holder_dict_layer_<Impl>::holder_dict_layer_;
    void nonzero(typename bit_vector_view_of<Impl>::type bits) const final { this->impl_.nonzero(std::move(bits)); }

protected:
    ~holder_nonzero_layer_() = default;
};

} // namespace impl

// Binds an implementation kind to holder_: each slot calls Impl's like-named
// member when Impl has one, and the default of holder_ otherwise.
template <typename Impl>
class array::concrete_holder_ final : public impl::holder_nonzero_layer_<Impl> {
    using base_type = impl::holder_nonzero_layer_<Impl>;

public:
    template <typename... Args>
    explicit concrete_holder_(std::in_place_t tag, Args&&... args) : base_type(tag, std::forward<Args>(args)...)
    {
    }
    concrete_holder_(const concrete_holder_&) = default;
    concrete_holder_(concrete_holder_&&) noexcept = default;
    ~concrete_holder_() = default;

    // Whether arrays of this kind keep the holder inside their storage.
    static constexpr bool fits_inline =
        sizeof(Impl) <= 16 && alignof(Impl) <= 8 && std::is_nothrow_move_constructible_v<Impl>;

    void copy_into(void* storage) const override { ::new (storage) concrete_holder_(*this); }
    void move_into(void* storage) noexcept override { ::new (storage) concrete_holder_(std::move(*this)); }
    void destroy() noexcept override { this->~concrete_holder_(); }
    void destroy_and_free() noexcept override { delete this; }
};

template <typename Impl>
array impl::holder_core_<Impl>::subscript(std::uint64_t i) const
{
    return impl_.subscript(i);
}

template <typename Impl>
array impl::holder_core_<Impl>::range(std::uint64_t start, std::uint64_t stop) const
{
    if constexpr (has_range<Impl>) {
        return impl_.range(start, stop);
    } else {
        return array::holder_::range(start, stop);
    }
}

template <typename Impl>
array impl::holder_core_<Impl>::eval() const
{
    if constexpr (has_eval<Impl>) {
        return impl_.eval();
    } else {
        return array::holder_::eval();
    }
}

template <typename Impl>
array impl::holder_core_<Impl>::stride(icm::index_mapping_t<long>&& mapping) const
{
    if constexpr (has_stride<Impl, long>) {
        return impl_.stride(std::move(mapping));
    } else {
        return array::holder_::stride(std::move(mapping));
    }
}

template <typename Impl>
array impl::holder_core_<Impl>::stride(icm::index_mapping_t<int>&& mapping) const
{
    if constexpr (has_stride<Impl, int>) {
        return impl_.stride(std::move(mapping));
    } else {
        return array::holder_::stride(std::move(mapping));
    }
}

template <typename Impl, typename... Args>
array array::make_holder(std::uint8_t ndim, nd::dtype d, std::uint8_t flags, Args&&... args)
{
    using holder_type = concrete_holder_<Impl>;
    array result;
    if constexpr (holder_type::fits_inline && sizeof(holder_type) <= storage_size && alignof(holder_type) <= 8) {
        ::new (static_cast<void*>(result.storage_)) holder_type(std::in_place, std::forward<Args>(args)...);
        result.mode_ = storage_mode::inline_holder;
    } else {
        ::new (static_cast<void*>(result.storage_))
            shared_holder_ptr(std::make_shared<holder_type>(std::in_place, std::forward<Args>(args)...));
        result.mode_ = storage_mode::shared_holder;
    }
    result.ndim_ = ndim;
    result.dtype_ = d;
    result.flags_ = flags;
    return result;
}

template <typename I>
array iterator::concrete_holder<I>::dereference() const
{
    return *it_;
}

template <typename I>
iterator iterator::make(I it)
{
    return from_holder(new concrete_holder<I>(std::move(it)));
}

// Instances of value<T> (defined with the array).
extern template bool array::value<bool>(std::uint64_t) const;
extern template std::uint8_t array::value<std::uint8_t>(std::uint64_t) const;
extern template std::uint16_t array::value<std::uint16_t>(std::uint64_t) const;
extern template std::uint32_t array::value<std::uint32_t>(std::uint64_t) const;
extern template std::uint64_t array::value<std::uint64_t>(std::uint64_t) const;
extern template std::int8_t array::value<std::int8_t>(std::uint64_t) const;
extern template std::int16_t array::value<std::int16_t>(std::uint64_t) const;
extern template std::int32_t array::value<std::int32_t>(std::uint64_t) const;
extern template std::int64_t array::value<std::int64_t>(std::uint64_t) const;
extern template __int128 array::value<__int128>(std::uint64_t) const;
extern template float array::value<float>(std::uint64_t) const;
extern template double array::value<double>(std::uint64_t) const;
extern template base::half array::value<base::half>(std::uint64_t) const;
extern template base::bfloat16 array::value<base::bfloat16>(std::uint64_t) const;
// Element i of an object array as a dictionary.
template <>
nd::dict array::value<nd::dict>(std::uint64_t i) const;

// Instantiates kind::raw at the four widths, in the source file that defines
// it (the holder calls them from every file that binds the kind).
#define ND_RAW_READS(...)                                                                                              \
    template std::uint8_t __VA_ARGS__::raw<std::uint8_t>(std::uint64_t) const;                                         \
    template std::uint16_t __VA_ARGS__::raw<std::uint16_t>(std::uint64_t) const;                                       \
    template std::uint32_t __VA_ARGS__::raw<std::uint32_t>(std::uint64_t) const;                                       \
    template std::uint64_t __VA_ARGS__::raw<std::uint64_t>(std::uint64_t) const

// i when 0 <= i < n, i + n when -n <= i < 0; otherwise std::out_of_range
// "Index {} is out of range. Allowed range is from {} to {}." (i, -n, n - 1).
std::int64_t normalize_index(std::int64_t i, std::int64_t n);

// Every refused stride operation ends here: throws nd::invalid_operation
// "stride(icm::index_mapping_t<V>&&) method is not implemented for this array.".
[[noreturn]] void throw_stride_not_implemented();

} // namespace nd
