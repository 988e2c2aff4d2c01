/*
 * Picks a new datafile's layout by testing the narrower cases first: sequences, then uncompressed
 * array-like values, then the general chunk layout.
 */
#include "morvenic_core/datafile/datafile_format_choice.hpp"

namespace morvenic_core {

namespace {

bool is_array_like(const nd::type& element_type) noexcept
{
    return element_type.is_struct() || element_type.dtype() == nd::dtype::object ||
           element_type.shape().kind() != icm::shape::scalar_kind;
}

} // namespace

datafile_format choose_datafile_format(const nd::type& element_type, std::uint8_t sample_compression,
                                       std::uint8_t chunk_compression, bool is_sequence)
{
    // A sequence of structs falls through: uncompressed it becomes the second layout, which has no
    // sequence flag, otherwise the general one, which keeps it.
    if (is_sequence && !element_type.is_struct()) {
        return chunk_datafile_sequence_format{element_type, chunk_compression, sample_compression, true};
    }
    if (chunk_compression == 0 && sample_compression == 0 && is_array_like(element_type)) {
        return chunk_datafile_format_v2{element_type};
    }
    return chunk_datafile_format{element_type, chunk_compression, sample_compression, is_sequence};
}

} // namespace morvenic_core
