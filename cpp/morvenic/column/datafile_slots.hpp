#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "morvenic_core/datafile/datafile.hpp"

namespace morvenic::impl {

// Answers kept per datafile in a fixed table of slots keyed by the
// datafile's record, for the local read paths that meet the same files over
// and over. An entry holds its record weakly: while the record lives no other
// record has its address, so a live entry answers for the same datafile. The
// entries are reached only through a `locked` view, which a read takes once
// for all its files. The tables are the process's, and a fork often catches
// a read holding one, so the lock is fork-safe; nothing under it waits or
// takes another lock.
template <typename Value, std::size_t Slots = 1024>
class datafile_slots {
public:
    class locked {
    public:
        explicit locked(datafile_slots& table) : table_(table), lock_(table.mutex_) {}

        // The value remembered for `file` below `root`; null when none is.
        const Value* find(const std::string& root, const morvenic_core::datafile& file) const
        {
            const auto* record = file.record().get();
            const auto& entry = table_.entries_[slot_of(record)];
            if (entry.key != record || entry.record.expired() || entry.root != root) {
                return nullptr;
            }
            return &entry.value;
        }

        void remember(const std::string& root, const morvenic_core::datafile& file, Value value)
        {
            auto& entry = table_.entries_[slot_of(file.record().get())];
            entry.key = file.record().get();
            entry.record = file.record();
            if (entry.root != root) {
                entry.root = root;
            }
            entry.value = std::move(value);
        }

    private:
        datafile_slots& table_;
        std::lock_guard<base::fork_safe_mutex> lock_;
    };

    locked lock() { return locked(*this); }

private:
    struct entry {
        const morvenic_core::datafile::data* key = nullptr;
        std::weak_ptr<const morvenic_core::datafile::data> record;
        std::string root;
        Value value{};
    };

    static std::size_t slot_of(const void* record) noexcept
    {
        return (reinterpret_cast<std::uintptr_t>(record) >> 6) % Slots;
    }

    base::fork_safe_mutex mutex_;
    std::array<entry, Slots> entries_{};
};

} // namespace morvenic::impl
