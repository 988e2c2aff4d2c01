#include "query_core/functor.hpp"

#include "nd/dtype.hpp"
#include "query_core/exception.hpp"

namespace query_core {

std::uint64_t scalar_element_count(const nd::array& value)
{
    if (value.is_dynamic()) {
        std::uint64_t count = 0;
        const std::uint64_t items = value.size();
        for (std::uint64_t i = 0; i < items; ++i) {
            count += scalar_element_count(value[i]);
        }
        return count;
    }
    if (value.mode() == nd::array::storage_mode::inline_value) {
        // str, object, bytes and unknown count their bytes (width 1).
        return value.data().size() / nd::dtype_width(value.dtype());
    }
    std::uint64_t count = 1;
    for (const auto extent : value.shape()) {
        count *= static_cast<std::uint64_t>(extent);
    }
    return count;
}

template <>
generic_functor<double> meta_to_generic<double>(const generic_functor<nd::array>& functor)
{
    generic_functor<double>::range_functor result;
    result.function = [source = functor](morvenic_core::sample_range range, const data_map& data,
                                         std::int64_t parameter_set) {
        const nd::array values = source(range, data, parameter_set);
        const std::uint64_t rows = values.size();
        icm::vector<double> numbers(rows, 0.0);
        for (std::uint64_t i = 0; i < rows; ++i) {
            const nd::array row = values[i];
            if (scalar_element_count(row) != 1) {
                throw exception("Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions.");
            }
            numbers[i] = row.value<double>(0);
        }
        return numbers;
    };
    result.expression = functor.expression();
    result.type = nd::type(nd::scalar_type(nd::dtype::float64));
    result.htype = morvenic_core::htype::generic;
    return result;
}

} // namespace query_core
