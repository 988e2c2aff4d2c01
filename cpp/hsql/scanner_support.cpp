#include "hsql/scanner_support.hpp"

#include <cstdlib>

namespace hsql::impl {

namespace {

thread_local int allocations_until_failure = 0;
thread_local void* last_block = nullptr;

void* remembered(void* block) noexcept
{
    if (block != nullptr) {
        last_block = block;
    }
    return block;
}

bool allocation_fails() noexcept
{
    if (allocations_until_failure == 0) {
        return false;
    }
    return --allocations_until_failure == 0;
}

} // namespace

void scanner_fatal_error(const char* message)
{
    throw scanner_failure(message);
}

void* scanner_allocate(std::size_t size) noexcept
{
    return allocation_fails() ? nullptr : remembered(std::malloc(size));
}

void* scanner_reallocate(void* block, std::size_t size) noexcept
{
    return allocation_fails() ? nullptr : remembered(std::realloc(block, size));
}

void scanner_free(void* block) noexcept
{
    std::free(block);
}

void* last_scanner_allocation() noexcept
{
    return last_block;
}

} // namespace hsql::impl

namespace hsql::testing {

void fail_scanner_allocation(int nth) noexcept
{
    impl::allocations_until_failure = nth;
}

} // namespace hsql::testing
