#pragma once

#include <cstdint>

namespace storage {

// An object (a dataset, as a dataset view) whose read cache has a size
// setting. The query executor lowers it while a statement reads the object
// and sets it back afterwards; whoever changes it takes the lock that its
// user documents.
class cacheable {
public:
    virtual ~cacheable() = default;

    // The current setting; 0 keeps nothing and the all-ones value means no
    // limit.
    [[nodiscard]] virtual std::uint64_t cache_size() const = 0;
    // The object reads with this setting from now on.
    virtual void set_cache_size(std::uint64_t size) = 0;
};

} // namespace storage
