/*
 * Folds the statistics records of single datafiles into one accumulator per column and turns the
 * result into column-level figures. merge_statistics takes one record at a time: counts are
 * summed, bounds compared, sketches joined register by register and most-common lists joined by
 * key. derive_statistics then reads the accumulator without changing it and gets the distinct
 * count from hll_estimate. Fractions and averages are worked out only at that end, from the sums,
 * so records of different sizes weigh in by their rows.
 */
#include "morvenic/container/statistics_aggregation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <variant>

namespace morvenic::impl {

namespace {

using registers = std::array<std::uint8_t, hll_registers>;

// A sketch of the usable length as registers; any other length reads as all
// zeros.
registers registers_of(const std::string& sketch)
{
    registers out{};
    if (sketch.size() == hll_registers) {
        // The bytes turn from char to unsigned here, so a register of 128 or more compares as
        // large, not as negative, in merge_sketch.
        std::copy(sketch.begin(), sketch.end(), out.begin());
    }
    return out;
}

// Keeps the larger value of each register, which gives the sketch of both inputs together: 3 and 5
// become 5. An empty side means no sketch and leaves the other as it is.
void merge_sketch(std::string& into, const std::string& other)
{
    if (other.empty()) {
        return;
    }
    if (into.empty()) {
        into = other;
        return;
    }
    const auto left = registers_of(into);
    const auto right = registers_of(other);
    into.assign(hll_registers, '\0');
    for (std::size_t j = 0; j < hll_registers; ++j) {
        into[j] = static_cast<char>(std::max(left[j], right[j]));
    }
}

// Adds up the counts of equal values: a=5, b=3 joined with b=4, c=1 gives b=7, a=5, c=1. When one
// side is empty the other is kept as it stands, so sorting and the limit apply only once two
// nonempty lists meet.
void merge_most_common(std::vector<morvenic_core::most_common_value>& into,
                       const std::vector<morvenic_core::most_common_value>& other)
{
    if (other.empty()) {
        return;
    }
    if (into.empty()) {
        into = other;
        return;
    }
    std::vector<morvenic_core::most_common_value> merged;
    merged.reserve(into.size() + other.size());
    std::unordered_map<std::string, std::size_t> slots;
    slots.reserve(into.size() + other.size());
    auto add = [&](const morvenic_core::most_common_value& entry) {
        // The size is read before push_back, so it is the index a new entry will get; for a known
        // key the stored index stays and only the count grows.
        auto [slot, inserted] = slots.try_emplace(most_common_key(entry.value), merged.size());
        if (inserted) {
            merged.push_back(entry);
        } else {
            merged[slot->second].count += entry.count;
        }
    };
    for (const auto& entry : into) {
        add(entry);
    }
    for (const auto& entry : other) {
        add(entry);
    }
    // Stable, so equal counts keep the order in which they were first seen, and that order decides
    // which of them the cut below drops.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    if (merged.size() > merged_most_common_limit) {
        merged.resize(merged_most_common_limit);
    }
    into = std::move(merged);
}

// A missing bound never replaces a known one, and a tie keeps the present value because both
// callers pass strict comparisons.
template <typename Better>
void merge_bound(std::optional<double>& into, const std::optional<double>& other, Better better)
{
    if (!other) {
        return;
    }
    if (!into || better(*other, *into)) {
        into = other;
    }
}

} // namespace

std::string most_common_key(const morvenic_core::most_common_value::value_type& value)
{
    struct keyer {
        std::string operator()(std::int64_t v) const { return "i" + std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return "u" + std::to_string(v); }
        std::string operator()(double v) const
        {
            // "%f" of a double has at most 309 digits before the point.
            char text[400];
            // With sign, point and six decimals the text has at most 317 characters, so n is its
            // full length. A negative n reports an error and leaves just the prefix.
            const int n = std::snprintf(text, sizeof text, "%f", v);
            return "d" + std::string(text, static_cast<std::size_t>(std::max(n, 0)));
        }
        std::string operator()(const std::string& v) const { return "s" + v; }
        std::string operator()(bool v) const { return v ? "btrue" : "bfalse"; }
    };
    return std::visit(keyer{}, value);
}

void merge_statistics(statistics_accumulator& into, const morvenic_core::column_statistics& record)
{
    into.null_count += record.null_count;
    into.total_bytes += record.total_bytes;
    into.row_count += record.row_count;
    merge_bound(into.min_value, record.min_value, [](double a, double b) { return a < b; });
    merge_bound(into.max_value, record.max_value, [](double a, double b) { return a > b; });
    merge_sketch(into.hll_sketch, record.hll_sketch);
    merge_most_common(into.most_common_vals, record.most_common_vals);
}

double hll_estimate(const std::string& sketch)
{
    // 0.7213 / (1 + 1.079 / 128) * 128^2: the bias constant for 128 registers.
    constexpr double alpha_m_squared = 11718.991761634348;
    const auto m = registers_of(sketch);
    double sum = 0.0;
    std::size_t zeros = 0;
    for (const auto r : m) {
        sum += std::ldexp(1.0, -static_cast<int>(r));
        zeros += r == 0 ? 1 : 0;
    }
    // The sum cannot be zero: even a register of 255 adds 2^-255, which a double still holds.
    double estimate = alpha_m_squared / sum;
    constexpr double registers_count = static_cast<double>(hll_registers);
    // Up to 320 the count comes from the registers still zero. With all 128 zero the raw estimate
    // of about 91.6 becomes 128 * ln(1) = 0; with one register set it is 128 * ln(128/127), about
    // 1.
    if (estimate <= 2.5 * registers_count && zeros > 0) {
        estimate = registers_count * std::log(registers_count / static_cast<double>(zeros));
    }
    return estimate;
}

morvenic_core::aggregated_column_statistics derive_statistics(const statistics_accumulator& merged,
                                                              std::string column_name)
{
    morvenic_core::aggregated_column_statistics out;
    out.column_name = std::move(column_name);
    const std::uint64_t n = merged.row_count;
    out.total_rows = n;
    if (n != 0) {
        out.null_frac = static_cast<double>(merged.null_count) / static_cast<double>(n);
    }
    const std::uint64_t non_null = n - merged.null_count;
    if (non_null != 0) {
        out.avg_width = static_cast<std::int32_t>(merged.total_bytes / non_null);
    }
    if (!merged.hll_sketch.empty()) {
        const double estimate = hll_estimate(merged.hll_sketch);
        out.n_distinct = estimate;
        if (n != 0) {
            const double ratio = estimate / static_cast<double>(n);
            // A negative n_distinct is a share of the rows: 5000 distinct values in 20000 rows
            // give -0.25. An estimate of 80 in 100 rows stays 80, as it is not above 100.
            if (ratio > 0.1 && estimate > 100.0) {
                out.n_distinct = -ratio;
            }
        }
    }
    out.min_value = merged.min_value;
    out.max_value = merged.max_value;
    if (n != 0 && !merged.most_common_vals.empty()) {
        out.most_common_vals.reserve(merged.most_common_vals.size());
        out.most_common_freqs.reserve(merged.most_common_vals.size());
        for (const auto& entry : merged.most_common_vals) {
            out.most_common_vals.push_back(entry.value);
            // The share is of all rows, nulls included, so the frequencies and null_frac have the
            // same base.
            out.most_common_freqs.push_back(static_cast<double>(entry.count) / static_cast<double>(n));
        }
    }
    return out;
}

} // namespace morvenic::impl
