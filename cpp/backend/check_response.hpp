#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "icm/json_wrapper/json.hpp"

namespace backend {

// Turns a platform answer into its JSON body or a platform error. Only 2xx
// is a success. Whatever the status, a body that is not JSON (an empty one
// included) fails with `http::body_is_not_json`, and nothing is logged.
// Errors carry the body's JSON text T (a JSON string without its quotes,
// other JSON compact):
//   400 bad_request_error, 401 authentication_error, 404 not_found_error,
//   422 unprocessable_entity_error, each with the message T and one error
//   line on "morvenic.client" ("Bad request error happened: {}", ...);
//   403 with "code" 2 not_logged_in_agreement_error, with "code" 1
//   agreement_error (the dataset's owner asks for terms to be accepted;
//   the dataset credentials request runs the agreement instead, see
//   `terms_to_agree`), otherwise authorization_error with T;
//   anything else (0, 1xx, 3xx, other 4xx, 5xx) unexpected_status_error.
// `org` and `dataset` name the dataset in the agreement message.
icm::json check_response(const http::response& r, std::string_view org = {}, std::string_view dataset = {});

// The terms of a 403 answer with "code" 1, in the platform's order: the
// "text" of each element of "agreements" ("" for an element without one);
// none when the answer is another one. "agreements" missing gives no terms;
// "agreements" that is not an array of objects with text "text" throws the
// JSON library's error.
std::optional<std::vector<std::string>> terms_to_agree(const http::response& r);

// The text by which a message names an answer's body: T above; a body that
// is not JSON as it came, shortened; an empty body as "HTTP status N".
std::string response_text(const http::response& r);

} // namespace backend
