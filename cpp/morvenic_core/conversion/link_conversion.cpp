#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "codecs/payload/compression.hpp"
#include "morvenic_core/conversion/nested_conversion.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/buffer_array.hpp"
#include "nd/none_array.hpp"
#include "nd/string_array.hpp"
#include "storage/reader.hpp"
#include "storage/writer.hpp"

// Linked data: a reference to bytes kept outside the column. Data written
// to a link column with the rows is stored under "_linked_data" in the
// dataset's storage and replaced by its reference.
namespace morvenic_core {

namespace {

constexpr std::string_view linked_data_prefix = "_linked_data";

std::string random_name()
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", generator(), generator());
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
    const auto extension = extension_of(*t.subtype);
    if (t.subtype->kind() == type_kind::mesh && value.dtype() == nd::dtype::object) {
        // A mesh dictionary is stored as the STL file it converts to.
        return media_convert_sample(std::move(value), mesh_type{})
            .then(
                [writer, extension](nd::array&& stl) {
                    return store_bytes(writer, impl::bytes_of(stl), extension);
                },
                async::continuation_target::any_thread());
    }
    return store_bytes(writer, impl::bytes_of(value), extension);
}

async::promise<nd::array> read_link(const link_type& t, nd::array value, convert_context* context)
{
    if (value.is_null()) {
        return impl::ready(std::move(value));
    }
    const auto reference = impl::bytes_of(value);
    if (reference.empty()) {
        const auto element = t.subtype->element_type();
        const auto rank = element.shape().is_dynamic() ? 0 : element.shape().size();
        return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(rank), element.dtype()));
    }
    if (context == nullptr) {
        throw std::invalid_argument("Convert context required for reading linked data");
    }
    const std::string path(reference.as_string_view());
    auto reader = path.starts_with(linked_data_prefix) ? context->dataset_reader() : context->link_resolver();
    if (!reader) {
        throw std::invalid_argument("No reader available for linked data: " + path);
    }
    return reader->get(path, storage::whole_object, storage::fetch_options{})
        .then([](base::read_buffer&& bytes) { return nd::make_buffer_array(std::move(bytes), nd::dtype::bytes); },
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

async::promise<nd::array> link_conversion::convert_sample(const link_type& t, nd::array value,
                                                          convert_context* context)
{
    return write_link(t, std::move(value), context);
}

async::promise<nd::array> link_conversion::convert_batch(const link_type& t, nd::array batch,
                                                         convert_context* context)
{
    if (passes_unstored(batch)) {
        return impl::ready(std::move(batch));
    }
    return link_rows(batch, [&](nd::array row) { return write_link(t, std::move(row), context); });
}

async::promise<nd::array> link_conversion::decode_sample(const link_type& t, nd::array value,
                                                         convert_context* context)
{
    return read_link(t, std::move(value), context);
}

async::promise<nd::array> link_conversion::decode_batch(const link_type& t, nd::array batch,
                                                        convert_context* context)
{
    if (batch.is_null()) {
        return impl::ready(std::move(batch));
    }
    return link_rows(batch, [&](nd::array row) { return read_link(t, std::move(row), context); });
}

} // namespace morvenic_core
