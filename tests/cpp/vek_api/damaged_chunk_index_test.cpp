/*
 * Damages the chunk index of one tensor at a time and reads all columns back through an opened
 * dataset. tensors() supplies the chunks and the expected bytes, entries_of() derives the sound
 * index from the chunks, and damages() pairs a change to the index bytes with the number of rows
 * that should remain readable. The single test crosses the two tables, writing a new dataset for
 * each combination. It then compares single rows, shapes and a whole range against that number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/png_codec.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "nd/values/array.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"
#include "vek_api/open.hpp"
#include "vek_api/url_dataset.hpp"

// A tensor whose "chunks_index/unsharded" is damaged: every row the file no
// longer covers fails with an error that names the file, the rows it still
// covers read as written, and the other tensors (all of one length, so the
// dataset shows every row) are untouched. This is the
// table of damaged chunk indexes; run it under the address sanitizer too.
namespace {

using former_fixtures::text_bytes;
using former_fixtures::wait_for;
using former_writer::bytes;
using former_writer::sample;

sample int32_row(std::int32_t value)
{
    bytes data(4);
    std::memcpy(data.data(), &value, 4);
    return {{1}, data};
}

// A 2x2 RGB image whose pixel bytes start at `seed`, stored as its own PNG.
sample png_row(std::uint8_t seed, bytes& pixels)
{
    // 2 * 2 * 3 bytes of raw pixels, handed back to the caller because a read returns decoded
    // pixels and not the stored PNG.
    pixels.resize(12);
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        // With the largest seed used here, 49, the last byte is 49 + 17 * 11 = 236, so nothing
        // wraps.
        pixels[k] = static_cast<std::uint8_t>(seed + 17 * k);
    }
    // The encoder is given the 3 channels first, whereas the stored sample shape has them last.
    const auto encoded = codecs::png_encode({3, 2, 2}, pixels.data(), pixels.size());
    return {{2, 2, 3}, bytes(encoded.begin(), encoded.end())};
}

// `expected` runs over the rows of all chunks in order, and its size serves as the row count, so
// it must match the "length" in `meta`.
struct stored_tensor {
    std::string key;
    std::string meta;
    std::vector<std::vector<sample>> chunks; // chunk k has id 0x30 + k
    std::vector<bytes> expected;             // per row: the bytes its value holds
    bool shapes_from_meta = false;           // one stored shape: answered without reading
};

// The order must be that of the "tensors" list in dataset_meta.json, because the test compares
// column k with element k.
std::vector<stored_tensor> tensors()
{
    std::vector<stored_tensor> out;
    stored_tensor labels{"labels",
                         R"({"htype": "class_label", "dtype": "int32", "length": 4, "min_shape": [1],
                            "max_shape": [1], "sample_compression": null, "chunk_compression": null,
                            "version": "2.8.1"})",
                         {},
                         {},
                         true};
    // Four chunks of one row each, with the values -3, 97, 197 and 297, so a row read from the
    // wrong chunk shows.
    for (int c = 0; c < 4; ++c) {
        std::vector<sample> rows;
        for (int r = 0; r < 1; ++r) {
            rows.push_back(int32_row(100 * c + r - 3));
            labels.expected.push_back(rows.back().data);
        }
        labels.chunks.push_back(std::move(rows));
    }
    out.push_back(std::move(labels));

    stored_tensor images{"images",
                         R"({"htype": "image", "dtype": "uint8", "length": 4, "min_shape": [2, 2, 3],
                            "max_shape": [2, 2, 3], "sample_compression": "png", "chunk_compression": null,
                            "version": "2.8.1"})",
                         {},
                         {}};
    // Two chunks of two rows, seeds 0, 9, 40 and 49. Here pairs and rows differ in number, so
    // losing one index pair loses two rows.
    for (int c = 0; c < 2; ++c) {
        std::vector<sample> rows;
        for (int r = 0; r < 2; ++r) {
            bytes pixels;
            rows.push_back(png_row(static_cast<std::uint8_t>(40 * c + 9 * r), pixels));
            images.expected.push_back(pixels);
        }
        images.chunks.push_back(std::move(rows));
    }
    out.push_back(std::move(images));

    stored_tensor captions{"captions",
                           R"({"htype": "text", "dtype": "str", "length": 4, "min_shape": [1], "max_shape": [1],
                              "sample_compression": null, "chunk_compression": null, "version": "2.8.1"})",
                           {},
                           {}};
    for (const char* text : {"alpha", "be", "gamma ray", ""}) {
        captions.chunks.push_back({{{1}, text_bytes(text)}});
        captions.expected.push_back(text_bytes(text));
    }
    out.push_back(std::move(captions));
    return out;
}

// Pairs each chunk id with the last row the chunk holds, counted over the whole tensor: images
// gives (0x30, 1), (0x31, 3). The first chunk must hold a row, or last - 1 would wrap around.
std::vector<std::pair<std::uint64_t, std::uint64_t>> entries_of(const stored_tensor& t)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    std::uint64_t last = 0;
    for (std::size_t c = 0; c < t.chunks.size(); ++c) {
        last += t.chunks[c].size();
        entries.emplace_back(0x30 + c, last - 1);
    }
    return entries;
}

// A damage applied to a sound index file: the damaged bytes, or nothing
// to leave the file out; and the rows the damaged file still covers.
struct damage {
    const char* name;
    // An empty byte vector and an empty optional are different damages: a file of length zero, and
    // no file at all.
    std::function<std::optional<bytes>(const bytes&)> apply;
    // Counts rows from the start of the tensor: rows below the number must read, and those from it
    // on must fail.
    std::function<std::size_t(const stored_tensor&)> covered;
};

constexpr std::size_t header_size = 1 + 5 + 1; // "2.7.6" and its width byte
// Two 8-byte numbers, the chunk id and its last row. An index is thus 7 + 16 * 4 = 71 bytes for
// labels and captions, and 7 + 16 * 2 = 39 for images.
constexpr std::size_t pair_size = 16;

// Turns a number of surviving index pairs into rows, stopping at the chunks the tensor has.
std::size_t rows_of_pairs(const stored_tensor& t, std::size_t pairs)
{
    std::size_t rows = 0;
    for (std::size_t c = 0; c < pairs && c < t.chunks.size(); ++c) {
        rows += t.chunks[c].size();
    }
    return rows;
}

std::vector<damage> damages()
{
    return {
        {"empty", [](const bytes&) { return std::optional<bytes>(bytes{}); },
         [](const stored_tensor&) { return std::size_t{0}; }},
        {"header_only", [](const bytes& b) { return std::optional<bytes>(bytes(b.begin(), b.begin() + header_size)); },
         [](const stored_tensor&) { return std::size_t{0}; }},
        {"cut_to_half", [](const bytes& b) { return std::optional<bytes>(bytes(b.begin(), b.begin() + b.size() / 2)); },
         [](const stored_tensor& t) {
             // A pair that is cut through counts for nothing. Labels keeps 71 / 2 = 35 bytes, and
             // (35 - 7) / 16 leaves one pair and one row; images keeps 19 bytes, which hold no
             // whole pair, so no row is covered.
             const std::size_t size = header_size + pair_size * t.chunks.size();
             return rows_of_pairs(t, (size / 2 - header_size) / pair_size);
         }},
        {"last_entry_dropped",
         [](const bytes& b) { return std::optional<bytes>(bytes(b.begin(), b.end() - pair_size)); },
         [](const stored_tensor& t) { return rows_of_pairs(t, t.chunks.size() - 1); }},
        {"out_of_row_order",
         [](const bytes& b) {
             // The first entry's last row raised past every other's.
             bytes out = b;
             // Skips the header and the 8-byte id of the first pair, then sets the highest byte of
             // its last row. The later pairs are intact but now lie below the first, and the
             // expected count is 0: an index out of order is refused entirely, not used in part.
             out[header_size + 8 + 7] = 0x7f;
             return std::optional<bytes>(out);
         },
         [](const stored_tensor&) { return std::size_t{0}; }},
        {"missing", [](const bytes&) { return std::optional<bytes>(); },
         [](const stored_tensor&) { return std::size_t{0}; }},
    };
}

// Copies the bytes, so the result stays valid after the temporary array passed in is gone.
bytes value_bytes(const nd::array& a)
{
    const auto span = a.data();
    return bytes(span.begin(), span.end());
}

// When nothing is thrown the result is "(read)", which contains no file name, so the caller's
// search fails and prints that text.
std::string error_of(const std::function<void()>& read)
{
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(read)";
}

TEST(damaged_chunk_index, uncovered_rows_fail_naming_the_file_and_covered_rows_read_as_written)
{
    const auto all = tensors();
    for (const auto& d : damages()) {
        for (std::size_t damaged = 0; damaged < all.size(); ++damaged) {
            const auto& t = all[damaged];
            SCOPED_TRACE(std::string(d.name) + " in " + t.key);
            // New for each of the 6 * 3 combinations, so nothing read or damaged earlier can
            // affect the next one.
            former_fixtures::url_dataset ds("damaged-index");
            ds.put("dataset_meta.json", text_bytes(R"({"tensors": ["labels", "images", "captions"]})"));
            for (const auto& each : all) {
                ds.put(each.key + "/tensor_meta.json", text_bytes(each.meta));
                for (std::size_t c = 0; c < each.chunks.size(); ++c) {
                    const char* digits = "0123456789abcdef";
                    // The id as two hex digits, 0x31 giving "31". It has to agree with the ids
                    // that entries_of puts in the index, or even sound tensors would not find
                    // their chunks.
                    const std::string name = {digits[(0x30 + c) >> 4], digits[(0x30 + c) & 0xf]};
                    ds.put(each.key + "/chunks/" + name, former_writer::plain_chunk(each.chunks[c]));
                }
                const auto index = former_writer::chunk_index("2.7.6", 8, entries_of(each));
                // Compares addresses, which works because both references point into `all`; a loop
                // over copies would never recognise the damaged tensor.
                if (&each != &t) {
                    ds.put(each.key + "/chunks_index/unsharded", index);
                } else if (const auto changed = d.apply(index)) {
                    ds.put(each.key + "/chunks_index/unsharded", *changed);
                }
            }
            // Opening must succeed with any of the damages; the error belongs to the reads that
            // need the index.
            const auto view = wait_for(vek_api::open_dataset(ds.url, {}));
            ASSERT_EQ(view->columns_count(), 3);
            // Includes the tensor's key, so an error naming another tensor's index does not pass.
            const std::string file = t.key + "/chunks_index/unsharded";
            for (std::size_t k = 0; k < all.size(); ++k) {
                const auto column = view->get_column_view(static_cast<std::int32_t>(k));
                const auto& each = all[k];
                const auto rows = static_cast<std::int64_t>(each.expected.size());
                // Only the damaged column is held to the reduced count; the other two must read
                // completely.
                const std::size_t covered = k == damaged ? d.covered(each) : each.expected.size();
                for (std::int64_t row = 0; row < rows; ++row) {
                    SCOPED_TRACE(each.key + " row " + std::to_string(row));
                    if (static_cast<std::size_t>(row) < covered) {
                        EXPECT_EQ(value_bytes(wait_for(column->request_sample(row, {}))),
                                  each.expected[static_cast<std::size_t>(row)]);
                    } else {
                        const auto text = error_of([&] { wait_for(column->request_sample(row, {})); });
                        EXPECT_NE(text.find(file), std::string::npos) << text;
                        // Labels is left out because its shape is answered without the index, so
                        // no error is expected there.
                        if (!each.shapes_from_meta) {
                            const auto shape = error_of([&] { wait_for(column->request_sample_shape(row, {})); });
                            EXPECT_NE(shape.find(file), std::string::npos) << shape;
                        }
                    }
                }
                // A range over every row: whole when covered, else refused
                // naming the file.
                if (covered == each.expected.size()) {
                    const auto range = wait_for(column->request_range(0, rows, {}, nullptr));
                    for (std::int64_t row = 0; row < rows; ++row) {
                        EXPECT_EQ(value_bytes(range[row]), each.expected[static_cast<std::size_t>(row)]);
                    }
                } else {
                    // One uncovered row is enough to refuse the range. Labels cut to half still
                    // serves row 0 by itself, yet the range over its four rows fails as a whole.
                    const auto text = error_of([&] { wait_for(column->request_range(0, rows, {}, nullptr)); });
                    EXPECT_NE(text.find(file), std::string::npos) << text;
                    if (!each.shapes_from_meta) {
                        const auto shapes = error_of([&] { wait_for(column->request_range_shape(0, rows, {})); });
                        EXPECT_NE(shapes.find(file), std::string::npos) << shapes;
                    }
                }
            }
        }
    }
}

} // namespace
