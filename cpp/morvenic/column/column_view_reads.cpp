// Reads of a column view: single rows, items of sequence rows and row
// ranges, from the column's datafiles and the update datafiles laid over
// them.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_batch_reads.hpp"
#include "morvenic/column/column_block_reads.hpp"
#include "morvenic/column/direct_row_reads.hpp"
#include "morvenic/column/read_error_naming.hpp"
#include "morvenic/column/thread_kept_lists.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic {

namespace {

impl::stored_read_context context_of(const std::shared_ptr<impl::data_container_base>& owner,
                                     const std::shared_ptr<storage::reader>& storage_reader,
                                     const morvenic_core::type& column_type, bool convert_on_read)
{
    return {owner, storage_reader ? storage_reader : owner->dataset_reader(), column_type, convert_on_read};
}

} // namespace

async::promise<nd::array> column_view::request_position(std::int64_t row, impl::read_kind kind, std::uint64_t* at)
{
    const auto owner = container();
    return owner->with_state([&] {
        const auto& ids = owner->row_ids();
        const auto position = impl::normalize_row(row, ids.size());
        if (at != nullptr) {
            *at = position;
        }
        return request_row(owner, ids.row_id_at(position), kind);
    });
}

async::promise<nd::array> column_view::request_one(std::int64_t row, impl::read_kind kind)
{
    std::uint64_t position = 0;
    auto read = request_position(row, kind, &position);
    if (!convert_on_read() || kind == impl::read_kind::bytes || kind == impl::read_kind::stored) {
        return read;
    }
    return impl::on_decoding_error(std::move(read), [position, column = name()](std::exception_ptr error) {
        return async::make_error_promise<nd::array>(impl::naming_row(error, position, column));
    });
}

async::promise<nd::array> column_view::request_many(std::int64_t start, std::int64_t end, impl::read_kind kind,
                                                    std::shared_ptr<nd::array_allocator> allocator)
{
    std::pair<std::uint64_t, std::uint64_t> bounds;
    auto read = request_positions(start, end, kind, std::move(allocator), &bounds);
    if (!convert_on_read() || kind == impl::read_kind::bytes || kind == impl::read_kind::stored) {
        return read;
    }
    return impl::on_decoding_error(
        std::move(read), [owner = container(), id = id_, bounds, kind](std::exception_ptr error) {
            return impl::locate_failed_row(owner, id, bounds.first, bounds.second, kind, std::move(error));
        });
}

std::vector<async::promise<nd::array>> column_view::request_pieces_locked(
    const std::shared_ptr<impl::data_container_base>& owner, std::int64_t start, std::int64_t end, impl::read_kind kind,
    const std::shared_ptr<nd::array_allocator>& allocator, std::pair<std::uint64_t, std::uint64_t>& at)
{
    const auto& ids = owner->row_ids();
    const auto n = ids.size();
    const auto a = impl::normalize_bound(start, n);
    const auto b = impl::normalize_bound(end, n);
    at = {std::min(a, b), std::max(a, b)};
    std::vector<async::promise<nd::array>> requested;
    impl::for_each_piece(ids, at.first, at.second, [&](std::uint32_t block, std::uint32_t first, std::uint32_t last) {
        requested.push_back(request_piece(owner, block, first, last, kind, allocator));
    });
    return requested;
}

async::promise<nd::array> column_view::rows_of_pieces(const std::shared_ptr<impl::data_container_base>& owner,
                                                      std::vector<async::promise<nd::array>> pieces,
                                                      std::pair<std::uint64_t, std::uint64_t> at,
                                                      impl::read_kind kind) const
{
    auto read =
        pieces.empty() ? async::make_fulfilled_promise(impl::no_rows()) : impl::join_and_stack(std::move(pieces));
    if (kind == impl::read_kind::bytes) {
        return nullable_bytes(std::move(read), true);
    }
    if (convert_on_read() && kind == impl::read_kind::value) {
        read = impl::on_decoding_error(std::move(read), [owner, id = id_, at, kind](std::exception_ptr error) {
            return impl::locate_failed_row(owner, id, at.first, at.second, kind, std::move(error));
        });
    }
    if (kind == impl::read_kind::value) {
        return texts_read(std::move(read), true);
    }
    return read;
}

async::promise<nd::array> column_view::request_positions(std::int64_t start, std::int64_t end, impl::read_kind kind,
                                                         std::shared_ptr<nd::array_allocator> allocator,
                                                         std::pair<std::uint64_t, std::uint64_t>* at)
{
    const auto owner = container();
    if (kind == impl::read_kind::value) {
        // A range of rows that the current state's copy table covers (the
        // rows of datafiles that keep them plainly in local files), spread
        // over many small datafiles, is one copy per stretch of a datafile,
        // with no reader looked up, no promise and no piece to join per
        // datafile.
        std::shared_ptr<const impl::stored_row_table> table;
        try {
            table = stored_row_table_of(*owner);
        } catch (const storage::reader_error&) {
            return async::make_error_promise<nd::array>(std::current_exception());
        } catch (...) {
            // Whatever made the table fail, the general read reports.
            table = nullptr;
        }
        // Bounds past the rows are left to the general read, which reports
        // them.
        const auto within = [&](std::int64_t bound) {
            const auto n = static_cast<std::int64_t>(table->rows());
            return bound >= -n - 1 && bound <= n;
        };
        if (table && table->copies_rows() && within(start) && within(end)) {
            const auto a = impl::normalize_bound(start, table->rows());
            const auto b = impl::normalize_bound(end, table->rows());
            if (a < b && table->copies_range_cheaper(a, b - a)) {
                try {
                    if (auto now = allocator ? table->read_range(a, b - a, *allocator) : table->read_range(a, b - a)) {
                        if (at != nullptr) {
                            *at = {a, b};
                        }
                        return async::make_fulfilled_promise(std::move(*now));
                    }
                } catch (...) {
                    // A datafile shortened under its mapping: reported, as
                    // a positioned read of it reports it.
                    return async::make_error_promise<nd::array>(std::current_exception());
                }
            }
        }
    }
    std::pair<std::uint64_t, std::uint64_t> bounds;
    const auto read_pieces = [&] {
        return owner->with_state([&] { return request_pieces_locked(owner, start, end, kind, allocator, bounds); });
    };
    std::vector<async::promise<nd::array>> pieces;
    {
        // Rows copied out of local mappings are copied once the lock is let
        // go: other readers and writers of the container do not wait for
        // the copies, and reads on several threads copy side by side.
        impl::deferred_copies copies;
        pieces = read_pieces();
        if (!copies.run()) {
            // A file was shortened under its mapping: read again, through
            // the positioned reads that report it.
            const impl::copies_now now;
            pieces = read_pieces();
        }
    }
    if (at != nullptr) {
        *at = bounds;
    }
    if (pieces.empty()) {
        return async::make_fulfilled_promise(impl::no_rows());
    }
    return impl::join_and_stack(std::move(pieces));
}

std::optional<async::promise<nd::array>>
column_view::request_cached_range(std::int64_t start, std::int64_t end, std::shared_ptr<nd::array_allocator> allocator)
{
    const auto owner = container();
    // Readers found at hand stay held until the reads have been made, so
    // none is evicted between the check and its read.
    std::vector<std::shared_ptr<morvenic_core::datafile_reader>> held;
    std::vector<async::promise<nd::array>> pieces;
    std::pair<std::uint64_t, std::uint64_t> bounds;
    const auto read_at_hand = [&] {
        impl::deferred_copies copies;
        const bool at_hand = owner->with_state([&] {
            const auto rows = static_cast<std::int64_t>(owner->row_ids().size());
            if (start < 0 || start >= end || end > rows || datafiles_.rewritten_count() != 0 ||
                !serves_only_stored_values(*owner)) {
                return false;
            }
            bool found_all = true;
            impl::for_each_piece(owner->row_ids(), static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end),
                                 [&](std::uint32_t block, std::uint32_t first, std::uint32_t last) {
                                     if (!found_all) {
                                         return;
                                     }
                                     const auto files = datafiles_.blocks.find(block);
                                     if (impl::serves_overlay_row(*owner, block) || files == datafiles_.blocks.end()) {
                                         found_all = false;
                                         return;
                                     }
                                     const auto& datafiles = files->second.datafiles;
                                     auto it = datafiles.upper_bound(first);
                                     if (it != datafiles.begin()) {
                                         --it;
                                     }
                                     for (; found_all && it != datafiles.end() && it->first < last; ++it) {
                                         auto reader = owner->reader_cache()->find_reader(it->second);
                                         found_all = reader != nullptr;
                                         held.push_back(std::move(reader));
                                     }
                                 });
            if (!found_all) {
                return false;
            }
            pieces = request_pieces_locked(owner, start, end, impl::read_kind::value, allocator, bounds);
            return true;
        });
        // A file shortened under its mapping is left to the usual read,
        // which reports it.
        return at_hand && copies.run();
    };
    if (!read_at_hand()) {
        return std::nullopt;
    }
    auto read =
        pieces.empty() ? async::make_fulfilled_promise(impl::no_rows()) : impl::join_and_stack(std::move(pieces));
    if (convert_on_read()) {
        read = impl::on_decoding_error(std::move(read), [owner, id = id_, bounds](std::exception_ptr error) {
            return impl::locate_failed_row(owner, id, bounds.first, bounds.second, impl::read_kind::value,
                                           std::move(error));
        });
    }
    return texts_read(std::move(read), true);
}

std::optional<async::promise<nd::array>> column_view::request_stretch_now(std::int64_t start, std::int64_t end)
{
    if (convert_on_read() || start < 0 || start >= end) {
        return std::nullopt;
    }
    const auto owner = lock_container();
    if (!owner) {
        return std::nullopt;
    }
    std::shared_ptr<morvenic_core::datafile_reader> reader;
    std::uint32_t local_first = 0;
    std::uint32_t local_end = 0;
    const bool found = owner->with_state([&] {
        const auto& ids = owner->row_ids();
        if (type_.is_sequence() || end > static_cast<std::int64_t>(ids.size()) || datafiles_.rewritten_count() != 0 ||
            !serves_only_stored_values(*owner)) {
            return false;
        }
        int pieces = 0;
        std::uint32_t block = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        impl::for_each_piece(ids, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end),
                             [&](std::uint32_t b, std::uint32_t f, std::uint32_t l) {
                                 ++pieces;
                                 block = b;
                                 first = f;
                                 last = l;
                             });
        if (pieces != 1 || impl::serves_overlay_row(*owner, block)) {
            return false;
        }
        const auto files = datafiles_.blocks.find(block);
        if (files == datafiles_.blocks.end()) {
            return false;
        }
        const auto& datafiles = files->second.datafiles;
        auto it = datafiles.upper_bound(first);
        if (it == datafiles.begin()) {
            return false;
        }
        --it;
        const auto& file = it->second;
        if (!file || file->path.empty() ||
            static_cast<std::uint64_t>(last) - it->first > static_cast<std::uint64_t>(std::max(file.row_count(), 0))) {
            // Rows past the datafile's own read as the type's empty value,
            // which the usual read lays in.
            return false;
        }
        const auto storage_reader = storage_reader_ ? storage_reader_ : owner->dataset_reader();
        reader = storage_reader ? owner->reader_cache()->held_reader(file) : nullptr;
        if (!reader) {
            auto opened = owner->reader_cache()->get_reader(file, storage_reader);
            if (!opened.holds_value()) {
                return false;
            }
            reader = opened.get();
        }
        local_first = first - it->first;
        local_end = last - it->first;
        return reader != nullptr;
    });
    if (!found) {
        return std::nullopt;
    }
    // Read once the lock is let go, as the usual read's copies are, so that
    // another thread reading or committing meanwhile does not wait for it.
    async::promise<nd::array> read;
    try {
        read = reader->range_values(static_cast<std::int32_t>(local_first), static_cast<std::int32_t>(local_end));
    } catch (...) {
        read = async::make_error_promise<nd::array>(std::current_exception());
    }
    return texts_read(std::move(read), true);
}

std::vector<heimdall::column_rows> impl::request_rows_together(const std::shared_ptr<data_container_base>& owner,
                                                               std::int64_t begin, std::int64_t end,
                                                               const std::set<std::string, std::less<>>& stored_bytes,
                                                               const std::shared_ptr<nd::array_allocator>& allocator)
{
    struct requested_column {
        std::shared_ptr<column_view> column;
        std::string name;
        read_kind kind = read_kind::value;
        std::pair<std::uint64_t, std::uint64_t> at;
        std::vector<async::promise<nd::array>> pieces;
    };
    std::vector<requested_column> requested;
    const auto read_pieces = [&] {
        // The columns, their names and the pieces of every column's rows,
        // all from one hold of the lock.
        owner->with_state([&] {
            const auto schema = owner->table_schema().view();
            requested.clear();
            requested.reserve(schema->size());
            for (const auto& definition : *schema) {
                auto& one = requested.emplace_back();
                one.column = owner->column_by_id_locked(static_cast<std::uint32_t>(definition.id));
                one.name = one.column->name();
                one.kind = stored_bytes.contains(one.name) ? read_kind::bytes : read_kind::value;
                one.pieces = one.column->request_pieces_locked(
                    owner, begin, end, one.kind, one.kind == read_kind::value ? allocator : nullptr, one.at);
            }
        });
    };
    {
        // The copies out of local mappings of every column are made after
        // the lock is let go, as a single column's range read makes them.
        deferred_copies copies;
        read_pieces();
        if (!copies.run()) {
            const copies_now now;
            read_pieces();
        }
    }
    std::vector<heimdall::column_rows> rows;
    rows.reserve(requested.size());
    for (auto& one : requested) {
        auto values = one.column->rows_of_pieces(owner, std::move(one.pieces), one.at, one.kind);
        rows.push_back({std::move(one.name), std::move(values), std::move(one.column)});
    }
    return rows;
}

async::promise<std::shared_ptr<const void>> column_view::hold_readers(std::uint64_t largest_bytes)
{
    using reader_ptr = impl::datafile_reader_cache::reader_ptr;
    const auto owner = owner_.lock();
    if (!owner) {
        return async::make_fulfilled_promise(std::shared_ptr<const void>());
    }
    std::vector<morvenic_core::datafile> files;
    owner->with_state([&] {
        const auto& index = datafile_index();
        if (index.total_bytes > largest_bytes) {
            return;
        }
        for (const auto& [segment, block] : index.blocks) {
            for (const auto& [offset, file] : block.datafiles) {
                if (file && !file->path.empty()) {
                    files.push_back(file);
                }
            }
        }
    });
    if (files.empty()) {
        return async::make_fulfilled_promise(std::shared_ptr<const void>());
    }
    // Opened outside the state lock, over the reader the column's reads use.
    const auto& cache = owner->reader_cache();
    const auto storage_reader = owner->dataset_reader();
    std::vector<async::promise<reader_ptr>> opens;
    opens.reserve(files.size());
    for (const auto& file : files) {
        opens.push_back(cache->get_reader(file, storage_reader));
    }
    // Joined where the opens complete: most readers are in the cache
    // already, and a join on the main queue would cost a trip there per
    // reader for a caller that never waits for it.
    return async::when_all(std::move(opens), async::continuation_target::any_thread())
        .then(
            [](std::vector<reader_ptr> readers) {
                return std::shared_ptr<const void>(std::make_shared<const std::vector<reader_ptr>>(std::move(readers)));
            },
            async::continuation_target::any_thread());
}

async::promise<nd::array> column_view::request_sample(std::int64_t row, storage::fetch_options)
{
    return texts_read(request_one(row, impl::read_kind::value), false);
}

async::promise<nd::array> column_view::request_sample_shape(std::int64_t row, storage::fetch_options)
{
    return request_one(row, impl::read_kind::shape);
}

async::promise<nd::array> column_view::request_bytes(std::int64_t row, storage::fetch_options)
{
    return nullable_bytes(request_one(row, impl::read_kind::bytes), false);
}

async::promise<nd::array> column_view::texts_read(async::promise<nd::array> read, bool rows) const
{
    if (!impl::holds_plain_text(type_)) {
        return read;
    }
    if (read.holds_value()) {
        // The texts are here already (rows copied from a local mapping, or
        // held in memory): no continuation to hand values already read on.
        try {
            return async::make_fulfilled_promise(impl::plain_texts(read.get(), rows));
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
    }
    return std::move(read).then([rows](nd::array values) { return impl::plain_texts(std::move(values), rows); },
                                async::continuation_target::any_thread());
}

async::promise<nd::array> column_view::nullable_bytes(async::promise<nd::array> read, bool rows) const
{
    if (!type_.is_nullable()) {
        return read;
    }
    return std::move(read).then(
        [column_type = type_, rows](nd::array stored) {
            return impl::nullable_stored_bytes(column_type, std::move(stored), rows);
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> column_view::request_sample_variant_a(std::int64_t row, bool, storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> column_view::request_sample_variant_b(std::int64_t, std::int64_t, std::int64_t,
                                                                storage::fetch_options)
{
    return async::make_error_promise<nd::array>(std::make_exception_ptr(morvenic::exception("Not implemented")));
}

async::promise<nd::array> column_view::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                      storage::fetch_options options)
{
    if (indices.empty() || !is_sequence()) {
        return request_sample(row, options);
    }
    const auto owner = container();
    auto item = indices.front();
    auto whole_row = owner->with_state([&]() -> std::optional<async::promise<nd::array>> {
        const auto& ids = owner->row_ids();
        const auto position = impl::normalize_row(row, ids.size());
        const auto row_id = ids.row_id_at(position);
        if (item < 0) {
            if (sequence_values_ && position < sequence_values_->size()) {
                item = nd::normalize_index(item, static_cast<std::int64_t>((*sequence_values_)[position]));
            } else {
                // Without the row's item count the row itself tells it.
                return request_row(owner, row_id, impl::read_kind::value);
            }
        }
        return request_row_item(owner, row_id, item);
    });
    if (item >= 0) {
        return std::move(*whole_row);
    }
    // Continued after the lock is let go: the row may be read at once.
    return std::move(*whole_row)
        .then(
            [item](nd::array value) {
                const auto n = static_cast<std::int64_t>(value.size());
                return value[static_cast<std::uint64_t>(nd::normalize_index(item, n))];
            },
            async::continuation_target::any_thread());
}

async::promise<nd::array> column_view::request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                                     std::shared_ptr<nd::array_allocator> allocator)
{
    return texts_read(request_many(start, end, impl::read_kind::value, std::move(allocator)), true);
}

async::promise<nd::array> column_view::request_range_shape(std::int64_t start, std::int64_t end, storage::fetch_options)
{
    return request_many(start, end, impl::read_kind::shape, nullptr);
}

async::promise<nd::array> column_view::request_range_bytes(std::int64_t start, std::int64_t end, storage::fetch_options)
{
    return nullable_bytes(request_many(start, end, impl::read_kind::bytes, nullptr), true);
}

async::promise<nd::array> column_view::request_stored_range(std::int64_t start, std::int64_t end)
{
    return request_many(start, end, impl::read_kind::stored, nullptr);
}

async::promise<nd::array> column_view::request_range_with_missing_texts(std::int64_t start, std::int64_t end)
{
    return request_many(start, end, impl::read_kind::value, nullptr);
}

bool column_view::reads_missing_as_empty_text() const noexcept
{
    return impl::holds_plain_text(type_);
}

async::promise<nd::array> column_view::request_block_range(std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                                           std::shared_ptr<nd::array_allocator> allocator)
{
    const auto owner = container();
    return texts_read(owner->with_state([&] {
        return read_stored_block(owner, block, begin, end, impl::read_kind::value, allocator);
    }),
                      true);
}

async::promise<nd::array> column_view::request_block_range_shape(std::uint32_t block, std::uint32_t begin,
                                                                 std::uint32_t end)
{
    const auto owner = container();
    return owner->with_state(
        [&] { return read_stored_block(owner, block, begin, end, impl::read_kind::shape, nullptr); });
}

async::promise<nd::array> column_view::request_block_range_bytes(std::uint32_t block, std::uint32_t begin,
                                                                 std::uint32_t end)
{
    const auto owner = container();
    return owner->with_state(
        [&] { return read_stored_block(owner, block, begin, end, impl::read_kind::bytes, nullptr); });
}

async::promise<nd::array> column_view::request_row(const std::shared_ptr<impl::data_container_base>& owner,
                                                   std::uint64_t row_id, impl::read_kind kind)
{
    owner->expect_state_lock();
    return resolve_stored_row(owner, row_id, kind);
}

async::promise<nd::array> column_view::request_piece(const std::shared_ptr<impl::data_container_base>& owner,
                                                     std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                                     impl::read_kind kind,
                                                     const std::shared_ptr<nd::array_allocator>& allocator)
{
    owner->expect_state_lock();
    return read_stored_block(owner, block, begin, end, kind, allocator);
}

async::promise<nd::array> column_view::request_row_item(const std::shared_ptr<impl::data_container_base>& owner,
                                                        std::uint64_t row_id, std::int64_t item)
{
    owner->expect_state_lock();
    return resolve_stored_item(owner, row_id, static_cast<std::int32_t>(item));
}

bool column_view::serves_stored_value(std::uint64_t)
{
    return true;
}

bool column_view::serves_only_stored_values(const impl::data_container_base&)
{
    return true;
}

bool column_view::serves_stored_values(std::span<const std::uint64_t> row_ids)
{
    for (const auto row_id : row_ids) {
        if (!serves_stored_value(row_id)) {
            return false;
        }
    }
    return true;
}

std::optional<nd::array> column_view::read_rows_now(std::span<const std::uint64_t> positions, bool single)
{
    const auto owner = lock_container();
    if (!owner || positions.empty()) {
        return std::nullopt;
    }
    try {
        auto now = read_rows_now(*owner, positions, single);
        if (now && impl::holds_plain_text(type_)) {
            return impl::plain_texts(std::move(*now), !single);
        }
        return now;
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported, not retried.
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<nd::array> column_view::read_range_now(std::uint64_t start, std::uint64_t end)
{
    const auto owner = lock_container();
    if (!owner || start >= end) {
        return std::nullopt;
    }
    try {
        const auto table = stored_row_table_of(*owner);
        auto now = table ? table->read_range(start, end - start) : std::nullopt;
        if (now && impl::holds_plain_text(type_)) {
            return impl::plain_texts(std::move(*now), true);
        }
        return now;
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported, not retried.
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

bool column_view::read_range_into(std::uint64_t start, std::uint64_t end, nd::dtype dtype, std::span<std::uint8_t> out)
{
    const auto owner = lock_container();
    if (!owner || start >= end) {
        return false;
    }
    std::shared_ptr<const impl::stored_row_table> table;
    try {
        table = stored_row_table_of(*owner);
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported, not retried.
        throw;
    } catch (...) {
        return false;
    }
    return table && read_range_into(*table, start, end, dtype, out);
}

std::shared_ptr<const impl::stored_row_table> column_view::stored_rows_now()
{
    const auto owner = lock_container();
    if (!owner) {
        return nullptr;
    }
    try {
        return stored_row_table_of(*owner);
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported, not retried.
        throw;
    } catch (...) {
        return nullptr;
    }
}

bool column_view::read_range_into(const impl::stored_row_table& table, std::uint64_t start, std::uint64_t end,
                                  nd::dtype dtype, std::span<std::uint8_t> out)
{
    if (start >= end) {
        return false;
    }
    try {
        return table.read_range_into(start, end - start, dtype, out);
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported, not retried.
        throw;
    } catch (...) {
        return false;
    }
}

bool column_view::read_range_into(const impl::stored_row_table& table, std::uint64_t start, std::uint64_t end,
                                  nd::dtype dtype, std::span<const std::int64_t> row_extents,
                                  std::span<std::uint8_t> out)
{
    if (start >= end) {
        return false;
    }
    try {
        return table.read_range_into(start, end - start, dtype, row_extents, out);
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported, not retried.
        throw;
    } catch (...) {
        return false;
    }
}

void column_view::prefetch_range(const impl::stored_row_table& table, std::uint64_t start, std::uint64_t end) noexcept
{
    if (start < end) {
        table.prefetch_range(start, end - start);
    }
}

std::shared_ptr<const impl::stored_value_bounds> column_view::stored_value_bounds()
{
    const auto owner = lock_container();
    if (!owner) {
        return nullptr;
    }
    try {
        const auto table = stored_row_table_of(*owner);
        return table ? table->value_bounds() : nullptr;
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported, not retried.
        throw;
    } catch (...) {
        return nullptr;
    }
}

namespace {

// A wanted row: its position and the result row its value goes to.
struct wanted_position {
    std::uint64_t position;
    std::uint32_t slot;
};

// Positions turned into a segment's live offsets in one forward walk over
// positions that ascend: consecutive positions are consecutive live offsets
// of one interval of a row-id run, so the walk keeps its place in the runs
// and their intervals instead of searching for each position.
class position_walk {
public:
    explicit position_walk(const impl::row_id_index& ids) : ids_(ids), run_(ids.runs().end()) {}

    // Calls `add(segment, offset, count, slot)` for each stretch of live
    // offsets that positions [position, position + count) (below the row
    // count) have, in order, `slot` counting on from `slot` with the
    // positions; false when `add` does or a position lies before the runs.
    // Positions never go back between calls.
    template <typename F>
    bool walk(std::uint64_t position, std::uint64_t count, std::uint32_t slot, F&& add)
    {
        const auto& runs = ids_.runs();
        if (!seek(position)) {
            return false;
        }
        while (count > 0) {
            if (run_ == runs.end()) {
                return false;
            }
            if (interval_ == run_->intervals.end()) {
                ++run_;
                enter_run();
                continue;
            }
            const auto [start, length] = *interval_;
            const auto skipped = position - interval_position_;
            if (skipped >= length) {
                interval_position_ += length;
                ++interval_;
                continue;
            }
            const auto taken = std::min<std::uint64_t>(length - skipped, count);
            if (!add(run_->segment, static_cast<std::uint32_t>(start + skipped), static_cast<std::uint32_t>(taken),
                     slot)) {
                return false;
            }
            position += taken;
            count -= taken;
            slot += static_cast<std::uint32_t>(taken);
        }
        return true;
    }

private:
    using run_iterator = icm::vector<impl::row_id_run>::const_iterator;

    // Moves to the run holding `position` unless the current one does.
    bool seek(std::uint64_t position)
    {
        const auto& runs = ids_.runs();
        const bool inside = run_ != runs.end() && position >= run_->first_position &&
                            (std::next(run_) == runs.end() || position < std::next(run_)->first_position);
        if (inside) {
            return true;
        }
        auto after =
            std::upper_bound(runs.begin(), runs.end(), position,
                             [](std::uint64_t p, const impl::row_id_run& run) { return p < run.first_position; });
        if (after == runs.begin()) {
            return false;
        }
        run_ = std::prev(after);
        enter_run();
        return true;
    }

    void enter_run()
    {
        if (run_ != ids_.runs().end()) {
            interval_ = run_->intervals.begin();
            interval_position_ = run_->first_position;
        }
    }

    const impl::row_id_index& ids_;
    // The walk's place: the run, its interval and that interval's first
    // position.
    run_iterator run_;
    std::map<std::uint32_t, std::uint32_t>::const_iterator interval_;
    std::uint64_t interval_position_ = 0;
};

// The runs of stored rows found for a read, each datafile met kept once,
// however many runs read it: the handles keep the records alive after the
// container's lock is let go. Whether each datafile stores its rows
// directly is checked by the read, once per datafile.
class stored_runs {
public:
    stored_runs(std::vector<morvenic_core::datafile>& files, std::vector<impl::row_run>& runs)
        : files_(files)
        , runs_(runs)
    {
    }

    // Rows [row, row + count) of `file` to result rows from `slot` on; a
    // run that goes on the last one joins it.
    void add(const morvenic_core::datafile& file, std::uint32_t row, std::uint32_t count, std::uint32_t slot)
    {
        if (files_.empty() || files_.back().record() != file.record()) {
            files_.push_back(file);
        }
        const auto index = static_cast<std::uint32_t>(files_.size() - 1);
        if (!runs_.empty()) {
            auto& last = runs_.back();
            if (last.file == index && last.row + last.count == row && last.slot + last.count == slot) {
                last.count += count;
                return;
            }
        }
        runs_.push_back({index, row, count, slot});
    }

private:
    std::vector<morvenic_core::datafile>& files_;
    std::vector<impl::row_run>& runs_;
};

// Offsets of blocks turned into rows of their own datafiles: consecutive
// offsets of a block lie in one datafile until it ends, so the walk keeps
// the block and datafile of the last rows.
class block_file_walk {
public:
    explicit block_file_walk(const impl::column_datafiles& datafiles) : datafiles_(datafiles) {}

    // Adds the rows of offsets [offset, offset + count) of a block's own
    // datafiles to result rows from `slot` on; false when one of them is not
    // stored directly.
    bool add(std::uint32_t segment, std::uint32_t offset, std::uint32_t count, std::uint32_t slot, stored_runs& out)
    {
        if (!enter_block(segment)) {
            return false;
        }
        const auto& files = block_->second.datafiles;
        while (count > 0) {
            if (!have_file_ || offset < file_->first || offset - file_->first >= file_rows_) {
                if (!step_to_file(files, offset)) {
                    return false;
                }
            }
            const auto row = offset - file_->first;
            if (file_->second->path.empty() || row >= file_rows_) {
                return false;
            }
            const auto taken = std::min(count, file_rows_ - row);
            out.add(file_->second, row, taken, slot);
            offset += taken;
            count -= taken;
            slot += taken;
        }
        return true;
    }

private:
    // How many datafiles ahead a row is looked for before it is searched.
    static constexpr int forward_steps = 4;

    using file_iterator = std::map<std::uint32_t, morvenic_core::datafile>::const_iterator;

    // Moves to the block of `segment` unless the walk is in it.
    bool enter_block(std::uint32_t segment)
    {
        if (have_block_ && block_segment_ == segment) {
            return true;
        }
        const auto block = datafiles_.blocks.find(segment);
        if (block == datafiles_.blocks.end()) {
            return false;
        }
        block_ = block;
        block_segment_ = segment;
        have_block_ = true;
        have_file_ = false;
        return true;
    }

    // Moves to the datafile of the block holding `offset`. Offsets ascend,
    // so the next datafiles are looked at first, as rows spread over the
    // block's datafiles mostly lie in the next one or the one after.
    bool step_to_file(const std::map<std::uint32_t, morvenic_core::datafile>& files, std::uint32_t offset)
    {
        auto file = files.end();
        if (have_file_ && offset >= file_->first) {
            auto next = std::next(file_);
            for (int step = 0; step < forward_steps && next != files.end() && next->first <= offset; ++step) {
                file = next;
                ++next;
            }
            if (file != files.end() && next != files.end() && next->first <= offset) {
                file = files.end();
            }
        }
        if (file == files.end()) {
            auto after = files.upper_bound(offset);
            if (after == files.begin()) {
                return false;
            }
            file = std::prev(after);
        }
        file_ = file;
        file_rows_ = static_cast<std::uint32_t>(std::max<std::int32_t>(file_->second.row_count(), 0));
        have_file_ = true;
        return true;
    }

    const impl::column_datafiles& datafiles_;
    // The block and datafile of the last rows added.
    std::map<std::uint32_t, impl::block_datafiles>::const_iterator block_;
    std::uint32_t block_segment_ = 0;
    bool have_block_ = false;
    file_iterator file_;
    std::uint32_t file_rows_ = 0;
    bool have_file_ = false;
};

// Where listed rows of a column are stored, found in one forward walk over
// positions that ascend: the positions' live offsets (position_walk), then
// per offset the update datafile of a rewritten row or else the block's own
// datafile (block_file_walk), collected as runs of stored rows.
class stored_run_finder {
public:
    stored_run_finder(const impl::row_id_index& ids, const impl::column_datafiles& datafiles,
                      std::vector<morvenic_core::datafile>& files, std::vector<impl::row_run>& runs,
                      std::vector<std::uint64_t>& row_ids)
        : datafiles_(datafiles)
        , row_ids_(row_ids)
        , positions_(ids)
        , blocks_(datafiles)
        , out_(files, runs)
    {
    }

    // Adds the rows of positions [position, position + count) (below the
    // row count) to result rows from `slot` on; false when one of them is
    // not stored directly. Positions never go back between calls.
    bool add_positions(std::uint64_t position, std::uint64_t count, std::uint32_t slot)
    {
        return positions_.walk(position, count, slot,
                               [this](std::uint32_t segment, std::uint32_t offset, std::uint32_t taken,
                                      std::uint32_t at) { return add_offsets(segment, offset, taken, at); });
    }

private:
    // Adds the stored rows of offsets [offset, offset + count) of a segment.
    bool add_offsets(std::uint32_t segment, std::uint32_t offset, std::uint32_t count, std::uint32_t slot)
    {
        for (std::uint32_t k = 0; k < count; ++k) {
            row_ids_.push_back(impl::row_id_index::make_row_id(segment, offset + k));
        }
        if (datafiles_.rewritten_count() == 0) {
            return blocks_.add(segment, offset, count, slot, out_);
        }
        // The rewritten rows among the offsets are read from their update
        // datafiles; the stretches between them from the block's own, as
        // they would be without them.
        const auto& rewritten = datafiles_.rewritten.runs;
        const auto lo = impl::row_id_index::make_row_id(segment, offset);
        const auto hi = lo + count;
        auto run = rewritten.upper_bound(lo);
        if (run != rewritten.begin()) {
            --run;
        }
        std::uint32_t next = offset;
        for (; run != rewritten.end() && run->first < hi; ++run) {
            const auto first = std::max(run->first, lo);
            const auto last = std::min<std::uint64_t>(run->first + run->second.size(), hi);
            if (first >= last) {
                continue;
            }
            const auto local_first = impl::row_id_index::offset_of(first);
            if (next < local_first && !blocks_.add(segment, next, local_first - next, slot + (next - offset), out_)) {
                return false;
            }
            for (auto id = first; id < last; ++id) {
                const auto& location = run->second[static_cast<std::size_t>(id - run->first)];
                if (!location.file || location.file->path.empty()) {
                    return false;
                }
                out_.add(location.file, location.row, 1, slot + static_cast<std::uint32_t>(id - lo));
            }
            next = offset + static_cast<std::uint32_t>(last - lo);
        }
        return next == offset + count ||
               blocks_.add(segment, next, offset + count - next, slot + (next - offset), out_);
    }

    const impl::column_datafiles& datafiles_;
    std::vector<std::uint64_t>& row_ids_;
    position_walk positions_;
    block_file_walk blocks_;
    stored_runs out_;
};

// Lists of at most this many rows are sorted by `sort_few_keys`.
constexpr std::size_t small_sort_rows = 128;

// As the counting sort below, for a short list (2 to `small_sort_rows`
// rows), whose passes would mostly clear and add up empty counts: one pass
// spreads the packed keys over about two buckets per key by their highest
// bits, and an insertion sort puts the few keys that share a bucket in
// order, moving each key only within its bucket.
void sort_few_keys(std::span<const std::uint64_t> positions, unsigned slot_bits, std::uint64_t highest,
                   std::span<wanted_position> wanted)
{
    const auto n = positions.size();
    std::array<std::uint64_t, small_sort_rows> keys;
    std::array<std::uint64_t, small_sort_rows> sorted;
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = (positions[i] << slot_bits) | i;
    }
    const auto key_bits = static_cast<unsigned>(std::bit_width((highest << slot_bits) | (n - 1)));
    // 2^bit_width(n - 1) is below 2n: at most 2 * small_sort_rows buckets.
    const auto bucket_bits = std::min(key_bits, static_cast<unsigned>(std::bit_width(n - 1)) + 1);
    const auto shift = key_bits - bucket_bits;
    const std::size_t buckets = std::size_t{1} << bucket_bits;
    std::array<std::uint16_t, 2 * small_sort_rows + 1> starts;
    std::fill_n(starts.begin(), buckets + 1, std::uint16_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        ++starts[(keys[i] >> shift) + 1];
    }
    std::uint16_t sum = 0;
    for (std::size_t b = 0; b <= buckets; ++b) {
        sum = static_cast<std::uint16_t>(sum + starts[b]);
        starts[b] = sum;
    }
    for (std::size_t i = 0; i < n; ++i) {
        sorted[starts[keys[i] >> shift]++] = keys[i];
    }
    for (std::size_t i = 1; i < n; ++i) {
        const auto key = sorted[i];
        auto j = i;
        for (; j > 0 && sorted[j - 1] > key; --j) {
            sorted[j] = sorted[j - 1];
        }
        sorted[j] = key;
    }
    const std::uint64_t slot_mask = (std::uint64_t{1} << slot_bits) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        wanted[i] = {sorted[i] >> slot_bits, static_cast<std::uint32_t>(sorted[i] & slot_mask)};
    }
}

// The wanted rows in ascending position order, each with its result row:
// a list in that order already (a slice, sorted indexes) is taken as it
// is, anything else is sorted once.
std::vector<wanted_position> ascending_positions(std::span<const std::uint64_t> positions)
{
    std::vector<wanted_position> wanted(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        wanted[i] = {positions[i], static_cast<std::uint32_t>(i)};
    }
    if (std::is_sorted(positions.begin(), positions.end())) {
        return wanted;
    }
    // Position and result row packed in one key, sorted by its bytes from
    // the lowest up: a few passes of plain counting with no comparison whose
    // outcome a random list makes unpredictable. Every key is distinct, so
    // the order is the one by position, then by result row.
    const unsigned slot_bits = static_cast<unsigned>(std::bit_width(positions.size() - 1));
    const auto highest = *std::max_element(positions.begin(), positions.end());
    if (slot_bits < 32 && highest < (std::uint64_t{1} << (64 - slot_bits)) && positions.size() <= small_sort_rows) {
        sort_few_keys(positions, slot_bits, highest, wanted);
        return wanted;
    }
    if (slot_bits < 32 && highest < (std::uint64_t{1} << (64 - slot_bits))) {
        std::vector<std::uint64_t> keys(positions.size());
        std::vector<std::uint64_t> sorted(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            keys[i] = (positions[i] << slot_bits) | i;
        }
        const auto key_bits = static_cast<unsigned>(std::bit_width((highest << slot_bits) | (positions.size() - 1)));
        for (unsigned shift = 0; shift < key_bits; shift += 8) {
            std::array<std::uint32_t, 257> starts{};
            for (const auto key : keys) {
                ++starts[((key >> shift) & 0xFF) + 1];
            }
            for (std::size_t d = 1; d < starts.size(); ++d) {
                starts[d] += starts[d - 1];
            }
            for (const auto key : keys) {
                sorted[starts[(key >> shift) & 0xFF]++] = key;
            }
            keys.swap(sorted);
        }
        const std::uint64_t slot_mask = (std::uint64_t{1} << slot_bits) - 1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            wanted[i] = {keys[i] >> slot_bits, static_cast<std::uint32_t>(keys[i] & slot_mask)};
        }
        return wanted;
    }
    std::sort(wanted.begin(), wanted.end(), [](const wanted_position& a, const wanted_position& b) {
        return a.position != b.position ? a.position < b.position : a.slot < b.slot;
    });
    return wanted;
}

// The lists one read of rows resolves into, kept per thread for the next
// read; emptied as each read ends, so no datafile record is kept alive by them.
struct resolved_lists {
    std::vector<morvenic_core::datafile> files;
    std::vector<impl::row_run> runs;
    std::vector<std::uint64_t> row_ids;

    void clear() noexcept
    {
        files.clear();
        runs.clear();
        row_ids.clear();
    }
};

} // namespace

std::optional<nd::array> column_view::read_rows_now(impl::data_container_base& container,
                                                    std::span<const std::uint64_t> positions, bool single)
{
    auto* owner = &container;
    if (positions.empty() || positions.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    if (auto table = stored_row_table_of(*owner)) {
        if (auto now = table->read(positions, single)) {
            return now;
        }
    }
    // One row, as most single reads are, needs no list of its own.
    const wanted_position one{positions.front(), 0};
    std::vector<wanted_position> sorted;
    if (positions.size() > 1) {
        sorted = ascending_positions(positions);
    }
    const std::span<const wanted_position> wanted = sorted.empty() ? std::span(&one, 1) : std::span(sorted);
    impl::thread_kept_lists<resolved_lists> borrowed;
    auto& files = (*borrowed).files;
    auto& runs = (*borrowed).runs;
    auto& row_ids = (*borrowed).row_ids;
    std::string root;
    const bool resolved = owner->with_state([&] {
        if (convert_on_read_) {
            return false;
        }
        const auto reader = storage_reader_ ? storage_reader_ : owner->dataset_reader();
        root = reader ? storage::local_root_of(*reader) : std::string();
        if (root.empty()) {
            return false;
        }
        const auto& ids = owner->row_ids();
        const auto rows = ids.size();
        if (wanted.back().position >= rows) {
            return false;
        }
        row_ids.reserve(wanted.size());
        stored_run_finder finder(ids, datafiles_, files, runs, row_ids);
        for (std::size_t i = 0; i < wanted.size();) {
            // A stretch of consecutive positions bound for consecutive
            // result rows is found at once.
            auto j = i + 1;
            while (j < wanted.size() && wanted[j].position == wanted[j - 1].position + 1 &&
                   wanted[j].slot == wanted[j - 1].slot + 1) {
                ++j;
            }
            if (!finder.add_positions(wanted[i].position, j - i, wanted[i].slot)) {
                return false;
            }
            i = j;
        }
        return serves_stored_values(row_ids);
    });
    if (!resolved) {
        return std::nullopt;
    }
    // The lock is let go before the reads: the resolved datafiles never
    // change, and the kept handles keep their records alive.
    return impl::read_direct_rows(root, files, runs, single);
}

std::shared_ptr<const impl::stored_row_table> column_view::stored_row_table_of(impl::data_container_base& owner)
{
    std::shared_ptr<const impl::stored_row_table> table;
    std::shared_ptr<const impl::stored_row_table> previous;
    std::optional<impl::stored_row_table_plan> plan;
    owner.with_state([&] {
        if (convert_on_read_ || !serves_only_stored_values(owner)) {
            return;
        }
        auto reader = storage_reader_ ? storage_reader_ : owner.dataset_reader();
        if (!reader) {
            return;
        }
        const impl::stored_row_table_key key{owner.row_ids().change_stamp(), change_stamp(), reader.get()};
        table = stored_rows_.find(key);
        if (table) {
            return;
        }
        auto root = storage::local_root_of(*reader);
        if (root.empty()) {
            // Rows of a store that is no local directory (a query's result
            // in memory) are never copied from mappings: no table is made
            // for them, read after read.
            return;
        }
        plan.emplace();
        plan->key = key;
        plan->root = std::move(root);
        plan->reader = std::move(reader);
        previous = stored_rows_.current();
        impl::plan_stored_rows(owner.row_ids(), datafiles_, blocks_stamp(), previous, *plan, &moved_blocks_);
    });
    if (plan) {
        // Made after the lock is let go: the files are opened and their
        // headers read. Readers of the same state that come meanwhile make
        // their own; the slot keeps the latest state's.
        table = impl::stored_row_table::make(std::move(*plan), previous);
        stored_rows_.keep(table);
    }
    return table;
}

async::promise<nd::array> column_view::resolve_stored_row(const std::shared_ptr<impl::data_container_base>& owner,
                                                          std::uint64_t row_id, impl::read_kind kind)
{
    if (impl::serves_overlay_row(*owner, impl::row_id_index::segment_of(row_id))) {
        return impl::read_overlay_row(owner, id(), type_, impl::row_id_index::offset_of(row_id), kind);
    }
    const auto location = impl::find_stored_row(datafiles_, row_id);
    if (!location) {
        return async::make_fulfilled_promise(impl::empty_array_of_type(type_));
    }
    return impl::read_datafile_row(context_of(owner, storage_reader_, type_, convert_on_read_), location->file,
                                   location->row, kind);
}

async::promise<nd::array> column_view::resolve_stored_item(const std::shared_ptr<impl::data_container_base>& owner,
                                                           std::uint64_t row_id, std::int32_t item)
{
    if (impl::serves_overlay_row(*owner, impl::row_id_index::segment_of(row_id))) {
        return impl::read_overlay_row(owner, id(), type_, impl::row_id_index::offset_of(row_id), impl::read_kind::value)
            .then(
                [item](nd::array value) {
                    const auto n = static_cast<std::int64_t>(value.size());
                    return value[static_cast<std::uint64_t>(nd::normalize_index(item, n))];
                },
                async::continuation_target::any_thread());
    }
    const auto location = impl::find_stored_row(datafiles_, row_id);
    if (!location) {
        return async::make_fulfilled_promise(impl::empty_array_of_type(type_));
    }
    return impl::read_datafile_item(context_of(owner, storage_reader_, type_, convert_on_read_), location->file,
                                    location->row, item);
}

async::promise<nd::array> column_view::read_stored_block(const std::shared_ptr<impl::data_container_base>& owner,
                                                         std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                                         impl::read_kind kind,
                                                         const std::shared_ptr<nd::array_allocator>& allocator)
{
    if (begin >= end) {
        return async::make_fulfilled_promise(impl::no_rows());
    }
    if (impl::serves_overlay_row(*owner, block)) {
        return impl::read_overlay_rows(owner, id(), type_, begin, end, kind);
    }
    const auto found = datafiles_.blocks.find(block);
    return impl::read_block_rows(context_of(owner, storage_reader_, type_, convert_on_read_),
                                 found == datafiles_.blocks.end() ? nullptr : &found->second, datafiles_.rewritten,
                                 block, begin, end, kind, allocator);
}

} // namespace morvenic
