// The per-handle settings of a writable dataset: indexing mode, compaction
// mode and WAL reading. They live in the branch's data container; while the
// recorder is on each change is recorded first.

#include <cstdint>

#include "morvenic/wal/wal_path.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"

namespace morvenic_api {

namespace {

icm::json one_member(std::string_view key, icm::json value)
{
    auto args = icm::json::object();
    args.set(key, std::move(value));
    return args;
}

} // namespace

void dataset::set_indexing_mode(morvenic::indexing_mode mode)
{
    copy_build_multiplier();
    if (is_logging()) {
        debug_log::record(*this, "set_indexing_mode", one_member("mode", icm::json(static_cast<std::uint32_t>(mode))));
    }
    container()->set_indexing_mode(mode);
}

void dataset::set_compaction_mode(morvenic::compaction_mode mode)
{
    if (is_logging()) {
        debug_log::record(*this, "set_compaction_mode",
                          one_member("mode", icm::json(static_cast<std::uint32_t>(mode))));
    }
    container()->set_compaction_mode(mode);
}

void dataset::set_wal_read_enabled(bool enabled)
{
    if (is_logging()) {
        debug_log::record(*this, "set_wal_read_enabled", one_member("enabled", icm::json(enabled)));
    }
    morvenic::impl::switch_wal_reading(*container(), enabled);
}

} // namespace morvenic_api
