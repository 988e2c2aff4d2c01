#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morvenic_core/datafile/datafile_format.hpp"
#include "morvenic_core/datafile/datafile_writer.hpp"
#include "nd/values/type.hpp"

// Writers that encode one batch of samples into exactly one chunk, one chunk
// being one datafile. The batch size is the caller's choice.
namespace morvenic_core {

// The first chunk layout: version, shape runs, byte-position runs, payload.
class chunk_datafile_writer final : public datafile_writer {
public:
    chunk_datafile_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix,
                          std::uint8_t chunk_compression, std::uint8_t sample_compression);
    async::promise<serialized_datafile> serialize(nd::array rows) override;
    // Uncompressed numbers held in their batches stay there: the pieces are
    // the chunk's head and those batches' bytes.
    async::promise<serialized_pieces> serialize_pieces(nd::array rows) override;

private:
    std::uint8_t chunk_compression_;
    std::uint8_t sample_compression_;
};

// The sequence chunk layout: as the first, with the runs of rows of equal
// item count between the version and the shape runs; every item of every
// row is one sample.
class chunk_datafile_sequence_format_writer final : public datafile_writer {
public:
    chunk_datafile_sequence_format_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix,
                                          std::uint8_t chunk_compression, std::uint8_t sample_compression);
    async::promise<serialized_datafile> serialize(nd::array rows) override;

private:
    std::uint8_t chunk_compression_;
    std::uint8_t sample_compression_;
};

// The second chunk layout: the rows as one serialised array.
class chunk_datafile_writer_v2 final : public datafile_writer {
public:
    chunk_datafile_writer_v2(std::shared_ptr<storage::writer> storage, std::string path_prefix, nd::type element_type);
    async::promise<serialized_datafile> serialize(nd::array rows) override;

private:
    nd::type element_type_;
};

// The writer of a format, encoding at `place` (the video writer always on
// the pool). The empty alternative throws std::bad_variant_access.
std::shared_ptr<datafile_writer> make_datafile_writer(const datafile_format& format,
                                                      std::shared_ptr<storage::writer> storage, std::string path_prefix,
                                                      encoding_place place = encoding_place::pool);

namespace impl {

// The encodings themselves, run on the calling thread.
serialized_datafile encode_chunk_datafile(const nd::array& rows, std::uint8_t chunk_compression,
                                          std::uint8_t sample_compression);
// The same bytes as pieces: the chunk's head, then the bytes of the batches
// the chunk writer held, where they lie.
serialized_pieces encode_chunk_datafile_pieces(const nd::array& rows, std::uint8_t chunk_compression,
                                               std::uint8_t sample_compression);
serialized_datafile encode_sequence_chunk_datafile(const nd::array& rows, std::uint8_t chunk_compression,
                                                   std::uint8_t sample_compression);
serialized_datafile encode_chunk_datafile_v2(const nd::array& rows, bool has_schema);

} // namespace impl

} // namespace morvenic_core
