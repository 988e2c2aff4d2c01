#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"

namespace morvenic_core {

// The values a decoder gives for the short JSON texts that records repeat
// from commit to commit (column types, datafile formats), kept by text: a
// record made from values in hand takes for such a text the very value
// decoding it gives, decoded once instead of at every record. Any thread
// may call `get`; the map is reached under the lock only, which a fork
// leaves usable in the child (commits run beside forks). At `limit` texts
// the map starts again, so it never grows past that.
template <typename T>
class decoded_texts {
public:
    using decoder = T (*)(const icm::const_simd_json&);

    explicit decoded_texts(decoder decode, std::size_t limit = 256) noexcept : decode_(decode), limit_(limit) {}

    // The decoder's value of `text`. A text that does not decode throws as
    // the decoder does, and nothing is kept for it.
    T get(std::string_view text)
    {
        {
            const std::lock_guard guard(mutex_);
            if (const auto it = values_.find(text); it != values_.end()) {
                return it->second;
            }
        }
        // Decoded outside the lock: two first callers of one text decode
        // it twice and keep one value, equal to the other.
        T value = decode_(icm::parse_json(text));
        const std::lock_guard guard(mutex_);
        if (values_.size() >= limit_) {
            values_.clear();
        }
        values_.try_emplace(std::string(text), value);
        return value;
    }

private:
    struct text_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    decoder decode_;
    std::size_t limit_;
    base::fork_safe_mutex mutex_;
    std::unordered_map<std::string, T, text_hash, std::equal_to<>> values_;
};

} // namespace morvenic_core
