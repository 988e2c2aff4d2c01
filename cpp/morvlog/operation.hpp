#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"

namespace morvlog {

// One logged operation as commit files carry it: a line whose single key is
// the operation's type name.
class operation {
public:
    virtual ~operation();
    // The compact JSON text of the operation.
    virtual std::string to_json() const = 0;
    // Writes {type name: fields} into `out`, an empty object.
    virtual void write_fields(icm::json& out) const = 0;
    virtual bool is_maintenance() const = 0;
};

using operation_ptr = std::unique_ptr<operation>;

// Type name -> decoder of the key's JSON value.
class operation_registry {
public:
    using decoder = std::function<operation_ptr(const icm::const_simd_json&)>;

    void add(std::string type_name, decoder decode);
    bool contains(std::string_view type_name) const;
    // `unknown_operation_exception` for a name without a decoder.
    operation_ptr decode(std::string_view type_name, const icm::const_simd_json& value) const;

private:
    std::map<std::string, decoder, std::less<>> decoders_;
};

// The process-wide registry; empty until start-up installs one.
std::shared_ptr<const operation_registry> current_operation_registry();
void set_operation_registry(std::shared_ptr<const operation_registry> registry);

} // namespace morvlog
