/*
 * Builds the column for a stored tensor and answers its descriptive questions. The make_tensor
 * factory follows links to lower resolutions, otherwise picks a class from the metadata, hands
 * over the side data and wraps sequences last. The resulting column reads its shapes, type and
 * chunk layout from an immutable reader, and its commit and credentials from the checkpoint it
 * shares. The side data has to be set before the column is handed out, since the setters take no
 * lock. An index gets its own description of the column, with a weak link back for reads.
 */
#include "vek_api/tensor.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "heimdall/links_info_holder.hpp"
#include "heimdall_common/group_column.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/dtype.hpp"
#include "vek/errors.hpp"
#include "vek_api/column_type.hpp"
#include "vek_api/downsampled_tensor.hpp"
#include "vek_api/exception.hpp"
#include "vek_api/indexed_column.hpp"
#include "vek_api/tensor_checkpoint.hpp"

namespace vek_api {

namespace {

icm::shape to_shape(const std::vector<std::uint32_t>& extents)
{
    return icm::shape(std::span<const std::uint32_t>(extents));
}

constexpr std::int64_t default_chunk_size = 8388608;
// A tensor of this htype is kept out of is_static even when everything else about it fits.
constexpr std::uint8_t polygon_htype = 14;

} // namespace

// The reader must not be null: meta() and most answers dereference it without a check.
tensor::tensor(std::string name, std::string key, std::shared_ptr<const vek::tensor_reader> reader,
               std::shared_ptr<vek::dataset_checkpoint> checkpoint)
    : name_(std::move(name))
    , key_(std::move(key))
    , reader_(std::move(reader))
    , checkpoint_(impl::tensor_checkpoint(checkpoint))
{
}

const std::string& tensor::commit_id() const noexcept
{
    // The function returns a reference, so the empty name of the first commit needs a string that
    // outlives the call. Otherwise the reference points into the checkpoint's chain, whose front
    // is the commit checked out.
    static const std::string first;
    return checkpoint_->chain.empty() ? first : checkpoint_->chain.front();
}

std::string tensor::storage_prefix() const
{
    // Key "images" gives "images/" in the first commit and "versions/abc/images/" in a commit
    // named "abc".
    const auto& commit = commit_id();
    return commit.empty() ? key_ + "/" : "versions/" + commit + "/" + key_ + "/";
}

morvenic_core::type tensor::type() const
{
    // The result depends on info_ as well as the metadata, so set_info has to come before the type
    // is asked for.
    return column_type(meta(), info_);
}

icm::shape tensor::min_shape() const
{
    return to_shape(meta().min_shape);
}

icm::shape tensor::max_shape() const
{
    return to_shape(meta().max_shape);
}

nd::dict tensor::metadata() const
{
    // Only a non-empty object is passed on; an array with values in it also gives the empty dict.
    if (info_.is_null_or_empty() || !info_.is_object()) {
        return nd::dict(nd::dict::byte_ordered_map{});
    }
    return nd::dict(info_);
}

std::int64_t tensor::sequence_length(std::int64_t) const
{
    throw exception("sequence_length is not applicable to non-sequence tensor.");
}

std::shared_ptr<heimdall::links_info_holder> tensor::links_info()
{
    // Needs a column that is already owned by a shared pointer, so it cannot be called from a
    // constructor.
    return std::make_shared<heimdall::links_info_holder>(shared_from_this());
}

async::promise<std::string> tensor::creds_key()
{
    const auto number = reader_->creds().key_number_for_row(0);
    // A stored number is checked against the dataset's keys before use.
    const auto keys = checkpoint_->owner->creds_keys();
    // Key numbers count from 1, with 0 for no key. With three keys, number 2 picks keys[1], while
    // 0 and 4 give the empty string.
    return async::make_fulfilled_promise(number == 0 || number > keys.size() ? std::string() : keys[number - 1]);
}

async::promise<nd::array> tensor::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, size(), options);
}

async::promise<nd::array> tensor::request_all_bytes(storage::fetch_options options)
{
    return request_range_bytes(0, size(), options);
}

std::int64_t tensor::max_chunk_size() const
{
    return meta().max_chunk_size.value_or(default_chunk_size);
}

std::vector<std::int64_t> tensor::chunk_boundaries() const
{
    std::vector<std::int64_t> ends;
    const auto& entries = reader_->chunk_index().entries;
    ends.reserve(entries.size());
    for (const auto& entry : entries) {
        // The index stores the last row of each chunk inclusively and callers get exclusive ends:
        // last rows 9, 19 and 24 become 10, 20 and 25.
        ends.push_back(static_cast<std::int64_t>(entry.last_row) + 1);
    }
    return ends;
}

morvenic_core::type text_tensor::type() const
{
    // Fixed for text columns: unlike the base class, neither metadata nor info_ takes part.
    return morvenic_core::type::make_text(morvenic_core::compression::lz4);
}

bool is_static(const vek::tensor_reader& reader) noexcept
{
    // Equal minimum and maximum shapes stand for one shape in all rows, so {3, 4} against {3, 5}
    // fails, and so does a shape without axes. An embedding tensor is made without this test,
    // which is why static_tensor checks again when it reads.
    const auto& m = reader.meta();
    const auto d = static_cast<nd::dtype>(m.dtype);
    return reader.tiles().empty() && d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes &&
           d != nd::dtype::unknown && m.sample_compression == 0 && m.chunk_compression == 0 && !m.is_link &&
           !m.is_sequence && !m.min_shape.empty() && m.min_shape == m.max_shape && m.htype != polygon_htype;
}

std::vector<std::int64_t> sequence_lengths(const vek::sequence_encoder& encoder, std::int64_t limit)
{
    std::vector<std::int64_t> lengths;
    // A negative limit must leave here, since the cast to unsigned below would turn it into a huge
    // one.
    if (encoder.entries.empty() || limit <= 0) {
        return lengths;
    }
    // Entries are ordered by the last row they cover; each row takes the
    // length of the first entry that reaches it. A damaged last row cannot
    // make more rows than the tensor has.
    const std::uint64_t rows =
        std::min<std::uint64_t>(std::uint64_t{encoder.entries.back().last_row} + 1, static_cast<std::uint64_t>(limit));
    lengths.reserve(rows);
    std::size_t at = 0;
    // Entries with last rows 2 and 4 and lengths 3 and 1 give 3, 3, 3, 1, 1; a limit of 4 cuts the
    // final 1.
    for (std::uint64_t row = 0; row < rows; ++row) {
        // The index never passes the final entry, because row stays at or below that entry's last
        // row. It only moves forward, so the whole walk is linear.
        while (encoder.entries[at].last_row < row) {
            ++at;
        }
        // The length is the low 32 bits of the stored value; the mask drops the rest.
        lengths.push_back(static_cast<std::int64_t>(encoder.entries[at].value & 0xffffffffu));
    }
    return lengths;
}

namespace {

bool m_is_sequence(const vek::tensor_reader& reader)
{
    return reader.meta().is_sequence;
}

} // namespace

std::shared_ptr<heimdall::column_view> make_tensor(const vek::listed_tensor& listed,
                                                   std::shared_ptr<const vek::tensor_reader> reader,
                                                   std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                                   std::shared_ptr<const vek::tensor_reader> shapes,
                                                   icm::const_simd_json info, const hidden_readers& levels)
{
    const auto& name = listed.name;
    const auto& key = listed.key;
    // The resolutions: each level's links name the next one. A name met
    // twice ends the chain, so links that loop cannot hold the factory.
    std::vector<std::shared_ptr<tensor>> chain;
    {
        std::set<std::string> seen;
        const vek::tensor_reader* current = reader.get();
        // The walk ends at a level without a matching link, at a name seen before, or at a level
        // that is not among the opened readers. If "a" links to "a_downsampled_2" and that to
        // "a_downsampled_4", the chain holds three tensors, full resolution first.
        while (true) {
            const auto& links = current->meta().links;
            const auto next = std::find_if(links.begin(), links.end(), [](const std::string& l) {
                return l.find("_downsampled_") != std::string::npos;
            });
            if (next == links.end() || !seen.insert(*next).second) {
                break;
            }
            const auto found =
                std::find_if(levels.begin(), levels.end(), [&](const auto& level) { return level.first == *next; });
            if (found == levels.end() || !found->second) {
                break;
            }
            // The full-resolution tensor is added only once a lower level is found, so an empty
            // chain means an ordinary column. It alone receives the info.
            if (chain.empty()) {
                chain.push_back(std::make_shared<tensor>(name, key, reader, checkpoint));
                chain.front()->set_info(info);
            }
            chain.push_back(std::make_shared<tensor>(found->first, found->second->key(), found->second, checkpoint));
            // A plain pointer is enough, as levels owns the reader for the whole call.
            current = found->second.get();
        }
    }
    // Resolutions take precedence over the choice of class below: a tensor with a chain becomes a
    // downsampled column whatever its htype.
    if (!chain.empty()) {
        std::shared_ptr<heimdall::column_view> column = std::make_shared<downsampled_tensor>(std::move(chain));
        if (m_is_sequence(*reader)) {
            return heimdall_common::make_sequence_column(column,
                                                         sequence_lengths(reader->sequence(), reader->meta().length));
        }
        return column;
    }
    const auto& m = reader->meta();
    std::shared_ptr<heimdall::column_view> column;
    // The embedding test has to come before is_static. Vectors of one fixed length pass that test
    // too, and would then become a static_tensor without the index side.
    if (m.htype == vek::htype::embedding) {
        column = std::make_shared<embedding_tensor>(name, key, reader, std::move(checkpoint));
    } else if (is_static(*reader)) {
        column = std::make_shared<static_tensor>(name, key, reader, std::move(checkpoint));
    } else if (m.htype == vek::htype::text) {
        column = std::make_shared<text_tensor>(name, key, reader, std::move(checkpoint));
    } else {
        column = std::make_shared<tensor>(name, key, reader, std::move(checkpoint));
    }
    // The cast is valid because each of the four classes above is tensor or derives from it. It is
    // needed to reach the setters, which column_view is not used for here.
    const auto made = std::static_pointer_cast<tensor>(column);
    if (shapes) {
        made->set_shapes_tensor(std::move(shapes));
    }
    made->set_info(std::move(info));
    // Wrapping comes last, so the sequence column holds a tensor that already has its shapes
    // reader and info.
    if (m.is_sequence) {
        return heimdall_common::make_sequence_column(column,
                                                     sequence_lengths(reader->sequence(), reader->meta().length));
    }
    return column;
}

void tensor::describe_for_index(impl::indexed_column& column)
{
    column.storage = checkpoint()->owner->reader();
    // Read from the storage assigned one line earlier, so these two keep their order.
    column.storage_url = column.storage->url();
    column.tensor_prefix = storage_prefix();
    column.tensor_key = key();
    column.commit_id = commit_id();
    column.vdb_indexes = meta().vdb_indexes;
    column.dtype = static_cast<nd::dtype>(meta().dtype);
    column.min_shape = meta().min_shape;
    column.max_shape = meta().max_shape;
    const auto length = meta().length;
    // Captures the number and not the column, so the length can be asked for even after the column
    // is gone.
    column.length = [length] { return length; };
    // A strong pointer would form a cycle, column to index state to this function and back, and
    // neither would be freed. The column must already be owned by a shared pointer, or the weak
    // one is empty and each read throws.
    std::weak_ptr<heimdall::column_view> weak = weak_from_this();
    column.read_range = [weak](std::int64_t first, std::int64_t end) {
        // Holds the column for the duration of this call; if it has already been destroyed, the
        // read throws instead of returning a promise.
        const auto self = weak.lock();
        if (!self) {
            impl::throw_checkpoint_is_null();
        }
        return self->request_range(first, end, {}, nullptr);
    };
}

std::vector<vdb_v3::vdb_index_info> index_choices(const std::vector<vek::vdb_index_meta>& descriptors)
{
    std::vector<vdb_v3::vdb_index_info> out;
    out.reserve(descriptors.size());
    for (const auto& d : descriptors) {
        out.push_back({d.id, d.type, d.distance});
    }
    return out;
}

} // namespace vek_api
