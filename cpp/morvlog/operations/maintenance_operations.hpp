#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "morvlog/operations/operation_bases.hpp"

namespace morvenic::impl {

// Commit-file garbage collection is armed for the branch. Programs whose
// registry lacks this type cannot open the branch, which keeps them away
// from a log whose old commit files may be deleted.
class gc_armed_op final
    : public container_operation_base<gc_armed_op, &operation_applier::gc_armed, data_container_operation, true> {
public:
    static constexpr std::string_view type_name_text = "gcArmed";

    gc_armed_op() = default;
    gc_armed_op(std::int32_t min_compaction_level, std::int64_t grace_seconds)
        : minCompactionLevel(min_compaction_level)
        , graceSeconds(grace_seconds)
    {
    }

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    using morvlog::operation::to_json;

    // Level 1 and a day unless the arming says otherwise.
    std::int32_t minCompactionLevel = 1;
    std::int64_t graceSeconds = 86400;
};

// Where one contiguous run of a folded WAL entry's rows landed.
struct fold_wal_entry {
    std::uint32_t writer_id = 0;
    std::uint64_t sequence = 0;
    std::uint32_t block_id = 0;
    std::uint32_t offset = 0;
    std::uint64_t count = 0;

    friend bool operator==(const fold_wal_entry&, const fold_wal_entry&) = default;
};

// One commit batch of a WAL fold.
class fold_wal_op final
    : public container_operation_base<fold_wal_op, &operation_applier::fold_wal, data_container_operation, true> {
public:
    static constexpr std::string_view type_name_text = "foldWal";
    static constexpr std::uint64_t format_version = 1;

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    using morvlog::operation::to_json;

    // Writer id -> highest sequence folded in this batch.
    std::map<std::uint32_t, std::uint64_t> watermarks;
    std::vector<fold_wal_entry> entries;
};

// Blocks that a heavy compaction superseded.
class heavy_marker_op final : public container_operation_base<heavy_marker_op, &operation_applier::heavy_marker,
                                                              data_container_operation, true> {
public:
    static constexpr std::string_view type_name_text = "heavyMarker";

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    using morvlog::operation::to_json;

    std::vector<std::uint32_t> supersededBlockIds;
};

// A row-id range that a heavy compaction moved.
struct heavy_remap_entry {
    std::uint64_t from = 0;
    std::uint32_t count = 0;
    std::uint64_t to = 0;

    friend bool operator==(const heavy_remap_entry&, const heavy_remap_entry&) = default;
};

// How a heavy compaction moved row ids, and the blocks it superseded.
class heavy_remap_op final
    : public container_operation_base<heavy_remap_op, &operation_applier::heavy_remap, data_container_operation, true> {
public:
    static constexpr std::string_view type_name_text = "heavyRemap";

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    using morvlog::operation::to_json;

    // The new id of `row_id` and true when a moved range holds it, else
    // (0, false). `mapping` must be sorted by `from` without overlaps.
    [[nodiscard]] std::pair<std::uint64_t, bool> map_row_id(std::uint64_t row_id) const;

    std::vector<heavy_remap_entry> mapping;
    std::vector<std::uint32_t> supersededBlockIds;
};

} // namespace morvenic::impl
