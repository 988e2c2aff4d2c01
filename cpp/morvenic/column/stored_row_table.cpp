#include "morvenic/column/stored_row_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <variant>

#include "morvenic/column/direct_row_reads.hpp"
#include "morvenic/column/plain_chunk_layouts.hpp"
#include "morvenic/column/thread_kept_lists.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "storage/local/local_files.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic::impl {

namespace {

// The copies one read makes, kept per thread for the next read.
struct gather_lists {
    std::vector<storage::guarded_gather_item> items;
    void clear() noexcept { items.clear(); }
};

// The runs of listed rows of one number each that one read copies, kept
// per thread for the next read.
struct row_run_lists {
    std::vector<storage::guarded_row_run> runs;
    void clear() noexcept { runs.clear(); }
};

// Rows of at most this many bytes are gathered one load and one store per
// row; wider rows are copied by items that join rows lying end to end.
constexpr std::uint64_t widest_gathered_row = 8;

} // namespace

struct stored_row_table::file_entry {
    // The datafile's first row in its mapping; null when the table does not
    // copy the datafile's rows.
    const std::uint8_t* rows = nullptr;
    std::shared_ptr<const storage::file_mapping> mapping;
    morvenic_core::datafile record;
    // The end of the datafile's rows the table copies.
    std::uint64_t row_end = 0;
    // Kept with the mapping: shared with the tables of later states that
    // map the datafile with the same mapping.
    std::shared_ptr<datafile_bounds> bounds;
};

namespace {

// How many of the runs that a table of `before` planned this state keeps as
// that table planned them: all of them when the column's blocks are those
// it planned from; those before the first run of a moved block when a fold
// only moved blocks' rows into other objects since (`moved`); else none.
std::optional<std::size_t> runs_kept_since(const stored_row_table_origin& before, const icm::vector<row_id_run>& runs,
                                           std::uint64_t blocks_stamp, const moved_blocks* moved)
{
    if (before.blocks_stamp == blocks_stamp) {
        return before.runs;
    }
    if (moved == nullptr || moved->stamp != blocks_stamp || moved->from_stamp != before.blocks_stamp ||
        before.runs > runs.size()) {
        return std::nullopt;
    }
    for (std::size_t r = 0; r < before.runs; ++r) {
        if (std::binary_search(moved->blocks.begin(), moved->blocks.end(), runs[r].segment)) {
            return r;
        }
    }
    return before.runs;
}

} // namespace

stored_row_table::kept_plan
stored_row_table::keep_previous_plan(const std::shared_ptr<const stored_row_table>& previous, const row_id_index& ids,
                                     std::uint64_t blocks_stamp, const moved_blocks* moved, stored_row_table_plan& plan)
{
    if (!previous || !previous->copies_rows() || previous->key_.reader != plan.key.reader) {
        return {};
    }
    const auto& before = previous->origin_;
    const auto& runs = ids.runs();
    const auto kept_runs = runs_kept_since(before, runs, blocks_stamp, moved);
    if (!kept_runs || before.append_stamp != plan.origin.append_stamp || !before.every_run_found ||
        before.runs > runs.size() ||
        previous->rows_ != (before.runs == runs.size() ? plan.rows : runs[before.runs].first_position)) {
        return {};
    }
    kept_plan kept{*kept_runs, previous->files_.size(), previous->stretches_.size()};
    if (*kept_runs != before.runs) {
        // Each stretch names the datafile listed last when it was planned,
        // so the stretches before the cut name the datafiles up to the last
        // one's and no other.
        const auto cut = runs[*kept_runs].first_position;
        kept.stretches = static_cast<std::size_t>(
            std::lower_bound(previous->firsts_.begin(), previous->firsts_.end(), cut) - previous->firsts_.begin());
        kept.files = kept.stretches == 0 ? 0 : previous->stretches_[kept.stretches - 1].file + 1;
    }
    if (kept.stretches == 0) {
        return {};
    }
    plan.base = previous;
    plan.base_files = kept.files;
    plan.base_stretches = kept.stretches;
    return kept;
}

stored_row_table::~stored_row_table() = default;

// The making of one table from its plan: the phases of `make`, in the order
// they run, over what they share.
struct stored_row_table::table_maker {
    using opened_files = std::vector<std::shared_ptr<const storage::open_file>>;

    stored_row_table& table;
    const stored_row_table_plan& plan;
    const std::shared_ptr<const stored_row_table>& previous;
    // The table whose first entries this one keeps as they are (the plan's
    // base), or null, and how many of its datafiles it keeps.
    const stored_row_table* base = nullptr;
    std::size_t base_files = 0;
    // The end of the rows the table copies of each datafile the plan adds.
    std::vector<std::uint64_t> row_ends{};
    // The previous table's layout, when its datafiles may be taken over.
    std::optional<row_layout> previous_layout{};
    // The previous table's entry each added datafile takes over, or null.
    std::vector<const file_entry*> taken_over{};
    // The layout of the rows of every datafile the table copies, once one
    // is found.
    std::optional<row_layout> shared{};

    // A base's entries are this table's first ones as they are: the same
    // datafiles, mapped and bounded as there (a file found shortened there
    // is read another way here too), in the same stretches; its layout is
    // the one the added datafiles must share.
    void keep_base_entries()
    {
        base = plan.base.get();
        if (base == nullptr) {
            return;
        }
        base_files = plan.base_files;
        const auto stretches = static_cast<std::ptrdiff_t>(plan.base_stretches);
        const auto kept_files = static_cast<std::ptrdiff_t>(base_files);
        table.dtype_ = base->dtype_;
        table.row_bytes_ = base->row_bytes_;
        table.row_extents_ = base->row_extents_;
        table.firsts_.reserve(plan.base_stretches + plan.stretches.size());
        table.firsts_.assign(base->firsts_.begin(), base->firsts_.begin() + stretches);
        table.stretches_.reserve(plan.base_stretches + plan.stretches.size());
        table.stretches_.assign(base->stretches_.begin(), base->stretches_.begin() + stretches);
        table.files_.reserve(base_files + plan.files.size());
        table.files_.assign(base->files_.begin(), base->files_.begin() + kept_files);
        table.sources_.reserve(base_files + plan.files.size());
        table.sources_.assign(base->sources_.begin(), base->sources_.begin() + kept_files);
        shared.emplace();
        shared->dtype = base->dtype_;
        shared->row_bytes = base->row_bytes_;
        shared->header_shape =
            icm::shape::from_range(base->row_extents_.data(), base->row_extents_.data() + base->row_extents_.size());
    }

    void note_row_ends()
    {
        row_ends.assign(plan.files.size(), 0);
        for (const auto& stretch : plan.stretches) {
            const auto f = stretch.file - base_files;
            row_ends[f] = std::max(row_ends[f], stretch.row + stretch.count);
        }
    }

    // A datafile the previous table copies from, read below the same root,
    // is taken over as that table holds it: its layout, its mapping (when
    // it reaches as far as this table copies) and its bounds. Only the
    // datafiles new to this state have their headers read and their files
    // opened, so that a commit of a few datafiles costs a table in
    // proportion to them, not to all the column's datafiles.
    // By record, in the previous table's order, which the datafiles it shares
    // with this table keep: each is found where the walk left off, and only
    // a datafile found elsewhere is looked up among them sorted. Datafiles
    // met once the walk is through are new (a commit's lie after the rest);
    // one missed costs its opening again, never a wrong row.
    void find_taken_over()
    {
        const auto& files = plan.files;
        taken_over.assign(files.size(), nullptr);
        if (base != nullptr || !previous || previous->reader_ != table.reader_ ||
            previous->dtype_ == nd::dtype::unknown) {
            return;
        }
        previous_layout.emplace();
        previous_layout->dtype = previous->dtype_;
        previous_layout->row_bytes = previous->row_bytes_;
        previous_layout->header_shape = icm::shape::from_range(
            previous->row_extents_.data(), previous->row_extents_.data() + previous->row_extents_.size());
        std::vector<std::pair<const void*, const file_entry*>> held_before;
        held_before.reserve(previous->files_.size());
        for (const auto& before : previous->files_) {
            if (before.rows != nullptr && before.mapping && !before.mapping->dropped()) {
                held_before.emplace_back(before.record.record().get(), &before);
            }
        }
        std::vector<std::pair<const void*, const file_entry*>> sorted_before;
        const auto held_for = [&](const void* record, std::size_t& next) -> const file_entry* {
            if (next < held_before.size() && held_before[next].first == record) {
                return held_before[next++].second;
            }
            if (next == held_before.size()) {
                return nullptr;
            }
            if (sorted_before.empty()) {
                sorted_before = held_before;
                std::sort(sorted_before.begin(), sorted_before.end());
            }
            const auto found = std::lower_bound(sorted_before.begin(), sorted_before.end(), record,
                                                [](const auto& held, const void* key) { return held.first < key; });
            return found != sorted_before.end() && found->first == record ? found->second : nullptr;
        };
        std::size_t next_before = 0;
        for (std::size_t f = 0; f < files.size() && !held_before.empty(); ++f) {
            const auto* before = held_for(files[f].record().get(), next_before);
            if (before != nullptr && before->row_end >= row_ends[f]) {
                taken_over[f] = before;
            }
        }
    }

    // The plain rows of the added datafiles of the first chunk layout that
    // are not taken over, their headers read together, in the order of the
    // plan's files.
    [[nodiscard]] std::vector<std::optional<morvenic_core::plain_chunk_rows>> read_plain_headers() const
    {
        std::vector<const morvenic_core::datafile*> first_layout;
        for (std::size_t f = 0; f < plan.files.size(); ++f) {
            const auto& file = plan.files[f];
            if (taken_over[f] == nullptr && stores_rows_directly(file) &&
                std::holds_alternative<morvenic_core::chunk_datafile_format>(file->format)) {
                first_layout.push_back(&file);
            }
        }
        return first_layout.empty() ? std::vector<std::optional<morvenic_core::plain_chunk_rows>>()
                                    : plain_rows_of_each(plan.root, first_layout);
    }

    // The files of the added datafiles that are not taken over, opened
    // together (null where one cannot be), by the plan's files.
    [[nodiscard]] opened_files open_new_files() const
    {
        std::vector<const std::string*> paths;
        std::vector<std::size_t> opening;
        for (std::size_t f = 0; f < plan.files.size(); ++f) {
            if (taken_over[f] == nullptr) {
                paths.push_back(&plan.files[f]->path);
                opening.push_back(f);
            }
        }
        opened_files opened_new(paths.size());
        if (!paths.empty()) {
            storage::shared_open_files().open_all(plan.root, paths, opened_new);
        }
        opened_files opened(plan.files.size());
        for (std::size_t k = 0; k < opening.size(); ++k) {
            opened[opening[k]] = std::move(opened_new[k]);
        }
        return opened;
    }

    // Fills the entries of the added datafiles: taken over, or mapped anew
    // when their rows lie plainly in a file that opened.
    void fill_entries()
    {
        auto plain = read_plain_headers();
        const auto opened = open_new_files();
        std::size_t next_plain = 0;
        table.files_.resize(base_files + plan.files.size());
        table.sources_.resize(base_files + plan.files.size());
        for (std::size_t f = 0; f < plan.files.size(); ++f) {
            auto& entry = table.files_[base_files + f];
            entry.record = plan.files[f];
            if (taken_over[f] != nullptr) {
                take_over_entry(f, entry);
                continue;
            }
            if (!stores_rows_directly(plan.files[f])) {
                continue;
            }
            const bool first_chunk_layout =
                std::holds_alternative<morvenic_core::chunk_datafile_format>(plan.files[f]->format);
            map_entry(f, entry, first_chunk_layout ? std::move(plain[next_plain++]) : std::nullopt, opened[f]);
        }
    }

    void take_over_entry(std::size_t f, file_entry& entry)
    {
        if (!shared) {
            shared = previous_layout;
        } else if (!same_rows(*previous_layout, *shared)) {
            return;
        }
        const auto* before = taken_over[f];
        entry.rows = before->rows;
        entry.mapping = before->mapping;
        entry.row_end = row_ends[f];
        entry.bounds = before->bounds;
        table.sources_[base_files + f] = entry.mapping->source();
    }

    // Maps added datafile `f` from its file `opened`, when its layout is
    // that of the rows the table copies (the first layout found becomes
    // that).
    void map_entry(std::size_t f, file_entry& entry, std::optional<morvenic_core::plain_chunk_rows> plain,
                   const std::shared_ptr<const storage::open_file>& opened)
    {
        auto layout = layout_of(plan.files[f], std::move(plain));
        if (!layout || layout->row_bytes == 0) {
            return;
        }
        if (!shared) {
            shared = layout;
        } else if (!same_rows(*layout, *shared)) {
            return;
        }
        if (!opened) {
            return;
        }
        const auto& file = *plan.files[f];
        const std::uint64_t rows_end = layout->data_start + row_ends[f] * layout->row_bytes;
        // A datafile inside a larger object must not be read past its end.
        const std::uint64_t file_end = file.file_length != 0 ? file.file_offset + file.file_length : rows_end;
        if (rows_end > file_end) {
            return;
        }
        auto mapping = opened->mapping(file_end);
        if (!mapping) {
            return;
        }
        entry.rows = mapping->data() + layout->data_start;
        entry.row_end = row_ends[f];
        table.sources_[base_files + f] = mapping->source();
        entry.mapping = std::move(mapping);
    }

    // Gives the table the shared layout and the plan's stretches.
    void set_layout()
    {
        table.dtype_ = shared->dtype;
        table.row_bytes_ = shared->row_bytes;
        const auto extents = shared->row_extents();
        table.row_extents_.assign(extents.begin(), extents.end());
        table.firsts_.reserve(table.firsts_.size() + plan.stretches.size());
        for (const auto& stretch : plan.stretches) {
            table.firsts_.push_back(stretch.first);
        }
        table.stretches_.insert(table.stretches_.end(), plan.stretches.begin(), plan.stretches.end());
    }

    // The bounds of a datafile mapped as before are those of the same bytes
    // at the same place: the previous table's are taken over; every other
    // mapped entry gets bounds of its own, computed when first asked for.
    void take_over_bounds()
    {
        const bool same_layout = base == nullptr && previous && previous->dtype_ == table.dtype_ &&
                                 previous->row_bytes_ == table.row_bytes_ &&
                                 previous->row_extents_ == table.row_extents_;
        // Found by where their rows lie: a live mapping's bytes are its own,
        // so one address names one datafile's rows in one mapping. Wanted
        // only for the entries not taken over with their bounds.
        const auto added = std::span(table.files_).subspan(base_files);
        const bool unbounded = std::any_of(
            added.begin(), added.end(), [](const file_entry& entry) { return entry.rows != nullptr && !entry.bounds; });
        std::vector<std::pair<const std::uint8_t*, const file_entry*>> mapped_before;
        if (same_layout && unbounded) {
            mapped_before.reserve(previous->files_.size());
            // An entry taken over has its bounds already: only the rest of
            // the previous table's are looked among.
            std::vector<bool> taken(previous->files_.size(), false);
            for (const auto* before : taken_over) {
                if (before != nullptr) {
                    taken[static_cast<std::size_t>(before - previous->files_.data())] = true;
                }
            }
            for (std::size_t k = 0; k < previous->files_.size(); ++k) {
                const auto& before = previous->files_[k];
                if (before.rows != nullptr && before.bounds && !taken[k]) {
                    mapped_before.emplace_back(before.rows, &before);
                }
            }
            std::sort(mapped_before.begin(), mapped_before.end());
        }
        for (auto& entry : added) {
            if (entry.rows == nullptr || entry.bounds) {
                continue;
            }
            const auto found =
                std::lower_bound(mapped_before.begin(), mapped_before.end(), entry.rows,
                                 [](const auto& before, const std::uint8_t* rows) { return before.first < rows; });
            if (found != mapped_before.end() && found->first == entry.rows && found->second->mapping == entry.mapping) {
                entry.bounds = found->second->bounds;
            }
            if (!entry.bounds) {
                entry.bounds = std::make_shared<datafile_bounds>();
            }
        }
    }
};

std::shared_ptr<const stored_row_table> stored_row_table::make(stored_row_table_plan plan,
                                                               const std::shared_ptr<const stored_row_table>& previous)
{
    std::shared_ptr<stored_row_table> table(new stored_row_table());
    table->key_ = plan.key;
    table->reader_ = std::move(plan.reader);
    table->rows_ = plan.rows;
    table->origin_ = plan.origin;
    if (!plan.covered || plan.root.empty() || (plan.files.empty() && !plan.base)) {
        return table;
    }
    table_maker maker{*table, plan, previous};
    maker.keep_base_entries();
    maker.note_row_ends();
    maker.find_taken_over();
    maker.fill_entries();
    if (!maker.shared) {
        return table;
    }
    maker.set_layout();
    maker.take_over_bounds();
    return table;
}

std::size_t stored_row_table::stretch_of(std::uint64_t position, std::size_t hint) const noexcept
{
    const auto n = firsts_.size();
    const auto* first = firsts_.data();
    if (hint < n && first[hint] <= position && (hint + 1 == n || position < first[hint + 1])) {
        return hint;
    }
    // Without branches on the comparisons, which a list of random rows
    // makes unpredictable.
    const auto* base = first;
    std::size_t length = n;
    while (length > 1) {
        const auto half = length / 2;
        base = base[half] <= position ? base + half : base;
        length -= half;
    }
    return static_cast<std::size_t>(base - first);
}

namespace {

// Makes the gathered copies. A file shortened under its mapping is reported
// as a positioned read of it reports it, and read that way from now on.
template <class Files>
void copy_gathered(std::span<const storage::guarded_source> sources, const Files& files,
                   std::span<const storage::guarded_gather_item> items)
{
    const auto copied = storage::copy_guarded_gather(sources, items);
    if (copied < items.size()) {
        const auto& file = files[items[copied].mapping];
        file.mapping->drop();
        throw storage::short_file_error(file.record->path);
    }
}

} // namespace

std::optional<nd::array> stored_row_table::read(std::span<const std::uint64_t> positions, bool single) const
{
    const auto n = positions.size();
    if (n == 0 || firsts_.empty() || (single && n != 1) || n > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const std::uint64_t row_bytes = row_bytes_;
    const std::uint64_t total = row_bytes * n;
    // Every byte is overwritten by the copies.
    auto memory = allocate_rows(total);
    if (!memory) {
        return std::nullopt;
    }
    const bool copied =
        row_bytes <= widest_gathered_row ? gather_rows(positions, memory.get()) : gather_items(positions, memory.get());
    if (!copied) {
        return std::nullopt;
    }
    return rows_array(std::move(memory), total, dtype_, row_extents_, n, single);
}

bool stored_row_table::gather_rows(std::span<const std::uint64_t> positions, std::uint8_t* out) const
{
    const auto n = positions.size();
    const std::uint64_t row_bytes = row_bytes_;
    thread_kept_lists<row_run_lists> borrowed;
    auto& runs = (*borrowed).runs;
    std::size_t hint = 0;
    // The stretch of the run being extended: its first position and count.
    // A position past its end (or, counted unsigned, before its first)
    // begins the next run.
    std::uint64_t stretch_first = 0;
    std::uint64_t stretch_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto position = positions[i];
        if (position - stretch_first < stretch_count) {
            continue;
        }
        if (position >= rows_ || position < firsts_.front()) {
            return false;
        }
        hint = stretch_of(position, hint);
        const auto& stretch = stretches_[hint];
        if (position - stretch.first >= stretch.count) {
            return false;
        }
        const auto& file = files_[stretch.file];
        if (file.rows == nullptr || file.mapping->dropped()) {
            return false;
        }
        if (!runs.empty()) {
            runs.back().end = i;
        }
        runs.push_back({file.rows + stretch.row * row_bytes, stretch.first, i, n, stretch.file});
        stretch_first = stretch.first;
        stretch_count = stretch.count;
    }
    const auto done = storage::copy_guarded_rows(sources_, runs, positions, static_cast<std::size_t>(row_bytes), out);
    if (done < runs.size()) {
        const auto& file = files_[runs[done].mapping];
        file.mapping->drop();
        throw storage::short_file_error(file.record->path);
    }
    return true;
}

bool stored_row_table::gather_items(std::span<const std::uint64_t> positions, std::uint8_t* out) const
{
    const auto n = positions.size();
    const std::uint64_t row_bytes = row_bytes_;
    thread_kept_lists<gather_lists> borrowed;
    auto& items = (*borrowed).items;
    items.reserve(n);
    std::size_t hint = 0;
    // The copy being extended while the rows lie end to end in one file; it
    // joins the list when the next row does not follow it.
    storage::guarded_gather_item current;
    for (std::size_t i = 0; i < n; ++i) {
        const auto position = positions[i];
        if (position >= rows_ || position < firsts_.front()) {
            return false;
        }
        hint = stretch_of(position, hint);
        const auto& stretch = stretches_[hint];
        const auto within = position - stretch.first;
        if (within >= stretch.count) {
            return false;
        }
        const auto& file = files_[stretch.file];
        if (file.rows == nullptr || file.mapping->dropped()) {
            return false;
        }
        const auto* source = file.rows + (stretch.row + within) * row_bytes;
        auto* destination = out + i * row_bytes;
        if (i > 0 && current.mapping == stretch.file && current.source + current.bytes == source) {
            current.bytes += row_bytes;
            continue;
        }
        if (i > 0) {
            items.push_back(current);
        }
        current = {source, destination, static_cast<std::size_t>(row_bytes), stretch.file};
    }
    items.push_back(current);
    copy_gathered(sources_, files_, items);
    return true;
}

bool stored_row_table::gather_range(std::uint64_t first, std::uint64_t count, std::uint8_t* out,
                                    std::vector<storage::guarded_gather_item>& items) const
{
    if (count == 0 || firsts_.empty() || first < firsts_.front() || first >= rows_ || count > rows_ - first ||
        count > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    const std::uint64_t row_bytes = row_bytes_;
    std::size_t at = stretch_of(first, 0);
    for (std::uint64_t position = first, left = count; left > 0;) {
        if (at >= stretches_.size() || position < firsts_[at]) {
            return false;
        }
        const auto& stretch = stretches_[at];
        const auto within = position - stretch.first;
        if (within >= stretch.count) {
            return false;
        }
        const auto& file = files_[stretch.file];
        if (file.rows == nullptr || file.mapping->dropped()) {
            return false;
        }
        const auto rows = std::min(left, stretch.count - within);
        items.push_back({file.rows + (stretch.row + within) * row_bytes, out + (position - first) * row_bytes,
                         static_cast<std::size_t>(rows * row_bytes), stretch.file});
        position += rows;
        left -= rows;
        ++at;
    }
    return true;
}

bool stored_row_table::copy_range(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const
{
    thread_kept_lists<gather_lists> borrowed;
    auto& items = (*borrowed).items;
    if (!gather_range(first, count, out, items)) {
        return false;
    }
    copy_gathered(sources_, files_, items);
    return true;
}

void stored_row_table::prefetch_range(std::uint64_t first, std::uint64_t count) const noexcept
{
    if (count == 0 || firsts_.empty() || first < firsts_.front() || first >= rows_) {
        return;
    }
    const std::uint64_t end = first + std::min(count, rows_ - first);
    for (std::size_t at = stretch_of(first, 0); first < end && at < stretches_.size(); ++at) {
        const auto& stretch = stretches_[at];
        if (first < stretch.first || first - stretch.first >= stretch.count) {
            return;
        }
        const auto rows = std::min(end - first, stretch.count - (first - stretch.first));
        const auto& file = files_[stretch.file];
        // A file found shortened is read another way from now on.
        if (file.rows != nullptr && !file.mapping->dropped()) {
            storage::prefetch_lines(file.rows + (stretch.row + (first - stretch.first)) * row_bytes_,
                                    static_cast<std::size_t>(rows * row_bytes_));
        }
        first += rows;
    }
}

bool stored_row_table::copies_range_cheaper(std::uint64_t first, std::uint64_t count) const noexcept
{
    if (count == 0 || firsts_.empty() || first < firsts_.front() || first >= rows_ || count > rows_ - first) {
        return false;
    }
    const auto stretches = stretch_of(first + count - 1, 0) - stretch_of(first, 0) + 1;
    // A read of a datafile's rows through its reader costs about what a
    // copy of this many bytes costs (a few microseconds).
    constexpr std::uint64_t bytes_per_piece = 64 * 1024;
    return stretches * bytes_per_piece >= count * row_bytes_;
}

std::optional<nd::array> stored_row_table::read_range(std::uint64_t first, std::uint64_t count) const
{
    if (count == 0 || count > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const std::uint64_t total = row_bytes_ * count;
    auto memory = allocate_rows(total);
    if (!memory) {
        return std::nullopt;
    }
    if (!copy_range(first, count, memory.get())) {
        return std::nullopt;
    }
    return rows_array(std::move(memory), total, dtype_, row_extents_, count, false);
}

std::optional<nd::array> stored_row_table::read_range(std::uint64_t first, std::uint64_t count,
                                                      nd::array_allocator& allocator) const
{
    if (count == 0 || count > std::numeric_limits<std::uint32_t>::max() || firsts_.empty()) {
        return std::nullopt;
    }
    const std::uint64_t total = row_bytes_ * count;
    std::vector<std::int64_t> extents{static_cast<std::int64_t>(count)};
    extents.insert(extents.end(), row_extents_.begin(), row_extents_.end());
    const icm::shape shape{std::span<const std::int64_t>(extents)};
    auto block = allocator.allocate(total, dtype_, shape);
    if (block.data == nullptr || block.length < total) {
        return std::nullopt;
    }
    if (!copy_range(first, count, block.data)) {
        return std::nullopt;
    }
    return nd::wrap_read_block(allocator, std::move(block), dtype_, shape);
}

bool stored_row_table::read_range_into(std::uint64_t first, std::uint64_t count, nd::dtype dtype,
                                       std::span<std::uint8_t> out) const
{
    // Only rows of one value each, of the dtype asked for, fill the bytes
    // as they are.
    if (dtype != dtype_ || !row_extents_.empty() || row_bytes_ != nd::dtype_size(dtype) || count == 0 ||
        out.size() / row_bytes_ < count) {
        return false;
    }
    if (!copy_range(first, count, out.data())) {
        return false;
    }
    if (dtype == nd::dtype::boolean) {
        // The caller's memory takes the values, not the stored bytes: a
        // damaged file's byte other than 0 and 1 lands as true.
        nd::impl::make_bool_bytes_sound(out.first(static_cast<std::size_t>(count)));
    }
    return true;
}

bool stored_row_table::read_range_into(std::uint64_t first, std::uint64_t count, nd::dtype dtype,
                                       std::span<const std::int64_t> row_extents, std::span<std::uint8_t> out) const
{
    if (dtype != dtype_ ||
        !std::equal(row_extents.begin(), row_extents.end(), row_extents_.begin(), row_extents_.end())) {
        return false;
    }
    if (row_extents.empty()) {
        return read_range_into(first, count, dtype, out);
    }
    if (count == 0 || row_bytes_ == 0 || out.size() / row_bytes_ < count || !copy_range(first, count, out.data())) {
        return false;
    }
    if (dtype == nd::dtype::boolean) {
        nd::impl::make_bool_bytes_sound(out.first(static_cast<std::size_t>(count * row_bytes_)));
    }
    return true;
}

namespace {

// The bounds of `rows` values of T, NaN ranked above every number.
template <typename T>
std::pair<stored_bound, stored_bound> bounds_of_values(const T* values, std::size_t rows) noexcept
{
    using wide = std::conditional_t<std::is_floating_point_v<T>, double,
                                    std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;
    T low = values[0];
    T high = values[0];
    if constexpr (std::is_floating_point_v<T>) {
        bool any_nan = false;
        bool any_number = false;
        for (std::size_t r = 0; r < rows; ++r) {
            const T v = values[r];
            if (std::isnan(v)) {
                any_nan = true;
                continue;
            }
            low = any_number ? std::min(low, v) : v;
            high = any_number ? std::max(high, v) : v;
            any_number = true;
        }
        const T nan = std::numeric_limits<T>::quiet_NaN();
        return {stored_bound(static_cast<wide>(any_number ? low : nan)),
                stored_bound(static_cast<wide>(any_nan ? nan : high))};
    } else {
        for (std::size_t r = 1; r < rows; ++r) {
            low = std::min(low, values[r]);
            high = std::max(high, values[r]);
        }
        return {stored_bound(static_cast<wide>(low)), stored_bound(static_cast<wide>(high))};
    }
}

template <typename T>
void append_bounds(const std::uint8_t* bytes, std::size_t rows, datafile_bounds::blocks& out)
{
    // The copy is aligned for T, which the mapped rows need not be.
    out.push_back(bounds_of_values(reinterpret_cast<const T*>(bytes), rows));
}

using append_function = void (*)(const std::uint8_t*, std::size_t, datafile_bounds::blocks&);

append_function bounds_function(nd::dtype dtype) noexcept
{
    switch (dtype) {
    case nd::dtype::int8: return append_bounds<std::int8_t>;
    case nd::dtype::int16: return append_bounds<std::int16_t>;
    case nd::dtype::int32: return append_bounds<std::int32_t>;
    case nd::dtype::int64: return append_bounds<std::int64_t>;
    case nd::dtype::uint8: return append_bounds<std::uint8_t>;
    case nd::dtype::uint16: return append_bounds<std::uint16_t>;
    case nd::dtype::uint32: return append_bounds<std::uint32_t>;
    case nd::dtype::uint64: return append_bounds<std::uint64_t>;
    case nd::dtype::float32: return append_bounds<float>;
    case nd::dtype::float64: return append_bounds<double>;
    default: return nullptr;
    }
}

} // namespace

std::shared_ptr<const datafile_bounds::blocks> datafile_bounds::find(std::uint64_t rows) const
{
    const std::lock_guard lock(mutex_);
    return blocks_ && rows_ >= rows ? blocks_ : nullptr;
}

void datafile_bounds::publish(std::shared_ptr<const blocks> computed, std::uint64_t rows)
{
    const std::lock_guard lock(mutex_);
    if (!blocks_ || rows_ < rows) {
        blocks_.swap(computed);
        rows_ = rows;
    }
}

std::shared_ptr<const datafile_bounds::blocks> stored_row_table::bounds_of(std::size_t f, std::uint64_t rows) const
{
    const auto& file = files_[f];
    if (auto kept = file.bounds->find(rows)) {
        return kept;
    }
    const auto append = bounds_function(dtype_);
    auto computed = std::make_shared<datafile_bounds::blocks>();
    computed->reserve(static_cast<std::size_t>((rows + bounds_block_rows - 1) / bounds_block_rows));
    // Each block is copied out of the mapping first, as a read would copy
    // it: a file shortened under the mapping faults the copy, not this.
    alignas(8) std::uint8_t block[bounds_block_rows * sizeof(std::uint64_t)];
    for (std::uint64_t row = 0; row < rows; row += bounds_block_rows) {
        const auto count = static_cast<std::size_t>(std::min(bounds_block_rows, rows - row));
        const storage::guarded_gather_item item{file.rows + row * row_bytes_, block,
                                                static_cast<std::size_t>(count * row_bytes_), f};
        copy_gathered(sources_, files_, std::span(&item, 1));
        append(block, count, *computed);
    }
    file.bounds->publish(computed, rows);
    return computed;
}

bool blocks_ascend(const std::vector<stored_block_bounds>& blocks) noexcept
{
    if (blocks.empty() || blocks.front().first != 0) {
        return false;
    }
    const auto alternative = blocks.front().low.index();
    const stored_block_bounds* previous = nullptr;
    for (const auto& block : blocks) {
        if (block.low.index() != alternative || block.high.index() != alternative ||
            (previous != nullptr && previous->end != block.first) || block.first >= block.end) {
            return false;
        }
        const bool ordered = std::visit(
            [&](auto low) {
                using T = decltype(low);
                const T high = std::get<T>(block.high);
                if constexpr (std::is_floating_point_v<T>) {
                    if (std::isnan(low) || std::isnan(high)) {
                        return false;
                    }
                }
                return !(high < low) && (previous == nullptr || !(low < std::get<T>(previous->high)));
            },
            block.low);
        if (!ordered) {
            return false;
        }
        previous = &block;
    }
    return true;
}

std::shared_ptr<const stored_value_bounds> stored_row_table::value_bounds() const
{
    if (firsts_.empty() || !row_extents_.empty() || bounds_function(dtype_) == nullptr ||
        row_bytes_ != nd::dtype_size(dtype_)) {
        return nullptr;
    }
    {
        const std::lock_guard lock(bounds_mutex_);
        if (bounds_) {
            return bounds_;
        }
    }
    std::vector<std::shared_ptr<const datafile_bounds::blocks>> per_file(files_.size());
    auto made = std::make_shared<stored_value_bounds>();
    auto& out = *made;
    out.dtype = dtype_;
    for (const auto& stretch : stretches_) {
        const auto& file = files_[stretch.file];
        if (file.rows == nullptr || file.mapping->dropped()) {
            continue;
        }
        auto& bounds = per_file[stretch.file];
        if (!bounds) {
            bounds = bounds_of(stretch.file, file.row_end);
        }
        // The datafile's blocks the stretch's rows lie in, each cut to them.
        const std::uint64_t end_row = stretch.row + stretch.count;
        for (std::uint64_t row = stretch.row; row < end_row;) {
            const auto b = row / bounds_block_rows;
            const auto stop = std::min(end_row, (b + 1) * bounds_block_rows);
            const auto& [low, high] = (*bounds)[static_cast<std::size_t>(b)];
            const auto first = stretch.first + (row - stretch.row);
            out.blocks.push_back({first, first + (stop - row), low, high});
            row = stop;
        }
    }
    out.ascending = blocks_ascend(out.blocks);
    // Made by several callers at once, the blocks are the same: the first
    // published serves the rest.
    const std::lock_guard lock(bounds_mutex_);
    if (!bounds_) {
        bounds_ = std::move(made);
    }
    return bounds_;
}

std::shared_ptr<const stored_row_table> stored_row_table_slot::current() const
{
    const std::lock_guard lock(mutex_);
    return table_;
}

std::shared_ptr<const stored_row_table> stored_row_table_slot::find(const stored_row_table_key& key) const
{
    const std::lock_guard lock(mutex_);
    if (table_ && table_->key() == key) {
        return table_;
    }
    return nullptr;
}

void stored_row_table_slot::keep(std::shared_ptr<const stored_row_table> table)
{
    {
        const std::lock_guard lock(mutex_);
        if (table_ && (table->key().rows_stamp < table_->key().rows_stamp ||
                       table->key().values_stamp < table_->key().values_stamp)) {
            return;
        }
        table_.swap(table);
    }
    // The table let go (and, with its last holder, its mappings) goes here,
    // outside the lock.
}

void stored_row_table_slot::clear()
{
    std::shared_ptr<const stored_row_table> dropped;
    const std::lock_guard lock(mutex_);
    dropped.swap(table_);
}

} // namespace morvenic::impl
