#include <string>

#include "vek/tensor_reader.hpp"

namespace vek {

void tensor_reader::set_row_read_priority(std::int64_t row, std::int32_t priority) const
{
    if (row < 0 || row >= indexed_rows_ || tiles_.contains(static_cast<std::int32_t>(row))) {
        return;
    }
    const auto owner = owner_.lock();
    if (!owner) {
        return;
    }
    const auto location = chunk_id_encoder_lookup(chunk_index_, row, 0);
    std::string path;
    try {
        path = chunk_file(location.chunk_name);
    } catch (...) {
        return; // a chunk that cannot be named has no read under way
    }
    // Keyed as `request_linked` keys the object of the row.
    if (meta_.is_link) {
        owner->chunks().set_linked_priority(linked_object_key(path, location), priority);
    }
    owner->chunks().set_read_priority(path, priority);
}

} // namespace vek
