/*
 * Builds datafile records, converts them to and from JSON, and computes column statistics on first
 * demand. The constructors that take resource metadata all go through make_record and then add the
 * range or statistics their form carries. Parsing accepts two document forms, told apart by the
 * "format" key, and fills a record directly. Writing produces the second form only, under short
 * keys. Deferred statistics hold on to their rows until the first get() has computed the result,
 * which later calls share.
 */
#include "morvenic_core/datafile/datafile.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "icm/json_wrapper/json_error.hpp"
#include "morvenic_core/statistics_computation.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace morvenic_core {

namespace {

using json_in = icm::const_simd_json;

// Times before the epoch come out negative.
std::int64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point t) noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Consumes its first three arguments. The byte range, statistics and deferred statistics keep
// their defaults, and the constructors that carry them set them afterwards.
std::shared_ptr<datafile::data> make_record(storage::resource_meta&& meta, nd::header_info&& info,
                                            datafile_format&& format, std::int32_t rows)
{
    auto record = std::make_shared<datafile::data>();
    record->path = std::move(meta.path);
    record->bytes = meta.size;
    record->last_modified = nanoseconds_since_epoch(meta.last_modified);
    record->checksum = std::move(meta.etag);
    record->shape = std::move(info.shape);
    record->header_size = info.header_size;
    record->is_static = info.is_static;
    record->has_schema = info.has_schema;
    record->sequence = std::move(info.sequence);
    record->format = std::move(format);
    record->size = rows;
    return record;
}

// The optional member under either spelling, short first.
std::optional<json_in> find_either(const json_in& document, std::string_view long_key, std::string_view short_key)
{
    if (auto value = document.find(short_key)) {
        return value;
    }
    return document.find(long_key);
}

// A missing member reads as 0, the same value the record uses for an unrecorded offset or length.
std::uint64_t read_unsigned_or_zero(const json_in& document, std::string_view long_key, std::string_view short_key)
{
    const auto value = find_either(document, long_key, short_key);
    return value ? value->get_uint64() : 0;
}

// Expects a chunked layout: std::get throws std::bad_variant_access for any other. The layout's
// sequence flag then picks between the two chunk formats, which take the same type and
// compressions.
datafile_format first_form_format(const json_in& document)
{
    const column_storage_format storage = column_storage_format_from_json(document.at("format", "f"));
    const auto& chunked = std::get<chunked_storage>(storage.layout);
    nd::type element_type = nd_type_from_json(document.at("type", "t"));
    if (chunked.is_sequence) {
        return chunk_datafile_sequence_format{std::move(element_type), chunked.chunk_compression,
                                              chunked.sample_compression, true};
    }
    return chunk_datafile_format{std::move(element_type), chunked.chunk_compression, chunked.sample_compression, false};
}

} // namespace

// One nonzero count among these three is enough. Statistics whose three counts are all 0 are
// treated as absent, whatever their other fields hold, and datafile_to_json leaves them out.
bool statistics_present(const column_statistics& statistics) noexcept
{
    return statistics.null_count != 0 || statistics.total_bytes != 0 || statistics.row_count != 0;
}

datafile::datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows)
    : record_(make_record(std::move(meta), std::move(info), std::move(format), rows))
{
}

datafile::datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows,
                   std::uint64_t file_offset, std::uint64_t file_length)
{
    // The record is completed through this local pointer first and handed to record_ last.
    auto record = make_record(std::move(meta), std::move(info), std::move(format), rows);
    record->file_offset = file_offset;
    record->file_length = file_length;
    record_ = std::move(record);
}

datafile::datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows,
                   column_statistics statistics, std::uint64_t file_offset, std::uint64_t file_length)
{
    auto record = make_record(std::move(meta), std::move(info), std::move(format), rows);
    record->statistics = std::move(statistics);
    record->file_offset = file_offset;
    record->file_length = file_length;
    record_ = std::move(record);
}

datafile::datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows,
                   std::shared_ptr<const deferred_statistics> deferred)
{
    // The record's own statistics stay at their default here; the values come from the deferred
    // object when its get() is called.
    auto record = make_record(std::move(meta), std::move(info), std::move(format), rows);
    record->deferred = std::move(deferred);
    record_ = std::move(record);
}

// Only stores its inputs, so making one costs no computation. The flag decides later which of the
// two statistics functions get() runs.
deferred_statistics::deferred_statistics(nd::array values, nd::type element_type, bool nullable_pairs) noexcept
    : values_(std::move(values))
    , element_type_(std::move(element_type))
    , nullable_pairs_(nullable_pairs)
{
}

// Computes once, under double-checked locking, and may be called from several threads. The
// returned reference lives as long as this object, and statistics_ is not written again once
// ready_ is set. If the computation throws, ready_ stays false and the rows are kept, so the next
// call tries again.
const column_statistics& deferred_statistics::get() const
{
    // The acquire load pairs with the release store below: a thread that sees true here also sees
    // the finished statistics_ without taking the lock.
    if (ready_.load(std::memory_order_acquire)) {
        return statistics_;
    }
    const std::lock_guard lock(mutex_);
    // Checked again because another thread may have finished while this one waited for the lock.
    // Relaxed is enough, as the mutex already orders the two threads.
    if (!ready_.load(std::memory_order_relaxed)) {
        statistics_ = nullable_pairs_ ? compute_nullable_column_statistics(values_, element_type_)
                                      : compute_column_statistics(values_, element_type_);
        // Drops the reference to the rows, which are not needed after the computation. It has to
        // follow the computation and precede the store that lets other threads skip the lock.
        values_ = nd::array();
        ready_.store(true, std::memory_order_release);
    }
    return statistics_;
}

namespace impl {

icm::json shape_to_json(const icm::shape& shape)
{
    icm::json extents = icm::json::array();
    // A dynamic shape is written as one marker element and returns before its extents are walked.
    // A shape with no dimensions gives an empty array.
    if (shape.is_dynamic()) {
        extents.push_back(icm::json(icm::shape::dynamic_extent));
        return extents;
    }
    for (const std::int64_t extent : shape) {
        extents.push_back(icm::json(extent));
    }
    return extents;
}

icm::shape shape_from_json(const icm::const_simd_json& value)
{
    // Anything but an array, null included, gives a default shape instead of an error.
    if (!value.is_array()) {
        return icm::shape();
    }
    std::vector<std::int64_t> extents;
    extents.reserve(value.size());
    for (const auto element : value.elements()) {
        extents.push_back(element.get_int64());
    }
    return icm::shape(std::span<const std::int64_t>(extents));
}

// Reads at 64 bits and checks before narrowing, so 2147483648 and -1 both throw where a bare cast
// would change the value.
std::int32_t read_count32(const icm::const_simd_json& value)
{
    const std::int64_t n = value.get_int64();
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) {
        icm::impl::throw_number_out_of_range();
    }
    return static_cast<std::int32_t>(n);
}

} // namespace impl

datafile datafile_from_json(const icm::const_simd_json& document)
{
    auto record = std::make_shared<datafile::data>();
    // The row count is optional in both forms; without it the record keeps its default.
    if (const auto size = find_either(document, "size", "s")) {
        record->size = impl::read_count32(*size);
    }
    record->path = document.at("path", "p").as_string();
    record->checksum = document.at("checksum", "c").as_string();
    record->bytes = document.at("bytes", "b").get_uint64();
    // The first form ends here: it brings only the members read so far and its format, and the
    // remaining fields keep their defaults.
    if (document.contains("format")) {
        record->format = first_form_format(document);
        return datafile(std::move(record));
    }
    record->format = datafile_format_from_json(document.at("formatV2", "f2"));
    record->is_static = document.at("isStatic", "st").get_bool();
    record->header_size = impl::read_count32(document.at("headerSize", "h"));
    record->shape = impl::shape_from_json(document.at("shape", "sh"));
    if (const auto has_schema = find_either(document, "hasSchema", "hs")) {
        record->has_schema = has_schema->get_bool();
    }
    if (const auto statistics = find_either(document, "statistics", "cs")) {
        record->statistics = column_statistics_from_json(*statistics);
    }
    record->file_offset = read_unsigned_or_zero(document, "fileOffset", "fo");
    record->file_length = read_unsigned_or_zero(document, "fileLength", "fl");
    // Ensures offset plus length fits in 64 bits, testing by subtraction because the sum itself
    // could wrap. With an offset of 2^64 - 10, a length of 9 passes and 10 throws.
    if (record->file_length > std::numeric_limits<std::uint64_t>::max() - record->file_offset) {
        icm::impl::throw_number_out_of_range();
    }
    return datafile(std::move(record));
}

// A record parsed from the first form is also written as the second, so reading it back takes the
// other branch of datafile_from_json. Deferred statistics are neither computed nor written here.
icm::json datafile_to_json(const datafile& file)
{
    const auto& d = *file;
    icm::json document = icm::json::object({{"p", d.path},
                                            {"c", d.checksum},
                                            {"f2", datafile_format_to_json(d.format)},
                                            {"s", icm::json(static_cast<std::int64_t>(file.row_count()))},
                                            {"b", icm::json(d.bytes)},
                                            {"st", d.is_static},
                                            {"hs", d.has_schema},
                                            {"h", icm::json(static_cast<std::int64_t>(d.header_size))},
                                            {"sh", impl::shape_to_json(d.shape)}});
    if (statistics_present(d.statistics)) {
        document.set("cs", column_statistics_to_json(d.statistics));
    }
    // Both members are written when either is nonzero, so a chunk at offset 4096 with no recorded
    // length gives "fo" 4096 and "fl" 0. Leaving out the pair loses nothing, since missing members
    // read back as 0.
    if (d.file_offset != 0 || d.file_length != 0) {
        document.set("fo", icm::json(d.file_offset));
        document.set("fl", icm::json(d.file_length));
    }
    return document;
}

} // namespace morvenic_core
