#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvlog::impl {

// The branch's next free commit id as its counter object holds it; empty
// when the object is absent, the provider fails to read it
// (`storage::storage_provider_error`) or it holds no usable 32-bit id. Other
// storage errors fail the promise.
async::promise<std::optional<std::uint32_t>> read_next_base(std::shared_ptr<storage::reader> reader,
                                                            std::string branch_id);
// The same read from storage, never from the process's mirror of the value.
async::promise<std::optional<std::uint32_t>> read_stored_next_base(std::shared_ptr<storage::reader> reader,
                                                                   std::string branch_id);

} // namespace morvlog::impl
