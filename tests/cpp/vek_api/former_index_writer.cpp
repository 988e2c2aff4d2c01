/*
 * Writes an embedding dataset through the caller's `put`, so the storage behind it is the caller's
 * choice. The dataset and tensor metadata go first, then the row chunks with the index that maps
 * rows to them, then the serialized HNSW graphs. The flat `rows` array feeds both the chunks and
 * the graphs, so a stored graph describes the same vectors as the chunks. `dimension` must be
 * positive and divide `rows.size()`, because the row count comes from an integer division that
 * drops a remainder.
 */
#include "vek_api/former_index_writer.hpp"

#include <cstring>
#include <sstream>

#include "vdb_v3/data_source.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace former_index_writer {

bytes text_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// The source points into `rows` without owning it, and the space and source are declared before
// the graph so that they outlive it. Eight floats with dimension 4 make a graph of two rows.
std::string hnsw_graph(const std::vector<float>& rows, int dimension, int metric, int M, int ef_construction)
{
    const auto count = rows.size() / static_cast<std::size_t>(dimension);
    const auto space = vdb_v3::create_space(metric, dimension);
    const vdb_v3::span_data_source source(rows.data(), count, dimension);
    vdb_v3::impl::hnsw_build_options options;
    // With several threads the links of an HNSW graph can depend on how the insertions interleave;
    // one thread keeps that out of the stored bytes.
    options.threads = 1;
    const vdb_v3::impl::mutable_hnsw graph(*space, source, "test", count, static_cast<std::uint64_t>(M),
                                           static_cast<std::uint64_t>(ef_construction), options);
    std::ostringstream out;
    graph.writeGraph(out);
    return std::move(out).str();
}

std::string partition_list(const std::vector<partition>& partitions)
{
    std::string out = "[";
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        out += i ? ", " : "";
        out += "{\"name\":\"" + partitions[i].name + "\",\"start\":" + std::to_string(partitions[i].start) +
               ",\"end\":" + std::to_string(partitions[i].end) + "}";
    }
    return out + "]";
}

namespace {

// A name other than the first two gives 3, so a misspelt distance is not reported here.
int metric_of(const std::string& distance)
{
    return distance == "l2_norm" ? 1 : distance == "inner_product" ? 2 : 3;
}

} // namespace

void write_embedding_tensor(const put_function& put, const std::string& key, const std::vector<float>& rows,
                            int dimension, const std::vector<stored_index>& indexes, std::size_t rows_per_chunk)
{
    const std::size_t count = rows.size() / static_cast<std::size_t>(dimension);
    const std::size_t width = static_cast<std::size_t>(dimension) * sizeof(float);
    std::string descriptors;
    for (const auto& index : indexes) {
        descriptors += descriptors.empty() ? "" : ", ";
        // The parameters written here repeat the defaults of `hnsw_graph`, which the calls below
        // rely on; change both together or the descriptor stops matching its graph.
        descriptors += "{\"id\": \"" + index.id + "\", \"type\": \"hnsw\", \"distance\": \"" + index.distance +
                       "\", \"additional_params\": {\"M\": 16, \"efConstruction\": 200";
        if (!index.partitions.empty()) {
            descriptors += ", \"partitions\": " + std::to_string(index.partitions.size());
        }
        descriptors += "}}";
    }
    put("dataset_meta.json", text_bytes("{\"tensors\": [\"" + key + "\"], \"hidden_tensors\": []}"));
    put(key + "/tensor_meta.json",
        text_bytes("{\"htype\": \"embedding\", \"dtype\": \"float32\", \"length\": " + std::to_string(count) +
                   ", \"chunk_compression\": null, \"sample_compression\": null, \"min_shape\": [" +
                   std::to_string(dimension) + "], \"max_shape\": [" + std::to_string(dimension) +
                   "], \"version\": \"3.0.0\", \"vdb_indexes\": [" + descriptors + "]}"));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_entries;
    // Ids start at 1 and the last chunk may be short: 5 rows at 2 per chunk give the index entries
    // (1, 1), (2, 3) and (3, 4), each holding the chunk's last row, inclusive. `rows_per_chunk`
    // must be at least 1 for the loop to advance.
    for (std::size_t first = 0, id = 1; first < count; first += rows_per_chunk, ++id) {
        std::vector<former_writer::sample> samples;
        const std::size_t end = std::min(count, first + rows_per_chunk);
        for (std::size_t r = first; r < end; ++r) {
            former_writer::sample s{{static_cast<std::uint32_t>(dimension)}, bytes(width)};
            std::memcpy(s.data.data(), rows.data() + r * static_cast<std::size_t>(dimension), width);
            samples.push_back(std::move(s));
        }
        std::ostringstream name;
        // The object name is the id in hex without a prefix, so chunk 10 is stored as "a".
        name << std::hex << id;
        put(key + "/chunks/" + name.str(), former_writer::plain_chunk(samples));
        chunk_entries.emplace_back(id, end - 1);
    }
    put(key + "/chunks_index/unsharded", former_writer::chunk_index("3.0", 8, chunk_entries));

    for (const auto& index : indexes) {
        const auto prefix = key + "/vdb_indexes/" + index.id;
        if (index.partitions.empty()) {
            put(prefix, text_bytes(hnsw_graph(rows, dimension, metric_of(index.distance))));
            continue;
        }
        put(prefix + "_partition_metadata", text_bytes(partition_list(index.partitions)));
        for (const auto& p : index.partitions) {
            // Bounds are row numbers, end exclusive, scaled to floats: rows 2 to 5 at dimension 4
            // copy floats 8 to 19. The graph sees just this slice, so its row 0 is the partition's
            // `start`.
            const std::vector<float> slice(rows.begin() + static_cast<std::ptrdiff_t>(p.start * dimension),
                                           rows.begin() + static_cast<std::ptrdiff_t>(p.end * dimension));
            put(prefix + "_" + p.name, text_bytes(hnsw_graph(slice, dimension, metric_of(index.distance))));
        }
    }
}

} // namespace former_index_writer
