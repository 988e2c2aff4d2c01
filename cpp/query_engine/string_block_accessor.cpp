#include "query_engine/string_block_accessor.hpp"

#include "nd/dynamic_array.hpp"
#include "nd/exceptions.hpp"

namespace query_engine {

string_block_accessor::string_block_accessor(const nd::array& block) : source_block_(block)
{
    if (block.is_null()) {
        return;
    }
    using holder = nd::array::concrete_holder_<nd::impl::dynamic_array>;
    if (const auto* list = dynamic_cast<const holder*>(block.holder())) {
        const auto& arrays = list->impl().arrays();
        elements_ = arrays.data();
        element_count_ = arrays.size();
        fast_path_ = true;
    }
}

std::span<const std::uint8_t> string_block_accessor::string_at(std::uint64_t i) const
{
    if (elements_ != nullptr) {
        if (i >= element_count_) {
            throw nd::invalid_operation("String array index is out of range.");
        }
        // data() gives an inline value's characters after its length byte,
        // or the holder's bytes; a null element refuses with "Null array".
        return elements_[i].data();
    }
    if (i >= materialized_.size()) {
        throw nd::invalid_operation("String array index is out of range.");
    }
    return materialized_[i].data();
}

} // namespace query_engine
