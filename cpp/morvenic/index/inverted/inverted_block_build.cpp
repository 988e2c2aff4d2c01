// The block build of the inverted holder: the rows' posting map, cut into
// groups of keys, written as datafiles of the column and described by one
// "addInvertedBlock" operation.
#include <utility>
#include <variant>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_datafile.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/inverted_block_loader.hpp"
#include "morvenic/index/inverted/posting/build_hashmap.hpp"
#include "morvenic/index/inverted/posting/key_type.hpp"
#include "morvenic/index/inverted/posting/posting_groups.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/dynamic_array.hpp"

namespace morvenic::impl {

namespace {

using block_op_ptr = std::unique_ptr<add_indexed_block_op>;

async::continuation_target on_workers()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

// Both a holder without a column and one whose column is not a morvenic::column end in the
// exception below, since casting a null pointer gives null as well.
std::shared_ptr<morvenic::column> writable_column(const index_holder& holder)
{
    auto column = std::dynamic_pointer_cast<morvenic::column>(holder.locked_column());
    if (!column) {
        throw morvenic::exception("Index blocks are built only for columns of a writable dataset");
    }
    return column;
}

// What the block's operation records besides the files.
struct block_bounds {
    nd::array start_token;
    nd::array end_token;
    double average_document_length = 0.0;
    // One (start, end) pair per group, in group order, so entry g belongs to the three files that
    // start at 1 + 3 * g.
    std::vector<std::pair<nd::array, nd::array>> group_bounds;
};

// Writes the document lengths first, then per group its keys, doc ids and
// term frequencies, and assembles the operation once every file is stored.
async::promise<block_op_ptr> write_block(std::shared_ptr<inverted_index_holder> holder, index_holder::block_range range,
                                         block_posting_samples samples, nd::dtype key_dtype)
{
    // With no group, not even the document lengths are written, and the column is not asked for,
    // so an empty build cannot fail on a column that is not writable.
    if (samples.groups.empty()) {
        return no_indexed_block_op();
    }
    const auto column = writable_column(*holder);
    const nd::type list_type(nd::dtype::int32, icm::shape{-1});
    const nd::type key_type(key_dtype, icm::shape{});
    std::vector<async::promise<morvenic_core::datafile>> writes;
    // One file of lengths and three per group: two groups make 1 + 3 * 2 = 7 writes. The order in
    // which they are pushed is the only link between a stored file and its role.
    writes.reserve(1 + 3 * samples.groups.size());
    // The lengths become the single row of a dynamic array, so the file holds one list.
    // document_length_list in the loader undoes this by taking row 0.
    icm::vector<nd::array> lengths;
    lengths.push_back(std::move(samples.document_lengths));
    const nd::array lengths_file = nd::impl::make_dynamic_array(std::move(lengths));
    writes.push_back(write_index_datafile(*column, lengths_file, list_type));
    // What a BM25 search reads of the block, kept as written.
    const bool keep = holder->indexed() == inverted_index_holder::target::text &&
                      holder->kind() == morvenic_core::morvenic_index_type::bm25;
    // Laid out exactly like `writes`: the lengths at 0, then keys, doc ids and term frequencies of
    // each group. The continuation uses the same positions for both, so a change to one order
    // needs the other changed too.
    std::vector<nd::array> kept_files;
    if (keep) {
        kept_files.reserve(1 + 3 * samples.groups.size());
        kept_files.push_back(lengths_file);
    }
    // What a value lookup reads of the block: every part's keys and doc
    // ids, kept as written, with the rank tables made from them.
    const bool keep_postings = holder->indexed() == inverted_index_holder::target::numeric;
    // One (keys, doc ids) pair per group. It stays empty unless the index is numeric, and
    // `kept_files` stays empty unless it is a BM25 text index, so at most one of the two is
    // filled.
    std::vector<std::pair<nd::array, nd::array>> kept_postings;
    if (keep_postings) {
        kept_postings.reserve(samples.groups.size());
    }
    block_bounds bounds{
        std::move(samples.start_token), std::move(samples.end_token), samples.average_document_length, {}};
    bounds.group_bounds.reserve(samples.groups.size());
    for (auto& group : samples.groups) {
        // The arrays to keep have to be copied here, before the writes below move them out of the
        // group.
        if (keep) {
            kept_files.insert(kept_files.end(), {group.tokens, group.doc_ids, group.term_frequencies});
        }
        if (keep_postings) {
            kept_postings.emplace_back(group.tokens, group.doc_ids);
        }
        // Keys, doc ids, term frequencies: the continuation reads the stored files back at offsets
        // 0, 1 and 2 of the group.
        writes.push_back(write_index_datafile(*column, std::move(group.tokens), key_type));
        writes.push_back(write_index_datafile(*column, std::move(group.doc_ids), list_type));
        writes.push_back(write_index_datafile(*column, std::move(group.term_frequencies), list_type));
        bounds.group_bounds.emplace_back(std::move(group.start_token), std::move(group.end_token));
    }
    samples.groups.clear();
    // The operation is assembled only after the writes are done, and the code relies on files[i]
    // being the result of writes[i]. The bounds and kept arrays travel in the continuation because
    // this frame is gone by then.
    return async::when_all(std::move(writes))
        .then(
            [holder, range, bounds = std::move(bounds), kept_files = std::move(kept_files),
             kept_postings =
                 std::move(kept_postings)](std::vector<morvenic_core::datafile> files) -> async::promise<block_op_ptr> {
                // Shared by the operation and by the decode tasks below, which hold pointers into
                // it and so must keep it alive themselves.
                auto data = std::make_shared<inverted_hmaps_t>();
                data->startToken = bounds.start_token;
                data->endToken = bounds.end_token;
                data->documentLengthFile = std::move(files[0]);
                data->avgDocLength = bounds.average_document_length;
                // The part list is complete before a pointer into it is taken further down.
                // Growing it later could move the parts and leave the decode tasks with dangling
                // addresses.
                data->invertedIndexData.reserve(bounds.group_bounds.size());
                for (std::size_t g = 0; g < bounds.group_bounds.size(); ++g) {
                    // Position 0 is the lengths file, so group 0 owns files 1, 2 and 3 and group 1
                    // owns 4, 5 and 6.
                    const std::size_t first = 1 + 3 * g;
                    data->invertedIndexData.push_back({bounds.group_bounds[g].first, bounds.group_bounds[g].second,
                                                       std::move(files[first]), std::move(files[first + 1]),
                                                       std::move(files[first + 2])});
                }
                auto op = std::make_unique<add_inverted_block_op>();
                op->columnId = holder->locked_column()->id();
                op->range = index_row_range{range.first_row_id, range.rows};
                op->data = data;
                // Nothing to prepare for a search: the operation is ready at once, with no trip
                // through the workers.
                if (kept_files.empty() && kept_postings.empty()) {
                    return async::make_fulfilled_promise(block_op_ptr(std::move(op)));
                }
                // The files a search reads, decoded side by side on the
                // workers (the parts' rank tables made alike); a failure
                // there only leaves the search reading them back.
                std::vector<async::promise<void>> decodes;
                for (std::size_t g = 0; g < kept_postings.size() && g < data->invertedIndexData.size(); ++g) {
                    // `at` points into `data`, which the task captures for that reason. The doc
                    // ids and the block's row count are what the part's rank table is made from.
                    decodes.push_back(async::run_on_bg_queue(
                        async::general_bg_queue(), [holder, data, at = &data->invertedIndexData[g],
                                                    postings = kept_postings[g], rows = range.rows] {
                            try {
                                holder->keep_block_postings(*at, postings.first, postings.second, rows);
                            } catch (...) {
                            }
                        }));
                }
                if (kept_files.empty()) {
                    return async::when_all(std::move(decodes))
                        .then([op = block_op_ptr(std::move(op))]() mutable { return std::move(op); },
                              async::targets::here());
                }
                // The outer lambda borrows from this frame and runs only while it is live. The
                // task it starts copies what it needs: the holder, the payload, the file's address
                // inside that payload, the array and the decoder.
                const auto keep = [&](const morvenic_core::datafile& file, const nd::array& values,
                                      decoded_file (*decode)(nd::array)) {
                    decodes.push_back(
                        async::run_on_bg_queue(async::general_bg_queue(), [holder, data, at = &file, values, decode] {
                            try {
                                holder->keep_block_file(*at, values, decode);
                            } catch (...) {
                            }
                        }));
                };
                keep(data->documentLengthFile, kept_files[0], decode_document_lengths_file);
                for (std::size_t g = 0; g < data->invertedIndexData.size(); ++g) {
                    const auto& part = data->invertedIndexData[g];
                    // Group g's arrays sit at 1, 2 and 3 plus 3 * g, so for g = 1 they are 4, 5
                    // and 6, the same positions as its files. Doc ids and term frequencies are
                    // both int32 lists and share a decoder.
                    keep(part.invertedTokenFile, kept_files[1 + 3 * g], decode_part_tokens_file);
                    keep(part.invertedDocidsFile, kept_files[2 + 3 * g], decode_part_lists_file);
                    keep(part.invertedTermFrequencyFile, kept_files[3 + 3 * g], decode_part_lists_file);
                }
                return async::when_all(std::move(decodes))
                    .then([op = block_op_ptr(std::move(op))]() mutable { return std::move(op); },
                          async::targets::here());
            },
            on_workers());
}

// Builds the posting map for one key type, then cuts it into groups and writes them on the
// workers. From the cut onwards only the key's dtype is needed, so write_block is not a template.
template <typename T>
async::promise<block_op_ptr> build_typed_block(std::shared_ptr<inverted_index_holder> holder,
                                               index_holder::block_range range, const nd::array& values,
                                               nd::dtype key_dtype)
{
    // Taken before the map is built, so that the continuation needs only the count and not the
    // values.
    const std::uint64_t rows = values.size();
    return build_hashmap<T>(values, static_cast<std::int32_t>(holder->kind()), false)
        .then(
            [holder, range, rows, key_dtype](block_result_ptr<T> result) {
                auto samples = cut_block_postings<T>(*result, rows);
                return write_block(holder, range, std::move(samples), key_dtype);
            },
            on_workers());
}

} // namespace

// Picks the C++ key type from the column's dtype and starts the typed build. Without an operation
// to add, the promise carries what no_indexed_block_op gives, as it does for a block whose map
// yields no groups.
async::promise<block_op_ptr> inverted_index_holder::build_block(const block_range& range, nd::array values)
{
    const nd::dtype dtype = column_dtype();
    // Neither has keys an index could order: nothing to build, as for
    // rows without keys.
    if (dtype == nd::dtype::object || dtype == nd::dtype::bytes) {
        return no_indexed_block_op();
    }
    // A text index reads texts, a numeric index anything else.
    if ((dtype == nd::dtype::str) != (target_ == target::text)) {
        // Thrown when exactly one side is text: a str column under a numeric index, or for example
        // an integer column under a text index. It leaves this call directly and not through the
        // promise.
        throw std::bad_variant_access();
    }
    // An owning pointer, passed down the chain so that the holder outlives the build's
    // asynchronous steps.
    auto holder = self();
    // The visitor's argument serves only to name the type T; its value is not read.
    return visit_key_type(dtype, [&](auto key) {
        using T = decltype(key);
        return build_typed_block<T>(holder, range, values, dtype);
    });
}

} // namespace morvenic::impl
