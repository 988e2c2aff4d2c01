#include "vek_api/range_holders.hpp"

#include <exception>

#include "async/queue.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace vek_api::impl {

void revoke_range_on_main(std::weak_ptr<const vek::tensor_reader> tensor, std::int64_t first, std::int64_t end,
                          vek::tensor_reader::request_token token) noexcept
{
    if (token == 0) {
        return;
    }
    try {
        async::run_on_main([tensor = std::move(tensor), first, end, token] {
            // The weak reference is locked here, on the main queue: a tensor
            // released in between is seen as gone.
            const auto source = tensor.lock();
            if (!source) {
                return;
            }
            source->revoke_range_request(first, end, token);
        });
    } catch (const std::exception& e) {
        base::log_warning(base::logger_names::root, "former-format range revoke not posted - {}", e.what());
    }
}

} // namespace vek_api::impl
