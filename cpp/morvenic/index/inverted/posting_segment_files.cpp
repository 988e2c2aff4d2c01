/*
 * Turns the in-memory samples of one block into index datafiles and the record that refers to
 * them. Each group's arrays are handed to datafile writes that are joined into one segment record,
 * and the segment records are then joined with the optional document-length file. The token bounds
 * and the average document length go straight into the record, without a file of their own.
 */
#include "morvenic/index/inverted/posting_segment_files.hpp"

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "async/combine.hpp"
#include "async/when_all.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/index/index_datafile.hpp"
#include "nd/values/type.hpp"

namespace morvenic::impl {

namespace {

using datafile_promise = async::promise<morvenic_core::datafile>;

async::promise<inverted_data_t> write_segment(const morvenic::column& column, posting_group_samples group,
                                              nd::dtype key_dtype, bool counts)
{
    // The joined results are read back by position, so the order of these pushes must match the
    // indices used below: tokens, row positions, then term frequencies.
    std::vector<datafile_promise> writes;
    writes.push_back(write_index_datafile(column, std::move(group.tokens), nd::type(key_dtype, icm::shape{})));
    writes.push_back(
        write_index_datafile(column, std::move(group.doc_ids), nd::type(nd::dtype::int32, icm::shape{-1})));
    if (counts) {
        writes.push_back(write_index_datafile(column, std::move(group.term_frequencies),
                                              nd::type(nd::dtype::int32, icm::shape{-1})));
    }
    return async::when_all(std::move(writes))
        .then(
            [start = std::move(group.start_token),
             end = std::move(group.end_token)](std::vector<morvenic_core::datafile> files) {
                inverted_data_t segment;
                segment.startToken = start;
                segment.endToken = end;
                segment.invertedTokenFile = std::move(files[0]);
                segment.invertedDocidsFile = std::move(files[1]);
                // The third file exists only when counts were asked for, so the number of files
                // stands in for the flag here.
                if (files.size() > 2) {
                    segment.invertedTermFrequencyFile = std::move(files[2]);
                }
                return segment;
            },
            async::continuation_target::any_thread());
}

} // namespace

async::promise<inverted_hmaps_t> write_posting_segments(const morvenic::column& column, block_posting_samples samples,
                                                        nd::dtype key_dtype, bool counts)
{
    // Shared because the continuation fills in the rest after this function has returned.
    auto data = std::make_shared<inverted_hmaps_t>();
    data->startToken = samples.start_token;
    data->endToken = samples.end_token;
    data->avgDocLength = samples.average_document_length;
    // Taken before the document lengths are looked at, so a map without keys writes no length file
    // even with counts.
    if (samples.groups.empty()) {
        return async::make_fulfilled_promise(std::move(*data));
    }
    std::vector<async::promise<inverted_data_t>> segments;
    segments.reserve(samples.groups.size());
    for (auto& group : samples.groups) {
        segments.push_back(write_segment(column, std::move(group), key_dtype, counts));
    }
    // Holds one promise or none, which gives the join below the same type with and without counts.
    std::vector<datafile_promise> lengths;
    if (counts) {
        lengths.push_back(write_index_datafile(column, std::move(samples.document_lengths),
                                               nd::type(nd::dtype::int32, icm::shape{})));
    }
    return async::combine(async::when_all(std::move(segments)), async::when_all(std::move(lengths)))
        .then(
            [data](std::tuple<std::vector<inverted_data_t>, std::vector<morvenic_core::datafile>> written) {
                data->invertedIndexData = std::move(std::get<0>(written));
                if (!std::get<1>(written).empty()) {
                    data->documentLengthFile = std::move(std::get<1>(written).front());
                }
                // The continuation is the last user of the shared record, so its content is moved
                // out rather than copied.
                return std::move(*data);
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
