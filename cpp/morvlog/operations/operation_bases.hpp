#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvlog/log/operation.hpp"
#include "morvlog/operations/appliers.hpp"

namespace morvenic_core {
class datafile;
}

namespace morvlog {
struct commit;
}

namespace morvenic::impl {

class operation_applier;
class meta_operation_applier;

// Root of the dataset-level operations, which a dataset view applies.
class meta_operation : public morvlog::operation {
public:
    // The byte length of the compact record text.
    [[nodiscard]] std::uint64_t size_in_bytes() const override;
    [[nodiscard]] bool is_maintenance() const override { return false; }
    // Calls the applier's entry of the concrete class with the operation and
    // the commit that recorded it.
    virtual void apply(meta_operation_applier& applier, const morvlog::commit& recorded_in) = 0;
};

// What every dataset-level class but set_metadata_op_v2 shares: the type
// name from `Derived::type_name_text`, the copy, and `apply`, which calls
// the applier's entry `Entry` for Derived.
template <typename Derived, auto Entry>
class meta_operation_helper_base : public meta_operation {
public:
    [[nodiscard]] std::string_view type_name() const final { return Derived::type_name_text; }
    [[nodiscard]] std::unique_ptr<morvlog::operation> clone() const final
    {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    void apply(meta_operation_applier& applier, const morvlog::commit& recorded_in) final
    {
        (applier.*Entry)(static_cast<const Derived&>(*this), recorded_in);
    }
};

// Root of the operations that a branch's data container applies.
class data_container_operation : public morvlog::operation {
public:
    using datafile_visitor = std::function<void(const morvenic_core::datafile&)>;

    // The sum of the bytes of the data files that visit_datafiles reports.
    [[nodiscard]] std::uint64_t size_in_bytes() const override;
    [[nodiscard]] bool is_maintenance() const override { return false; }

    virtual void apply(operation_applier& applier) = 0;
    // Reports each data file the operation references; none by default.
    virtual void visit_datafiles(const datafile_visitor& visit) const;
    // True for the column and schema operations.
    [[nodiscard]] virtual bool is_schema_op() const { return false; }
};

// Operations that hold row ids, which heavy compactions and folds remap.
class row_id_container_operation : public data_container_operation {
public:
    using row_id_mapping = std::function<std::uint64_t(std::uint64_t)>;

    virtual void remap_row_ids(const row_id_mapping& map) = 0;
};

// The rows an index block covers: the row id of its first row and the
// number of rows, and the row id of its last row (in row order) when the
// record names it. A block's rows are the `size` rows from `begin`; the
// last row lets a reader check that no row of that run has gone since the
// block was built (records of earlier writers do not carry it).
struct index_row_range {
    index_row_range() = default;
    index_row_range(std::uint64_t first, std::uint64_t rows, std::optional<std::uint64_t> last_row = std::nullopt)
        : begin(first)
        , size(rows)
        , last(last_row)
    {
    }

    std::uint64_t begin = 0;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> last;

    friend bool operator==(const index_row_range&, const index_row_range&) = default;
};

// What every built index block records: the indexed column and either the
// rows it covers (every block this system builds) or the id of the block
// (older records only). The block's data is shared by the copies of the
// operation and never changes after it is made, so copies may be read from
// several threads.
class add_indexed_block_op : public row_id_container_operation {
public:
    using block_range = std::variant<std::uint32_t, index_row_range>;

    // A row range moves its first and last rows (a row that is gone maps to
    // 0); a block id stays.
    void remap_row_ids(const row_id_mapping& map) override;

    std::uint32_t columnId = 0;
    block_range range = index_row_range{};

protected:
    // "<opening><n> rows) to column <c>" or "<opening>block <b>) to column <c>".
    [[nodiscard]] std::string describe_with(std::string_view opening) const;
};

// What every data-container class shares: the type name from
// `Derived::type_name_text`, the copy, whether it records maintenance, and
// `apply`, which calls the applier's entry `Entry` for Derived.
template <typename Derived, auto Entry, typename Base = data_container_operation, bool Maintenance = false>
class container_operation_base : public Base {
public:
    [[nodiscard]] std::string_view type_name() const final { return Derived::type_name_text; }
    [[nodiscard]] std::unique_ptr<morvlog::operation> clone() const final
    {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    [[nodiscard]] bool is_maintenance() const final { return Maintenance; }
    void apply(operation_applier& applier) final { (applier.*Entry)(static_cast<Derived&>(*this)); }
};

// Declares the members that every operation class defines itself: its
// record name, the decoder of its fields, its fields and its description.
#define MORVENIC_OPERATION_MEMBERS(name_text)                                                                          \
public:                                                                                                                \
    static constexpr std::string_view type_name_text = name_text;                                                      \
    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);                          \
    using morvlog::operation::to_json;                                                                                 \
    void to_json(icm::json& out) const override;                                                                       \
    [[nodiscard]] std::string describe() const override;

namespace impl {

template <typename T>
std::unique_ptr<morvlog::operation> copy_of(const T& op)
{
    return std::make_unique<T>(op);
}

} // namespace impl

} // namespace morvenic::impl
