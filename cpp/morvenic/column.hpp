#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column.hpp"
#include "heimdall/column_view.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/array.hpp"

namespace morvlog {
struct transaction;
}

namespace morvenic::impl {
class data_container_base;
class data_container_operation;
class update_data_op;
} // namespace morvenic::impl

namespace morvenic {

// Where a column's stored rows are: per segment number the datafiles by the
// offset of their first row, and the totals the planner reads.
struct column_storage {
    std::map<std::uint32_t, std::map<std::uint32_t, morvenic_core::datafile>> segments;
    std::map<std::uint32_t, std::uint64_t> segment_rows;
    std::uint64_t byte_total = 0;
    float weight_total = 0.0f;
    // Committed updates: row id -> the datafile holding its current value
    // and the value's index in that datafile's row set.
    struct update_location {
        morvenic_core::datafile file;
        std::uint64_t index = 0;
    };
    std::map<std::uint64_t, update_location> updates;

    void clear() noexcept;
};

// A column of a data container, read-only form. The container keeps the
// descriptive state here and changes it while it applies operations; the
// reading of values is the concrete column's.
class column_view : public virtual heimdall::column_view {
public:
    column_view(std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<impl::data_container_base> owner);
    ~column_view() override;

    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] morvenic_core::type type() const override { return type_; }
    [[nodiscard]] nd::dict metadata() const override;
    [[nodiscard]] std::shared_ptr<query_core::index_holder> index_holder() override { return holder_; }

    [[nodiscard]] std::uint32_t id() const noexcept { return id_; }
    void set_name(std::string name) { name_ = std::move(name); }
    void set_type(morvenic_core::type column_type) { type_ = std::move(column_type); }
    [[nodiscard]] const std::shared_ptr<query_core::index_holder>& holder() const noexcept { return holder_; }
    void set_holder(std::shared_ptr<query_core::index_holder> holder) { holder_ = std::move(holder); }

    [[nodiscard]] std::map<std::string, nd::array>& metadata_values() noexcept { return metadata_; }
    [[nodiscard]] const std::map<std::string, nd::array>& metadata_values() const noexcept { return metadata_; }
    [[nodiscard]] column_storage& stored() noexcept { return storage_; }
    [[nodiscard]] const column_storage& stored() const noexcept { return storage_; }
    // Per-row values of a sequence column, filled by its add-block operations.
    [[nodiscard]] std::optional<std::vector<std::uint64_t>>& sequence_values() noexcept { return sequence_values_; }

    // The container, or morvenic::exception "Parent data container is
    // expired" when it is gone.
    [[nodiscard]] std::shared_ptr<impl::data_container_base> container() const;

    // Drops the stored ranges and the index holder's blocks before a
    // rebuild.
    virtual void reset();
    // Records a committed update's datafile for its rows.
    virtual void apply_update(const impl::update_data_op& op);

private:
    std::uint32_t id_;
    std::string name_;
    morvenic_core::type type_;
    std::shared_ptr<query_core::index_holder> holder_;
    std::map<std::string, nd::array> metadata_;
    column_storage storage_;
    std::optional<std::vector<std::uint64_t>> sequence_values_;
    std::weak_ptr<impl::data_container_base> owner_;
};

// A column of a writable container. It holds the rows appended since the
// last commit (pending values, one per row of the current segment in offset
// order) and the updates of existing rows (pending updates, by row id)
// until the concrete column writes them as datafiles.
class column : public column_view, public heimdall::column {
public:
    // `next_offset`: the offset in the current segment that the next
    // appended row takes (0 without a segment).
    column(std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<impl::data_container_base> owner,
           std::uint32_t next_offset);
    ~column() override;

    // Pending state, read and changed by the container under its lock.
    [[nodiscard]] std::deque<nd::array>& pending_values() noexcept { return pending_values_; }
    [[nodiscard]] const std::deque<nd::array>& pending_values() const noexcept { return pending_values_; }
    [[nodiscard]] std::map<std::uint64_t, nd::array>& pending_updates() noexcept { return pending_updates_; }
    [[nodiscard]] const std::map<std::uint64_t, nd::array>& pending_updates() const noexcept
    {
        return pending_updates_;
    }
    // Rows of the current segment, from offset 0, that left the pending
    // values for writing, and that are written to datafiles.
    [[nodiscard]] std::uint32_t taken_count() const noexcept { return taken_count_; }
    void set_taken_count(std::uint32_t count) noexcept { taken_count_ = count; }
    [[nodiscard]] std::uint32_t written_out_count() const noexcept { return written_out_count_; }
    void set_written_out_count(std::uint32_t count) noexcept { written_out_count_ = count; }
    [[nodiscard]] bool is_written_out(std::uint32_t offset) const noexcept
    {
        return offset < taken_count_ || offset < written_out_count_;
    }

    [[nodiscard]] virtual bool has_pending_rows() const { return !pending_values_.empty(); }
    [[nodiscard]] virtual bool has_pending_updates() const { return !pending_updates_.empty(); }

    // Queues the rows of a converted batch (first dimension = rows), after
    // taking the embedding size from it; flushes when the container flushes
    // on append. "Null array" / "Can't get size of scalar array." for
    // batches without rows.
    void append_batch(const nd::array& batch);
    // An embedding column whose size is unset takes the value's length and
    // records the resize through the container.
    void adopt_embedding_size(const nd::array& value);

    // The value put in place of a deleted row that the column still holds
    // pending while another column has written it out; by default the
    // deleted value itself, which no reader reaches again.
    [[nodiscard]] virtual nd::array placeholder_value(const nd::array& deleted) const;

    // Writes pending rows once enough have gathered; with `final` all of
    // them, and the pending updates too.
    virtual void flush_pending(bool final) = 0;
    // Waits for the column's writes, then yields its block operations for
    // the rows of `segment` (none when 0) ending at `segment_end`, followed
    // by its update operations.
    virtual async::promise<std::vector<std::unique_ptr<impl::data_container_operation>>>
    take_commit_operations(std::uint32_t segment, std::uint32_t segment_end) = 0;
    // After a commit: forgets the update batches that are now committed.
    virtual void settle_after_commit() = 0;
    // After a commit that failed before it was durable: takes back, in
    // front of what is pending now, the rows and updates the final flush
    // took for it, so that the next commit writes them again.
    virtual void restore_after_failed_commit() = 0;
    // Takes the pending rows and updates away from a dropped column; the
    // returned work is detached and finishes on its own.
    virtual async::promise<void> release_dropped_data();

    // heimdall::column
    async::promise<void> update_row(std::int64_t row_offset, nd::array new_value) override;
    async::promise<void> update_rows(std::int64_t start_row_offset, std::int64_t end_row_offset,
                                     nd::array new_value) override;
    void set_metadata(const std::string& key, nd::array value) override;
    void create_index(const morvenic_core::index_type& index_type) override;
    void drop_index(const morvenic_core::index_type& index_type) override;

    // Stores converted values for the rows [first, first + count) of the
    // container's current row order; the container's lock is held.
    void store_updates(std::uint64_t first_position, const nd::array& values, bool single);

private:
    std::deque<nd::array> pending_values_;
    std::map<std::uint64_t, nd::array> pending_updates_;
    std::uint32_t taken_count_ = 0;
    std::uint32_t written_out_count_ = 0;
};

// Where a column's datafiles lie: the id in base 36 and "/"; inserted rows
// go under the prefix followed by "i/".
std::string column_storage_prefix(std::uint32_t id);

// Makes the writable and read-only columns of containers. The column layer
// installs the process's factory at start-up; tests install their own.
struct column_factory {
    virtual ~column_factory();
    virtual std::shared_ptr<column> make_writable(std::uint32_t id, morvenic_core::type column_type,
                                                  std::weak_ptr<impl::data_container_base> owner,
                                                  std::uint32_t next_offset) = 0;
    virtual std::shared_ptr<column_view> make_read_only(std::uint32_t id, morvenic_core::type column_type,
                                                        std::weak_ptr<impl::data_container_base> owner) = 0;
};

void set_column_factory(std::shared_ptr<column_factory> factory);
// The installed factory; std::logic_error when none is.
std::shared_ptr<column_factory> current_column_factory();

} // namespace morvenic
