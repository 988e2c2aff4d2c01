#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "icm/vector.hpp"

namespace base {
class read_buffer;
} // namespace base

namespace icm {
class const_json;
class const_simd_json;
} // namespace icm

namespace nd {

class array;

// An immutable string-keyed dictionary of arrays: the element value of dtype
// object. The value is two words (holder and shared count); copies share one
// implementation, which is one of four kinds: an in-memory map, a parsed JSON
// value, an element of a document of the fast JSON parser, or JSON text kept
// as it was stored and parsed on every query.
//
// A default-made dictionary has no implementation; it answers every query as
// the empty JSON object does.
class dict {
public:
    // The implementation interface. The slots, in order: destructor, deleting
    // destructor, data, serialize, eval, keys, contains, at.
    class holder_ {
    public:
        holder_(bool has_data, bool has_serialize, bool has_eval) noexcept
            : has_data_(has_data)
            , has_serialize_(has_serialize)
            , has_eval_(has_eval)
        {
        }
        holder_(const holder_&) = delete;
        holder_& operator=(const holder_&) = delete;
        virtual ~holder_();

        // The dictionary as a read-only JSON object value.
        virtual icm::const_json data() const;
        // The dictionary as JSON text.
        virtual std::string serialize() const;
        // A copy of the dictionary whose kind implements data().
        virtual dict eval() const;
        virtual icm::vector<std::string> keys() const = 0;
        virtual bool contains(const std::string& key) const = 0;
        virtual array at(const std::string& key) const = 0;

        [[nodiscard]] bool has_data() const noexcept { return has_data_; }
        [[nodiscard]] bool has_serialize() const noexcept { return has_serialize_; }
        [[nodiscard]] bool has_eval() const noexcept { return has_eval_; }

    private:
        bool has_data_;
        bool has_serialize_;
        bool has_eval_;
    };

    // Binds an implementation kind to holder_ (see dict_concrete_holder.hpp).
    template <typename Impl>
    class concrete_holder_;

    using byte_ordered_map = std::map<std::string, array, std::less<std::string>>;
    using transparent_map = std::map<std::string, array, std::less<>>;

    dict() noexcept = default;
    explicit dict(std::shared_ptr<const holder_> holder) noexcept : holder_ptr_(std::move(holder)) {}

    // Map dictionaries: the map's nodes are taken over.
    explicit dict(byte_ordered_map&& values);
    explicit dict(transparent_map&& values);
    // A dictionary over a parsed JSON value, sharing its document.
    explicit dict(icm::const_json value);
    // A dictionary over an element of a fast-parser document, sharing it.
    explicit dict(const icm::const_simd_json& element);
    // A dictionary over stored JSON text: nothing is parsed or checked here;
    // `owner` keeps the text's storage alive.
    dict(std::string_view text, std::shared_ptr<const void> owner);
    // The same over a stored buffer, sharing its owner.
    explicit dict(const base::read_buffer& text);

    icm::const_json data() const;
    std::string serialize() const;
    dict eval() const;
    icm::vector<std::string> keys() const;
    bool contains(const std::string& key) const;
    array at(const std::string& key) const;

    [[nodiscard]] bool has_data() const noexcept;
    [[nodiscard]] bool has_serialize() const noexcept;
    [[nodiscard]] bool has_eval() const noexcept;

    // A JSON-backed form of this dictionary: this one (shared) when its JSON
    // form is available, otherwise the result of eval().
    dict evaluated() const;

    // The implementation, or null for a default-made dictionary.
    [[nodiscard]] const holder_* holder() const noexcept { return holder_ptr_.get(); }
    [[nodiscard]] long use_count() const noexcept { return holder_ptr_.use_count(); }
    [[nodiscard]] bool has_holder() const noexcept { return holder_ptr_ != nullptr; }

private:
    const holder_& resolved() const;

    std::shared_ptr<const holder_> holder_ptr_;
};

static_assert(sizeof(dict) == 16, "a dictionary is a holder pointer and a shared count");

// The dictionary's JSON text as every text conversion uses it: serialize()
// when available, else data() written as compact JSON, else the same steps
// on eval().
std::string dict_to_text(const dict& d);

// Element i (a flat index) of an object-dtype array as a dictionary.
dict element_at(const array& a, std::uint64_t i);

} // namespace nd
