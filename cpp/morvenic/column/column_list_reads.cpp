// Reads of a column view over a list of row positions: the stored rows
// grouped by datafile, read in runs of nearby rows, and put back in the
// order the positions were listed.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_block_reads.hpp"
#include "morvenic/column/read_error_naming.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "nd/kinds/dynamic_array.hpp"

namespace morvenic {

namespace {

// Rows of one datafile at most this far apart are read by one ranged read:
// a few rows read for nothing cost less than another read.
constexpr std::uint32_t run_gap_rows = 8;

// A listed row of a datafile, and where in the listing it goes.
struct listed_row {
    std::uint32_t row = 0;
    std::uint32_t slot = 0;
};

// Values with the slots they go to.
using placed_values = std::vector<std::pair<std::uint32_t, nd::array>>;

struct datafile_rows {
    morvenic_core::datafile file;
    std::vector<listed_row> rows;
};

// The values of `inputs` in input order, or the first failure, as
// `async::when_all` gives them. When every input is fulfilled already (rows
// of chunks the readers at hand hold) the values are taken here: the join's
// steps would each take a trip to the main queue and back for values that
// are already read.
template <typename T>
async::promise<std::vector<T>> join_values(std::vector<async::promise<T>> inputs)
{
    const bool all_fulfilled =
        std::all_of(inputs.begin(), inputs.end(), [](const async::promise<T>& input) { return input.holds_value(); });
    if (!all_fulfilled) {
        return async::when_all(std::move(inputs));
    }
    try {
        std::vector<T> values;
        values.reserve(inputs.size());
        for (auto& input : inputs) {
            values.push_back(input.get());
        }
        return async::make_fulfilled_promise(std::move(values));
    } catch (...) {
        return async::make_error_promise<std::vector<T>>(std::current_exception());
    }
}

// The listed rows of one datafile, by one promise: each run of nearby rows
// read by one ranged read, each value taken from its run. A converting
// column decodes each value as a single-row read decodes it.
async::promise<placed_values> read_grouped(const impl::stored_read_context& context, datafile_rows group,
                                           impl::read_kind kind)
{
    auto& rows = group.rows;
    std::sort(rows.begin(), rows.end(), [](const listed_row& a, const listed_row& b) {
        return a.row != b.row ? a.row < b.row : a.slot < b.slot;
    });
    // Undecoded here: the decoding is per value below.
    auto raw_context = context;
    raw_context.convert_on_read = false;
    std::vector<async::promise<nd::array>> runs;
    std::vector<std::uint32_t> run_first;
    for (std::size_t i = 0; i < rows.size();) {
        auto j = i + 1;
        while (j < rows.size() && rows[j].row - rows[j - 1].row <= run_gap_rows) {
            ++j;
        }
        run_first.push_back(rows[i].row);
        runs.push_back(impl::read_datafile_rows(raw_context, group.file, rows[i].row, rows[j - 1].row + 1, kind));
        i = j;
    }
    const bool decode = context.convert_on_read && kind == impl::read_kind::value;
    return join_values(std::move(runs))
        .then(
            [rows = std::move(rows), run_first = std::move(run_first), decode,
             context](std::vector<nd::array> read) -> async::promise<placed_values> {
                // A run whose stored rows are read in place as a whole comes
                // decoded; the values of the other runs are decoded one by one.
                std::vector<char> run_decoded(read.size(), 0);
                if (decode) {
                    for (std::size_t r = 0; r < read.size(); ++r) {
                        if (auto rows = morvenic_core::nullable_rows_in_place(context.column_type, read[r])) {
                            read[r] = std::move(*rows);
                            run_decoded[r] = 1;
                        }
                    }
                }
                placed_values placed;
                placed.reserve(rows.size());
                std::vector<std::size_t> undecoded;
                std::size_t run = 0;
                for (const auto& listed : rows) {
                    while (run + 1 < run_first.size() && listed.row >= run_first[run + 1]) {
                        ++run;
                    }
                    if (decode && run_decoded[run] == 0) {
                        undecoded.push_back(placed.size());
                    }
                    placed.emplace_back(listed.slot, read[run][listed.row - run_first[run]]);
                }
                if (undecoded.empty()) {
                    return async::make_fulfilled_promise(std::move(placed));
                }
                std::vector<async::promise<nd::array>> decoded;
                decoded.reserve(undecoded.size());
                for (const std::size_t k : undecoded) {
                    decoded.push_back(
                        impl::decode_value(context.column_type, std::move(placed[k].second), context.owner.get()));
                }
                return join_values(std::move(decoded))
                    .then(
                        [placed = std::move(placed),
                         undecoded = std::move(undecoded)](std::vector<nd::array> values) mutable {
                            for (std::size_t k = 0; k < values.size(); ++k) {
                                placed[undecoded[k]].second = std::move(values[k]);
                            }
                            return std::move(placed);
                        },
                        async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

async::promise<placed_values> placed_at(std::uint32_t slot, async::promise<nd::array> value)
{
    return std::move(value).then(
        [slot](nd::array v) {
            placed_values one;
            one.emplace_back(slot, std::move(v));
            return one;
        },
        async::continuation_target::any_thread());
}

} // namespace

async::promise<nd::array> column_view::request_rows(std::span<const std::int64_t> positions, impl::read_kind kind)
{
    auto read = std::move(*request_listed(positions, kind, false, false));
    if (kind == impl::read_kind::bytes) {
        return nullable_bytes(std::move(read), true);
    }
    if (kind != impl::read_kind::value) {
        return read;
    }
    if (convert_on_read_) {
        return impl::naming_listed_rows(std::move(read), container(), id_, positions, kind);
    }
    return texts_read(std::move(read), true);
}

std::optional<async::promise<nd::array>> column_view::request_cached_rows(std::span<const std::int64_t> positions,
                                                                          bool single)
{
    auto read = request_listed(positions, impl::read_kind::value, true, single);
    if (!read) {
        return read;
    }
    if (convert_on_read_) {
        return impl::naming_listed_rows(std::move(*read), container(), id_, positions, impl::read_kind::value);
    }
    return texts_read(std::move(*read), !single);
}

std::optional<async::promise<nd::array>> column_view::request_listed(std::span<const std::int64_t> positions,
                                                                     impl::read_kind kind, bool cached_only,
                                                                     bool single)
{
    std::vector<std::int64_t> normalised;
    return request_listed_ids(
        [&](const impl::row_id_index& ids) {
            std::vector<std::uint64_t> row_ids;
            row_ids.reserve(positions.size());
            for (const auto position : positions) {
                row_ids.push_back(ids.row_id_at(impl::normalize_row(position, ids.size())));
            }
            return row_ids;
        },
        normalised, kind, cached_only, single);
}

async::promise<nd::array>
column_view::request_rows_by_id(absl::FunctionRef<std::vector<std::uint64_t>(const impl::row_id_index&)> pick,
                                impl::read_kind kind)
{
    auto positions = std::make_shared<std::vector<std::int64_t>>();
    auto read = std::move(*request_listed_ids(pick, *positions, kind, false, false));
    if (kind == impl::read_kind::bytes) {
        return nullable_bytes(std::move(read), true);
    }
    if (kind != impl::read_kind::value) {
        return read;
    }
    if (convert_on_read_) {
        // The error names the row by the position it had when it was read.
        return impl::naming_listed_rows(std::move(read), container(), id_, *positions, kind)
            .then([positions](nd::array values) { return values; }, async::continuation_target::any_thread());
    }
    return texts_read(std::move(read), true);
}

std::optional<async::promise<nd::array>>
column_view::request_listed_ids(absl::FunctionRef<std::vector<std::uint64_t>(const impl::row_id_index&)> ids_of,
                                std::vector<std::int64_t>& positions, impl::read_kind kind, bool cached_only,
                                bool single)
{
    const auto owner = container();
    const impl::stored_read_context context{owner, storage_reader_ ? storage_reader_ : owner->dataset_reader(), type_,
                                            convert_on_read_};
    // Readers found at hand stay held until the reads are issued, so none
    // is evicted between the check and its read.
    std::vector<std::shared_ptr<morvenic_core::datafile_reader>> held;
    std::vector<async::promise<placed_values>> parts;
    std::optional<async::promise<nd::array>> one;
    std::size_t count = 0;
    const bool complete = owner->with_state([&] {
        const auto& ids = owner->row_ids();
        const auto row_ids = ids_of(ids);
        count = row_ids.size();
        positions.clear();
        positions.reserve(row_ids.size());
        for (const auto row_id : row_ids) {
            if (!ids.contains(row_id)) {
                throw morvenic::exception(fmt::format("Row id {} is not in the dataset", row_id));
            }
            positions.push_back(static_cast<std::int64_t>(ids.position_of(row_id)));
        }
        std::vector<datafile_rows> groups;
        std::unordered_map<const void*, std::size_t> group_of;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> others;
        bool at_hand = true;
        for (std::size_t slot = 0; slot < row_ids.size(); ++slot) {
            const auto row_id = row_ids[slot];
            auto location = serves_stored_value(row_id) ? impl::find_stored_row(datafiles_, row_id) : std::nullopt;
            if (!location) {
                others.emplace_back(static_cast<std::uint32_t>(slot), row_id);
                continue;
            }
            const auto [found, added] = group_of.try_emplace(location->file.record().get(), groups.size());
            if (added) {
                if (cached_only && at_hand) {
                    auto reader = owner->reader_cache()->find_reader(location->file);
                    at_hand = reader != nullptr;
                    held.push_back(std::move(reader));
                }
                groups.push_back({location->file, {}});
            }
            groups[found->second].rows.push_back({location->row, static_cast<std::uint32_t>(slot)});
        }
        // Every position is checked before a missing reader gives nothing.
        if (!at_hand) {
            return false;
        }
        if (single) {
            one = request_row(owner, row_ids.front(), kind);
            return true;
        }
        parts.reserve(groups.size() + others.size());
        for (auto& group : groups) {
            parts.push_back(read_grouped(context, std::move(group), kind));
        }
        for (const auto& [slot, row_id] : others) {
            parts.push_back(placed_at(slot, request_row(owner, row_id, kind)));
        }
        return true;
    });
    if (!complete) {
        return std::nullopt;
    }
    if (one) {
        return one;
    }
    return join_values(std::move(parts))
        .then(
            [count](std::vector<placed_values> pieces) {
                icm::vector<nd::array> rows(count);
                for (auto& piece : pieces) {
                    for (auto& [slot, value] : piece) {
                        rows[slot] = std::move(value);
                    }
                }
                return nd::impl::make_dynamic_array(std::move(rows));
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic
