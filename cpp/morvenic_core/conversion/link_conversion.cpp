#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/random.hpp"
#include "codecs/payload/compression.hpp"
#include "morvenic_core/conversion/nested_conversion.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

// Linked data: a reference to bytes kept outside the column. Data written
// to a link column with the rows is encoded as the link's inner type stores
// a sample, stored under "_linked_data" in the dataset's storage and
// replaced by its reference; a reference read back is fetched and decoded
// as one sample of the inner type.
namespace morvenic_core {

namespace {

constexpr std::string_view linked_data_prefix = "_linked_data";
constexpr std::int32_t link_read_priority = 100;

// Drawn from the thread's engine, which a forked child seeds afresh: a copy
// of the parent's state would name the child's linked files as the parent
// names its next ones, and one would overwrite the other.
std::string random_name()
{
    auto& engine = base::random_engine();
    constexpr auto most = ~std::uint64_t{0};
    const auto high = base::uniform_int(engine, 0, most);
    return fmt::format("{:016x}{:016x}", high, base::uniform_int(engine, 0, most));
}

// The file extension of linked data of the link's inner kind.
std::string extension_of(const type& inner)
{
    if (inner.kind() == type_kind::mesh) {
        return ".stl";
    }
    if (const auto compression = inner.sample_compression()) {
        return codecs::compression_extension(static_cast<codecs::compression>(*compression));
    }
    return {};
}

bool passes_unstored(const nd::array& value)
{
    return impl::is_none(value) || value.dtype() == nd::dtype::str;
}

// A list of rows tells the dtype of its first row only: each row is
// checked, so data among references is stored, not kept as text.
bool rows_pass_unstored(const nd::array& batch)
{
    if (!batch.is_dynamic()) {
        return true;
    }
    const auto n = impl::row_count(batch);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!passes_unstored(batch[i])) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<storage::writer> require_writer(convert_context* context)
{
    if (context == nullptr) {
        throw std::invalid_argument("Convert context required for automatic link data storage");
    }
    auto writer = context->link_writer();
    if (!writer) {
        throw std::invalid_argument("No writer available for automatic link data storage. Dataset may be read-only.");
    }
    return writer;
}

async::promise<nd::array> store_bytes(const std::shared_ptr<storage::writer>& writer, base::read_buffer bytes,
                                      const std::string& extension)
{
    auto path = fmt::format("{}/{}{}", linked_data_prefix, random_name(), extension);
    return writer->put(path, std::move(bytes))
        .then([path](storage::resource_meta&&) { return nd::make_string_array(path); },
              async::continuation_target::any_thread());
}

async::promise<nd::array> write_link(const link_type& t, nd::array value, convert_context* context)
{
    if (passes_unstored(value)) {
        return impl::ready(std::move(value));
    }
    auto writer = require_writer(context);
    auto extension = extension_of(*t.subtype);
    // The data is stored as the inner type stores a sample (an image is
    // compressed with its sample compression, a mesh dictionary becomes its
    // STL file). The inner conversion gets no context, so data written into
    // a link of a link fails there.
    return morvenic_core::convert_sample(*t.subtype, std::move(value), nullptr)
        .then(
            [writer, extension = std::move(extension)](nd::array&& encoded) {
                if (encoded.is_null()) {
                    throw nd::invalid_operation("Null array");
                }
                return store_bytes(writer, impl::bytes_of(encoded), extension);
            },
            async::continuation_target::any_thread());
}

// The value an empty link reads as: the inner type's null value, without
// data or dimensions beyond the inner element's rank.
nd::array null_of(const type& inner)
{
    const auto element = inner.element_type();
    const auto rank = element.shape().is_dynamic() ? 0 : element.shape().size();
    return nd::impl::make_none_array(static_cast<std::uint8_t>(rank), element.dtype());
}

bool is_plain_numeric(nd::dtype d) noexcept
{
    return d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes && d != nd::dtype::unknown;
}

// Linked bytes of a plain array: values of the inner dtype, in the inner
// element's fixed shape when they fill it exactly, else in one dimension.
nd::array plain_values(base::read_buffer bytes, const nd::type& element)
{
    const auto dtype = element.dtype();
    const std::uint64_t width = nd::dtype_size(dtype);
    if (width == 0 || bytes.size() % width != 0) {
        throw invalid_link_data(fmt::format("Linked data of {} bytes is not a whole number of {} values", bytes.size(),
                                            nd::dtype_name(dtype)));
    }
    const auto count = static_cast<std::int64_t>(bytes.size() / width);
    const auto& shape = element.shape();
    bool fixed = !shape.is_dynamic() && shape.size() > 0;
    std::int64_t volume = 1;
    for (std::size_t i = 0; fixed && i < shape.size(); ++i) {
        fixed = shape[i] >= 0 && !__builtin_mul_overflow(volume, shape[i], &volume);
    }
    if (fixed && volume == count) {
        return nd::adapt_buffer(std::move(bytes), shape, dtype);
    }
    return nd::adapt_buffer(std::move(bytes), icm::shape{count}, dtype);
}

// The linked bytes as one sample of the inner type. Media data is a whole
// file whose format its bytes tell, whatever compression the inner type
// writes: a link of a jpeg image column may name a png, a TIFF, a BMP or a
// JPEG 2000 file.
async::promise<nd::array> decode_linked(const type& inner, base::read_buffer bytes)
{
    const auto element = inner.element_type();
    switch (inner.kind()) {
    case type_kind::image:
        return impl::run_media_task([bytes = std::move(bytes), dtype = element.dtype()] {
            return decompress_linked_image(bytes.data(), bytes.size(), dtype);
        });
    case type_kind::bmask:
    case type_kind::smask:
    case type_kind::medical:
        return impl::run_media_task([bytes = std::move(bytes), dtype = element.dtype()] {
            return decompress_sample(bytes.data(), bytes.size(), dtype, compression::null);
        });
    case type_kind::video:
    case type_kind::audio:
    case type_kind::mesh:
        return morvenic_core::decode_sample(inner, nd::make_buffer_array(std::move(bytes), nd::dtype::bytes), nullptr);
    default: break;
    }
    if (element.is_struct() || !is_plain_numeric(element.dtype())) {
        return morvenic_core::decode_sample(inner, nd::make_buffer_array(std::move(bytes), nd::dtype::bytes), nullptr);
    }
    return impl::ready(plain_values(std::move(bytes), element));
}

async::promise<nd::array> read_link(const link_type& t, nd::array value, convert_context* context)
{
    // Only a text names linked data; anything else is returned as it is.
    if (impl::is_none(value) || (value.dtype() != nd::dtype::str && value.dtype() != nd::dtype::bytes)) {
        return impl::ready(std::move(value));
    }
    const auto reference = impl::bytes_of(value);
    if (reference.empty()) {
        return impl::ready(null_of(*t.subtype));
    }
    const std::string path(reference.as_string_view());
    if (path.front() == '\0') {
        return impl::ready(std::move(value));
    }
    if (context == nullptr) {
        throw std::invalid_argument("Convert context required for reading linked data");
    }
    // Data stored with the rows is read from the dataset itself; any other
    // location through the link provider, which takes the whole URL.
    auto reader = path.starts_with(linked_data_prefix) ? context->dataset_reader() : context->link_resolver();
    if (!reader) {
        throw std::invalid_argument("No reader available for linked data: " + path);
    }
    storage::fetch_options options;
    options.priority = link_read_priority;
    return reader->get(path, storage::whole_object, options)
        .then([inner = t.subtype](base::read_buffer&& bytes) { return decode_linked(*inner, std::move(bytes)); },
              async::continuation_target::any_thread());
}

template <typename F>
async::promise<nd::array> link_rows(const nd::array& batch, F&& per_row)
{
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(per_row(batch[i]));
    }
    return impl::join_rows(std::move(rows));
}

} // namespace

async::promise<nd::array> link_conversion::convert_sample(const link_type& t, nd::array value, convert_context* context)
{
    return write_link(t, std::move(value), context);
}

async::promise<nd::array> link_conversion::convert_batch(const link_type& t, nd::array batch, convert_context* context)
{
    if (passes_unstored(batch) && rows_pass_unstored(batch)) {
        return impl::ready(std::move(batch));
    }
    return link_rows(batch, [&](nd::array row) { return write_link(t, std::move(row), context); });
}

async::promise<nd::array> link_conversion::decode_sample(const link_type& t, nd::array value, convert_context* context)
{
    return read_link(t, std::move(value), context);
}

async::promise<nd::array> link_conversion::decode_batch(const link_type& t, nd::array batch, convert_context* context)
{
    if (batch.is_null()) {
        return impl::ready(std::move(batch));
    }
    return link_rows(batch, [&](nd::array row) {
        if (impl::is_none(row) || impl::bytes_of(row).empty()) {
            return impl::ready(null_of(*t.subtype));
        }
        return read_link(t, std::move(row), context);
    });
}

} // namespace morvenic_core
