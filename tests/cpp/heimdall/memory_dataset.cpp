#include "memory_dataset.hpp"

#include <algorithm>
#include <stdexcept>

#include "heimdall/exceptions.hpp"
#include "heimdall/links_info_holder.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"

namespace heimdall_test {

namespace {

nd::array int_array(std::initializer_list<std::int64_t> values)
{
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(values));
}

nd::array int_array(const std::vector<std::int64_t>& values, std::int64_t start, std::int64_t end)
{
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(values.begin() + start, values.begin() + end));
}

template <typename T>
async::promise<T> refused()
{
    return async::make_error_promise<T>(std::make_exception_ptr(std::logic_error("not used by the tests")));
}

} // namespace

memory_column::memory_column(std::string name, morvenic_core::type type, std::vector<std::int64_t> values,
                             column_layout layout, bool with_links)
    : name_(std::move(name))
    , type_(std::move(type))
    , values_(std::move(values))
    , layout_(std::move(layout))
    , with_links_(with_links)
{
}

nd::dict memory_column::metadata() const
{
    return nd::dict(nd::dict::byte_ordered_map{});
}

std::int64_t memory_column::sequence_length(std::int64_t) const
{
    throw std::logic_error("not a sequence");
}

std::shared_ptr<heimdall::links_info_holder> memory_column::links_info()
{
    return std::make_shared<heimdall::links_info_holder>(shared_from_this());
}

async::promise<nd::array> memory_column::request_shapes(storage::fetch_options)
{
    return refused<nd::array>();
}

async::promise<nd::array> memory_column::request_all_bytes(storage::fetch_options)
{
    return refused<nd::array>();
}

async::promise<nd::array> memory_column::request_sample(std::int64_t row, storage::fetch_options)
{
    return async::make_fulfilled_promise(nd::array(values_.at(static_cast<std::size_t>(row))));
}

async::promise<nd::array> memory_column::request_sample(std::int64_t row, std::span<const std::int64_t>,
                                                        storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> memory_column::request_sample_variant_a(std::int64_t row, bool,
                                                                  storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> memory_column::request_sample_variant_b(std::int64_t row, std::int64_t, std::int64_t,
                                                                  storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> memory_column::request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                                       std::shared_ptr<nd::array_allocator>)
{
    return async::make_fulfilled_promise(int_array(values_, start, end));
}

async::promise<nd::array> memory_column::request_sample_shape(std::int64_t, storage::fetch_options)
{
    return refused<nd::array>();
}

async::promise<nd::array> memory_column::request_range_shape(std::int64_t, std::int64_t, storage::fetch_options)
{
    return refused<nd::array>();
}

async::promise<nd::array> memory_column::request_bytes(std::int64_t, storage::fetch_options)
{
    return refused<nd::array>();
}

async::promise<nd::array> memory_column::request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options)
{
    return refused<nd::array>();
}

async::promise<std::string> memory_column::creds_key()
{
    if (!with_links_) {
        return column_view::creds_key();
    }
    return async::make_fulfilled_promise(std::string("key-") + name_);
}

async::promise<nd::array> memory_column::request_links_info(std::int64_t row, storage::fetch_options options)
{
    if (!with_links_) {
        return column_view::request_links_info(row, options);
    }
    return async::make_fulfilled_promise(int_array({row}));
}

async::promise<nd::array> memory_column::request_links_info_range(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options options)
{
    if (!with_links_) {
        return column_view::request_links_info_range(start, end, options);
    }
    return async::make_fulfilled_promise(int_array({start, end}));
}

async::promise<void> memory_column::update_row(std::int64_t row_offset, nd::array new_value)
{
    values_.at(static_cast<std::size_t>(row_offset)) = new_value.value<std::int64_t>(0);
    return async::make_fulfilled_void();
}

async::promise<void> memory_column::update_rows(std::int64_t start_row_offset, std::int64_t end_row_offset,
                                                nd::array new_value)
{
    for (std::int64_t row = start_row_offset; row < end_row_offset; ++row) {
        values_.at(static_cast<std::size_t>(row)) =
            new_value.value<std::int64_t>(static_cast<std::uint64_t>(row - start_row_offset));
    }
    return async::make_fulfilled_void();
}

void memory_column::set_metadata(const std::string&, nd::array) {}

void memory_column::create_index(const morvenic_core::index_type&) {}

void memory_column::drop_index(const morvenic_core::index_type&) {}

std::shared_ptr<heimdall::column> memory_dataset::get_column(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= columns_.size()) {
        throw heimdall::column_does_not_exist(std::int64_t{index});
    }
    return columns_[static_cast<std::size_t>(index)];
}

memory_column& memory_dataset::column_named(const std::string& name) const
{
    for (const auto& column : columns_) {
        if (column->name() == name) {
            return *column;
        }
    }
    throw heimdall::column_does_not_exist(name);
}

async::promise<void> memory_dataset::append_row(row_values row)
{
    for (const auto& column : columns_) {
        const auto it = row.find(column->name());
        column->values().push_back(it == row.end() ? 0 : it->second.value<std::int64_t>(0));
    }
    return async::make_fulfilled_void();
}

async::promise<void> memory_dataset::append_rows(row_values rows)
{
    std::uint64_t count = 0;
    for (const auto& [name, values] : rows) {
        count = std::max(count, values.size());
    }
    for (const auto& column : columns_) {
        const auto it = rows.find(column->name());
        for (std::uint64_t i = 0; i < count; ++i) {
            column->values().push_back(it == rows.end() ? 0 : it->second.value<std::int64_t>(i));
        }
    }
    return async::make_fulfilled_void();
}

async::promise<void> memory_dataset::update_row(std::int64_t row_id, std::string column_name, nd::array new_value)
{
    try {
        return column_named(column_name).update_row(row_id, std::move(new_value));
    } catch (...) {
        return async::make_error_promise<void>(std::current_exception());
    }
}

async::promise<void> memory_dataset::update_rows(std::int64_t start_row_id, std::int64_t end_row_id,
                                                 std::string column_name, nd::array new_value)
{
    try {
        return column_named(column_name).update_rows(start_row_id, end_row_id, std::move(new_value));
    } catch (...) {
        return async::make_error_promise<void>(std::current_exception());
    }
}

async::promise<void> memory_dataset::update_row(std::int64_t row_id, row_values new_values)
{
    for (auto& [name, value] : new_values) {
        update_row(row_id, name, value).get();
    }
    return async::make_fulfilled_void();
}

async::promise<void> memory_dataset::update_rows(std::int64_t start_row_id, std::int64_t end_row_id,
                                                 row_values new_values)
{
    for (auto& [name, value] : new_values) {
        update_rows(start_row_id, end_row_id, name, value).get();
    }
    return async::make_fulfilled_void();
}

void memory_dataset::delete_row(std::int64_t row_id)
{
    delete_rows(row_id, row_id + 1);
}

void memory_dataset::delete_rows(std::vector<std::int64_t> row_ids)
{
    std::sort(row_ids.begin(), row_ids.end());
    for (auto it = row_ids.rbegin(); it != row_ids.rend(); ++it) {
        delete_row(*it);
    }
}

void memory_dataset::delete_rows(std::int64_t start_row_id, std::int64_t end_row_id)
{
    for (const auto& column : columns_) {
        auto& values = column->values();
        values.erase(values.begin() + start_row_id, values.begin() + end_row_id);
    }
}

std::shared_ptr<memory_column> int_column(std::string name, std::vector<std::int64_t> values, column_layout layout)
{
    return std::make_shared<memory_column>(std::move(name),
                                           morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})),
                                           std::move(values), std::move(layout));
}

std::int64_t int_value(async::promise<nd::array> p)
{
    return p.get().value<std::int64_t>(0);
}

} // namespace heimdall_test
