#include "icm/roaring.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <roaring/containers/array.h>
#include <roaring/containers/bitset.h>
#include <roaring/roaring.h>
#include <roaring/roaring_array.h>

#include "base/cpu_features.hpp"
#include "icm/exception.hpp"

namespace icm {

namespace impl {

roaring32::roaring32() : bitmap_(roaring_bitmap_create())
{
    if (bitmap_ == nullptr) {
        throw std::bad_alloc();
    }
}

roaring32::roaring32(const roaring32& other) : bitmap_(roaring_bitmap_create())
{
    if (bitmap_ == nullptr || !roaring_bitmap_overwrite(bitmap_, other.bitmap_)) {
        if (bitmap_ != nullptr) {
            roaring_bitmap_free(bitmap_);
        }
        throw std::runtime_error("failed roaring_bitmap_overwrite in constructor");
    }
}

roaring32::roaring32(roaring32&& other) noexcept : bitmap_(other.bitmap_)
{
    other.bitmap_ = nullptr;
}

roaring32& roaring32::operator=(const roaring32& other)
{
    if (this != &other) {
        if (bitmap_ == nullptr) {
            bitmap_ = roaring_bitmap_create();
        }
        if (bitmap_ == nullptr || !roaring_bitmap_overwrite(bitmap_, other.bitmap_)) {
            throw exception("failed memory alloc in assignment");
        }
    }
    return *this;
}

roaring32& roaring32::operator=(roaring32&& other) noexcept
{
    if (this != &other) {
        if (bitmap_ != nullptr) {
            roaring_bitmap_free(bitmap_);
        }
        bitmap_ = other.bitmap_;
        other.bitmap_ = nullptr;
    }
    return *this;
}

roaring32::~roaring32()
{
    if (bitmap_ != nullptr) {
        roaring_bitmap_free(bitmap_);
    }
}

} // namespace impl

namespace {

constexpr std::uint32_t high(std::uint64_t value) noexcept
{
    return static_cast<std::uint32_t>(value >> 32);
}

constexpr std::uint32_t low(std::uint64_t value) noexcept
{
    return static_cast<std::uint32_t>(value);
}

// Bits [at, at + 64) of `words` as one word; bits outside the words read 0.
std::uint64_t bits_at(std::span<const std::uint64_t> words, std::int64_t at) noexcept
{
    const auto total = static_cast<std::int64_t>(words.size()) * 64;
    if (at <= -64 || at >= total) {
        return 0;
    }
    if (at < 0) {
        return words[0] << static_cast<unsigned>(-at);
    }
    const auto word = static_cast<std::size_t>(at / 64);
    const auto shift = static_cast<unsigned>(at % 64);
    if (shift == 0) {
        return words[word];
    }
    const std::uint64_t next = word + 1 < words.size() ? words[word + 1] : 0;
    return (words[word] >> shift) | (next << (64 - shift));
}

// The number of set bits of a word. The baseline target has no popcnt
// instruction, so std::popcount is a library call per word; this is the
// same count done inline.
constexpr std::uint32_t count_bits(std::uint64_t x) noexcept
{
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

static_assert(count_bits(0) == 0 && count_bits(~std::uint64_t{0}) == 64 && count_bits(0x8000000000000001ULL) == 2);

__attribute__((target("popcnt"))) std::uint32_t count_words_popcnt(const std::uint64_t* words,
                                                                   std::size_t count) noexcept
{
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < count; ++w) {
        total += static_cast<std::uint32_t>(__builtin_popcountll(words[w]));
    }
    return total;
}

// The set bits of `count` words: with the popcnt instruction where the
// processor has it, else through count_bits.
std::uint32_t count_words(const std::uint64_t* words, std::size_t count) noexcept
{
    static const bool has_popcnt = __builtin_cpu_supports("popcnt") != 0;
    if (has_popcnt) {
        return count_words_popcnt(words, count);
    }
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < count; ++w) {
        total += count_bits(words[w]);
    }
    return total;
}

// Whether each of `count` values exceeds the one before it.
bool strictly_ascending_baseline(const std::uint32_t* v, std::size_t count) noexcept
{
    for (std::size_t i = 1; i < count; ++i) {
        if (v[i] <= v[i - 1]) {
            return false;
        }
    }
    return true;
}

// The same, eight values at a time, where the processor has AVX2. Values
// are compared unsigned: max(a, b) == a exactly when a >= b.
__attribute__((target("avx2"))) bool strictly_ascending_avx2(const std::uint32_t* v, std::size_t count) noexcept
{
    std::size_t i = 0;
    for (; i + 9 <= count; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 1));
        // Lanes where a >= next: a descent or a repeat.
        const __m256i falls = _mm256_cmpeq_epi32(_mm256_max_epu32(a, next), a);
        if (!_mm256_testz_si256(falls, falls)) {
            return false;
        }
    }
    return strictly_ascending_baseline(v + i, count - i);
}

bool strictly_ascending(std::span<const std::uint32_t> values) noexcept
{
    const bool has_avx2 = base::cpu_features().avx2;
    return has_avx2 ? strictly_ascending_avx2(values.data(), values.size())
                    : strictly_ascending_baseline(values.data(), values.size());
}

// out[i] = the low 16 bits of v[i].
void low_halves_baseline(const std::uint32_t* v, std::size_t count, std::uint16_t* out) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint16_t>(v[i]);
    }
}

// The same, sixteen values at a time, where the processor has AVX2: the
// masked halves pack without saturating, lane by lane, and the lanes'
// quarters are then put back in order.
__attribute__((target("avx2"))) void low_halves_avx2(const std::uint32_t* v, std::size_t count,
                                                     std::uint16_t* out) noexcept
{
    const __m256i mask = _mm256_set1_epi32(0xFFFF);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), mask);
        const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 8)), mask);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    low_halves_baseline(v + i, count - i, out + i);
}

void low_halves(const std::uint32_t* v, std::size_t count, std::uint16_t* out) noexcept
{
    const bool has_avx2 = base::cpu_features().avx2;
    if (has_avx2) {
        low_halves_avx2(v, count, out);
    } else {
        low_halves_baseline(v, count, out);
    }
}

// A bitmap of 2^32 values built window by window in CRoaring's own layout:
// each window (the values sharing their high 16 bits, added in ascending
// key order) becomes one container, sorted 16-bit values up to 4096
// members, 1024 words above, written once where the bitmap keeps it.
class direct_builder {
public:
    static constexpr std::uint32_t array_limit = 4096;
    static constexpr std::size_t window_words = 1024;

    direct_builder() : bitmap_(roaring_bitmap_create())
    {
        if (bitmap_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    direct_builder(const direct_builder&) = delete;
    direct_builder& operator=(const direct_builder&) = delete;
    ~direct_builder()
    {
        if (bitmap_ != nullptr) {
            roaring_bitmap_free(bitmap_);
        }
    }

    // A window given by its words (bit i is bit i % 64 of word i / 64).
    void add_window(std::uint16_t key, const std::uint64_t* window)
    {
        std::uint8_t type = 0;
        if (void* container = make_container(window, type)) {
            append(key, container, type);
        }
    }

    // The container of a window given by its words, null when no bit is
    // set; the caller owns it.
    static void* make_container(const std::uint64_t* window, std::uint8_t& type)
    {
        const std::uint32_t count = count_words(window, window_words);
        if (count == 0) {
            return nullptr;
        }
        if (count > array_limit) {
            // Every word is copied in: the storage need not be cleared first.
            bitset_container_t* bits = new_unset_bitset();
            std::memcpy(bits->array, window, window_words * sizeof(std::uint64_t));
            bits->cardinality = static_cast<std::int32_t>(count);
            type = BITSET_CONTAINER_TYPE_CODE;
            return bits;
        }
        type = ARRAY_CONTAINER_TYPE_CODE;
        return list_window(window, count);
    }

    // The members of a window given by its words, `count` of them (at most
    // array_limit), as an array container the caller owns.
    static array_container_t* list_window(const std::uint64_t* window, std::uint32_t count)
    {
        array_container_t* values = new_array(count);
        std::uint16_t* out = values->array;
        for (std::size_t w = 0; w < window_words; ++w) {
            for (std::uint64_t word = window[w]; word != 0; word &= word - 1) {
                *out++ = static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
            }
        }
        values->cardinality = static_cast<std::int32_t>(count);
        return values;
    }

    // A bitset container whose words are left as the allocator gives them,
    // for a caller that writes every one; allocated as the library's own
    // bitsets are (malloc for the header, posix_memalign for the words), so
    // that bitset_container_free releases it.
    static bitset_container_t* new_unset_bitset()
    {
        std::uint64_t* words = new_unset_words();
        bitset_container_t* bits = nullptr;
        try {
            bits = new_bitset_header();
        } catch (...) {
            std::free(words);
            throw;
        }
        bits->array = words;
        return bits;
    }

    // The two allocations of a bitset container, apart: the header, with no
    // words yet, and the words, not cleared.
    static bitset_container_t* new_bitset_header()
    {
        auto* bits = static_cast<bitset_container_t*>(std::malloc(sizeof(bitset_container_t)));
        if (bits == nullptr) {
            throw std::bad_alloc();
        }
        bits->array = nullptr;
        bits->cardinality = 0;
        return bits;
    }

    static std::uint64_t* new_unset_words()
    {
        void* words = nullptr;
        if (posix_memalign(&words, 64, window_words * sizeof(std::uint64_t)) != 0) {
            throw std::bad_alloc();
        }
        return static_cast<std::uint64_t*>(words);
    }

    static void free_container(void* container, std::uint8_t type) noexcept
    {
        if (type == BITSET_CONTAINER_TYPE_CODE) {
            bitset_container_free(static_cast<bitset_container_t*>(container));
        } else {
            array_container_free(static_cast<array_container_t*>(container));
        }
    }

    // Appends a container made elsewhere, owned from here on (freed when it
    // cannot be taken).
    void adopt(std::uint16_t key, void* container, std::uint8_t type) { append(key, container, type); }

    // A window given by its members: `count` strictly ascending values of
    // [first, last), whose low 16 bits are taken.
    template <typename It>
    void add_values(std::uint16_t key, It first, std::uint32_t count)
    {
        if (count == 0) {
            return;
        }
        if (count > array_limit) {
            bitset_container_t* bits = new_bitset();
            for (std::uint32_t i = 0; i < count; ++i, ++first) {
                const auto value = static_cast<std::uint16_t>(*first);
                bits->array[value >> 6] |= std::uint64_t{1} << (value & 63);
            }
            bits->cardinality = static_cast<std::int32_t>(count);
            append(key, bits, BITSET_CONTAINER_TYPE_CODE);
            return;
        }
        array_container_t* values = new_array(count);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*first)>, std::uint32_t> &&
                      std::contiguous_iterator<It>) {
            low_halves(std::to_address(first), count, values->array);
        } else {
            for (std::uint32_t i = 0; i < count; ++i, ++first) {
                values->array[i] = static_cast<std::uint16_t>(*first);
            }
        }
        values->cardinality = static_cast<std::int32_t>(count);
        append(key, values, ARRAY_CONTAINER_TYPE_CODE);
    }

    [[nodiscard]] bool empty() const noexcept { return bitmap_->high_low_container.size == 0; }

    // The bitmap of the windows added; the caller owns it.
    roaring_bitmap_t* build() noexcept { return std::exchange(bitmap_, nullptr); }

private:
    static array_container_t* new_array(std::uint32_t count)
    {
        array_container_t* values = array_container_create_given_capacity(static_cast<std::int32_t>(count));
        if (values == nullptr) {
            throw std::bad_alloc();
        }
        return values;
    }

    static bitset_container_t* new_bitset()
    {
        // Created with every bit clear.
        bitset_container_t* bits = bitset_container_create();
        if (bits == nullptr) {
            throw std::bad_alloc();
        }
        return bits;
    }

    void append(std::uint16_t key, void* container, std::uint8_t type)
    {
        roaring_array_t& windows = bitmap_->high_low_container;
        // Room first: the append itself does not report a list that could
        // not grow. A container the bitmap did not take is freed here.
        if (!extend_array(&windows, 1)) {
            free_container(container, type);
            throw std::bad_alloc();
        }
        ra_append(&windows, key, container, type);
    }

    roaring_bitmap_t* bitmap_;
};

} // namespace

namespace {

// Unites a bitmap built for bucket `key` into the buckets, taking it over
// when the bucket is new or empty.
void unite_built(roaring::bucket_map& buckets, std::uint32_t key, roaring_bitmap_t* built, bool copy_on_write)
{
    const auto it = buckets.find(key);
    if (it == buckets.end() || roaring_bitmap_is_empty(it->second.get())) {
        roaring_bitmap_set_copy_on_write(built, copy_on_write);
        impl::roaring32 adopted(built);
        if (it == buckets.end()) {
            buckets.emplace(key, std::move(adopted));
        } else {
            it->second = std::move(adopted);
        }
        return;
    }
    roaring_bitmap_or_inplace(it->second.get(), built);
    roaring_bitmap_free(built);
}

} // namespace

void roaring::add_bits(std::uint64_t first, std::span<const std::uint64_t> words)
{
    if (words.empty()) {
        return;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(words.size()) * 64;
    // The values run over [first, last], clamped to the 64-bit range.
    const std::uint64_t last = span - 1 > std::numeric_limits<std::uint64_t>::max() - first
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : first + (span - 1);
    std::vector<std::uint64_t> window(direct_builder::window_words);
    constexpr auto window_size = static_cast<std::int64_t>(direct_builder::window_words);
    std::uint64_t bucket = high(first);
    while (true) {
        direct_builder builder;
        const std::uint64_t bucket_base = bucket << 32;
        const std::uint32_t first_key = bucket == high(first) ? low(first) >> 16 : 0;
        const std::uint32_t last_key = bucket == high(last) ? low(last) >> 16 : 0xFFFF;
        for (std::uint32_t key = first_key; key <= last_key; ++key) {
            const std::uint64_t window_base = bucket_base | (std::uint64_t{key} << 16);
            // The word offset of the window's first value in `words`; the
            // distance fits: both lie within 2^64 of each other and within
            // 64 * words.size() + 2^16 here.
            const std::int64_t at = window_base >= first ? static_cast<std::int64_t>(window_base - first)
                                                         : -static_cast<std::int64_t>(first - window_base);
            if (at % 64 == 0) {
                // Word-aligned: the window is a run of whole words, zero
                // where it lies outside `words`.
                const std::int64_t from = at / 64;
                const auto count = static_cast<std::int64_t>(words.size());
                const std::int64_t lo = std::clamp<std::int64_t>(-from, 0, window_size);
                const std::int64_t hi = std::clamp<std::int64_t>(count - from, lo, window_size);
                std::fill(window.begin(), window.begin() + lo, std::uint64_t{0});
                std::copy(words.begin() + (from + lo), words.begin() + (from + hi), window.begin() + lo);
                std::fill(window.begin() + hi, window.end(), std::uint64_t{0});
            } else {
                for (std::size_t w = 0; w < direct_builder::window_words; ++w) {
                    window[w] = bits_at(words, at + static_cast<std::int64_t>(w * 64));
                }
            }
            builder.add_window(static_cast<std::uint16_t>(key), window.data());
        }
        if (!builder.empty()) {
            unite_built(buckets_, static_cast<std::uint32_t>(bucket), builder.build(), copy_on_write_);
        }
        if (bucket == high(last)) {
            break;
        }
        ++bucket;
    }
}

roaring_window::roaring_window(std::uint64_t index, const std::uint64_t* bits) : index_(index)
{
    // type_ is set by the same call that makes the container.
    container_ = direct_builder::make_container(bits, type_);
}

roaring_window_words::~roaring_window_words()
{
    std::free(words_);
}

std::uint64_t* roaring_window_words::data()
{
    if (words_ == nullptr) {
        words_ = direct_builder::new_unset_words();
    }
    return words_;
}

roaring_window roaring_window_words::take(std::uint64_t index)
{
    const std::uint32_t count = count_words(data(), direct_builder::window_words);
    if (count == 0) {
        return roaring_window();
    }
    if (count > direct_builder::array_limit) {
        return take(index, count);
    }
    return roaring_window(index, direct_builder::list_window(words_, count), ARRAY_CONTAINER_TYPE_CODE);
}

roaring_window roaring_window_words::take(std::uint64_t index, std::uint32_t count)
{
    // A sparse window is listed into storage sized by its count: that count
    // is taken from the words themselves (the listing reads them all
    // anyway), so that no count given can make the listing overrun.
    if (count <= direct_builder::array_limit) {
        return take(index);
    }
    // The words become the window's as they are; the next window gets
    // storage of its own.
    bitset_container_t* bits = direct_builder::new_bitset_header();
    bits->array = std::exchange(words_, nullptr);
    bits->cardinality = static_cast<std::int32_t>(count);
    return roaring_window(index, bits, BITSET_CONTAINER_TYPE_CODE);
}

roaring_window::roaring_window(roaring_window&& other) noexcept
    : index_(other.index_)
    , container_(std::exchange(other.container_, nullptr))
    , type_(other.type_)
{
}

roaring_window& roaring_window::operator=(roaring_window&& other) noexcept
{
    if (this != &other) {
        release();
        index_ = other.index_;
        container_ = std::exchange(other.container_, nullptr);
        type_ = other.type_;
    }
    return *this;
}

roaring_window::~roaring_window()
{
    release();
}

void roaring_window::release() noexcept
{
    if (container_ != nullptr) {
        direct_builder::free_container(std::exchange(container_, nullptr), type_);
    }
}

void roaring::add_windows(std::span<roaring_window> windows)
{
    std::size_t first = 0;
    while (first < windows.size()) {
        // The windows of one bucket (values sharing their high 32 bits).
        const std::uint64_t bucket = windows[first].index() >> 16;
        std::size_t last = first;
        direct_builder builder;
        for (; last < windows.size() && windows[last].index() >> 16 == bucket; ++last) {
            roaring_window& w = windows[last];
            if (w.empty()) {
                continue;
            }
            builder.adopt(static_cast<std::uint16_t>(w.index() & 0xFFFF), std::exchange(w.container_, nullptr),
                          w.type_);
        }
        if (!builder.empty()) {
            unite_built(buckets_, static_cast<std::uint32_t>(bucket), builder.build(), copy_on_write_);
        }
        first = last;
    }
}

void roaring::add_sorted(std::uint32_t high_bits, std::span<const std::uint32_t> low_bits)
{
    if (low_bits.empty()) {
        return;
    }
    direct_builder builder;
    if (strictly_ascending(low_bits)) {
        // Strictly ascending, the common case: each window is the run of
        // values that share their high 16 bits, taken whole.
        auto first = low_bits.begin();
        while (first != low_bits.end()) {
            const std::uint32_t key = *first >> 16;
            const auto last =
                std::partition_point(first, low_bits.end(), [key](std::uint32_t v) { return v >> 16 == key; });
            builder.add_values(static_cast<std::uint16_t>(key), first, static_cast<std::uint32_t>(last - first));
            first = last;
        }
        unite_built(buckets_, high_bits, builder.build(), copy_on_write_);
        return;
    }
    if (!std::is_sorted(low_bits.begin(), low_bits.end())) {
        add_many(high_bits, low_bits);
        return;
    }
    std::vector<std::uint16_t> window;
    window.reserve(std::min<std::size_t>(low_bits.size(), std::size_t{1} << 16));
    std::size_t i = 0;
    while (i < low_bits.size()) {
        const std::uint32_t key = low_bits[i] >> 16;
        window.clear();
        for (; i < low_bits.size() && low_bits[i] >> 16 == key; ++i) {
            const auto value = static_cast<std::uint16_t>(low_bits[i]);
            if (window.empty() || window.back() != value) {
                window.push_back(value);
            }
        }
        builder.add_values(static_cast<std::uint16_t>(key), window.begin(), static_cast<std::uint32_t>(window.size()));
    }
    unite_built(buckets_, high_bits, builder.build(), copy_on_write_);
}

void roaring::add(std::uint64_t value)
{
    auto [it, inserted] = buckets_.try_emplace(high(value));
    if (inserted) {
        roaring_bitmap_set_copy_on_write(it->second.get(), copy_on_write_);
    }
    roaring_bitmap_add(it->second.get(), low(value));
}

void roaring::add_many(std::uint32_t high_bits, std::span<const std::uint32_t> low_bits)
{
    if (low_bits.empty()) {
        return;
    }
    auto [it, inserted] = buckets_.try_emplace(high_bits);
    if (inserted) {
        roaring_bitmap_set_copy_on_write(it->second.get(), copy_on_write_);
    }
    roaring_bitmap_add_many(it->second.get(), low_bits.size(), low_bits.data());
}

void roaring::add_range_closed(std::uint64_t first, std::uint64_t last)
{
    if (first > last) {
        return;
    }
    for (std::uint64_t h = high(first); h <= high(last); ++h) {
        const std::uint32_t lo = h == high(first) ? low(first) : 0;
        const std::uint32_t hi = h == high(last) ? low(last) : std::numeric_limits<std::uint32_t>::max();
        auto [it, inserted] = buckets_.try_emplace(static_cast<std::uint32_t>(h));
        if (inserted) {
            roaring_bitmap_set_copy_on_write(it->second.get(), copy_on_write_);
        }
        roaring_bitmap_add_range_closed(it->second.get(), lo, hi);
        if (h == std::numeric_limits<std::uint32_t>::max()) {
            break;
        }
    }
}

void roaring::remove(std::uint64_t value)
{
    auto it = buckets_.find(high(value));
    if (it == buckets_.end()) {
        return;
    }
    roaring_bitmap_remove(it->second.get(), low(value));
    if (roaring_bitmap_is_empty(it->second.get())) {
        buckets_.erase(it);
    }
}

bool roaring::contains(std::uint64_t value) const noexcept
{
    auto it = buckets_.find(high(value));
    return it != buckets_.end() && roaring_bitmap_contains(it->second.get(), low(value));
}

std::uint64_t roaring::cardinality() const
{
    std::uint64_t total = 0;
    for (const auto& [key, bitmap] : buckets_) {
        const std::uint64_t n = roaring_bitmap_get_cardinality(bitmap.get());
        if (n == (std::uint64_t{1} << 32) && buckets_.size() == (std::size_t{1} << 32)) {
            throw std::length_error("bitmap is full, cardinality is 2^64, unable to represent in a 64-bit integer");
        }
        total += n;
    }
    return total;
}

bool roaring::empty() const noexcept
{
    for (const auto& [key, bitmap] : buckets_) {
        if (!roaring_bitmap_is_empty(bitmap.get())) {
            return false;
        }
    }
    return true;
}

std::uint64_t roaring::maximum() const noexcept
{
    for (auto it = buckets_.rbegin(); it != buckets_.rend(); ++it) {
        if (!roaring_bitmap_is_empty(it->second.get())) {
            return (std::uint64_t{it->first} << 32) | roaring_bitmap_maximum(it->second.get());
        }
    }
    return 0;
}

std::uint64_t roaring::minimum() const noexcept
{
    for (const auto& [key, bitmap] : buckets_) {
        if (!roaring_bitmap_is_empty(bitmap.get())) {
            return (std::uint64_t{key} << 32) | roaring_bitmap_minimum(bitmap.get());
        }
    }
    return std::numeric_limits<std::uint64_t>::max();
}

roaring& roaring::operator|=(const roaring& other)
{
    if (this == &other) {
        return *this;
    }
    for (const auto& [key, bitmap] : other.buckets_) {
        auto it = buckets_.find(key);
        if (it == buckets_.end()) {
            buckets_.emplace(key, bitmap);
        } else {
            roaring_bitmap_or_inplace(it->second.get(), bitmap.get());
        }
    }
    return *this;
}

roaring& roaring::operator&=(const roaring& other)
{
    if (this == &other) {
        return *this;
    }
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        auto match = other.buckets_.find(it->first);
        if (match == other.buckets_.end()) {
            it = buckets_.erase(it);
            continue;
        }
        roaring_bitmap_and_inplace(it->second.get(), match->second.get());
        if (roaring_bitmap_is_empty(it->second.get())) {
            it = buckets_.erase(it);
        } else {
            ++it;
        }
    }
    return *this;
}

void roaring::set_copy_on_write(bool value) noexcept
{
    copy_on_write_ = value;
    for (auto& [key, bitmap] : buckets_) {
        roaring_bitmap_set_copy_on_write(bitmap.get(), value);
    }
}

icm::vector<std::uint64_t> roaring::to_vector() const
{
    icm::vector<std::uint64_t> result;
    result.reserve(static_cast<std::size_t>(cardinality()));
    icm::vector<std::uint32_t> low;
    for (const auto& [key, bitmap] : buckets_) {
        low.resize(static_cast<std::size_t>(roaring_bitmap_get_cardinality(bitmap.get())));
        roaring_bitmap_to_uint32_array(bitmap.get(), low.data());
        const std::uint64_t high = static_cast<std::uint64_t>(key) << 32;
        for (const std::uint32_t value : low) {
            result.push_back(high | value);
        }
    }
    return result;
}

bool operator==(const roaring& a, const roaring& b) noexcept
{
    auto ia = a.buckets_.begin();
    auto ib = b.buckets_.begin();
    // Empty buckets do not count.
    while (true) {
        while (ia != a.buckets_.end() && roaring_bitmap_is_empty(ia->second.get())) {
            ++ia;
        }
        while (ib != b.buckets_.end() && roaring_bitmap_is_empty(ib->second.get())) {
            ++ib;
        }
        if (ia == a.buckets_.end() || ib == b.buckets_.end()) {
            return ia == a.buckets_.end() && ib == b.buckets_.end();
        }
        if (ia->first != ib->first || !roaring_bitmap_equals(ia->second.get(), ib->second.get())) {
            return false;
        }
        ++ia;
        ++ib;
    }
}

roaring::iterator roaring::begin() const
{
    iterator it;
    it.bucket_ = buckets_.begin();
    it.last_ = buckets_.end();
    it.settle();
    return it;
}

roaring::iterator roaring::end() const
{
    iterator it;
    it.bucket_ = buckets_.end();
    it.last_ = buckets_.end();
    return it;
}

void roaring::iterator::settle() noexcept
{
    // Stand on the smallest value of the first non-empty bucket from here.
    while (bucket_ != last_) {
        roaring_init_iterator(bucket_->second.get(), &inner_);
        if (inner_.has_value) {
            current_ = (std::uint64_t{bucket_->first} << 32) | inner_.current_value;
            return;
        }
        ++bucket_;
    }
}

roaring::iterator& roaring::iterator::operator++() noexcept
{
    if (roaring_advance_uint32_iterator(&inner_)) {
        current_ = (std::uint64_t{bucket_->first} << 32) | inner_.current_value;
        return *this;
    }
    ++bucket_;
    settle();
    return *this;
}

} // namespace icm
