#include "query_engine/scan/scan_block_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "async/post_to_main_queue.hpp"
#include "async/when_all.hpp"
#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "morvenic/column/column.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/slice.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "query_engine/scan/cell_fill.hpp"
#include "storage/dispatch/records.hpp"

namespace query_engine {

namespace {

// What a text or other value of its own length is taken to cost per row.
constexpr std::int64_t variable_row_bytes = 256;
// The elements a list is taken to hold when its column tracks no shape.
constexpr std::int64_t unknown_list_elements = 64;

// One read of the trip: the rows of one column for one block.
struct range_read {
    async::handle_base<nd::array> result;
    std::shared_ptr<heimdall::column_view> view;
    std::exception_ptr failure;
    std::int64_t first = 0;
    std::int64_t end = 0;
};

// Memory of its own for each read of fixed-shape rows: a column whose
// datafiles hold its rows as they are then reads by copies of the rows
// wanted (out of the files' mappings where they are local), never by loading
// and decoding whole datafiles again at each query.
class scan_read_memory final : public nd::array_allocator {
public:
    nd::destination_block allocate(std::uint64_t bytes, nd::dtype, const icm::shape&) override
    {
        auto memory = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[std::max<std::uint64_t>(bytes, 1)]);
        auto* data = memory.get();
        return {data, bytes, std::move(memory)};
    }
    nd::array wrap(nd::destination_block&& block, nd::dtype dtype, const icm::shape& shape) override
    {
        return nd::adapt_buffer(base::read_buffer(block.data, block.length, std::move(block.owner)), shape, dtype);
    }
    bool accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t) override { return false; }
    nd::destination_block allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
    nd::array wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
};

const std::shared_ptr<nd::array_allocator>& scan_memory()
{
    static const auto* memory = new std::shared_ptr<nd::array_allocator>(std::make_shared<scan_read_memory>());
    return *memory;
}

// Runs on the main queue.
void start_read(range_read& read)
{
    if (read.result.is_cancelled()) {
        return;
    }
    if (read.failure) {
        read.result.set_exception(read.failure);
        return;
    }
    std::exception_ptr failure;
    try {
        storage::fetch_options options;
        options.priority = 2147483647;
        read.view->request_range(read.first, read.end, options, scan_memory())
            .then(async::impl::forward_result<nd::array>(read.result), async::continuation_target::any_thread());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        read.result.set_exception(std::move(failure));
    }
}

// The dtype of rows like `first` (a read of one row) when the vector of
// `engine_type` takes their bytes as they are: one value of a fixed width
// per row, of the vector's own physical type and size. Those are the rows
// the conversion copies whole into a block's vector.
nd::dtype direct_dtype_of(const duckdb::LogicalType& engine_type, const nd::array& first)
{
    const auto physical = engine_type.InternalType();
    if (engine_type.IsNested() || !duckdb::TypeIsConstantSize(physical) || first.ndim() != 1 || first.is_dynamic()) {
        return nd::dtype::unknown;
    }
    const auto d = first.dtype();
    switch (d) {
    case nd::dtype::boolean:
    case nd::dtype::uint8:
    case nd::dtype::int8:
    case nd::dtype::uint16:
    case nd::dtype::int16:
    case nd::dtype::uint32:
    case nd::dtype::int32:
    case nd::dtype::float32:
    case nd::dtype::uint64:
    case nd::dtype::int64:
    case nd::dtype::float64: break;
    default: return nd::dtype::unknown;
    }
    if (fixed_physical_type(d) != physical || nd::dtype_size(d) != duckdb::GetTypeIdSize(physical)) {
        return nd::dtype::unknown;
    }
    return d;
}

} // namespace

bool read_column_into(scan_read_column& column, std::int64_t first, std::int64_t rows, duckdb::Vector& vector)
{
    if (column.direct_dtype == nd::dtype::unknown) {
        return false;
    }
    // The vector must hold its own values: one left viewing the memory of
    // an earlier read would have that memory overwritten.
    if (rows <= 0 || first < 0 || vector.GetVectorType() != duckdb::VectorType::FLAT_VECTOR || vector.GetAuxiliary()) {
        return false;
    }
    const auto bytes = static_cast<std::size_t>(rows) * nd::dtype_size(column.direct_dtype);
    const std::span<std::uint8_t> out(duckdb::FlatVector::GetData(vector), bytes);
    // Rows past those of the table's state are not served: the rest of the
    // scan then reads the usual way.
    if (!morvenic::column_view::read_range_into(*column.stored_rows, static_cast<std::uint64_t>(first),
                                                static_cast<std::uint64_t>(first + rows), column.direct_dtype, out)) {
        column.direct_dtype = nd::dtype::unknown;
        return false;
    }
    return true;
}

void prefetch_column_rows(const scan_read_column& column, std::int64_t first, std::int64_t rows) noexcept
{
    if (column.direct_dtype == nd::dtype::unknown || !column.stored_rows || rows <= 0 || first < 0) {
        return;
    }
    morvenic::column_view::prefetch_range(*column.stored_rows, static_cast<std::uint64_t>(first),
                                          static_cast<std::uint64_t>(first + rows));
}

void hold_column_readers(scan_read_column& column)
{
    auto* stored = dynamic_cast<morvenic::column_view*>(column.view.get());
    if (stored == nullptr) {
        return;
    }
    try {
        // The promise keeps the holder it yields until it is dropped with
        // the column; the reads themselves never wait for it.
        column.held_readers =
            std::make_shared<async::promise<std::shared_ptr<const void>>>(stored->hold_readers(held_reader_bytes));
    } catch (const std::exception&) {
        // Holding is only an aid: the reads open what they need themselves
        // and report their own failures.
    }
}

void prepare_read_column(scan_read_column& column, bool hold_readers)
{
    column.stored = dynamic_cast<morvenic::column_view*>(column.view.get());
    column.read_now = !column.failure && column.stored != nullptr && read_by_window(column.engine_type);
    if (column.read_now && column.view->size() > 0) {
        // The first row tells whether the stored rows can be copied here;
        // the copy table it makes serves every later read of this state.
        auto first = read_column_now(column, 0, 1);
        column.read_now = first.has_value();
        if (first && first->is_ready()) {
            try {
                column.direct_dtype = direct_dtype_of(column.engine_type, first->get());
                if (column.direct_dtype != nd::dtype::unknown) {
                    column.stored_rows = column.stored->stored_rows_now();
                }
            } catch (const std::exception&) {
                // A failed first read is reported by the block reads.
            }
            if (!column.stored_rows) {
                column.direct_dtype = nd::dtype::unknown;
            }
        }
    }
    if (!column.read_now && hold_readers) {
        hold_column_readers(column);
    }
}

std::optional<async::promise<nd::array>> read_column_now(scan_read_column& column, std::int64_t first, std::int64_t end)
{
    if (!column.read_now) {
        return std::nullopt;
    }
    auto* stored = column.stored;
    const auto stop = std::clamp<std::int64_t>(end, 0, stored->size());
    const auto start = std::clamp<std::int64_t>(first, 0, stop);
    if (start == stop) {
        // An empty read keeps the usual path's form of an empty result.
        return std::nullopt;
    }
    try {
        auto now = stored->read_range_now(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(stop));
        if (!now) {
            column.read_now = false;
            return std::nullopt;
        }
        return async::make_fulfilled_promise(std::move(*now));
    } catch (...) {
        return async::make_error_promise<nd::array>(std::current_exception());
    }
}

namespace {

// Rows [first, end) of a stored text column (clamped to its length) read on
// the calling thread through the readers its datafiles have at hand in the
// reader cache; nothing when a reader is not at hand, the rows are more than
// `most_rows_at_hand`, or the read cannot be started (the queued read then
// reports what is wrong).
std::optional<async::promise<nd::array>> read_texts_at_hand(const scan_read_column& column, std::int64_t first,
                                                            std::int64_t end)
{
    const auto& type = column.engine_type;
    if (column.failure || column.stored == nullptr || type.id() != duckdb::LogicalTypeId::VARCHAR ||
        type.IsJSONType()) {
        return std::nullopt;
    }
    try {
        const auto stop = std::clamp<std::int64_t>(end, 0, column.stored->size());
        const auto start = std::clamp<std::int64_t>(first, 0, stop);
        if (start == stop || stop - start > most_rows_at_hand) {
            return std::nullopt;
        }
        // Rows of one datafile are one read of its reader, with no piece,
        // join or copy of their own.
        if (auto read = column.stored->request_stretch_now(start, stop)) {
            return read;
        }
        return column.stored->request_cached_range(start, stop, scan_memory());
    } catch (...) {
        return std::nullopt;
    }
}

// Every block's rows of column `k` read with `read` (rows first, end ->
// a read, or nothing when it cannot be made so): true, with the reads in
// the blocks, when every block's could be; false otherwise, with the reads
// started before the one that could not left in `started`.
template <typename Read>
bool read_every_block(std::vector<scan_block_read>& blocks, std::size_t k, Read&& read,
                      std::vector<async::promise<nd::array>>& started)
{
    for (const auto& block : blocks) {
        auto one = read(block.start, block.start + block.rows);
        if (!one) {
            return false;
        }
        started.push_back(std::move(*one));
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        blocks[b].reads[k] = std::move(started[b]);
    }
    return true;
}

} // namespace

std::int64_t estimated_row_bytes(const duckdb::LogicalType& type, const heimdall::column_view* view)
{
    switch (type.id()) {
    case duckdb::LogicalTypeId::VARCHAR:
    case duckdb::LogicalTypeId::BLOB: return variable_row_bytes;
    case duckdb::LogicalTypeId::ARRAY:
        return static_cast<std::int64_t>(duckdb::ArrayType::GetSize(type)) *
               estimated_row_bytes(duckdb::ArrayType::GetChildType(type), nullptr);
    case duckdb::LogicalTypeId::LIST: {
        std::int64_t elements = unknown_list_elements;
        icm::shape shape;
        try {
            if (view != nullptr) {
                shape = view->max_shape();
            }
        } catch (const std::exception&) {
            // A view that cannot tell its shapes is guessed at like one
            // that tracks none.
        }
        if (!shape.empty()) {
            elements = 1;
            for (const auto extent : shape) {
                elements *= std::max<std::int64_t>(static_cast<std::int64_t>(extent), 1);
            }
        }
        const auto& child = duckdb::ListType::GetChildType(type);
        // Nested lists are guessed, not walked: the shape covers them all.
        const auto child_bytes = child.id() == duckdb::LogicalTypeId::LIST ? 8 : estimated_row_bytes(child, nullptr);
        return elements * child_bytes + 16;
    }
    default: break;
    }
    if (type.IsNested() || !duckdb::TypeIsConstantSize(type.InternalType())) {
        return variable_row_bytes;
    }
    return static_cast<std::int64_t>(duckdb::GetTypeIdSize(type.InternalType()));
}

std::int64_t window_block_count(const std::vector<scan_read_column>& columns)
{
    std::int64_t row_bytes = 0;
    for (const auto& column : columns) {
        row_bytes += std::max<std::int64_t>(estimated_row_bytes(column.engine_type, column.view.get()), 1);
    }
    if (row_bytes == 0) {
        return scan_window_blocks;
    }
    return std::clamp<std::int64_t>(scan_window_bytes / (row_bytes * scan_block_rows), 1, scan_window_blocks);
}

bool read_by_window(const duckdb::LogicalType& type)
{
    switch (type.id()) {
    case duckdb::LogicalTypeId::LIST: return read_by_window(duckdb::ListType::GetChildType(type));
    case duckdb::LogicalTypeId::ARRAY: return read_by_window(duckdb::ArrayType::GetChildType(type));
    default: return !type.IsNested() && duckdb::TypeIsConstantSize(type.InternalType());
    }
}

scan_window_read::~scan_window_read()
{
    if (!values_ && !failure_) {
        read_.cancel();
    }
}

namespace {

// The dtypes whose blocks the conversion copies as raw bytes: boolean and
// the integer and float dtypes up to float64 (codes 0 to 10).
bool is_fixed_width(nd::dtype d) noexcept
{
    return nd::to_code(d) <= nd::to_code(nd::dtype::float64);
}

} // namespace

void scan_window_read::lay_out_values()
{
    const auto& values = *values_;
    if (values.ndim() == 0 || values.is_dynamic() || !is_fixed_width(values.dtype())) {
        return;
    }
    try {
        auto [flat, evaluated] = nd::try_eval(values);
        if (!evaluated || !flat.is_contiguous()) {
            return;
        }
        // Held on the heap: small arrays keep their bytes inside the array
        // object, and the views point at them.
        auto held = std::make_shared<const nd::array>(std::move(flat));
        if (held->data().size() != held->volume() * nd::dtype_size(held->dtype())) {
            return;
        }
        laid_out_ = std::move(held);
    } catch (const nd::exception&) {
        // Values that cannot be laid out are sliced block by block.
    }
}

nd::array scan_window_read::rows(std::int64_t first, std::int64_t end)
{
    if (!values_ && !failure_) {
        try {
            values_ = async::to_std_future(std::move(read_)).get();
            lay_out_values();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    const auto held = values_->ndim() == 0 ? 0 : static_cast<std::int64_t>(values_->size());
    const auto stop = std::clamp<std::int64_t>(end - first_, 0, held);
    const auto start = std::clamp<std::int64_t>(first - first_, 0, stop);
    if (laid_out_) {
        return nd::impl::span_range(laid_out_, laid_out_->data().data(), laid_out_->shape(), laid_out_->dtype(),
                                    static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(stop));
    }
    const nd::slice_spec part{start, stop, 1};
    return nd::slice(*values_, std::span<const nd::slice_spec>(&part, 1));
}

std::vector<nd::array> scan_block_read::wait()
{
    std::vector<async::promise<nd::array>> own;
    bool ready = true;
    for (auto& read : reads) {
        if (!read.empty()) {
            ready = ready && read.is_ready();
            own.push_back(std::move(read));
        }
    }
    std::vector<nd::array> values;
    if (ready) {
        // Reads made on this thread are settled already: taken as they are,
        // with no trip to another thread to join them.
        values.reserve(own.size());
        for (auto& read : own) {
            values.push_back(read.get());
        }
    } else {
        // Joined on the thread that settles the last read: the scan's
        // thread waits here anyway, and a join on the main queue would add a
        // trip there after the reads.
        values = async::to_std_future(async::when_all(std::move(own), async::continuation_target::any_thread())).get();
    }
    std::vector<nd::array> out;
    out.reserve(windows.size());
    std::size_t next = 0;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        if (windows[k]) {
            out.push_back(windows[k]->rows(window_rows[k].first, window_rows[k].second));
        } else {
            out.push_back(std::move(values[next++]));
        }
    }
    reads.clear();
    windows.clear();
    return out;
}

void scan_block_read::cancel()
{
    for (auto& read : reads) {
        read.cancel();
    }
    reads.clear();
    windows.clear();
}

void request_block_reads(std::vector<scan_read_column>& columns, std::vector<scan_block_read>& blocks,
                         bool texts_at_hand)
{
    if (columns.empty() || blocks.empty()) {
        return;
    }
    const auto span_first = blocks.front().start;
    const auto span_end = blocks.back().start + blocks.back().rows;
    std::vector<range_read> reads;
    reads.reserve(columns.size() * blocks.size());
    for (auto& block : blocks) {
        block.reads.clear();
        block.reads.resize(columns.size());
        block.windows.assign(columns.size(), nullptr);
        block.window_rows.assign(columns.size(), {0, 0});
    }
    auto add_read = [&reads](const scan_read_column& column, std::int64_t first, std::int64_t end) {
        auto [handle, value] = async::make_promise_handle<nd::array>();
        reads.push_back(range_read{std::move(handle), column.view, column.failure, first, end});
        return std::move(value);
    };
    for (std::size_t k = 0; k < columns.size(); ++k) {
        auto& column = columns[k];
        if (column.read_now) {
            std::vector<async::promise<nd::array>> now;
            const auto read_now = [&column](std::int64_t first, std::int64_t end) {
                return read_column_now(column, first, end);
            };
            if (read_every_block(blocks, k, read_now, now)) {
                continue;
            }
            // Read the usual way from here on; what was read here goes.
        }
        if (texts_at_hand) {
            std::vector<async::promise<nd::array>> here;
            const auto read_here = [&column](std::int64_t first, std::int64_t end) {
                return read_texts_at_hand(column, first, end);
            };
            if (read_every_block(blocks, k, read_here, here)) {
                continue;
            }
            // What was started here goes; the trip reads all the blocks.
            for (auto& read : here) {
                read.cancel();
            }
        }
        const std::int64_t length = column.view ? column.view->size() : 0;
        // Both bounds of every read are clamped to the column's length.
        auto clamped = [length](std::int64_t first, std::int64_t end) {
            const auto stop = std::clamp<std::int64_t>(end, 0, length);
            return std::pair{std::clamp<std::int64_t>(first, 0, stop), stop};
        };
        if (read_by_window(column.engine_type) && blocks.size() > 1) {
            const auto [first, end] = clamped(span_first, span_end);
            auto window = std::make_shared<scan_window_read>(add_read(column, first, end), first);
            for (auto& block : blocks) {
                block.windows[k] = window;
                block.window_rows[k] = clamped(block.start, block.start + block.rows);
            }
            continue;
        }
        for (auto& block : blocks) {
            const auto [first, end] = clamped(block.start, block.start + block.rows);
            block.reads[k] = add_read(column, first, end);
        }
    }
    if (reads.empty()) {
        return;
    }
    auto trip = async::post_to_main_queue([reads = std::move(reads)]() mutable {
        for (auto& read : reads) {
            start_read(read);
        }
    });
    // The reads report through their own promises; the trip's own outcome
    // tells nothing more.
    static_cast<void>(trip);
}

scan_read_ahead::~scan_read_ahead()
{
    drop_pending();
}

bool scan_read_ahead::reads_now() const noexcept
{
    return std::all_of(columns_.begin(), columns_.end(), [](const scan_read_column& c) { return c.read_now; });
}

void scan_read_ahead::set_columns(std::vector<scan_read_column> columns)
{
    columns_ = std::move(columns);
    window_ = window_block_count(columns_);
    started_ = true;
}

void scan_read_ahead::drop_pending()
{
    for (auto& block : pending_) {
        block.cancel();
    }
    pending_.clear();
}

void scan_read_ahead::request_window(std::int64_t start, std::int64_t blocks, std::int64_t scan_rows)
{
    std::vector<scan_block_read> window;
    for (std::int64_t b = 0; b < blocks; ++b) {
        const auto first = start + b * scan_block_rows;
        if (first >= scan_rows) {
            break;
        }
        auto& block = window.emplace_back();
        block.start = first;
        block.rows = std::min(scan_rows - first, scan_block_rows);
    }
    if (window.empty()) {
        return;
    }
    request_block_reads(columns_, window);
    requested_end_ = window.back().start + scan_block_rows;
    for (auto& block : window) {
        pending_.push_back(std::move(block));
    }
}

scan_block_read scan_read_ahead::take(std::int64_t start, std::int64_t rows, std::int64_t scan_rows)
{
    // Another thread took the blocks between this thread's last one and
    // this one: reading ahead would read blocks that thread produces.
    if (taken_end_ != 0 && start != taken_end_) {
        sequential_ = false;
    }
    taken_end_ = start + rows;
    if (!columns_.empty() && pending_.empty() && reads_now()) {
        // Every column is copied here: a block costs no trip, so nothing is
        // read ahead.
        std::vector<scan_block_read> block(1);
        block.front().start = start;
        block.front().rows = std::min(scan_rows - start, rows);
        request_block_reads(columns_, block);
        return std::move(block.front());
    }
    // This thread's blocks only grow: blocks before this one are not its.
    while (!pending_.empty() && pending_.front().start < start) {
        pending_.front().cancel();
        pending_.pop_front();
    }
    if (pending_.empty() || pending_.front().start != start || pending_.front().rows != rows) {
        drop_pending();
        request_window(start, sequential_ ? window_ : 1, scan_rows);
        if (pending_.empty()) {
            return {};
        }
    }
    auto block = std::move(pending_.front());
    pending_.pop_front();
    // The next window is asked for as soon as less than a window is ahead,
    // so that it arrives while the engine consumes this one.
    if (sequential_ && static_cast<std::int64_t>(pending_.size()) < window_ && requested_end_ < scan_rows) {
        request_window(std::max(requested_end_, start + scan_block_rows), window_, scan_rows);
    }
    return block;
}

} // namespace query_engine
