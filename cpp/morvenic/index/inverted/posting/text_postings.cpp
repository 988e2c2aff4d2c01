#include "morvenic/index/inverted/posting/text_postings.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/inverted/posting/chunk_hashmap.hpp"
#include "morvenic/index/inverted/posting/tokenize.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

namespace {

// A build nobody waits for queues each of its tasks behind the pool's
// other work, and cuts its rows into one range per two workers: the other
// half stays free for what its caller does next (taking those too delays
// the end of the query that started it by a few milliseconds), while the
// searches after it still find its map soon.
constexpr std::int32_t background_priority = std::numeric_limits<std::int32_t>::min();
// Below this many rows a range is not worth a task of its own.
constexpr std::int64_t min_range_rows = 2048;
// Each range's keys are gathered once more, so fewer ranges cost less
// gathering; two per worker still keep one worker held up elsewhere from
// holding up the build.
constexpr std::int64_t ranges_per_worker = 2;
// The keys are gathered in 2^share_bits shares by their hashes' top bits.
constexpr unsigned share_bits = 4;
constexpr std::size_t share_count = std::size_t{1} << share_bits;

std::size_t share_of(std::uint64_t hash) noexcept
{
    return static_cast<std::size_t>(hash >> (64 - share_bits));
}

std::uint64_t load64(const unsigned char* p) noexcept
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t load32(const unsigned char* p) noexcept
{
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The two halves of the 128-bit product folded together.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A key's hash, taken once per token of every row indexed: words are short,
// so a key of up to 16 bytes is read in four overlapping loads and mixed by
// two multiplications, never byte by byte. Both the top bits (the share)
// and the low bits (the slot) depend on every byte. Only this file's
// tables use it, so it may change with them.
inline std::uint64_t hash_of(std::string_view key) noexcept
{
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;
    constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const std::size_t n = key.size();
    std::uint64_t seed = k0 ^ n;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n <= 16) {
        if (n >= 4) {
            const std::size_t step = (n >> 3) << 2;
            a = (load32(p) << 32) | load32(p + step);
            b = (load32(p + n - 4) << 32) | load32(p + n - 4 - step);
        } else if (n > 0) {
            a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
        }
    } else {
        std::size_t left = n;
        while (left > 16) {
            seed = fold_multiply(load64(p) ^ k1, load64(p + 8) ^ seed);
            p += 16;
            left -= 16;
        }
        a = load64(p + left - 16);
        b = load64(p + left - 8);
    }
    return fold_multiply(k2 ^ n, fold_multiply(a ^ k1, b ^ seed));
}

// Whether two keys of `n` bytes each are equal; words are short, so up to 16
// bytes are compared in overlapping loads instead of through a call.
inline bool same_bytes(const char* x, const char* y, std::size_t n) noexcept
{
    const auto* a = reinterpret_cast<const unsigned char*>(x);
    const auto* b = reinterpret_cast<const unsigned char*>(y);
    if (n >= 8) {
        if (n > 16) {
            return std::memcmp(a, b, n) == 0;
        }
        return ((load64(a) ^ load64(b)) | (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
    }
    if (n >= 4) {
        return ((load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4))) == 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void too_many_keys()
{
    throw morvenic::exception("The texts hold more distinct tokens than an in-memory index can hold.");
}

// Keys in an open-addressing table over one bytes buffer; a key's id is its
// place in first-seen order.
class key_table {
public:
    struct key {
        std::uint64_t hash = 0;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        // What the tokenizing of a range counts per key, kept beside the key
        // so that a token touches one entry: its number of postings, and the
        // place of its last posting (none yet: the largest value).
        std::uint32_t postings = 0;
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    };

    key_table() : slots_(1024, 0) {}
    // `slots` is a power of two.
    explicit key_table(std::size_t slots) : slots_(slots, 0) {}

    // The id of `text`, added when new.
    std::uint32_t id_of(std::string_view text, std::uint64_t hash)
    {
        std::size_t at = static_cast<std::size_t>(hash) & (slots_.size() - 1);
        for (;;) {
            const std::uint32_t slot = slots_[at];
            if (slot == 0) {
                break;
            }
            const key& k = keys_[slot - 1];
            if (k.hash == hash && k.length == text.size() &&
                same_bytes(bytes_.data() + k.offset, text.data(), text.size())) {
                return slot - 1;
            }
            at = (at + 1) & (slots_.size() - 1);
        }
        if (keys_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
            too_many_keys();
        }
        const auto id = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(key{hash, bytes_.size(), static_cast<std::uint32_t>(text.size()), 0,
                            std::numeric_limits<std::uint64_t>::max()});
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        slots_[at] = id + 1;
        if (keys_.size() * 2 > slots_.size()) {
            grow();
        }
        return id;
    }

    // Whether `text` is one of the keys.
    [[nodiscard]] bool holds(std::string_view text, std::uint64_t hash) const noexcept
    {
        std::size_t at = static_cast<std::size_t>(hash) & (slots_.size() - 1);
        for (;;) {
            const std::uint32_t slot = slots_[at];
            if (slot == 0) {
                return false;
            }
            const key& k = keys_[slot - 1];
            if (k.hash == hash && k.length == text.size() &&
                same_bytes(bytes_.data() + k.offset, text.data(), text.size())) {
                return true;
            }
            at = (at + 1) & (slots_.size() - 1);
        }
    }

    [[nodiscard]] std::string_view text(const key& k) const noexcept { return {bytes_.data() + k.offset, k.length}; }
    [[nodiscard]] const icm::vector<key>& keys() const noexcept { return keys_; }
    [[nodiscard]] key& at(std::uint32_t id) noexcept { return keys_[id]; }
    [[nodiscard]] icm::vector<std::uint32_t>& slots() noexcept { return slots_; }
    [[nodiscard]] icm::vector<char>& bytes() noexcept { return bytes_; }

private:
    void grow()
    {
        icm::vector<std::uint32_t> larger(slots_.size() * 2, 0);
        for (std::uint32_t id = 0; id < keys_.size(); ++id) {
            std::size_t at = static_cast<std::size_t>(keys_[id].hash) & (larger.size() - 1);
            while (larger[at] != 0) {
                at = (at + 1) & (larger.size() - 1);
            }
            larger[at] = id + 1;
        }
        slots_ = std::move(larger);
    }

    // On the allocator of the posting lists, whose thread heaps grow in large
    // steps: the tokenizing tasks fill these side by side, and growing the C
    // library's heaps a few pages at a time makes the tasks queue on the
    // process's memory map.
    icm::vector<std::uint32_t> slots_;
    icm::vector<key> keys_;
    icm::vector<char> bytes_;
};

// One row's count of one key, in row order.
struct key_posting {
    std::uint32_t key = 0;
    posting entry;
};

// What the tokenizing of one range of rows gives.
struct range_keys {
    key_table table;
    icm::vector<key_posting> postings;
    // Per key, its number of postings; then, once the ranges are gathered,
    // the place of its first posting in its share, and once the shares are
    // laid out, in the result.
    icm::vector<std::uint64_t> places;
    // The keys' ids by share: those of share s at
    // [share_starts[s], share_starts[s + 1]).
    icm::vector<std::uint32_t> share_keys;
    std::array<std::uint32_t, share_count + 1> share_starts{};
};

// Sorts the range's key ids by share, ids ascending within each.
void sort_by_share(range_keys& range)
{
    const auto& keys = range.table.keys();
    std::array<std::uint32_t, share_count + 1> starts{};
    for (const auto& k : keys) {
        ++starts[share_of(k.hash) + 1];
    }
    for (std::size_t s = 0; s < share_count; ++s) {
        starts[s + 1] += starts[s];
    }
    range.share_starts = starts;
    range.share_keys.resize(keys.size());
    for (std::uint32_t id = 0; id < keys.size(); ++id) {
        range.share_keys[starts[share_of(keys[id].hash)]++] = id;
    }
}

// The only keys a build keeps, when there are more of them than a lookup
// of a few keys takes. Most tokens are told apart from them by their
// length alone; the rest are looked up by their hash.
class wanted_keys {
public:
    explicit wanted_keys(const std::vector<std::string>& keys)
        : table_(std::bit_ceil(std::max<std::size_t>(keys.size() * 2 + 2, 16)))
    {
        for (const auto& k : keys) {
            static_cast<void>(table_.id_of(k, hash_of(k)));
            lengths_ |= length_bit(k.size());
        }
    }

    [[nodiscard]] bool holds(std::string_view token) const noexcept
    {
        if ((lengths_ & length_bit(token.size())) == 0) {
            return false;
        }
        return table_.holds(token, hash_of(token));
    }

private:
    // One bit per length up to 62 bytes; the last bit stands for every
    // longer one.
    static std::uint64_t length_bit(std::size_t n) noexcept { return std::uint64_t{1} << std::min<std::size_t>(n, 63); }

    key_table table_;
    std::uint64_t lengths_ = 0;
};

struct range_task {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    nd::array values;
    std::shared_ptr<text_postings> result;
    bool whole = false;
    // None: every key.
    std::shared_ptr<const wanted_keys> only;
};

bool is_null_row(const nd::array& row)
{
    return row.is_null() || row.is_null_value();
}

// Rows whose texts are viewed in place at a time: a bounded buffer of
// views, whatever the range's length.
constexpr std::int64_t viewed_rows = 1024;

// Calls row(i, text) with the text of every row i in [begin, end) that is
// not null, in row order. The texts are viewed in place where the values'
// kind can give them; otherwise (or for a run of rows it cannot answer)
// each row is read as an array.
template <typename Row>
void for_each_text(const nd::array& values, std::int64_t begin, std::int64_t end, Row&& row)
{
    const std::int64_t buffered = std::min(viewed_rows, std::max<std::int64_t>(end - begin, 0));
    std::vector<std::string_view> texts(static_cast<std::size_t>(buffered));
    const auto missing = std::make_unique<bool[]>(static_cast<std::size_t>(buffered));
    for (std::int64_t first = begin; first < end; first += viewed_rows) {
        const std::int64_t n = std::min(viewed_rows, end - first);
        if (nd::text_rows(values, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(n), texts.data(),
                          missing.get())) {
            for (std::int64_t k = 0; k < n; ++k) {
                if (!missing[static_cast<std::size_t>(k)]) {
                    row(first + k, texts[static_cast<std::size_t>(k)]);
                }
            }
            continue;
        }
        for (std::int64_t i = first; i < first + n; ++i) {
            const nd::array value = nd::eval(values[static_cast<std::uint64_t>(i)]);
            if (is_null_row(value)) {
                continue;
            }
            const auto bytes = value.data();
            row(i, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
    }
}

range_keys index_range(const range_task& task)
{
    range_keys out;
    auto& lengths = task.result->document_lengths;
    std::string scratch;
    const auto index_row = [&](std::int64_t i, std::string_view text) {
        const auto position = static_cast<std::int32_t>(i);
        const std::uint64_t row_start = out.postings.size();
        std::int32_t count = 0;
        const auto add = [&](std::string_view token) {
            ++count;
            if (task.only && !task.only->holds(token)) {
                return;
            }
            const std::uint32_t id = out.table.id_of(token, hash_of(token));
            // A key repeated within a row counts up instead of adding a
            // posting.
            auto& k = out.table.at(id);
            if (k.last != std::numeric_limits<std::uint64_t>::max() && k.last >= row_start) {
                ++out.postings[k.last].entry.frequency;
                return;
            }
            k.last = out.postings.size();
            ++k.postings;
            out.postings.push_back(key_posting{id, posting{position, 1}});
        };
        if (task.whole) {
            add(text);
        } else {
            for_each_token(text, scratch, add);
        }
        lengths[static_cast<std::size_t>(i)] = count;
    };
    for_each_text(task.values, task.begin, task.end, index_row);
    out.places.reserve(out.table.keys().size());
    for (const auto& k : out.table.keys()) {
        out.places.push_back(k.postings);
    }
    sort_by_share(out);
    return out;
}

// A query's few keys, looked up in the rows without a table of the rows'
// tokens: a plain row (ASCII, its words parted as is_plain_text tells) is split
// sixteen bytes at a time into the starts of its tokens, which it counts,
// and only a start whose byte begins a key is compared with that key;
// any other row goes through for_each_token. Keys are indexed by their
// place in `keys`, which holds each at most once.
class few_keys {
public:
    static constexpr std::size_t most = 64;

    explicit few_keys(std::vector<std::string> distinct) : keys_(std::move(distinct))
    {
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            lengths_ |= length_bit(keys_[k].size());
            if (is_plain_token(keys_[k])) {
                const auto first = static_cast<unsigned char>(keys_[k][0]);
                if (starting_[first] == 0) {
                    firsts_.push_back(first);
                }
                starting_[first] |= std::uint64_t{1} << k;
            }
        }
    }

    [[nodiscard]] const std::vector<std::string>& keys() const noexcept { return keys_; }

    // The keys whose first byte a plain row's token starting with `c`
    // (folded to small letters) has.
    [[nodiscard]] std::uint64_t starting_with(unsigned char c) const noexcept { return starting_[c]; }

    // The distinct first bytes of the keys a plain row can hold.
    [[nodiscard]] const std::vector<unsigned char>& firsts() const noexcept { return firsts_; }

    // The place of `token` among the keys, or -1.
    [[nodiscard]] int find(std::string_view token) const noexcept
    {
        if ((lengths_ & length_bit(token.size())) == 0) {
            return -1;
        }
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            if (keys_[k].size() == token.size() && same_bytes(keys_[k].data(), token.data(), token.size())) {
                return static_cast<int>(k);
            }
        }
        return -1;
    }

private:
    static std::uint64_t length_bit(std::size_t n) noexcept { return std::uint64_t{1} << std::min<std::size_t>(n, 63); }

    // Whether a plain row can hold `key` as a token: small letters and
    // digits, with single hyphens between them. No other key is ever one
    // of a plain row's tokens.
    static bool is_plain_token(std::string_view key) noexcept
    {
        using tokenize_detail::capital_byte;
        using tokenize_detail::class_of;
        using tokenize_detail::word_byte;
        if (key.empty() || key.front() == '-' || key.back() == '-') {
            return false;
        }
        for (std::size_t i = 0; i < key.size(); ++i) {
            const unsigned char c = class_of(key[i]);
            const bool word = (c & word_byte) != 0 && (c & capital_byte) == 0;
            if (!word && !(key[i] == '-' && key[i - 1] != '-')) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::string> keys_;
    std::uint64_t lengths_ = 0;
    std::array<std::uint64_t, 256> starting_{};
    std::vector<unsigned char> firsts_;
};

// A plain row's byte folded to small letters.
inline unsigned char folded(char c) noexcept
{
    const auto b = static_cast<unsigned char>(c);
    return (tokenize_detail::class_of(c) & tokenize_detail::capital_byte) != 0 ? static_cast<unsigned char>(b | 0x20)
                                                                               : b;
}

// Whether the plain row's token that starts at `at` is `key` (a plain
// token): its bytes, folded, and nothing that continues the token after
// them (a letter or digit, or a hyphen followed by one).
inline bool plain_token_at(std::string_view text, std::size_t at, const std::string& key) noexcept
{
    using tokenize_detail::class_of;
    using tokenize_detail::word_byte;
    const std::size_t n = key.size();
    if (text.size() - at < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (folded(text[at + i]) != static_cast<unsigned char>(key[i])) {
            return false;
        }
    }
    const std::size_t end = at + n;
    if (end == text.size()) {
        return true;
    }
    if ((class_of(text[end]) & word_byte) != 0) {
        return false;
    }
    return !(text[end] == '-' && end + 1 < text.size() && (class_of(text[end + 1]) & word_byte) != 0);
}

// Bits of the bytes of the row's 16-byte block at `at`: letters and digits
// (`word`), hyphens (`hyphen`), mid marks (`mid`), bytes neither plain nor
// mid (`unplain`) and bytes that fold to the first byte of a key (`first`);
// bytes past the row are none of them. The last block of a row of 16 bytes
// or more is read as the row's last 16 bytes, never past it.
struct block_bits {
    unsigned word = 0;
    unsigned hyphen = 0;
    unsigned mid = 0;
    unsigned unplain = 0;
    unsigned first = 0;
};

inline block_bits block_classes(std::string_view text, std::size_t at, const few_keys& keys) noexcept
{
    const std::size_t left = text.size() - at;
    block_bits bits;
#if defined(__SSE2__)
    __m128i bytes;
    unsigned shift = 0;
    if (left >= 16) {
        bytes = tokenize_detail::load16(text.data() + at);
    } else if (text.size() >= 16) {
        bytes = tokenize_detail::load16(text.data() + text.size() - 16);
        shift = static_cast<unsigned>(16 - left);
    } else {
        alignas(16) char tail[16] = {};
        std::memcpy(tail, text.data() + at, left);
        bytes = tokenize_detail::load16(tail);
    }
    const unsigned valid = left >= 16 ? 0xFFFFu : (1u << left) - 1u;
    const auto bits_of = [&](__m128i mask) {
        return (static_cast<unsigned>(_mm_movemask_epi8(mask)) >> shift) & valid;
    };
    bits.word = bits_of(tokenize_detail::word_bytes_of(bytes));
    bits.hyphen = bits_of(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-')));
    bits.mid = bits_of(tokenize_detail::mid_bytes_of(bytes));
    bits.unplain = bits_of(tokenize_detail::unplain_bytes_of(bytes));
    // Capitals folded to small letters, compared with each key's first byte.
    const __m128i small =
        _mm_or_si128(bytes, _mm_and_si128(tokenize_detail::capital_bytes_of(bytes), _mm_set1_epi8(0x20)));
    __m128i starting = _mm_setzero_si128();
    for (const unsigned char c : keys.firsts()) {
        starting = _mm_or_si128(starting, _mm_cmpeq_epi8(small, _mm_set1_epi8(static_cast<char>(c))));
    }
    bits.first = bits_of(starting);
#else
    const std::size_t end = at + std::min<std::size_t>(left, 16);
    for (std::size_t i = at; i < end; ++i) {
        const unsigned bit = 1u << (i - at);
        const unsigned char c = tokenize_detail::class_of(text[i]);
        if ((c & tokenize_detail::word_byte) != 0) {
            bits.word |= bit;
        } else if (text[i] == '-') {
            bits.hyphen |= bit;
        } else if ((c & tokenize_detail::mid_byte) != 0) {
            bits.mid |= bit;
        } else if ((c & tokenize_detail::plain_byte) == 0) {
            bits.unplain |= bit;
        }
        if (keys.starting_with(folded(text[i])) != 0) {
            bits.first |= bit;
        }
    }
#endif
    return bits;
}

// The number of set bits of each byte value: counting a block's token
// starts through it is two loads, whatever the machine's instructions.
inline constexpr std::array<std::uint8_t, 256> bits_in_byte = [] {
    std::array<std::uint8_t, 256> bits{};
    for (unsigned v = 0; v < 256; ++v) {
        bits[v] = static_cast<std::uint8_t>(std::popcount(v));
    }
    return bits;
}();

// Counts the tokens of a plain row (one that tokenize_detail::is_plain_text
// accepts) and calls found(key) for every token that is one of the keys;
// -1 for any other row, whose tokens the word breaker must find (no key
// found yet is then told). A token starts at a letter or digit that
// follows neither another one nor a hyphen that follows one (such a hyphen
// joins the words around it).
template <typename Found>
std::int32_t scan_plain_row(std::string_view text, const few_keys& keys, std::vector<std::uint32_t>& starts_found,
                            Found&& found)
{
    std::int32_t count = 0;
    starts_found.clear();
    // The word and hyphen bits of the two bytes before the block.
    unsigned before_word = 0;
    unsigned before_hyphen = 0;
    for (std::size_t at = 0; at < text.size(); at += 16) {
        const block_bits bits = block_classes(text, at, keys);
        const unsigned word = bits.word;
        const unsigned hyphen = bits.hyphen;
        const unsigned word_1 = ((word << 1) | (before_word >> 1)) & 0xFFFFu;
        // A mid mark between two letters or digits joins them: the word
        // breaker splits such a row.
        const unsigned word_after = at + 16 < text.size() && tokenize_detail::is_word(text[at + 16]) ? 1u : 0u;
        if ((bits.unplain | (bits.mid & word_1 & ((word >> 1) | (word_after << 15)))) != 0) {
            return -1;
        }
        const unsigned word_2 = ((word << 2) | before_word) & 0xFFFFu;
        const unsigned hyphen_1 = ((hyphen << 1) | (before_hyphen >> 1)) & 0xFFFFu;
        unsigned starts = word & ~word_1 & ~(hyphen_1 & word_2);
        before_word = (word >> 14) & 3u;
        before_hyphen = (hyphen >> 14) & 3u;
        count += bits_in_byte[starts & 0xFFu] + bits_in_byte[starts >> 8];
        for (unsigned candidates = starts & bits.first; candidates != 0; candidates &= candidates - 1) {
            starts_found.push_back(static_cast<std::uint32_t>(at) +
                                   static_cast<std::uint32_t>(std::countr_zero(candidates)));
        }
    }
    // The row is plain: the tokens that start as a key does are compared.
    for (const auto start : starts_found) {
        std::uint64_t candidates = keys.starting_with(folded(text[start]));
        while (candidates != 0) {
            const auto k = static_cast<std::size_t>(std::countr_zero(candidates));
            candidates &= candidates - 1;
            if (plain_token_at(text, start, keys.keys()[k])) {
                found(k);
            }
        }
    }
    return count;
}

// Per key, the postings of a range's rows.
using range_finds = std::vector<icm::vector<posting>>;

// The rows of one lookup of a few keys, cut into chunks that its tasks
// claim one at a time in row order, so that a task held up elsewhere holds
// up one chunk, not a share of the rows fixed in advance.
struct few_keys_lookup {
    nd::array values;
    std::shared_ptr<text_postings> result;
    bool whole = false;
    std::shared_ptr<const few_keys> keys;
    std::int64_t rows = 0;
    std::int64_t chunk_rows = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    // Per chunk, what its rows hold of each key: written by the one task
    // that claimed the chunk, read once every task is done.
    std::vector<range_finds> finds;
};

// Looks the keys up in rows [begin, end), writing their document lengths.
range_finds find_in_range(const few_keys_lookup& lookup, std::int64_t begin, std::int64_t end)
{
    const few_keys& keys = *lookup.keys;
    range_finds out(keys.keys().size());
    auto& lengths = lookup.result->document_lengths;
    // Null rows are not visited: their length stays 0.
    std::fill(lengths.begin() + static_cast<std::ptrdiff_t>(begin), lengths.begin() + static_cast<std::ptrdiff_t>(end),
              0);
    // The row's count of each key, and the keys it holds in first-found
    // order.
    std::vector<std::int32_t> counts(keys.keys().size(), 0);
    std::vector<std::uint32_t> held;
    std::vector<std::uint32_t> starts;
    std::string scratch;
    const auto count_key = [&](std::size_t k) {
        if (counts[k]++ == 0) {
            held.push_back(static_cast<std::uint32_t>(k));
        }
    };
    const auto index_row = [&](std::int64_t i, std::string_view text) {
        std::int32_t count = 0;
        if (lookup.whole) {
            count = 1;
            if (const int k = keys.find(text); k >= 0) {
                count_key(static_cast<std::size_t>(k));
            }
        } else {
            count =
                text.size() <= static_cast<std::size_t>(INT32_MAX) ? scan_plain_row(text, keys, starts, count_key) : -1;
            if (count < 0) {
                count = 0;
                for_each_token(text, scratch, [&](std::string_view token) {
                    ++count;
                    if (const int k = keys.find(token); k >= 0) {
                        count_key(static_cast<std::size_t>(k));
                    }
                });
            }
        }
        lengths[static_cast<std::size_t>(i)] = count;
        for (const auto k : held) {
            out[k].push_back(posting{static_cast<std::int32_t>(i), counts[k]});
            counts[k] = 0;
        }
        held.clear();
    };
    for_each_text(lookup.values, begin, end, index_row);
    return out;
}

// Claims chunks of the lookup's rows until none is left.
bool find_in_chunks(few_keys_lookup& lookup)
{
    for (;;) {
        const std::int64_t chunk = lookup.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= lookup.chunks) {
            return true;
        }
        const std::int64_t begin = chunk * lookup.chunk_rows;
        lookup.finds[static_cast<std::size_t>(chunk)] =
            find_in_range(lookup, begin, std::min(lookup.rows, begin + lookup.chunk_rows));
    }
}

} // namespace

// Gathers the ranges' keys into the result, ranges in row order: one
// table of every key, each key's postings range after range, so that its
// rows stay ascending.
struct text_postings_builder {
    static void fill_statistics(text_postings& out)
    {
        fill_document_statistics(out.document_lengths, out.total_document_length, out.average_document_length);
    }

    static void make_shares(text_postings& out) { out.shares_.resize(share_count); }

    // Lays out the keys' postings found range by range, ranges in row
    // order: only the keys some row holds become keys of the result.
    static void place_finds(const std::vector<std::string>& keys, std::vector<range_finds>& ranges, text_postings& out)
    {
        make_shares(out);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            std::size_t total = 0;
            for (const auto& range : ranges) {
                total += range[k].size();
            }
            if (total == 0) {
                continue;
            }
            const std::uint64_t hash = hash_of(keys[k]);
            auto& share = out.shares_[share_of(hash)];
            share.entries.push_back(text_postings::key_entry{
                hash, share.keys.size(), static_cast<std::uint32_t>(keys[k].size()), share.postings.size(), total});
            share.keys.insert(share.keys.end(), keys[k].begin(), keys[k].end());
            share.postings.reserve(share.postings.size() + total);
            for (auto& range : ranges) {
                share.postings.insert(share.postings.end(), range[k].begin(), range[k].end());
                range[k] = {};
            }
        }
        for (auto& share : out.shares_) {
            share.slots.assign(std::bit_ceil(std::max<std::size_t>(share.entries.size() * 2 + 2, 4)), 0);
            for (std::uint32_t id = 0; id < share.entries.size(); ++id) {
                std::size_t at = static_cast<std::size_t>(share.entries[id].hash) & (share.slots.size() - 1);
                while (share.slots[at] != 0) {
                    at = (at + 1) & (share.slots.size() - 1);
                }
                share.slots[at] = id + 1;
            }
        }
        fill_statistics(out);
    }

    // Gathers share `share` of the ranges' keys into the result, ranges in
    // order, sizes the share's postings and turns each range's counts of
    // them into the places of their postings there. Shares touch disjoint
    // keys of each range, so they may be gathered side by side.
    static bool gather_share(std::vector<range_keys>& ranges, std::size_t share, text_postings& out)
    {
        std::size_t most = 0;
        std::size_t all_keys = 0;
        for (const auto& range : ranges) {
            const std::size_t n = range.share_starts[share + 1] - range.share_starts[share];
            most = std::max(most, n);
            all_keys += n;
        }
        // Room for the largest range's keys at half load, as the table grows
        // at half load anyway.
        key_table all(std::bit_ceil(std::max<std::size_t>(most * 2 + 2, 64)));
        icm::vector<std::uint32_t> ids;
        ids.reserve(all_keys);
        icm::vector<std::uint64_t> totals;
        totals.reserve(most);
        for (const auto& range : ranges) {
            for (std::uint32_t at = range.share_starts[share]; at < range.share_starts[share + 1]; ++at) {
                const std::uint32_t l = range.share_keys[at];
                const auto& k = range.table.keys()[l];
                const std::uint32_t id = all.id_of(range.table.text(k), k.hash);
                if (id == totals.size()) {
                    totals.push_back(0);
                }
                totals[id] += range.places[l];
                ids.push_back(id);
            }
        }
        auto& target = out.shares_[share];
        target.entries.resize(totals.size());
        std::uint64_t total = 0;
        for (std::size_t id = 0; id < totals.size(); ++id) {
            const auto& k = all.keys()[id];
            target.entries[id] = text_postings::key_entry{k.hash, k.offset, k.length, total, totals[id]};
            totals[id] = total;
            total += target.entries[id].posting_count;
        }
        std::size_t next = 0;
        for (auto& range : ranges) {
            for (std::uint32_t at = range.share_starts[share]; at < range.share_starts[share + 1]; ++at) {
                const std::uint32_t l = range.share_keys[at];
                const std::uint32_t id = ids[next++];
                const std::uint64_t count = range.places[l];
                range.places[l] = totals[id];
                totals[id] += count;
            }
        }
        target.keys = std::move(all.bytes());
        target.slots = std::move(all.slots());
        target.postings.resize(total);
        return true;
    }

    // Writes one range's postings to their places; the ranges' places are
    // disjoint, so ranges may be written side by side.
    static void place(range_keys& range, text_postings& out)
    {
        // Per key of the range, where its next posting goes.
        icm::vector<posting*> next(range.places.size());
        for (std::size_t l = 0; l < next.size(); ++l) {
            next[l] = out.shares_[share_of(range.table.keys()[l].hash)].postings.data() + range.places[l];
        }
        for (const auto& p : range.postings) {
            *next[p.key]++ = p.entry;
        }
        range = range_keys{};
    }
};

std::span<const posting> text_postings::find(std::string_view key) const noexcept
{
    if (shares_.empty()) {
        return {};
    }
    const std::uint64_t hash = hash_of(key);
    const key_share& share = shares_[share_of(hash)];
    const auto& slots = share.slots;
    std::size_t at = static_cast<std::size_t>(hash) & (slots.size() - 1);
    for (;;) {
        const std::uint32_t slot = slots[at];
        if (slot == 0) {
            return {};
        }
        const key_entry& e = share.entries[slot - 1];
        if (e.hash == hash && e.key_length == key.size() &&
            same_bytes(share.keys.data() + e.key_offset, key.data(), key.size())) {
            return {share.postings.data() + e.first_posting, static_cast<std::size_t>(e.posting_count)};
        }
        at = (at + 1) & (slots.size() - 1);
    }
}

std::size_t text_postings::key_count() const noexcept
{
    std::size_t n = 0;
    for (const auto& share : shares_) {
        n += share.entries.size();
    }
    return n;
}

std::uint64_t text_postings::bytes() const noexcept
{
    std::uint64_t n =
        sizeof(*this) + shares_.capacity() * sizeof(key_share) + document_lengths.capacity() * sizeof(std::int32_t);
    for (const auto& share : shares_) {
        n += share.keys.capacity() + share.entries.capacity() * sizeof(key_entry) +
             share.slots.capacity() * sizeof(std::uint32_t) + share.postings.capacity() * sizeof(posting);
    }
    return n;
}

namespace {

// The rows of a build's values, checked against what one block holds.
std::int64_t block_rows(const nd::array& values)
{
    const auto rows = static_cast<std::int64_t>(values.size());
    if (rows > std::numeric_limits<std::int32_t>::max()) {
        throw morvenic::exception("An index block holds at most 2147483647 rows, not " + std::to_string(rows) + ".");
    }
    return rows;
}

// What a build over `rows` rows ends with before it starts: its error when
// the pool has no worker to build on, the postings of no rows; nothing when
// the build goes on.
std::optional<async::promise<text_postings_ptr>> ended_at_once(std::int32_t workers, std::int64_t rows,
                                                               const std::shared_ptr<text_postings>& result)
{
    if (workers < 1) {
        return async::make_error_promise<text_postings_ptr>(
            std::make_exception_ptr(morvenic::exception("There is no background worker to build the index block on.")));
    }
    if (rows == 0) {
        text_postings_builder::fill_statistics(*result);
        return async::make_fulfilled_promise(text_postings_ptr(result));
    }
    return std::nullopt;
}

async::promise<text_postings_ptr> build_postings(const nd::array& values, std::int32_t index_kind, bool whole_value,
                                                 std::shared_ptr<const wanted_keys> only, build_pace pace)
{
    const std::int32_t range_priority =
        pace == build_pace::urgent ? std::numeric_limits<std::int32_t>::max() : background_priority;
    const auto rows = block_rows(values);
    auto result = std::make_shared<text_postings>();
    result->document_lengths.resize(static_cast<std::size_t>(rows), 0);

    const async::queue pool = async::general_bg_queue();
    const std::int32_t workers = pool ? pool.thread_count() : 0;
    if (auto ended = ended_at_once(workers, rows, result)) {
        return std::move(*ended);
    }
    const bool whole = whole_value || index_kind == morvenic_core::morvenic_index_type::exact_text;
    // A few ranges per worker, so that a worker held up elsewhere does not
    // hold up the build.
    const std::int64_t parts = pace == build_pace::urgent ? static_cast<std::int64_t>(workers) * ranges_per_worker
                                                          : std::max<std::int64_t>(1, workers / 2);
    const std::int64_t step = std::max<std::int64_t>((rows + parts - 1) / parts, min_range_rows);
    std::vector<async::promise<range_keys>> ranges;
    for (std::int64_t begin = 0; begin < rows; begin += step) {
        range_task task{begin, std::min(rows, begin + step), values, result, whole, only};
        ranges.push_back(async::run_on_bg_queue(
            pool, [task = std::move(task)]() { return index_range(task); }, range_priority));
    }
    // The ranges' keys, held from their gathering until their postings are
    // placed.
    auto gathered = std::make_shared<std::vector<range_keys>>();
    return async::when_all(std::move(ranges))
        .then(
            [result, pool, gathered, range_priority](std::vector<range_keys>&& keys) {
                *gathered = std::move(keys);
                text_postings_builder::make_shares(*result);
                std::vector<async::promise<bool>> shares;
                shares.reserve(share_count);
                for (std::size_t s = 0; s < share_count; ++s) {
                    shares.push_back(async::run_on_bg_queue(
                        pool,
                        [gathered, result, s]() { return text_postings_builder::gather_share(*gathered, s, *result); },
                        range_priority));
                }
                return async::when_all(std::move(shares));
            },
            async::continuation_target::on(pool))
        .then(
            [result, pool, gathered, range_priority](std::vector<bool>&&) {
                std::vector<async::promise<bool>> placed;
                placed.reserve(gathered->size());
                for (std::size_t r = 0; r < gathered->size(); ++r) {
                    placed.push_back(async::run_on_bg_queue(
                        pool,
                        [gathered, result, r]() {
                            text_postings_builder::place((*gathered)[r], *result);
                            return true;
                        },
                        range_priority));
                }
                return async::when_all(std::move(placed));
            },
            async::continuation_target::on(pool))
        .then(
            [result](std::vector<bool>&&) -> text_postings_ptr {
                text_postings_builder::fill_statistics(*result);
                return result;
            },
            async::continuation_target::on(pool));
}

// Chunks of rows a lookup of a few keys is cut into per worker, and the
// fewest rows of a chunk.
constexpr std::int64_t chunks_per_worker = 4;
constexpr std::int64_t min_chunk_rows = 1024;

// The postings of a few keys: one task per worker, ahead of the pool's
// other work, each claiming chunks of the rows in turn; the chunks'
// postings are laid out where the last task ends.
async::promise<text_postings_ptr> find_postings(const nd::array& values, std::int32_t index_kind, bool whole_value,
                                                std::shared_ptr<const few_keys> keys)
{
    const auto rows = block_rows(values);
    auto result = std::make_shared<text_postings>();
    // Each chunk sets its rows' lengths, on the worker that claims it.
    result->document_lengths.resize(static_cast<std::size_t>(rows), boost::container::default_init);
    const async::queue pool = async::general_bg_queue();
    const std::int32_t workers = pool ? pool.thread_count() : 0;
    if (auto ended = ended_at_once(workers, rows, result)) {
        return std::move(*ended);
    }
    auto lookup = std::make_shared<few_keys_lookup>();
    lookup->values = values;
    lookup->result = result;
    lookup->whole = whole_value || index_kind == morvenic_core::morvenic_index_type::exact_text;
    lookup->keys = std::move(keys);
    lookup->rows = rows;
    const std::int64_t parts = static_cast<std::int64_t>(workers) * chunks_per_worker;
    lookup->chunk_rows = std::max<std::int64_t>((rows + parts - 1) / parts, min_chunk_rows);
    lookup->chunks = (rows + lookup->chunk_rows - 1) / lookup->chunk_rows;
    lookup->finds.resize(static_cast<std::size_t>(lookup->chunks));
    const auto tasks = std::min<std::int64_t>(workers, lookup->chunks);
    std::vector<async::promise<bool>> running;
    running.reserve(static_cast<std::size_t>(tasks));
    for (std::int64_t t = 0; t < tasks; ++t) {
        running.push_back(async::run_on_bg_queue(
            pool, [lookup]() { return find_in_chunks(*lookup); }, std::numeric_limits<std::int32_t>::max()));
    }
    return async::when_all(std::move(running))
        .then(
            [lookup](std::vector<bool>&&) -> text_postings_ptr {
                text_postings_builder::place_finds(lookup->keys->keys(), lookup->finds, *lookup->result);
                return lookup->result;
            },
            async::targets::here());
}

} // namespace

async::promise<text_postings_ptr> build_text_postings(const nd::array& values, std::int32_t index_kind,
                                                      bool whole_value, build_pace pace)
{
    return build_postings(values, index_kind, whole_value, nullptr, pace);
}

async::promise<text_postings_ptr> build_text_postings_of(const nd::array& values, std::int32_t index_kind,
                                                         bool whole_value, const std::vector<std::string>& keys)
{
    std::vector<std::string> distinct(keys);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() > few_keys::most) {
        return build_postings(values, index_kind, whole_value, std::make_shared<const wanted_keys>(keys),
                              build_pace::urgent);
    }
    return find_postings(values, index_kind, whole_value, std::make_shared<const few_keys>(std::move(distinct)));
}

} // namespace morvenic::impl
