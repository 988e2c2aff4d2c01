/*
 * Builds a fixed list of small named arrays that differ in layout, and walks arrays recursively so
 * that their contents are really read. Dictionaries are parsed from JSON text, while the other
 * samples come from array makers. The walker goes down row by row until it meets a null or an
 * array without dimensions, where it reads the bytes or turns the dictionary into text.
 */
#include "serialize_test_samples.hpp"

#include <algorithm>

#include "eval_test_support.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/json_conversion.hpp"

namespace nd::testing {

nd::array dict_scalar(const std::string& json)
{
    return nd::from_json(icm::parse_json(json));
}

std::vector<serialize_sample> serialize_samples()
{
    std::vector<serialize_sample> samples;
    samples.push_back({"float32_2x3", iota<float>({2, 3})});
    samples.push_back({"int64_scalar", nd::array(std::int64_t{-77})});
    samples.push_back({"null_value", nd::impl::make_none_array(2, nd::dtype::float32)});
    samples.push_back({"ragged", dynamic_of({make<float>({1, 2}, {2}), make<float>({3}, {1})})});
    samples.push_back(
        {"nested", dynamic_of({dynamic_of({make<std::int16_t>({1}, {1}), make<std::int16_t>({2, 3}, {2})}),
                               make<std::int16_t>({4, 5, 6}, {1, 3})})});
    samples.push_back({"null_element",
                       dynamic_of({make<std::uint8_t>({7, 8}, {2}), nd::impl::make_none_array(1, nd::dtype::uint8)})});
    samples.push_back({"strings", iota_of(nd::dtype::str, {3})});
    samples.push_back({"dicts", dynamic_of({dict_scalar(R"({"a":1,"b":"x"})"), dict_scalar(R"({"a":2,"b":"yy"})"),
                                            dict_scalar(R"({"a":3,"b":"zzz"})")})});
    // The trailing true sets the columnar flag. Both dictionaries have the keys a, b and c, with
    // another dictionary under c.
    samples.push_back({"columnar",
                       dynamic_of({dict_scalar(R"({"a":1,"b":"x","c":{"d":1.5}})"),
                                   dict_scalar(R"({"a":2,"b":"yy","c":{"d":2.5}})")}),
                       true});
    return samples;
}

void touch_everything(const nd::array& a)
{
    if (a.is_null() || a.is_null_value()) {
        return;
    }
    const icm::shape s = a.shape();
    // A shape of size zero means no dimensions, so this is one value and the recursion ends here.
    if (s.size() == 0) {
        if (a.dtype() == nd::dtype::object) {
            static_cast<void>(nd::dict_to_text(nd::element_at(a, 0)));
        } else {
            const auto bytes = a.data();
            // The volatile sink keeps the compiler from dropping the loop, so each byte is loaded.
            // The sum simply wraps at 256.
            volatile std::uint8_t sink = 0;
            for (const auto b : bytes) {
                sink = static_cast<std::uint8_t>(sink + b);
            }
        }
        return;
    }
    if (a.is_contiguous() && a.dtype() != nd::dtype::object && a.dtype() != nd::dtype::str &&
        a.dtype() != nd::dtype::bytes) {
        const auto bytes = a.data();
        volatile std::uint8_t sink = 0;
        for (const auto b : bytes) {
            sink = static_cast<std::uint8_t>(sink + b);
        }
    }
    // Corrupted shapes may describe billions of empty rows; the samples have
    // far fewer.
    const std::uint64_t rows = std::min<std::uint64_t>(a.size(), 1u << 16);
    // The cap of 65536 rows holds for each level of the recursion, not for the whole walk.
    for (std::uint64_t i = 0; i < rows; ++i) {
        touch_everything(a[i]);
    }
}

} // namespace nd::testing
