#pragma once

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "sqx/executor/query_source_registry.hpp"

namespace sqx {

// Offers a FROM name to the registry's openers, the last registered first,
// and yields the first view one delivers. When every opener refuses, fails
// with sqx::source_not_found "The query source - '{name}', is not found or
// not supported. Errors from all sources:\n" followed by one line
// "Source {i}: {refusal}\n" per opener, numbered from 1 in the order asked.
//
// The first opener is called on the calling thread (an exception it throws
// leaves this call); each later one from a continuation on the main queue.
// The name and parameters are copied; the registry must outlive the
// resolution (the process-wide one does).
async::promise<std::shared_ptr<heimdall::dataset_view>>
open_query_source(const query_source_registry& registry, const std::string& name,
                  const query_source_registry::parameters& parameters);

} // namespace sqx
