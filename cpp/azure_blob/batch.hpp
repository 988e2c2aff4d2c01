#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace azure_blob {

// The most deletes one batch request may carry.
inline constexpr std::size_t batch_limit = 256;

// The answer to one delete of a batch, in the order the deletes were sent.
struct batch_outcome {
    std::int32_t status = 0;
    std::string code;
};

// The boundary named by a multipart Content-Type ("multipart/mixed;
// boundary=..."); empty when there is none.
std::string multipart_boundary(std::string_view content_type);

// Reads the parts of a batch answer: each part's embedded status line and
// "x-ms-error-code". A body that is cut short or altered so that a part has
// no status line throws `invalid_answer`; it never yields fewer outcomes
// silently (the caller checks the count).
std::vector<batch_outcome> parse_batch_answer(std::string_view body, std::string_view boundary);

} // namespace azure_blob
