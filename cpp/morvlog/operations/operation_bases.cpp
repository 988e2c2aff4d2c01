/*
 * Supplies the default sizes: a dataset-level operation counts its serialised record, a
 * data-container one the files it visits, hence zero unless a class overrides visit_datafiles.
 */
#include "morvlog/operations/operation_bases.hpp"

#include "morvenic_core/datafile/datafile.hpp"

namespace morvenic::impl {

std::uint64_t meta_operation::size_in_bytes() const
{
    return to_json().size();
}

std::uint64_t data_container_operation::size_in_bytes() const
{
    std::uint64_t total = 0;
    visit_datafiles([&total](const morvenic_core::datafile& file) {
        // An empty handle adds nothing.
        if (file) {
            total += file->bytes;
        }
    });
    return total;
}

void data_container_operation::visit_datafiles(const datafile_visitor&) const {}

} // namespace morvenic::impl
