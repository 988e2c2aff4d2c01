#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/read_buffer.hpp"
#include "codecs/exception.hpp"
#include "codecs/mesh.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace codecs {

// A mesh dictionary entry of the wrong dtype. The message is the inner text
// ("vertices must be float32, got float64"); the column type layer wraps it
// into morvenic_core::unexpected_mesh_type_input_data(what()).
BASE_EXCEPTION_CLASS(mesh_dict_type_error, exception);

// One dictionary scalar: "vertices" float32 (V, 3), "triangles" int32 (T, 3),
// "normals" float32 (V, 3) and, when the mesh has colours, "colors" float32 (V, 4).
nd::array mesh_to_dict(const mesh& m);

// Binary STL bytes of one mesh dictionary: its triangles expanded into three
// fresh vertices each; other entries ("normals", "colors", ...) are ignored.
// Throws mesh_dict_type_error when "vertices" is not float32 (V, 3),
// "triangles" is not int32 (T, 3) or a triangle names a vertex outside
// [0, V) or an entry is missing; nd::invalid_operation "Null array" for a
// null entry.
base::read_buffer mesh_dict_to_stl(const nd::dict& mesh_dict);

// Binary STL samples of an array of N mesh dictionaries (element i taken as a
// dictionary), in order; errors as above, no sample is produced on error.
icm::vector<base::read_buffer> mesh_dicts_to_stl_buffers(const nd::array& mesh_dicts);

// The same samples as one dynamic array of N uint8 arrays.
nd::array mesh_dicts_to_stl(const nd::array& mesh_dicts);

} // namespace codecs

namespace chunk_format::impl {

// A stored PLY or STL sample (uint8 bytes) as a mesh dictionary. STL bytes
// beginning with "solid" are read as ASCII, the rest as binary with the size
// checked (codecs::exception when short).
nd::array ply_to_mesh_dict(const nd::array& bytes);
nd::array stl_to_mesh_dict(const nd::array& bytes);

} // namespace chunk_format::impl
