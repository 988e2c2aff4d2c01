// The block build and the value lookups of the JSON index holder.
#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "async/combine.hpp"
#include "async/when_all.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_values.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/posting/build_hashmap.hpp"
#include "morvenic/index/inverted/posting/key_type.hpp"
#include "morvenic/index/inverted/posting/posting_groups.hpp"
#include "morvenic/index/inverted/posting_segment_files.hpp"
#include "morvenic/index/json/json_index_lookup.hpp"
#include "morvenic/index/json/json_leaf_paths.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "query_core/json_equal.hpp"
#include "query_core/json_rows.hpp"

namespace morvenic::impl {

namespace {

using block_op_ptr = std::unique_ptr<add_indexed_block_op>;
using group_key = std::pair<std::string, nd::dtype>;

// Calls `visit(path and dtype, leaf value, row position)` for every leaf of
// every non-null document of `values`, in row order.
template <typename Visit>
void for_each_leaf(const nd::array& values, Visit&& visit)
{
    // Skipped rows still advance the position, so it stays the row's place in the block: for the
    // rows {"a":1}, null, {"a":2} the visits carry positions 0 and 2.
    const std::uint64_t n = values.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = values[i];
        if (row.is_null() || row.is_null_value()) {
            continue;
        }
        const auto document = icm::parse_json(nd::dict_to_text(nd::element_at(row, 0)));
        for (auto& [key, value] : extract_leaf_paths_with_values<false>(document)) {
            visit(key, value, static_cast<std::int32_t>(i));
        }
    }
}

// The values of one group, in the order the leaves were met, with the block
// position of the row each came from.
struct group_values {
    // A group belongs to one dtype, so only the list for that dtype is filled, and `rows` runs
    // parallel to it.
    icm::vector<std::int64_t> int64s;
    icm::vector<std::uint64_t> uint64s;
    icm::vector<double> float64s;
    // Bools as 0 or 1.
    icm::vector<std::uint8_t> bools;
    nd::string_list strings;
    // Entry k is the row of the k-th value added. A row that holds several values under the path
    // appears once for each of them.
    std::vector<std::int32_t> rows;

    // Appends the value to the list of its dtype and its row to `rows`. The two must grow
    // together, because postings_to_rows later uses a value's number as an index into `rows`.
    void add(nd::dtype d, const nd::array& value, std::int32_t row)
    {
        switch (d) {
        case nd::dtype::int64: int64s.push_back(value.value<std::int64_t>(0)); break;
        case nd::dtype::uint64: uint64s.push_back(value.value<std::uint64_t>(0)); break;
        case nd::dtype::float64: float64s.push_back(value.value<double>(0)); break;
        case nd::dtype::boolean: bools.push_back(value.value<bool>(0) ? 1 : 0); break;
        case nd::dtype::str: {
            const auto bytes = value.data();
            strings.push_back(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            break;
        }
        // Leaves before the row is recorded, since a row without a value would shift every later
        // pairing.
        default: return;
        }
        rows.push_back(row);
    }

    // Moves the list of the dtype out as an array, so it can be called once per group. `rows` is
    // left in place for the caller to move separately.
    nd::array take(nd::dtype d)
    {
        switch (d) {
        case nd::dtype::int64: return nd::impl::make_vector_array(std::move(int64s));
        case nd::dtype::uint64: return nd::impl::make_vector_array(std::move(uint64s));
        case nd::dtype::float64: return nd::impl::make_vector_array(std::move(float64s));
        case nd::dtype::boolean: return nd::impl::make_vector_array(std::move(bools));
        default: return nd::make_string_vector_array(std::move(strings));
        }
    }
};

// The builder numbers the group's values; the postings name the rows they
// came from. Values of one row under one key (a repeated member name) make
// one posting.
template <typename T>
void postings_to_rows(build_hashmap_result<T>& built, const std::vector<std::int32_t>& rows)
{
    // Only the last merged posting is compared, so a key's postings must come in value order;
    // for_each_leaf adds values in row order, which then puts equal rows side by side. With rows
    // {0, 0, 3} and a key holding values 0, 1 and 2 once each, the postings become row 0 with
    // frequency 2 and row 3 with frequency 1.
    for (auto& [key, postings] : built.hashmap) {
        posting_list merged;
        merged.reserve(postings.size());
        for (const auto& p : postings) {
            const auto row = rows.at(static_cast<std::size_t>(p.row));
            if (!merged.empty() && merged.back().row == row) {
                merged.back().frequency += p.frequency;
            } else {
                merged.push_back({row, p.frequency});
            }
        }
        postings = std::move(merged);
    }
}

// Builds the posting map of one path and dtype, renames its postings to block rows, cuts it into
// segments and writes them. Each step runs in the continuation of the map build, so the caller
// gets its promise without waiting.
async::promise<inverted_hmaps_t> build_group(const std::shared_ptr<morvenic::column>& column, nd::dtype d,
                                             nd::array values, std::vector<std::int32_t> rows)
{
    const std::uint64_t n = values.size();
    const auto kind = static_cast<std::int32_t>(morvenic_core::morvenic_index_type::inverted_index);
    // The lambda's argument serves only for its type: it turns the dtype known at run time into
    // the key type T that the map and the cut are compiled for.
    return visit_key_type(d, [&]<typename T>(T) {
        return build_hashmap<T>(values, kind, true)
            .then(
                [column, d, n, rows = std::move(rows)](block_result_ptr<T> built) {
                    // Must come before the cut: the segments copy row numbers out of the map, and
                    // until here those are the numbers of values, not of rows.
                    postings_to_rows(*built, rows);
                    auto samples = cut_block_postings<T>(*built, n);
                    // No document lengths are recorded for JSON groups, which is also why the
                    // counts flag below is false.
                    samples.average_document_length = 0.0;
                    return write_posting_segments(*column, std::move(samples), d, false);
                },
                async::continuation_target::any_thread());
    });
}

// The groups of `path` among the documents `values` (element j being the
// row `rows[j]`), by dtype, their segments held in memory as a block's would
// be stored: what the lookups search among rows read from the column.
async::promise<json_groups>
groups_of_documents(const nd::array& values, const icm::index_mapping_t<std::uint64_t>& rows, const std::string& path)
{
    const std::uint64_t n = values.size();
    // One path can hold values of several dtypes across documents, and each dtype gets a posting
    // map of its own: {"a":1} and {"a":"x"} give two groups for the path a.
    std::map<nd::dtype, group_values> found;
    // The row passed here is a position among `values`, not a row id; the mapping `rows` stored
    // with each group leads back to the ids.
    for_each_leaf(values, [&](const group_key& key, const nd::array& value, std::int32_t row) {
        if (key.first == path) {
            found[key.second].add(key.second, value, row);
        }
    });
    const auto kind = static_cast<std::int32_t>(morvenic_core::morvenic_index_type::inverted_index);
    std::vector<async::promise<std::pair<nd::dtype, json_group>>> built;
    built.reserve(found.size());
    for (auto& entry : found) {
        const nd::dtype d = entry.first;
        auto& group = entry.second;
        auto array = group.take(d);
        built.push_back(visit_key_type(d, [&]<typename T>(T) {
            return build_hashmap<T>(array, kind, true)
                .then(
                    [d, n, rows, positions = std::move(group.rows)](block_result_ptr<T> map) {
                        postings_to_rows(*map, positions);
                        auto samples = cut_block_postings<T>(*map, n);
                        // Of the two pointers the second is filled, for segments held in memory;
                        // run_query fills the first instead, for segments stored in a block.
                        json_group held{rows, nullptr, nullptr};
                        held.held =
                            std::make_shared<const std::vector<posting_group_samples>>(std::move(samples.groups));
                        return std::pair{d, std::move(held)};
                    },
                    async::continuation_target::any_thread());
        }));
    }
    return async::when_all(std::move(built))
        .then(
            [](std::vector<std::pair<nd::dtype, json_group>> done) {
                json_groups groups;
                for (auto& [d, group] : done) {
                    // The dtypes in `found` are distinct, so each list made here holds exactly one
                    // group, while the lists run_query makes can hold one per block.
                    groups[d].push_back(std::move(group));
                }
                return groups;
            },
            async::continuation_target::any_thread());
}

// Per query value, the row ids each of its lookups finds.
using value_matches = std::vector<std::vector<json_row_ids>>;

// Starts the lookups of every query value over all groups and joins them. The outer list keeps the
// order of `info.values`, which run_query needs to pair the stored and the current matches of one
// value by index.
async::promise<value_matches> look_up_values(const json_groups& groups,
                                             const query_core::inverted_index_search_info& info,
                                             const json_segment_loader& load)
{
    std::vector<async::promise<std::vector<json_row_ids>>> per_value;
    per_value.reserve(info.values.size());
    for (const auto& value : info.values) {
        per_value.push_back(async::when_all(json_value_lookups(groups, info.op, value, load)));
    }
    return async::when_all(std::move(per_value));
}

// Opens the file through the container's reader cache and loads all its elements, as a segment's
// keys and row lists are handed to the search as complete arrays.
async::promise<nd::array> read_whole(const std::shared_ptr<data_container_base>& owner,
                                     const morvenic_core::datafile& file)
{
    return owner->reader_cache()
        ->get_reader(file, owner->dataset_reader())
        .then([](datafile_reader_cache::reader_ptr reader) { return reader->all_values(); },
              async::continuation_target::any_thread());
}

using op_t = query_core::relational_operator;

// The keys a lookup's path names: its parts between the "." that joined
// them (no key of a lookup is empty or holds one); none for the empty path,
// which names the whole value.
sqx::impl::json_steps steps_of(const std::string& path)
{
    sqx::impl::json_steps steps;
    if (path.empty()) {
        return steps;
    }
    // For "a.b" the first round finds the dot at 1, adds "a" and moves the start to 2; the second
    // finds none, adds "b" and returns. A path without a dot gives a single step.
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        steps.emplace_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            return steps;
        }
        start = dot + 1;
    }
}

// The elements of one query value: itself, or each element of a list.
std::vector<nd::array> value_elements(const nd::array& value)
{
    std::vector<nd::array> out;
    // A null query value has no elements, and satisfies then answers false for every operator, so
    // it matches no row.
    if (value.is_null()) {
        return out;
    }
    if (value.ndim() == 0) {
        out.push_back(nd::eval(value));
        return out;
    }
    const auto n = value.size();
    out.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        // Evaluated once here, because check_documents compares the same elements with many
        // documents.
        out.push_back(nd::eval(value[j]));
    }
    return out;
}

// A view of the element's own bytes, which must not be kept longer than `e`.
std::string_view text_of(const nd::array& e)
{
    const auto bytes = e.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// -1, 0 or 1 as the scan orders the document's value against a query value.
std::int32_t compare_with(const icm::const_json& v, const nd::array& e)
{
    // The text is wrapped as a JSON string as it stands; other dtypes go through the conversion
    // that the scan's row values use.
    if (e.dtype() == nd::dtype::str) {
        return sqx::impl::json_compare(v, icm::const_json(text_of(e)));
    }
    return sqx::impl::json_compare(v, sqx::impl::row_to_json(e));
}

bool equals(const icm::const_json& v, const nd::array& e)
{
    if (e.dtype() == nd::dtype::str) {
        // The type is tested first, so the number 5 in a document never equals the query text "5".
        return v.is_string() && v.get_string() == text_of(e);
    }
    return sqx::impl::json_equal(v, sqx::impl::row_to_json(e));
}

// Whether the document's value at the path satisfies `op` against one query
// value, by the scan's comparisons; a value the scan cannot compare does not.
bool satisfies(const icm::const_json& v, op_t op, const std::vector<nd::array>& elements)
{
    try {
        for (const auto& e : elements) {
            // One null among the elements rejects the whole value: the list [1, null] does not
            // match a document holding 1.
            if (e.is_null() || e.is_null_value()) {
                return false;
            }
        }
        switch (op) {
        case op_t::equal:
            // For equality the elements are alternatives and one match is enough; the ordered
            // operators below need an exact number of elements and answer false for any other.
            return std::any_of(elements.begin(), elements.end(), [&](const nd::array& e) { return equals(v, e); });
        case op_t::less: return elements.size() == 1 && compare_with(v, elements[0]) < 0;
        case op_t::less_or_equal: return elements.size() == 1 && compare_with(v, elements[0]) <= 0;
        case op_t::greater: return elements.size() == 1 && compare_with(v, elements[0]) > 0;
        case op_t::greater_or_equal: return elements.size() == 1 && compare_with(v, elements[0]) >= 0;
        case op_t::between:
            // Both bounds belong to the range: with 3 and 7 the values 3 and 7 pass and 8 does
            // not. Equality with the lower bound is tried first, and the ordering against it is
            // asked only when that fails.
            return elements.size() == 2 && (equals(v, elements[0]) || compare_with(v, elements[0]) >= 0) &&
                   compare_with(v, elements[1]) <= 0;
        default: return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

// The candidates of every query value kept where their document, read
// now, holds a value at the path that satisfies the lookup.
async::promise<icm::vector<icm::roaring>> check_documents(std::shared_ptr<morvenic::column_view> column,
                                                          const query_core::inverted_index_search_info& info,
                                                          icm::vector<icm::roaring> candidates)
{
    // The union lets a row that is a candidate for several values be read once: {1, 4} and {4, 9}
    // read the rows 1, 4 and 9.
    icm::roaring all;
    for (const auto& set : candidates) {
        all |= set;
    }
    // Nothing has to be read, and the candidates already have the right shape, one empty set per
    // query value.
    if (all.empty()) {
        return async::make_fulfilled_promise(std::move(candidates));
    }
    // The span passed to request_rows only views this list, so the list is shared with the
    // continuation and lives until the documents have arrived.
    auto positions = std::make_shared<std::vector<std::int64_t>>();
    positions->reserve(all.cardinality());
    for (const auto row : all) {
        positions->push_back(static_cast<std::int64_t>(row));
    }
    const std::span<const std::int64_t> listed(positions->data(), positions->size());
    return column->request_rows(listed, read_kind::value)
        .then(
            [positions, info, candidates = std::move(candidates)](nd::array documents) {
                // The steps and elements are the same for every document, so they are prepared
                // before the loop.
                const auto steps = steps_of(info.json_path);
                std::vector<std::vector<nd::array>> elements;
                elements.reserve(info.values.size());
                for (const auto& value : info.values) {
                    elements.push_back(value_elements(value));
                }
                // One set per query value from the start, so a value that loses all its candidates
                // still has its place in the result.
                icm::vector<icm::roaring> out(candidates.size());
                for (std::size_t r = 0; r < positions->size(); ++r) {
                    const auto row = static_cast<std::uint64_t>((*positions)[r]);
                    // Document r belongs to the r-th requested position, so both are read with the
                    // same index.
                    const nd::array document = documents[r];
                    if (document.is_null() || document.is_null_value()) {
                        continue;
                    }
                    icm::const_json at;
                    try {
                        if (!sqx::impl::try_json_at_path(sqx::impl::row_to_json(document), steps, at)) {
                            continue;
                        }
                    } catch (const std::exception&) {
                        // A document that cannot be read at the path drops out alone instead of
                        // failing the whole query.
                        continue;
                    }
                    for (std::size_t v = 0; v < candidates.size() && v < elements.size(); ++v) {
                        // A row is tested only for the values that proposed it, so this step can
                        // remove candidates but never add one: a row proposed for the first value
                        // alone is not reported for the second, even if it would satisfy it.
                        if (candidates[v].contains(row) && satisfies(at, info.op, elements[v])) {
                            out[v].add(row);
                        }
                    }
                }
                return out;
            },
            async::continuation_target::any_thread());
}

} // namespace

bool json_index_holder::answers_lookup(const query_core::inverted_index_search_info& info) const
{
    // These two operators are refused whatever the blocks cover, and the test comes first because
    // it needs no container state.
    if (info.op == op_t::less || info.op == op_t::less_or_equal) {
        return false;
    }
    return supports_inverted_search();
}

// Sorts the leaves of a block into groups by path and dtype, writes each group's segments and
// gathers them into one operation for the block. The promise yields null when no group has a
// segment, for example when every row is null, so the caller must expect that.
async::promise<block_op_ptr> json_index_holder::build_block(const block_range& range, nd::array values)
{
    // Building writes datafiles, which needs the column itself; any other kind of view fails this
    // cast.
    auto column = std::dynamic_pointer_cast<morvenic::column>(locked_column());
    if (!column) {
        throw morvenic::exception("Index blocks are built only for columns of a writable dataset");
    }
    std::map<group_key, group_values> groups;
    for_each_leaf(values, [&](const group_key& key, const nd::array& value, std::int32_t row) {
        groups[key].add(key.second, value, row);
    });
    std::vector<async::promise<std::pair<group_key, inverted_hmaps_t>>> built;
    built.reserve(groups.size());
    for (auto& [key, group] : groups) {
        // The values are taken out before the rows are moved in the next statement; both leave the
        // group, which is not used again.
        auto array = group.take(key.second);
        built.push_back(build_group(column, key.second, std::move(array), std::move(group.rows))
                            .then(
                                [key](inverted_hmaps_t data) {
                                    return std::pair{key, std::move(data)};
                                },
                                async::continuation_target::any_thread()));
    }
    // Read now so that the last continuation needs only the id and not the column.
    const auto column_id = column->id();
    return async::when_all(std::move(built))
        .then(
            [column_id, range](std::vector<std::pair<group_key, inverted_hmaps_t>> done) -> block_op_ptr {
                auto data = std::make_shared<json_index_data_t>();
                for (auto& [key, group] : done) {
                    if (!group.invertedIndexData.empty()) {
                        data->try_emplace(key, std::move(group));
                    }
                }
                if (data->empty()) {
                    return nullptr;
                }
                auto op = std::make_unique<add_json_block_op>();
                op->columnId = column_id;
                // Ties the operation to the rows the values came from; the postings inside count
                // from the first row of this range.
                op->range = index_row_range{range.first_row_id, range.rows};
                op->jsonIndexData = std::move(data);
                return op;
            },
            async::continuation_target::any_thread());
}

// Tells whether the index can answer for the whole column: there are blocks, they cover every row,
// and not too many rows were updated since.
bool json_index_holder::supports_inverted_search() const
{
    if (block_count() == 0) {
        return false;
    }
    const auto owner = owner_state();
    // Every row covered; rows updated since their block was built are
    // matched by their current values, unless there are so many of them
    // that a scan gives the rows sooner.
    const bool covered = owner->with_state([&] {
        const auto& ids = owner->row_ids();
        // A single uncovered row is enough to refuse: 999 indexed rows of 1000 give false.
        return indexed_rows(ids) >= ids.size();
    });
    return covered && !updates_leave_a_long_tail(*this);
}

// Answers a lookup in three stages. The stored segments and, apart from them, the current values
// of replaced rows are searched for row ids; the ids are merged into row positions per query
// value; and check_documents then reads those rows and keeps the ones whose document satisfies the
// operator.
async::promise<icm::vector<icm::roaring>>
json_index_holder::run_query(const query_core::inverted_index_search_info& info)
{
    const auto owner = owner_state();
    // The blocks and the rows among them an update replaced, taken together
    // so that every row is answered once: by its block or by its current
    // value.
    std::vector<indexed_block> blocks;
    // Shared because the continuations for the current values and for the merge both use it after
    // this function has returned.
    auto replaced = std::make_shared<replaced_rows>();
    owner->with_state([&] {
        blocks = this->blocks();
        *replaced = replaced_rows_of(blocks, owner->row_ids());
    });
    json_groups groups;
    for (const auto& block : blocks) {
        auto data = block.shared_payload<json_index_data_t>();
        if (!data) {
            continue;
        }
        // The keys are ordered by path and then by dtype, so the groups of one path lie together
        // and the walk ends at the next path. Starting at boolean relies on no stored leaf dtype
        // ordering below it; such a group would be passed over.
        for (auto it = data->lower_bound({info.json_path, nd::dtype::boolean});
             it != data->end() && it->first.first == info.json_path; ++it) {
            // The pointer names one entry of the payload but shares ownership of the whole
            // payload, so the entry stays valid after `blocks` is gone.
            groups[it->first.second].push_back(
                {block.rows, std::shared_ptr<const inverted_hmaps_t>(data, &it->second), nullptr});
        }
    }
    // The captured owner keeps the container and its reader cache alive for reads that finish
    // later. The pair must stay in this order, keys first and row lists second.
    const json_segment_loader load = [owner](const inverted_data_t& segment) {
        return async::combine(read_whole(owner, segment.invertedTokenFile),
                              read_whole(owner, segment.invertedDocidsFile));
    };
    // Started before the replaced rows are read, so the two searches do not wait for each other.
    auto from_blocks = look_up_values(groups, info, load);
    // With nothing replaced, an empty list per query value still has to be there, as the merge
    // indexes `current` by the same v as `stored`.
    auto from_values = replaced->empty()
                           ? async::make_fulfilled_promise(value_matches(info.values.size()))
                           : read_replaced_rows(*replaced)
                                 .then(
                                     [replaced, path = info.json_path](nd::array values) {
                                         return groups_of_documents(
                                             values, icm::index_mapping_t<std::uint64_t>::list(replaced->ids), path);
                                     },
                                     async::continuation_target::any_thread())
                                 .then(
                                     [info, load](json_groups current) {
                                         // Kept alive until the lookups are done, though
                                         // held segments are searched at once.
                                         return look_up_values(current, info, load);
                                     },
                                     async::continuation_target::any_thread());
    return async::combine(std::move(from_blocks), std::move(from_values))
        .then(
            [owner, replaced](std::tuple<value_matches, value_matches> found) {
                const auto& [stored, current] = found;
                icm::vector<icm::roaring> out;
                out.reserve(stored.size());
                owner->with_state([&] {
                    // The ids are turned into positions under the state as it is now, since rows
                    // can be deleted while the lookups run.
                    const auto& ids = owner->row_ids();
                    for (std::size_t v = 0; v < stored.size(); ++v) {
                        icm::roaring rows;
                        for (const auto& lookup : stored[v]) {
                            for (const auto id : lookup) {
                                // Deleted since its block was built, or
                                // answered by its current value.
                                if (ids.contains(id) && !replaced->holds(id)) {
                                    // A set absorbs repeats, so a row found by several lookups of
                                    // one value is reported once. Positions are stored because
                                    // check_documents requests rows by position.
                                    rows.add(ids.position_of(id));
                                }
                            }
                        }
                        for (const auto& lookup : current[v]) {
                            for (const auto id : lookup) {
                                // These ids come from the replaced rows themselves, so only
                                // deletion is tested; the test used for the blocks would remove
                                // all of them.
                                if (ids.contains(id)) {
                                    rows.add(ids.position_of(id));
                                }
                            }
                        }
                        out.push_back(std::move(rows));
                    }
                });
                return out;
            },
            async::continuation_target::any_thread())
        .then(
            [column = locked_column(), info](icm::vector<icm::roaring> candidates) {
                return check_documents(column, info, std::move(candidates));
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
