#pragma once

#include <memory>

#include "storage/dispatch/provider_base.hpp"

namespace storage {

// An object (a dataset, as a dataset view) that reads through one storage
// provider and hands it out, so that whoever holds only the object can
// reach the storage it lies in.
class storage_holder {
public:
    virtual ~storage_holder() = default;

    // The provider the object reads through; it stays valid while shared.
    [[nodiscard]] virtual std::shared_ptr<provider_base> storage() const = 0;
};

} // namespace storage
