#include "nd/kernels/dict_comparison.hpp"

#include <cstdint>
#include <span>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/json_equal.hpp"
#include "icm/vector.hpp"
#include "nd/kernels/comparison_ops.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

template <>
bool element_equal<nd::dict>(nd::dict a, nd::dict b)
{
    // The right form is taken first, as the comparison kernels read their
    // right operand first.
    const icm::const_json right = b.data();
    const icm::const_json left = a.data();
    return icm::json_equal(left.value(), right.value());
}

template <>
bool not_equal_op<nd::dict>(nd::dict a, nd::dict b)
{
    return !element_equal<nd::dict>(std::move(a), std::move(b));
}

namespace {

nd::array materialised_dicts(const nd::array& operand)
{
    nd::array m = nd::eval(nd::cast(operand, dtype::object));
    if (m.is_null()) {
        throw invalid_operation("Null array");
    }
    return m;
}

// The dictionary elements of a materialised operand: its element storage
// when it has one, else each element read on its own.
class dict_elements {
public:
    explicit dict_elements(const nd::array& m) : array_(m)
    {
        if (m.is_contiguous()) {
            stored_ = m.typed_data<nd::dict>();
        }
        count_ = m.is_contiguous() ? stored_.size() : m.volume();
    }

    [[nodiscard]] std::uint64_t size() const noexcept { return count_; }
    [[nodiscard]] nd::dict operator[](std::uint64_t i) const
    {
        return array_.is_contiguous() ? stored_[i] : array_.value<nd::dict>(i);
    }

private:
    const nd::array& array_;
    std::span<const nd::dict> stored_;
    std::uint64_t count_ = 0;
};

} // namespace

nd::array eval_dict_comparison(const nd::array& left, const nd::array& right, bool (*predicate)(nd::dict, nd::dict))
{
    const nd::array l = materialised_dicts(left);
    const nd::array r = materialised_dicts(right);
    const dict_elements a(l);
    const dict_elements b(r);
    // Ragged operands pass the factory's shape test on their outer extent
    // alone; their elements must still pair up one to one.
    if (a.size() != b.size()) {
        throw invalid_operation("Can't apply operation on arrays with different shapes.");
    }
    icm::vector<bool> results;
    results.reserve(a.size());
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        results.push_back(predicate(a[i], b[i]));
    }
    return make_vector_array_with_shape<bool>(std::move(results), l.shape());
}

void eval_dict_scalar_comparison(const nd::array& array_operand)
{
    materialised_dicts(array_operand);
    throw_dict_not_numeric();
}

void throw_dict_not_numeric()
{
    throw non_numeric_dtype(dtype_name(dtype::object));
}

} // namespace nd::impl
