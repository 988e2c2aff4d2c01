/*
 * Serves struct rows by cutting them out of one deserialised array of the whole datafile, and
 * serves their shapes from the serialised header alone. Value reads wait for the source's whole
 * array, check the request against its size and then index into it; shape reads go through
 * after_header, which waits for the header and passes it to a callback. When the element type has
 * dimensions, each row is a sequence of structs and is put through struct_sequence_row before it
 * is returned. Pending continuations hold a shared pointer to the reader, which keeps the source
 * they use alive.
 */
#include "morvenic_core/datafile/chunk_datafile_reader_v2_struct.hpp"

#include <utility>

#include "icm/vector.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_header.hpp"
#include "morvenic_core/datafile/struct_sequence_rows.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/range_array.hpp"

namespace morvenic_core {

namespace {

constexpr auto any_thread = async::continuation_target::any_thread;

// Looks for the first row that needs converting and hands the input back untouched when there is
// none, so no new array is built. If row 2 of 5 is the first, rows 0 and 1 are taken as they are
// and rows 2 to 4 all go through struct_sequence_row, which must therefore also accept rows that
// were not reshaped.
nd::array sequence_rows(nd::array rows)
{
    const std::uint64_t n = rows.size();
    std::uint64_t first = 0;
    while (first < n && !is_reshaped_struct_sequence_row(rows[first])) {
        ++first;
    }
    if (first == n) {
        return rows;
    }
    icm::vector<nd::array> shaped;
    shaped.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        shaped.push_back(i < first ? rows[i] : struct_sequence_row(rows[i]));
    }
    return nd::impl::make_dynamic_array(std::move(shaped));
}

} // namespace

bool chunk_datafile_reader_v2_struct::holds_sequences() const noexcept
{
    return element_type_.shape().size() > 0;
}

chunk_datafile_reader_v2_struct::chunk_datafile_reader_v2_struct(std::shared_ptr<storage::reader> storage,
                                                                 nd::type element_type, std::string path,
                                                                 std::uint64_t bytes, std::int64_t header_size,
                                                                 std::uint32_t size, std::int64_t file_offset,
                                                                 std::int64_t file_length)
    : source_(std::move(storage), std::move(path), bytes, header_size, file_offset, file_length)
    , element_type_(std::move(element_type))
    , size_(size)
{
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::value(std::int32_t row)
{
    return impl::guarded([&] {
        auto self = shared_self();
        return source_.whole(self).then(
            [self, row](nd::array&& whole) {
                // The bound is the size of the deserialised array, not size_, so the check has to
                // wait until that array is there.
                impl::check_row(row, whole.size());
                auto value = whole[static_cast<std::uint64_t>(row)];
                return self->holds_sequences() ? struct_sequence_row(std::move(value)) : value;
            },
            any_thread());
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::range_values(std::int32_t start, std::int32_t end)
{
    return impl::guarded([&] {
        auto self = shared_self();
        return source_.whole(self).then(
            [self, start, end](nd::array&& whole) {
                impl::check_row_range(start, end, whole.size());
                auto rows = nd::range(whole, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
                return self->holds_sequences() ? sequence_rows(std::move(rows)) : rows;
            },
            any_thread());
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::all_values()
{
    // Plain structs need no conversion, so the source's promise is passed on without a further
    // continuation.
    if (!holds_sequences()) {
        return source_.whole(shared_from_this());
    }
    return impl::guarded([&] {
        auto self = shared_self();
        return source_.whole(self).then([self](nd::array&& whole) { return sequence_rows(std::move(whole)); },
                                        any_thread());
    });
}

template <typename F>
async::promise<nd::array> chunk_datafile_reader_v2_struct::after_header(F&& shapes)
{
    return impl::guarded([&] {
        auto self = shared_self();
        // The header continuation receives no argument: the parsed header is fetched from the
        // source inside it, because it may be read only once this load has finished.
        return source_.header(self).then(
            [self, shapes = std::forward<F>(shapes)]() {
                return shapes(self->source_.parsed_header(), impl::v2_element_dtype(self->element_type_));
            },
            any_thread());
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::shape(std::int32_t row)
{
    // The flag is worked out now and captured by value, so the callback needs nothing from the
    // reader but the header and dtype handed to it.
    return after_header([row, items = holds_sequences()](const nd::array_header& header, nd::dtype dtype) {
        return impl::v2_header_row_shape_array(header, dtype, row, items);
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::range_shapes(std::int32_t start, std::int32_t end)
{
    return after_header([start, end, items = holds_sequences()](const nd::array_header& header, nd::dtype dtype) {
        return impl::v2_header_row_shapes(header, dtype, start, end, items);
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::all_shapes()
{
    return after_header([items = holds_sequences()](const nd::array_header& header, nd::dtype dtype) {
        // The end of the range comes from the header itself: with 7 rows recorded there, the range
        // is [0, 7).
        return impl::v2_header_row_shapes(header, dtype, 0, static_cast<std::int64_t>(impl::v2_header_rows(header)),
                                          items);
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::bytes(std::int32_t row)
{
    return value(row);
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::range_bytes(std::int32_t start, std::int32_t end)
{
    return range_values(start, end);
}

async::promise<nd::array> chunk_datafile_reader_v2_struct::all_bytes()
{
    return all_values();
}

} // namespace morvenic_core
