#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/string_map.hpp"

namespace storage {

// Settings and credentials handed to a provider.
using credentials_map = icm::string_map<std::string>;

// Renews a provider's credentials: called with its current map and the mode
// ("r" readers, "w" writers); yields the map that replaces it.
using credentials_refresher =
    std::function<async::promise<credentials_map>(const credentials_map& current, const std::string& mode)>;

// The map made from a "creds" value: strings as they are, numbers as the
// decimal text of their unsigned integer value (a fraction dropped); null
// members and empty object members are skipped, any other member kind raises
// the JSON type error. A value that is not an object or array gives an
// empty map; an array stores each element under the empty key.
credentials_map credentials_from_json(const icm::const_json& creds);

// A copy of `map` with the members of `creds` stored over it, by the rules
// of `credentials_from_json`.
credentials_map merge_credentials(const credentials_map& map, const icm::const_json& creds);

// The text of a JSON value: serialised objects and arrays, a string itself,
// "true"/"false", the decimal text of an integer, the "%f" text of a
// floating-point number, and "" for null.
std::string json_value_text(const icm::const_json& value);

// The refresher given to every cloud provider: asks the platform for fresh
// credentials for the credentials key ("creds_key") or dataset ("ds_name")
// recorded in the map. Without either, the same map comes back.
async::promise<credentials_map> exchange_credentials(const credentials_map& current, const std::string& mode);

// The settings map of a provider as a credentials map, and back.
credentials_map to_credentials(const std::map<std::string, std::string>& settings);

// Stores `value` under `key` only when the key is absent.
void set_if_absent(credentials_map& map, const std::string& key, const std::string& value);

// The value under `key`, or "" when absent.
std::string value_or_empty(const credentials_map& map, const std::string& key);

// Whether a storage option holds a secret (keys, tokens, passwords, signed
// access strings, whole credential documents): such values are never written
// into location descriptors, pickled states or logs. Matched on the lower-cased
// name; "creds_key" names a stored credential and is not itself secret.
bool is_secret_option(std::string_view key);

} // namespace storage
