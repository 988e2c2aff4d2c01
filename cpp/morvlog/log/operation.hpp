#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"

namespace morvlog {

// One logged change of a dataset. Commit files carry it as a record: a JSON
// object with one member whose key is the type name and whose value holds the
// operation's fields. Every operation is owned by exactly one unique_ptr and
// copied only with clone().
class operation {
public:
    virtual ~operation();

    // The record key and registry name, a constant of the class.
    [[nodiscard]] virtual std::string_view type_name() const = 0;
    // The storage the operation accounts for (see the two families).
    [[nodiscard]] virtual std::uint64_t size_in_bytes() const = 0;
    // Adds {type name: fields} to `out`.
    virtual void to_json(icm::json& out) const = 0;
    // One line of English for people, without a final full stop.
    [[nodiscard]] virtual std::string describe() const = 0;
    [[nodiscard]] virtual std::unique_ptr<operation> clone() const = 0;
    // True for the records of branch maintenance (GC arming, WAL folds,
    // heavy compactions).
    [[nodiscard]] virtual bool is_maintenance() const = 0;

    // Appends the compact text of the one-member record object. The record
    // of an operation whose fields repeat a member name cannot be held by a
    // JSON value, so such an operation writes its text itself.
    virtual void append_record(std::string& out) const;
    // The compact text of the one-member record object.
    [[nodiscard]] std::string to_json() const;
    // The operation that decoding this operation's record gives, made from
    // the fields in hand: a commit installs what it has just written without
    // reading its records again. Null when the class cannot tell without the
    // record, which is then decoded.
    [[nodiscard]] virtual std::unique_ptr<operation> read_back() const;
};

using operation_ptr = std::unique_ptr<operation>;

// The largest operation size that still lets a transaction count as small.
inline constexpr std::uint64_t small_operation_limit = 0x7FFF;

// A transaction is small when it holds no maintenance operation and its
// largest size_in_bytes is at most small_operation_limit; an empty one is
// small.
[[nodiscard]] bool is_small_transaction(std::span<const operation_ptr> operations);

// Type name -> decoder of the record's field object.
class operation_registry {
public:
    using decoder = std::function<operation_ptr(const icm::const_simd_json&)>;

    void add(std::string type_name, decoder decode);
    [[nodiscard]] bool contains(std::string_view type_name) const;
    [[nodiscard]] std::size_t size() const noexcept { return decoders_.size(); }
    // Names compare byte for byte; a name without a decoder throws
    // unknown_operation_exception. Decoder errors pass through unchanged.
    [[nodiscard]] operation_ptr decode(std::string_view type_name, const icm::const_simd_json& value) const;

private:
    struct name_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, decoder, name_hash, std::equal_to<>> decoders_;
};

// The process-wide registry; empty until start-up installs one.
std::shared_ptr<const operation_registry> current_operation_registry();
void set_operation_registry(std::shared_ptr<const operation_registry> registry);

} // namespace morvlog
