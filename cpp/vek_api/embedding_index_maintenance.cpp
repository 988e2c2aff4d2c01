#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "async/promise.hpp"
#include "nd/files/array_file_edits.hpp"
#include "nd/files/array_file_writer.hpp"
#include "nd/kinds/raw_data_array.hpp"
#include "vdb_v3/index/hnsw_index.hpp"
#include "vdb_v3/partition_list.hpp"
#include "vek/errors.hpp"
#include "vek_api/embedding_index_state.hpp"
#include "vek_api/index_cache_files.hpp"

namespace vek_api::impl {

namespace {

// Writes the data file's rows and then `added` to a new private file and
// renames it over the data file; on failure the new file goes and the data
// file stays as it was.
void append_to_data_file(const std::filesystem::path& data, const nd::array& added)
{
    const auto existing = nd::load_array(data.string(), true);
    const auto temporary = temporary_sibling(data);
    try {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            throw vek::exception("Can't open specified file for writing.");
        }
        ::close(fd);
        nd::array_file_writer writer(temporary.string());
        auto extents = existing.shape();
        std::vector<std::int64_t> header{static_cast<std::int64_t>(existing.size() + added.size())};
        for (std::size_t i = 1; i < extents.size(); ++i) {
            header.push_back(static_cast<std::int64_t>(extents[i]));
        }
        writer.write_header(icm::shape(std::span<const std::int64_t>(header)), existing.dtype(), 0);
        writer.append(existing);
        writer.append(added);
        writer.finish();
        writer.close();
        // The rows written were read through the mapping: a data file cut
        // meanwhile would have given zeros for them.
        nd::require_file_unchanged(existing);
        std::filesystem::rename(temporary, data);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

} // namespace

void embedding_index_state::drop_memory()
{
    const std::lock_guard lock(mutex_);
    cached_vectors_ = nd::array();
    loaded_indexes_.clear();
}

async::promise<index_updates> embedding_index_state::add_vectors(const std::vector<std::int64_t>& rows)
{
    return maintain(rows, index_operation::add);
}

async::promise<index_updates> embedding_index_state::update_vectors(const std::vector<std::int64_t>& rows)
{
    return maintain(rows, index_operation::update);
}

async::promise<index_updates> embedding_index_state::remove_vectors(const std::vector<std::int64_t>& rows)
{
    return maintain(rows, index_operation::remove);
}

async::promise<index_updates> embedding_index_state::maintain(const std::vector<std::int64_t>& rows, index_operation op)
{
    drop_memory();
    const auto data = existing_data_cache();
    if (!data) {
        return async::make_fulfilled_promise(update_indexes(rows, op));
    }
    if (op == index_operation::remove) {
        {
            // Unloading may have taken the file since: then there is no
            // cached copy to change, and the next request streams the column.
            const std::lock_guard lock(files_mutex_);
            auto ids = rows;
            if (path_exists(*data)) {
                nd::remove_array_file_rows(*data, ids);
            }
        }
        return async::make_fulfilled_promise(update_indexes(rows, op));
    }
    // The file's row edit gives the i-th smallest id the i-th value: asking
    // for the values in ascending id order pairs each value with its own id.
    auto ids = rows;
    if (op == index_operation::update) {
        std::sort(ids.begin(), ids.end());
    }
    auto self = shared_from_this();
    auto path = *data;
    return column_.read_rows(ids).then(
        [self, path, ids, op](nd::array values) {
            {
                const std::lock_guard lock(self->files_mutex_);
                if (!path_exists(path)) {
                    // Unloaded meanwhile: no cached copy left to change.
                } else if (op == index_operation::add) {
                    append_to_data_file(path, values);
                } else {
                    auto edited = ids;
                    nd::replace_array_file_rows(path, values, edited);
                }
            }
            return self->update_indexes(ids, op);
        },
        background_target());
}

index_updates embedding_index_state::update_indexes(const std::vector<std::int64_t>& rows, index_operation op)
{
    auto updates = std::make_shared<index_updates::element_type>();
    auto self = shared_from_this();
    for (const auto& d : column_.vdb_indexes) {
        if (op == index_operation::remove && d.type == 0) {
            updates->emplace_back(d.id, rebuild_after_removal(d, rows));
            continue;
        }
        auto changed = load(d.id, false, rows, op)
                           .then(
                               [self, d, rows, op](index_pointer index) {
                                   if (op == index_operation::remove) {
                                       index->remove_rows(rows);
                                   } else {
                                       index->add_rows(rows);
                                   }
                                   self->write_back(d.id, d, *index);
                                   return index;
                               },
                               background_target());
        updates->emplace_back(d.id, std::move(changed));
    }
    return updates;
}

async::promise<index_pointer> embedding_index_state::rebuild_after_removal(const vek::vdb_index_meta& d,
                                                                           const std::vector<std::int64_t>& rows)
{
    auto self = shared_from_this();
    const auto parameters = hnsw_parameters_of(d);
    if (!partitioned(d)) {
        // The vectors are the changed column: a graph built over them names
        // every remaining row by its new number.
        return request_tensor_data().then(
            [self, d, parameters](nd::array vectors) {
                auto bytes = std::make_shared<const std::string>(vdb_v3::hnsw_index::build_graph(vectors, parameters));
                // The graph was built from the mapped cache file: one cut
                // meanwhile gave zeros, and such a graph is never cached.
                nd::require_file_unchanged(vectors);
                auto index = vdb_v3::hnsw_index::from_buffer(std::move(vectors), base::read_buffer::of_string(bytes),
                                                             d.type, d.distance);
                if (const auto file = self->cache_.index_file(d.id); !file.empty()) {
                    self->write_cache_file(*bytes, file);
                }
                return index;
            },
            background_target());
    }
    async::promise<partitioned_download> inputs;
    if (auto files = complete_partition_cache(d.id)) {
        try {
            inputs = async::make_fulfilled_promise(cached_partition_inputs(d.id, *files));
        } catch (...) {
            inputs = download_partition_inputs(d.id);
        }
    } else {
        inputs = download_partition_inputs(d.id);
    }
    return with_tensor_data(std::move(inputs))
        .then(
            [self, d, parameters, rows](std::pair<nd::array, partitioned_download> loaded) {
                auto& [vectors, inputs] = loaded;
                std::vector<vdb_v3::impl::partition_metadata> partitions;
                std::vector<base::read_buffer> stored;
                std::vector<nd::array> slices;
                std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> rebuilt;
                std::uint64_t removed_before = 0;
                for (std::size_t i = 0; i < inputs.partitions.size(); ++i) {
                    const auto& p = inputs.partitions[i];
                    std::uint64_t removed = 0;
                    for (const auto row : rows) {
                        removed += row >= 0 && static_cast<std::uint64_t>(row) >= p.start &&
                                   static_cast<std::uint64_t>(row) < p.end;
                    }
                    // Every later partition moves down by the rows removed
                    // before it; its own graph's labels count from its start
                    // and stay valid.
                    const std::uint64_t start = p.start - std::min(p.start, removed_before);
                    const std::uint64_t end = p.end - std::min(p.end, removed_before + removed);
                    removed_before += removed;
                    if (end <= start) {
                        continue; // every row of the partition went
                    }
                    auto slice = rows_slice(vectors, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end));
                    if (removed > 0) {
                        auto bytes =
                            std::make_shared<const std::string>(vdb_v3::hnsw_index::build_graph(slice, parameters));
                        stored.push_back(base::read_buffer::of_string(bytes));
                        rebuilt.emplace_back(p.name, std::move(bytes));
                    } else {
                        stored.push_back(inputs.stored[i]);
                    }
                    slices.push_back(std::move(slice));
                    partitions.push_back({p.name, start, end});
                }
                const auto count = static_cast<std::int32_t>(partitions.size());
                auto index = vdb_v3::hnsw_index::build(slices, stored, parameters, partitions, count, {});
                // The graphs built again read the mapped cache file.
                nd::require_file_unchanged(vectors);
                if (!self->cache_.empty()) {
                    // The graphs first, the list that names them last.
                    for (const auto& [name, bytes] : rebuilt) {
                        self->write_cache_file(*bytes, self->cache_.index_file(d.id, name));
                    }
                    self->write_cache_file(vdb_v3::impl::write_partition_list(partitions),
                                           self->cache_.partition_metadata_file(d.id));
                }
                return index;
            },
            background_target());
}

void embedding_index_state::write_back(const std::string& id, const vek::vdb_index_meta& d, vdb_v3::index& index) const
{
    if (!partitioned(d)) {
        const auto file = cache_.index_file(id);
        if (!file.empty()) {
            write_cache_file(index.serialize(), file);
        }
        return;
    }
    std::vector<std::filesystem::path> listed;
    try {
        listed = cached_partition_paths(id);
    } catch (const std::exception&) {
        // A list naming a missing file is rewritten below like a listed one.
        listed.push_back(cache_.partition_metadata_file(id));
    }
    if (listed.empty()) {
        return;
    }
    const auto* hnsw = dynamic_cast<const vdb_v3::hnsw_index*>(&index);
    const auto* form = hnsw != nullptr ? hnsw->partitioned() : nullptr;
    if (form != nullptr && form->records().empty()) {
        // No partition changed: only the list is written again.
        write_cache_file(vdb_v3::impl::write_partition_list(form->partitions()), cache_.partition_metadata_file(id));
        return;
    }
    const auto stream = index.serialize();
    const auto parsed = vdb_v3::impl::parse_serialized_partitions(stream);
    // The graphs first, the list that names them last.
    for (std::size_t i = 0; i < parsed.changed.size(); ++i) {
        write_cache_file(parsed.graphs[i], cache_.index_file(id, parsed.changed[i].name));
    }
    write_cache_file(vdb_v3::impl::write_partition_list(parsed.partitions), cache_.partition_metadata_file(id));
}

} // namespace vek_api::impl
