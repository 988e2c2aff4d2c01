#include <cstring>
#include <string>

#include <fmt/format.h>

#include "codecs/exception.hpp"
#include "codecs/mesh_completeness.hpp"
#include "codecs/mesh_dict.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/dict.hpp"

// Meshes are stored as PLY or STL files; a mesh dictionary written by the
// caller becomes a binary STL file, and stored files are read back into
// mesh dictionaries.
namespace morvenic_core {

namespace {

constexpr std::string_view mesh_formats = "STL or PLY";

// ASCII STL ("solid") or a binary STL whose length matches the facet count
// at offset 80 (the sum taken modulo 2^32, as the count field is).
bool looks_like_stl(std::span<const std::uint8_t> bytes) noexcept
{
    if (bytes.size() > 4 && impl::starts_with(bytes, "solid")) {
        return true;
    }
    if (bytes.size() < 84) {
        return false;
    }
    std::uint32_t facets = 0;
    std::memcpy(&facets, bytes.data() + 80, sizeof(facets));
    const std::uint32_t expected = 84u + 50u * facets;
    return static_cast<std::uint32_t>(bytes.size()) == expected;
}

bool looks_like_ply(std::span<const std::uint8_t> bytes) noexcept
{
    return bytes.size() > 2 && impl::starts_with(bytes, "ply");
}

void test_mesh_format(const nd::array& value)
{
    const auto bytes = impl::bytes_of(value);
    if (!bytes.empty() && !looks_like_stl(bytes.span()) && !looks_like_ply(bytes.span())) {
        throw unexpected_input_data_for_mesh_column(mesh_formats);
    }
}

// Mesh file bytes are stored only when they hold the whole mesh their header
// or syntax promises and their faces name vertices they hold: the readers of
// stored samples read what they can and never raise, so a file cut short or
// a face of a vertex that does not exist would read back as a smaller mesh. `where` names the row in the refusal.
void test_mesh_complete(const nd::array& value, const std::string& where)
{
    if (impl::is_none(value)) {
        return;
    }
    const auto bytes = impl::bytes_of(value);
    if (bytes.empty()) {
        throw incomplete_mesh_sample(where, "the file is empty");
    }
    try {
        codecs::check_mesh_complete(bytes.data(), bytes.size());
    } catch (const codecs::ply_face_outside_vertices& e) {
        throw invalid_mesh_faces(where, e.what());
    } catch (const codecs::exception& e) {
        throw incomplete_mesh_sample(where, e.what());
    }
}

// One mesh dictionary as a one-dimensional uint8 array of binary STL bytes.
nd::array mesh_dict_to_stl_array(const nd::array& mesh)
{
    try {
        return nd::make_buffer_array(codecs::mesh_dict_to_stl(nd::element_at(mesh, 0)), nd::dtype::uint8);
    } catch (const codecs::mesh_dict_type_error& e) {
        throw unexpected_mesh_type_input_data(e.what());
    }
}

nd::array uint8_view(const base::read_buffer& bytes)
{
    return nd::make_buffer_array(base::read_buffer(bytes), nd::dtype::uint8);
}

// A task reading stored mesh bytes, or null when they are neither PLY nor STL.
std::optional<async::promise<nd::array>> read_mesh(const nd::array& value)
{
    auto bytes = impl::bytes_of(value);
    if (looks_like_ply(bytes.span())) {
        return impl::run_media_task(
            [bytes = std::move(bytes)] { return chunk_format::impl::ply_to_mesh_dict(uint8_view(bytes)); });
    }
    if (looks_like_stl(bytes.span())) {
        return impl::run_media_task(
            [bytes = std::move(bytes)] { return chunk_format::impl::stl_to_mesh_dict(uint8_view(bytes)); });
    }
    return std::nullopt;
}

// Stored mesh file bytes: a bytes array, or the one-dimensional uint8 array
// that a mesh dictionary is converted into, which pending rows keep until
// they are written to a chunk. No other uint8 value reaches a mesh column.
bool holds_mesh_file(const nd::array& value) noexcept
{
    return value.dtype() == nd::dtype::bytes || value.dtype() == nd::dtype::uint8;
}

// A row stored without bytes (a None written to the column) reads as None.
nd::array stored_none(const nd::array& row)
{
    return nd::impl::make_none_array(static_cast<std::uint8_t>(row.shape().size()), row.dtype());
}

// Whether a batch of differently shaped rows holds a row of another dtype
// than its own, which is that of its first row: files beside mesh
// dictionaries, or either after a missing first row.
bool mixes_row_dtypes(const nd::array& batch)
{
    if (!batch.is_dynamic()) {
        return false;
    }
    const auto n = impl::row_count(batch);
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = batch[i];
        if (!impl::is_none(row) && row.dtype() != batch.dtype()) {
            return true;
        }
    }
    return false;
}

// One sample: a mesh dictionary becomes binary STL, file bytes are checked;
// `where` names the row in a refusal.
async::promise<nd::array> convert_sample(nd::array value, const std::string& where)
{
    if (impl::is_none(value)) {
        return impl::ready(std::move(value));
    }
    if (value.dtype() == nd::dtype::object) {
        return impl::run_media_task([value = std::move(value)] { return mesh_dict_to_stl_array(value); });
    }
    if (value.dtype() != nd::dtype::bytes) {
        throw unexpected_mesh_type_input_data(nd::dtype_name(value.dtype()));
    }
    test_mesh_format(value);
    test_mesh_complete(value, where);
    return impl::ready(std::move(value));
}

} // namespace

async::promise<nd::array> media_convert_sample(nd::array value, const mesh_type&)
{
    return convert_sample(std::move(value), "the given row");
}

async::promise<nd::array> media_convert_batch(nd::array batch, const mesh_type&)
{
    if (mixes_row_dtypes(batch)) {
        // Each row converted as a sample of its own, in row order: a row
        // that fails its checks refuses the whole batch.
        const auto n = impl::row_count(batch);
        std::vector<async::promise<nd::array>> rows;
        rows.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            rows.push_back(convert_sample(batch[i], fmt::format("row {} of the appended rows", i)));
        }
        return impl::join_rows(std::move(rows));
    }
    if (batch.dtype() == nd::dtype::object) {
        return impl::run_media_task([batch = std::move(batch)] {
            const auto n = impl::row_count(batch);
            icm::vector<nd::array> rows;
            rows.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                nd::array row = batch[i];
                rows.push_back(impl::is_none(row) ? std::move(row) : mesh_dict_to_stl_array(row));
            }
            return nd::impl::make_dynamic_array(std::move(rows));
        });
    }
    if (batch.dtype() != nd::dtype::bytes) {
        throw unexpected_mesh_type_input_data(nd::dtype_name(batch.dtype()));
    }
    // Checked before anything is converted, as image headers are, so that
    // the refusal is the column's and names the first row that fails.
    const auto n = impl::row_count(batch);
    for (std::uint64_t i = 0; i < n; ++i) {
        test_mesh_format(batch[i]);
        test_mesh_complete(batch[i], fmt::format("row {} of the appended rows", i));
    }
    return impl::ready(std::move(batch));
}

async::promise<nd::array> media_decode_sample(nd::array value, const mesh_type&)
{
    if (impl::is_none(value) || !holds_mesh_file(value)) {
        return impl::ready(std::move(value));
    }
    if (impl::bytes_of(value).empty()) {
        return impl::ready(stored_none(value));
    }
    if (auto task = read_mesh(value)) {
        return std::move(*task);
    }
    return impl::ready(std::move(value));
}

async::promise<nd::array> media_decode_batch(nd::array batch, const mesh_type&)
{
    if (impl::is_none(batch) || !holds_mesh_file(batch)) {
        return impl::ready(std::move(batch));
    }
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        auto row = batch[i];
        if (impl::is_none(row)) {
            rows.push_back(impl::ready(std::move(row)));
        } else if (impl::bytes_of(row).empty()) {
            // A stored None: a row without bytes reads as None.
            rows.push_back(impl::ready(stored_none(row)));
        } else if (auto task = read_mesh(row)) {
            rows.push_back(std::move(*task));
        } else {
            rows.push_back(impl::failed(unexpected_input_data_for_mesh_column(mesh_formats)));
        }
    }
    return impl::join_rows(std::move(rows));
}

} // namespace morvenic_core
