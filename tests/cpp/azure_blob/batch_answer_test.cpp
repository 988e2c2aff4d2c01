/*
 * Reads a multipart batch answer into one status and error code per part, and takes the boundary
 * from a content type with or without quotes. Both tests use the same three-part sample: the first
 * reads it whole, the second cuts it or damages one status line. One bad part makes the whole
 * answer fail with invalid_answer, so the outcomes of the good parts are not returned either.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "azure_blob/batch.hpp"
#include "azure_blob/invalid_answer.hpp"

namespace {

// The error code header appears in two different cases and must be found in both. The first part
// has no such header, which reads as an empty code.
const std::string answer =
    "--batchresponse_1\r\nContent-Type: application/http\r\nContent-ID: 0\r\n\r\n"
    "HTTP/1.1 202 Accepted\r\nx-ms-delete-type-permanent: true\r\n\r\n"
    "--batchresponse_1\r\nContent-Type: application/http\r\nContent-ID: 1\r\n\r\n"
    "HTTP/1.1 404 The specified blob does not exist.\r\nX-MS-Error-Code: BlobNotFound\r\n\r\n"
    "--batchresponse_1\r\nContent-Type: application/http\r\nContent-ID: 2\r\n\r\n"
    "HTTP/1.1 403 Forbidden\r\nx-ms-error-code: AuthorizationFailure\r\nContent-Length: 0\r\n\r\n"
    "--batchresponse_1--\r\n";

TEST(batch_answer, reads_one_outcome_per_part_in_order)
{
    EXPECT_EQ(azure_blob::multipart_boundary("multipart/mixed; boundary=batchresponse_1"), "batchresponse_1");
    EXPECT_EQ(azure_blob::multipart_boundary("multipart/mixed; boundary=\"b 2\"; x=y"), "b 2");
    EXPECT_EQ(azure_blob::multipart_boundary("multipart/mixed"), "");
    const auto outcomes = azure_blob::parse_batch_answer(answer, "batchresponse_1");
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].status, 202);
    EXPECT_EQ(outcomes[0].code, "");
    EXPECT_EQ(outcomes[1].status, 404);
    EXPECT_EQ(outcomes[1].code, "BlobNotFound");
    EXPECT_EQ(outcomes[2].status, 403);
    EXPECT_EQ(outcomes[2].code, "AuthorizationFailure");
}

// A cut answer either fails as unreadable or, when the cut falls after a
// whole part and the closing delimiter, never claims an outcome it did not
// read (run under ASan).
TEST(batch_answer, truncated_or_damaged_answers_are_refused)
{
    // The last four characters are the closing dashes and the line break. The longest cut is size
    // - 5, so it ends in "--batchresponse_" and never holds a whole closing delimiter.
    for (std::size_t cut = 0; cut + 4 < answer.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(azure_blob::parse_batch_answer(std::string_view(answer).substr(0, cut), "batchresponse_1"),
                     azure_blob::invalid_answer);
    }
    struct row {
        std::string from, to;
    };
    for (const auto& c : std::vector<row>{{"HTTP/1.1 202", "HTTP/1.1 2x2"},
                                          {"HTTP/1.1 202", "HTTP/1.1 999"},
                                          {"HTTP/1.1 404", "HTTP/1.0 404"},
                                          {"HTTP/1.1 403 Forbidden", "HTTP/1.1 40"}}) {
        SCOPED_TRACE(c.to);
        std::string damaged = answer;
        damaged.replace(damaged.find(c.from), c.from.size(), c.to);
        EXPECT_THROW(azure_blob::parse_batch_answer(damaged, "batchresponse_1"), azure_blob::invalid_answer);
    }
    // An empty boundary is what multipart_boundary returns when the content type names none, so
    // that case ends here as a refusal.
    EXPECT_THROW(azure_blob::parse_batch_answer(answer, ""), azure_blob::invalid_answer);
    EXPECT_THROW(azure_blob::parse_batch_answer(answer, "other"), azure_blob::invalid_answer);
}

} // namespace
