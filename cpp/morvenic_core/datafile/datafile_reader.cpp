/*
 * Supplies the defaults a concrete reader inherits: a lone read goes through the virtual
 * value(row), so it uses the subclass's own loading, while the item reads throw from the call
 * itself, before any promise exists to carry the error.
 */
#include "morvenic_core/datafile/datafile_reader.hpp"

#include <stdexcept>

namespace morvenic_core {

datafile_reader::~datafile_reader() = default;

async::promise<nd::array> datafile_reader::lone_value(std::int32_t row)
{
    return value(row);
}

void datafile_reader::expect_lone_values() {}

async::promise<nd::array> datafile_reader::sub_value(std::int32_t, std::int32_t)
{
    throw std::runtime_error("sub_value is not implemented");
}

async::promise<nd::array> datafile_reader::sub_shape(std::int32_t, std::int32_t)
{
    throw std::runtime_error("sub_shape is not implemented");
}

async::promise<nd::array> datafile_reader::sub_bytes(std::int32_t, std::int32_t)
{
    throw std::runtime_error("sub_bytes is not implemented");
}

} // namespace morvenic_core
