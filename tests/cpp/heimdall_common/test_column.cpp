#include "test_column.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/vector_array.hpp"

namespace heimdall_common_test {

namespace {

morvenic_core::type int_type(std::int64_t width)
{
    return morvenic_core::type::make_generic(width == 0 ? nd::type(nd::dtype::int64, icm::shape())
                                                        : nd::type(nd::dtype::int64, icm::shape{width}));
}

nd::array bytes_of(std::span<const std::int64_t> values)
{
    icm::vector<std::uint8_t> bytes(values.size() * sizeof(std::int64_t));
    if (!values.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return nd::impl::make_vector_array(std::move(bytes));
}

} // namespace

test_column::test_column(std::string name, std::vector<std::int64_t> values)
    : name_(std::move(name))
    , values_(std::move(values))
    , width_(0)
    , rows_(static_cast<std::int64_t>(values_.size()))
    , type_(int_type(0))
    , metadata_(nd::dict::byte_ordered_map{})
{
}

test_column::test_column(std::string name, std::vector<std::int64_t> values, std::int64_t width)
    : name_(std::move(name))
    , values_(std::move(values))
    , width_(width)
    , rows_(static_cast<std::int64_t>(values_.size()) / width)
    , type_(int_type(width))
    , metadata_(nd::dict::byte_ordered_map{})
{
}

void test_column::set_rows(std::int64_t rows)
{
    const auto held = static_cast<std::int64_t>(values_.size()) / std::max<std::int64_t>(width_, 1);
    rows_.store(std::clamp<std::int64_t>(rows, 0, held), std::memory_order_release);
}

std::vector<served_request> test_column::served() const
{
    std::lock_guard lock(served_mutex_);
    return served_;
}

void test_column::forget_served()
{
    std::lock_guard lock(served_mutex_);
    served_.clear();
}

void test_column::record(std::string kind, std::int64_t start, std::int64_t end) const
{
    std::lock_guard lock(served_mutex_);
    served_.push_back({std::move(kind), start, end});
}

icm::shape test_column::min_shape() const
{
    if (shapes_) {
        return shapes_->first;
    }
    return width_ == 0 ? icm::shape() : icm::shape{width_};
}

icm::shape test_column::max_shape() const
{
    if (shapes_) {
        return shapes_->second;
    }
    return width_ == 0 ? icm::shape() : icm::shape{width_};
}

std::int64_t test_column::checked_row(std::int64_t row) const
{
    if (row < 0 || row >= size()) {
        throw std::out_of_range("test column: row " + std::to_string(row));
    }
    return row;
}

std::pair<std::int64_t, std::int64_t> test_column::checked_range(std::int64_t start, std::int64_t end) const
{
    if (start < 0 || end > size() || start > end) {
        throw std::out_of_range("test column: rows " + std::to_string(start) + " to " + std::to_string(end));
    }
    return {start, end};
}

nd::array test_column::row_value(std::int64_t row) const
{
    if (width_ == 0) {
        return nd::array(values_[static_cast<std::size_t>(row)]);
    }
    const auto* first = values_.data() + row * width_;
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(first, first + width_));
}

nd::array test_column::rows_value(std::int64_t start, std::int64_t end) const
{
    if (width_ == 0) {
        return nd::impl::make_vector_array(icm::vector<std::int64_t>(values_.begin() + start, values_.begin() + end));
    }
    return nd::impl::make_vector_array_with_shape(
        icm::vector<std::int64_t>(values_.begin() + start * width_, values_.begin() + end * width_),
        icm::shape{end - start, width_});
}

async::promise<nd::array> test_column::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, size(), options);
}

async::promise<nd::array> test_column::request_all_bytes(storage::fetch_options options)
{
    return request_range_bytes(0, size(), options);
}

async::promise<nd::array> test_column::request_sample(std::int64_t row, storage::fetch_options)
{
    checked_row(row);
    record("sample", row, row + 1);
    return async::make_fulfilled_promise(row_value(row));
}

async::promise<nd::array> test_column::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                      storage::fetch_options options)
{
    if (indices.empty() || width_ == 0) {
        return request_sample(row, options);
    }
    checked_row(row);
    record("sample", row, row + 1);
    return async::make_fulfilled_promise(
        nd::array(values_[static_cast<std::size_t>(row * width_ + nd::normalize_index(indices[0], width_))]));
}

async::promise<nd::array> test_column::request_sample_variant_a(std::int64_t row, bool, storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> test_column::request_sample_variant_b(std::int64_t row, std::int64_t, std::int64_t,
                                                                storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> test_column::request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                                     std::shared_ptr<nd::array_allocator>)
{
    checked_range(start, end);
    record("range", start, end);
    if (piece_rows_ > 0 && end - start > piece_rows_) {
        icm::vector<nd::array> pieces;
        for (auto first = start; first < end; first += piece_rows_) {
            pieces.push_back(rows_value(first, std::min(end, first + piece_rows_)));
        }
        return async::make_fulfilled_promise(nd::stack(std::move(pieces)));
    }
    return async::make_fulfilled_promise(rows_value(start, end));
}

async::promise<nd::array> test_column::request_sample_shape(std::int64_t row, storage::fetch_options)
{
    checked_row(row);
    record("shape", row, row + 1);
    return async::make_fulfilled_promise(
        nd::impl::make_vector_array(width_ == 0 ? icm::vector<std::int64_t>{} : icm::vector<std::int64_t>{width_}));
}

async::promise<nd::array> test_column::request_range_shape(std::int64_t start, std::int64_t end, storage::fetch_options)
{
    checked_range(start, end);
    record("shapes", start, end);
    const std::int64_t rank = width_ == 0 ? 0 : 1;
    return async::make_fulfilled_promise(nd::impl::make_vector_array_with_shape(
        icm::vector<std::int64_t>(static_cast<std::size_t>((end - start) * rank), width_),
        icm::shape{end - start, rank}));
}

async::promise<nd::array> test_column::request_bytes(std::int64_t row, storage::fetch_options)
{
    checked_row(row);
    record("bytes", row, row + 1);
    const std::int64_t w = width_ == 0 ? 1 : width_;
    return async::make_fulfilled_promise(
        bytes_of(std::span<const std::int64_t>(values_.data() + row * w, static_cast<std::size_t>(w))));
}

async::promise<nd::array> test_column::request_range_bytes(std::int64_t start, std::int64_t end, storage::fetch_options)
{
    checked_range(start, end);
    record("bytes_range", start, end);
    const std::int64_t w = width_ == 0 ? 1 : width_;
    icm::vector<nd::array> rows;
    for (std::int64_t r = start; r < end; ++r) {
        rows.push_back(bytes_of(std::span<const std::int64_t>(values_.data() + r * w, static_cast<std::size_t>(w))));
    }
    return async::make_fulfilled_promise(nd::impl::make_dynamic_array(std::move(rows)));
}

std::shared_ptr<test_column> scalar_column(std::string name, std::vector<std::int64_t> values)
{
    return std::make_shared<test_column>(std::move(name), std::move(values));
}

std::shared_ptr<test_column> wide_column(std::string name, std::int64_t rows, std::int64_t width)
{
    std::vector<std::int64_t> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t j = 0; j < width; ++j) {
            values.push_back(r * 10 + j);
        }
    }
    return std::make_shared<test_column>(std::move(name), std::move(values), width);
}

std::vector<std::optional<std::int64_t>> row_values(const nd::array& rows)
{
    std::vector<std::optional<std::int64_t>> out;
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        const nd::array row = rows[i];
        if (row.is_null_value() || row.is_null()) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(row.value<std::int64_t>(0));
        }
    }
    return out;
}

std::vector<std::int64_t> elements(const nd::array& value)
{
    std::vector<std::int64_t> out;
    for (std::uint64_t i = 0; i < value.volume(); ++i) {
        out.push_back(value.value<std::int64_t>(i));
    }
    return out;
}

std::vector<std::vector<std::int64_t>> row_elements(const nd::array& rows)
{
    std::vector<std::vector<std::int64_t>> out;
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        out.push_back(elements(rows[i]));
    }
    return out;
}

} // namespace heimdall_common_test
