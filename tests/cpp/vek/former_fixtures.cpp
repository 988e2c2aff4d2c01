/*
 * Reads a corruption error's reason by rethrowing the stored exception, since an exception_ptr
 * cannot be inspected directly.
 */
#include "vek/former_fixtures.hpp"

#include "vek/errors.hpp"

namespace former_fixtures {

std::string corruption_reason(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const vek::dataset_corrupted& e) {
        return e.parameters().at("reason");
    } catch (...) {
        return {};
    }
}

} // namespace former_fixtures
