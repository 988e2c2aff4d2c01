/*
 * Walks an S3 listing page by page and hands each page to a callback, which can end the walk by
 * returning false. Each page has its own count of attempts, and a page reaches the callback only
 * after its request succeeded.
 */
#include "storage/cloud/s3_listing.hpp"

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cloud/s3_errors.hpp"
#include "storage/cloud/s3_requests.hpp"

namespace storage::s3_impl {

void list_pages(const s3_provider_impl& impl, const listing_request& r,
                const std::function<bool(s3_client::list_page&&)>& on_page)
{
    std::string token;
    for (;;) {
        std::optional<s3_client::list_page> page;
        for (int attempt = 1;; ++attempt) {
            // Fetched anew for each attempt, so a client installed by a credential refresh
            // meanwhile is used.
            const auto client = client_of(impl);
            auto outcome = client->list_objects_v2(r.bucket, r.key_prefix, r.delimiter, token,
                                                   token.empty() ? r.start_after : std::string());
            if (outcome.ok()) {
                page = std::move(outcome.result);
                break;
            }
            if (!s3_is_retryable(outcome.error)) {
                base::log_debug(base::logger_names::storage_s3, "error in {}() for {}: {}", r.operation, r.caller_path,
                                outcome.error.message);
                throw_s3_error(outcome.error, r.caller_path, "ListObjectsV2");
            }
            base::log_debug(base::logger_names::storage_s3, "retryable failure for {}() {}", r.operation,
                            r.caller_path);
            if (attempt == max_attempts) {
                throw_s3_error(outcome.error, r.caller_path, "ListObjectsV2");
            }
        }
        // Read before the page is moved away. A truncated page without a token ends the walk,
        // since an empty token would start the listing over.
        const bool more = page->is_truncated && !page->next_continuation_token.empty();
        token = page->next_continuation_token;
        if (!on_page(std::move(*page)) || !more) {
            return;
        }
    }
}

} // namespace storage::s3_impl
