// Dataset metadata entries set on a writable dataset.

#include <memory>

#include "morvenic/container/metadata_value.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvlog/operations/dataset_operations.hpp"

namespace morvenic {

// The value is prepared before anything changes, so if that throws, neither the fields nor the
// staged operations are touched. The log gets the entry only with a commit.
void dataset::set_metadata(const std::string& key, const nd::array& value)
{
    auto op = std::make_unique<impl::set_metadata_op_v2>();
    op->data.emplace(key, impl::prepare_metadata_value(value));
    update_fields([&](dataset_fields& f) { f.metadata.insert_or_assign(key, value); });
    stage(std::move(op));
}

} // namespace morvenic
