#include "json_columns.hpp"

#include <mutex>
#include <stdexcept>

#include "async/when_all.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "morvenic/exceptions.hpp"
#include "morvlog/operations/registration.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "nd/json_conversion.hpp"
#include "storage/writer.hpp"

namespace morvenic_test {

std::atomic<bool> json_column::fail_writes{false};

template <typename Base>
std::int64_t unused_reads<Base>::size() const
{
    return static_cast<std::int64_t>(this->container()->row_count());
}

template <typename Base>
async::promise<nd::array> unused_reads<Base>::request_sample(std::int64_t row, storage::fetch_options options)
{
    return this->request_range(row, row + 1, options, nullptr).then([](nd::array rows) { return rows[0]; });
}

template <typename Base>
async::promise<nd::array> unused_reads<Base>::unsupported()
{
    return async::make_error_promise<nd::array>(std::make_exception_ptr(std::logic_error("not in the test column")));
}

template class unused_reads<morvenic::column_view>;
template class unused_reads<morvenic::column>;

namespace {

std::string text_of(const nd::array& value) { return nd::to_json(value).dump(); }

std::string json_array(const std::vector<std::string>& values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += i == 0 ? "" : ",";
        out += values[i];
    }
    return out + "]";
}

std::atomic<std::uint64_t> file_counter{0};

async::promise<morvenic_core::datafile> write_rows(const std::shared_ptr<storage::writer>& writer, std::string path,
                                                   const std::vector<std::string>& values,
                                                   const morvenic_core::type& column_type)
{
    if (json_column::fail_writes) {
        return async::make_error_promise<morvenic_core::datafile>(
            std::make_exception_ptr(std::runtime_error("write refused by the test")));
    }
    const auto rows = static_cast<std::int32_t>(values.size());
    morvenic_core::datafile_format format = morvenic_core::chunk_datafile_format_v2{column_type.stored_type()};
    return writer->put(path, base::read_buffer::copy_of(json_array(values)))
        .then(
            [rows, format](storage::resource_meta meta) {
                return morvenic_core::datafile(std::move(meta), nd::header_info{}, format, rows);
            },
            async::continuation_target::any_thread());
}

// Where a row's value is: unstored, pending, or a file and index.
struct row_source {
    std::optional<nd::array> value;
    std::string path;
    std::uint64_t index = 0;
};

} // namespace

async::promise<nd::array> read_json_rows(const morvenic::column_view& column, std::int64_t start, std::int64_t end,
                                         const std::map<std::uint64_t, nd::array>& unstored)
{
    auto owner = column.container();
    std::vector<row_source> sources;
    {
        std::lock_guard lock(owner->state_mutex());
        const auto& ids = owner->row_ids();
        const auto* writable = dynamic_cast<const morvenic::column*>(&column);
        for (auto position = start; position < end; ++position) {
            const auto row_id = ids.row_id_at(static_cast<std::uint64_t>(position));
            const auto segment = morvenic::impl::row_id_index::segment_of(row_id);
            const auto offset = morvenic::impl::row_id_index::offset_of(row_id);
            row_source source;
            if (writable != nullptr && writable->pending_updates().contains(row_id)) {
                source.value = writable->pending_updates().at(row_id);
            } else if (const auto found = unstored.find(row_id); found != unstored.end()) {
                source.value = found->second;
            } else if (writable != nullptr && segment == ids.current_segment() && !writable->is_written_out(offset)) {
                const auto& pending = writable->pending_values();
                source.value = pending[offset - (ids.runs().back().end_offset() - pending.size())];
            } else if (const auto update = column.stored().updates.find(row_id);
                       update != column.stored().updates.end()) {
                source.path = update->second.file->path;
                source.index = update->second.index;
            } else {
                const auto& files = column.stored().segments.at(segment);
                auto it = files.upper_bound(offset);
                --it;
                source.path = it->second->path;
                source.index = offset - it->first;
            }
            sources.push_back(std::move(source));
        }
    }
    std::vector<std::string> paths;
    for (const auto& s : sources) {
        if (!s.value && std::find(paths.begin(), paths.end(), s.path) == paths.end()) {
            paths.push_back(s.path);
        }
    }
    std::vector<async::promise<base::read_buffer>> reads;
    const auto reader = owner->dataset_reader();
    for (const auto& path : paths) {
        reads.push_back(reader->get(path, storage::whole_object, {}));
    }
    return async::when_all(std::move(reads))
        .then(
            [sources = std::move(sources), paths](std::vector<base::read_buffer> files) {
                std::map<std::string, icm::const_json> parsed;
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    parsed.emplace(paths[i], icm::const_json::parse(files[i].as_string_view()));
                }
                std::vector<std::string> values;
                for (const auto& s : sources) {
                    values.push_back(s.value ? text_of(*s.value) : parsed.at(s.path)[s.index].dump());
                }
                return nd::from_json(icm::const_json::parse(json_array(values)));
            },
            async::continuation_target::any_thread());
}

void json_column::flush_pending(bool final)
{
    if (!final) {
        return;
    }
    auto owner = container();
    const auto& ids = owner->row_ids();
    const auto writer = owner->dataset_writer();
    const auto prefix = morvenic::column_storage_prefix(id());
    auto& pending = pending_values();
    if (!pending.empty()) {
        const auto run_end = ids.runs().back().end_offset();
        const auto first = static_cast<std::uint32_t>(run_end - pending.size());
        std::vector<std::string> values;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            values.push_back(text_of(pending[i]));
            unstored_[morvenic::impl::row_id_index::make_row_id(ids.current_segment(),
                                                                first + static_cast<std::uint32_t>(i))] = pending[i];
        }
        if (taken_rows_.empty()) {
            taken_from_ = first;
        }
        taken_rows_.insert(taken_rows_.end(), pending.begin(), pending.end());
        const auto path = prefix + "i/" + std::to_string(file_counter++);
        rows_in_flight_.push_back({first, write_rows(writer, path, values, type())});
        pending.clear();
        set_taken_count(run_end);
    }
    auto& updates = pending_updates();
    if (!updates.empty()) {
        morvenic::impl::row_id_range_set rows;
        std::vector<std::string> values;
        for (const auto& [row_id, value] : updates) {
            rows.insert(row_id);
            values.push_back(text_of(value));
            unstored_[row_id] = value;
        }
        const auto path = prefix + "u/" + std::to_string(file_counter++);
        updates_in_flight_.push_back({std::move(rows), write_rows(writer, path, values, type())});
        for (const auto& [row_id, value] : updates) {
            taken_updates_[row_id] = value;
        }
        updates.clear();
    }
}

async::promise<std::vector<std::unique_ptr<morvenic::impl::data_container_operation>>>
json_column::take_commit_operations(std::uint32_t segment, std::uint32_t)
{
    std::vector<async::promise<morvenic_core::datafile>> files;
    std::vector<morvenic::impl::row_id_range_set> update_rows;
    const auto blocks = rows_in_flight_.size();
    for (auto& w : rows_in_flight_) {
        files.push_back(std::move(w.file));
    }
    for (auto& w : updates_in_flight_) {
        files.push_back(std::move(w.file));
        update_rows.push_back(std::move(w.rows));
    }
    rows_in_flight_.clear();
    updates_in_flight_.clear();
    const auto column_id = id();
    return async::when_all(std::move(files))
        .then(
            [blocks, segment, column_id, update_rows = std::move(update_rows)](
                std::vector<morvenic_core::datafile> written) {
                std::vector<std::unique_ptr<morvenic::impl::data_container_operation>> ops;
                if (segment != 0 && blocks != 0) {
                    std::vector<morvenic_core::datafile> block(written.begin(),
                                                               written.begin() + static_cast<std::ptrdiff_t>(blocks));
                    ops.push_back(std::make_unique<morvenic::impl::add_block_op>(std::move(block), column_id, segment));
                }
                for (std::size_t i = 0; i < update_rows.size(); ++i) {
                    ops.push_back(std::make_unique<morvenic::impl::update_data_op>(update_rows[i],
                                                                                   written[blocks + i], column_id));
                }
                return ops;
            },
            async::continuation_target::any_thread());
}

void json_column::settle_after_commit()
{
    unstored_.clear();
    taken_rows_.clear();
    taken_updates_.clear();
    set_taken_count(0);
    set_written_out_count(0);
}

void json_column::restore_after_failed_commit()
{
    auto& pending = pending_values();
    pending.insert(pending.begin(), taken_rows_.begin(), taken_rows_.end());
    if (!taken_rows_.empty()) {
        set_taken_count(taken_from_);
    }
    auto& updates = pending_updates();
    for (auto& [row_id, value] : updates) {
        taken_updates_[row_id] = std::move(value);
    }
    updates = std::move(taken_updates_);
    taken_rows_.clear();
    taken_updates_.clear();
    unstored_.clear();
    rows_in_flight_.clear();
    updates_in_flight_.clear();
}

async::promise<nd::array> json_column::request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                                     std::shared_ptr<nd::array_allocator>)
{
    return read_json_rows(*this, start, end, unstored_);
}

std::shared_ptr<morvenic::column> json_column_factory::make_writable(
    std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<morvenic::impl::data_container_base> owner,
    std::uint32_t next_offset)
{
    return std::make_shared<json_column>(id, std::move(column_type), std::move(owner), next_offset);
}

std::shared_ptr<morvenic::column_view> json_column_factory::make_read_only(
    std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<morvenic::impl::data_container_base> owner)
{
    return std::make_shared<json_column_view>(id, std::move(column_type), std::move(owner));
}

void install_json_columns()
{
    morvenic::impl::register_operations();
    morvenic::set_column_factory(std::make_shared<json_column_factory>());
}

} // namespace morvenic_test
