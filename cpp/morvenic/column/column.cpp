#include "morvenic/column/column.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/fork_safe_mutex.hpp"
#include "morvenic/column/column_range_maps.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "nd/values/dict.hpp"
#include "query_core/index_holder.hpp"

namespace morvenic {

namespace {

// Whether the column stores its values in an encoding that readers never
// see: compressed images and masks, medical files and meshes are kept as
// the encoded samples (the datafile readers hand their bytes back) and are
// decoded on every read, as the rows still pending already are.
bool stores_encoded_samples(const morvenic_core::type& t)
{
    using morvenic_core::type_kind;
    switch (t.kind()) {
    case type_kind::image:
    case type_kind::bmask:
    case type_kind::smask:
    case type_kind::medical: return t.sample_compression().value_or(0) != 0;
    case type_kind::mesh: return true;
    default: return false;
    }
}

bool converts_on_read(const morvenic_core::type& t);

bool is_sequence_of_structs(const morvenic_core::type& t)
{
    const auto* s = t.get_if<morvenic_core::sequence_type>();
    return s != nullptr && s->inner && s->inner->get_if<morvenic_core::struct_type>() != nullptr;
}

// Whether a struct holds a field (in nested structs too) whose
// stored value is not what readers see: a nullable field is stored as its
// {"is_null", "value"} pair, a dict field as its JSON text, an encoded or
// linked field as its encoding or reference, and a field of a sequence of
// structs reads its one-item and empty rows back in other forms.
bool struct_converts_on_read(const morvenic_core::type& t)
{
    const auto* s = t.get_if<morvenic_core::struct_type>();
    if (s == nullptr || !s->fields) {
        return false;
    }
    for (const auto& [name, field_type] : *s->fields) {
        if (field_type.kind() == morvenic_core::type_kind::dict || is_sequence_of_structs(field_type) ||
            converts_on_read(field_type)) {
            return true;
        }
    }
    return false;
}

bool converts_on_read(const morvenic_core::type& t)
{
    if (!t.has_kind()) {
        throw std::bad_variant_access();
    }
    if (const auto* s = t.get_if<morvenic_core::sequence_type>(); s != nullptr && s->inner) {
        // Items are stored as the inner type stores its values. An empty
        // text item is stored without bytes, which reads as a missing item:
        // it is given back as the empty text it was written as.
        return t.is_link() || converts_on_read(*s->inner) || s->inner->holds_texts_without_missing();
    }
    return t.is_link() || t.is_nullable() || stores_encoded_samples(t) || struct_converts_on_read(t);
}

std::shared_ptr<storage::reader> reader_of(const std::weak_ptr<impl::data_container_base>& owner)
{
    const auto locked = owner.lock();
    return locked ? locked->dataset_reader() : nullptr;
}

// The item count of every row a sequence datafile holds, in row order.
std::vector<std::uint64_t> items_per_row(const morvenic_core::datafile& file)
{
    const auto& record = file->sequence;
    if (!record) {
        throw std::bad_optional_access();
    }
    std::vector<std::uint64_t> items;
    for (const auto& entry : record->sequences) {
        while (items.size() <= entry.last) {
            items.push_back(entry.count);
        }
    }
    return items;
}

} // namespace

column_view::column_view(std::uint32_t id, morvenic_core::type column_type,
                         std::weak_ptr<impl::data_container_base> owner)
    : id_(id)
    , owner_(std::move(owner))
    , storage_reader_(reader_of(owner_))
    , type_(std::move(column_type))
    , published_type_(std::make_shared<const morvenic_core::type>(type_))
    , names_(1)
    , name_(&names_.front())
    , convert_on_read_(converts_on_read(type_))
{
}

column_view::~column_view() = default;

void column_view::set_name(std::string name)
{
    expect_owner_lock();
    if (name == names_.back()) {
        return;
    }
    names_.push_back(std::move(name));
    name_.store(&names_.back(), std::memory_order_release);
}

void column_view::set_type(morvenic_core::type column_type)
{
    expect_owner_lock();
    note_values_changed();
    convert_on_read_ = converts_on_read(column_type);
    published_type_.store(std::make_shared<const morvenic_core::type>(column_type));
    type_ = std::move(column_type);
}

std::uint8_t column_view::sample_compression() const
{
    return type().sample_compression().value_or(0);
}

std::int64_t column_view::size() const
{
    return static_cast<std::int64_t>(container()->row_count());
}

nd::dict column_view::metadata() const
{
    nd::dict::byte_ordered_map values;
    with_owner_state([&] { values.insert(metadata_.begin(), metadata_.end()); });
    return nd::dict(std::move(values));
}

std::int64_t column_view::sequence_length(std::int64_t row) const
{
    std::optional<std::uint64_t> length;
    std::size_t rows = 0;
    with_owner_state([&] {
        const auto& lengths = sequence_values_.value();
        rows = lengths.size();
        if (row >= 0 && static_cast<std::uint64_t>(row) < rows) {
            length = lengths[static_cast<std::size_t>(row)];
        }
    });
    if (!length) {
        throw std::out_of_range("Sequence length of row " + std::to_string(row) + " requested; the column has " +
                                std::to_string(rows) + " rows with lengths");
    }
    return static_cast<std::int64_t>(*length);
}

std::shared_ptr<heimdall::links_info_holder> column_view::links_info()
{
    throw morvenic::exception("Links info is not available for V4 column views.");
}

async::promise<nd::array> column_view::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, size(), options);
}

async::promise<nd::array> column_view::request_all_bytes(storage::fetch_options options)
{
    return request_range_bytes(0, size(), options);
}

void column_view::with_owner_state(absl::FunctionRef<void()> f) const
{
    const auto owner = owner_.lock();
    if (!owner) {
        f();
        return;
    }
    owner->with_state(f);
}

void column_view::expect_owner_lock(std::source_location where) const noexcept
{
    if (const auto owner = owner_.lock()) {
        owner->expect_state_lock(where);
    }
}

std::int64_t column_view::chunks_count() const
{
    std::int64_t chunks = 0;
    with_owner_state([&] { chunks = static_cast<std::int64_t>(datafiles_.datafile_count()); });
    return chunks;
}

std::int64_t column_view::max_chunk_size() const
{
    std::int64_t size = 0;
    with_owner_state([&] {
        const auto chunks = static_cast<std::int64_t>(datafiles_.datafile_count());
        size = chunks == 0 ? 0 : estimated_bytes_locked() / chunks;
    });
    return size;
}

std::vector<std::int64_t> column_view::chunk_boundaries() const
{
    std::vector<std::int64_t> ends;
    with_owner_state([&] { ends = chunk_boundaries_locked(); });
    return ends;
}

std::vector<std::int64_t> column_view::chunk_boundaries_locked() const
{
    std::vector<std::int64_t> ends;
    std::int64_t total = 0;
    const auto owner = owner_.lock();
    if (!owner) {
        for (const auto& [block, entry] : datafiles_.blocks) {
            total += entry.row_count;
            ends.push_back(total);
        }
        return ends;
    }
    // The ends are row positions of the view. Blocks are keyed by their
    // segment number, which says nothing of where their rows stand, and
    // rows deleted after they were stored are no positions at all: the row
    // index is walked in position order, counting the stored rows it still
    // holds, and a block left without rows ends no chunk.
    std::optional<std::uint32_t> current;
    for (const auto& run : owner->row_ids().runs()) {
        const auto block = datafiles_.blocks.find(run.segment);
        if (block == datafiles_.blocks.end()) {
            continue;
        }
        const std::uint64_t stored = block->second.row_count;
        // A run whose rows are all stored counts them at once; only one that
        // runs on into rows not yet written (the block being filled) is
        // walked interval by interval.
        std::int64_t rows = run.count;
        if (run.end_offset() > stored) {
            rows = 0;
            for (const auto& [start, length] : run.intervals) {
                const auto end = std::min<std::uint64_t>(std::uint64_t{start} + length, stored);
                rows += end > start ? static_cast<std::int64_t>(end - start) : 0;
            }
        }
        if (rows == 0) {
            continue;
        }
        total += rows;
        if (current == run.segment) {
            ends.back() = total;
        } else {
            ends.push_back(total);
            current = run.segment;
        }
    }
    return ends;
}

std::int64_t column_view::estimated_bytes() const
{
    std::int64_t bytes = 0;
    with_owner_state([&] { bytes = estimated_bytes_locked(); });
    return bytes;
}

std::int64_t column_view::estimated_bytes_locked() const
{
    const auto element = type_.element_type();
    const float factor = element.is_struct() || element.dtype() == nd::dtype::object ? 4.0f : 1.0f;
    auto bytes = static_cast<float>(datafiles_.total_bytes);
    const auto chunks = datafiles_.datafile_count();
    if (chunks != 0) {
        bytes = (datafiles_.total_weight / static_cast<float>(chunks)) * bytes;
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(bytes * factor));
}

morvenic_core::aggregated_column_statistics column_view::statistics() const
{
    const auto owner = lock_container();
    if (!owner) {
        return heimdall::column_view::statistics();
    }
    return owner->aggregate_column_statistics(name());
}

std::optional<morvenic_core::column_value_bounds> column_view::value_bounds() const
{
    const auto owner = lock_container();
    if (!owner) {
        return std::nullopt;
    }
    return owner->column_value_bounds(name());
}

std::shared_ptr<const morvenic_core::stored_value_bounds> column_view::block_value_bounds()
{
    return stored_value_bounds();
}

std::shared_ptr<impl::data_container_base> column_view::container() const
{
    auto owner = owner_.lock();
    if (!owner) {
        throw morvenic::exception("Parent data container is expired");
    }
    return owner;
}

void column_view::reset()
{
    expect_owner_lock();
    note_values_changed();
    if (const auto held = holder()) {
        held->clear();
    }
    datafiles_.clear();
    sequence_values_.reset();
    stored_rows_.clear();
}

void column_view::apply_update(const impl::update_data_op& op)
{
    // Every check comes before any change.
    expect_owner_lock();
    note_values_changed();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lengths;
    if (type_.is_sequence() && sequence_values_) {
        const auto items = items_per_row(op.datafile);
        if (items.size() != op.rowIds.size()) {
            throw std::runtime_error("Row IDs size doesn't match sequence entries size");
        }
        const auto owner = container();
        const auto& ids = owner->row_ids();
        std::size_t k = 0;
        for (const auto& [first, count] : op.rowIds.runs()) {
            for (std::uint64_t i = 0; i < count; ++i, ++k) {
                // A row that is no longer live has no position of its own.
                if (ids.contains(first + i)) {
                    const auto position = ids.position_of(first + i);
                    if (position < sequence_values_->size()) {
                        lengths.emplace_back(position, items[k]);
                    }
                }
            }
        }
    }
    for (const auto& [position, length] : lengths) {
        (*sequence_values_)[static_cast<std::size_t>(position)] = length;
    }
    std::uint32_t k = 0;
    for (const auto& [first, count] : op.rowIds.runs()) {
        for (std::uint64_t i = 0; i < count; ++i, ++k) {
            datafiles_.rewritten.set(first + i, {op.datafile, k});
        }
    }
    if (op.datafile) {
        datafiles_.rewritten_bytes += op.datafile->bytes;
    }
}

std::string column_storage_prefix(std::uint32_t id)
{
    static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    do {
        text.insert(text.begin(), digits[id % 36]);
        id /= 36;
    } while (id != 0);
    return text + "/";
}

column_factory::~column_factory() = default;

std::shared_ptr<column> standard_column_factory::make_writable(std::uint32_t id, morvenic_core::type column_type,
                                                               std::weak_ptr<impl::data_container_base> owner,
                                                               std::uint32_t first_value_row)
{
    return std::make_shared<column>(id, std::move(column_type), std::move(owner), first_value_row);
}

std::shared_ptr<column_view> standard_column_factory::make_read_only(std::uint32_t id, morvenic_core::type column_type,
                                                                     std::weak_ptr<impl::data_container_base> owner)
{
    return std::make_shared<column_view>(id, std::move(column_type), std::move(owner));
}

namespace {

// Every open of a dataset asks for the factory, so a fork may catch another
// thread holding this lock; the child still opens datasets.
struct factory_slot {
    base::fork_safe_mutex mutex;
    std::shared_ptr<column_factory> factory;
    const std::shared_ptr<column_factory> standard = std::make_shared<standard_column_factory>();
};

factory_slot& installed_factory()
{
    // Never destroyed: datasets may be opened on worker threads during exit.
    static auto* const slot = new factory_slot;
    return *slot;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const factory_made_at_load = &installed_factory();

} // namespace

void set_column_factory(std::shared_ptr<column_factory> factory)
{
    auto& slot = installed_factory();
    std::lock_guard lock(slot.mutex);
    // The replaced factory goes with `factory`, after the lock.
    slot.factory.swap(factory);
}

std::shared_ptr<column_factory> current_column_factory()
{
    auto& slot = installed_factory();
    std::lock_guard lock(slot.mutex);
    return slot.factory ? slot.factory : slot.standard;
}

} // namespace morvenic
