#include "py_core/python_log_levels.hpp"

#include <Python.h>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

constexpr std::uint8_t every_level = 0x1f;
constexpr int other_level_slot = 4;
constexpr const char* follows_marker = "_morvenic_follows_levels";

// Bit s of an entry: Python keeps level slot s (debug, info, warning,
// error, any other value) of that component logger.
std::array<std::atomic<std::uint8_t>, base::logger_names::all.size()>& kept_levels()
{
    static auto* const table = [] {
        auto* t = new std::array<std::atomic<std::uint8_t>, base::logger_names::all.size()>;
        for (auto& entry : *t) {
            entry.store(every_level);
        }
        return t;
    }();
    return *table;
}

int level_slot(int level) noexcept
{
    return level >= base::log_level::debug && level <= base::log_level::error ? level : other_level_slot;
}

// The logger that decides for `name`: the logger itself once it exists, else
// its nearest existing ancestor (a logger not created yet starts at NOTSET
// and takes its level from there), else the root. Nothing is created.
py::object deciding_logger(const py::dict& existing, const py::handle& logger_class, const py::object& root,
                           std::string name)
{
    while (true) {
        const py::str key(name);
        if (existing.contains(key)) {
            py::object found = existing[key];
            if (py::isinstance(found, logger_class)) {
                return found;
            }
        }
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) {
            return root;
        }
        name.resize(dot);
    }
}

using level_table = std::array<std::uint8_t, base::logger_names::all.size()>;

level_table read_levels()
{
    auto logging = py::module_::import("logging");
    // The Python numbers of the slots, as the bridge maps them: error is
    // forwarded as CRITICAL, other values as ERROR.
    const std::array<int, 5> numbers = {logging.attr("DEBUG").cast<int>(), logging.attr("INFO").cast<int>(),
                                        logging.attr("WARNING").cast<int>(), logging.attr("CRITICAL").cast<int>(),
                                        logging.attr("ERROR").cast<int>()};
    const py::object logger_class = logging.attr("Logger");
    const py::object manager = logger_class.attr("manager");
    const int disabled_up_to = manager.attr("disable").cast<int>();
    const py::dict existing = manager.attr("loggerDict");
    const py::object root = logging.attr("root");
    level_table read{};
    for (std::size_t i = 0; i < base::logger_names::all.size(); ++i) {
        const auto decider = deciding_logger(existing, logger_class, root, std::string(base::logger_names::all[i]));
        const int effective = decider.attr("getEffectiveLevel")().cast<int>();
        for (int slot = 0; slot < 5; ++slot) {
            if (numbers[slot] > disabled_up_to && numbers[slot] >= effective) {
                read[i] |= static_cast<std::uint8_t>(1u << slot);
            }
        }
    }
    return read;
}

// Reading the levels runs Python code, which may let another thread in,
// and that thread may change a level and read again: the read that started
// last is the one kept.
class level_store {
public:
    std::uint64_t start() noexcept { return next_.fetch_add(1) + 1; }
    void store(std::uint64_t ticket, const level_table& levels)
    {
        std::lock_guard lock(mutex_);
        if (ticket < stored_) {
            return;
        }
        stored_ = ticket;
        auto& table = kept_levels();
        for (std::size_t i = 0; i < levels.size(); ++i) {
            table[i].store(levels[i]);
        }
    }

private:
    std::atomic<std::uint64_t> next_{0};
    std::mutex mutex_;
    std::uint64_t stored_ = 0;
};

level_store& store()
{
    static auto* const instance = new level_store;
    return *instance;
}

} // namespace

bool python_keeps(int level, std::string_view logger_name) noexcept
{
    const int index = base::logger_names::index_of(logger_name);
    if (index < 0) {
        return true;
    }
    return (kept_levels()[static_cast<std::size_t>(index)].load() >> level_slot(level) & 1u) != 0;
}

void refresh_python_log_levels() noexcept
{
    const auto ticket = store().start();
    level_table levels;
    try {
        levels = read_levels();
    } catch (...) {
        // py::error_already_set clears the Python error as it goes.
        levels.fill(every_level);
    }
    try {
        store().store(ticket, levels);
    } catch (...) {
        return; // the lock could not be taken: the former levels stay
    }
    base::logger_registry::refresh_filter();
}

void follow_python_log_levels()
{
    auto manager_class = py::module_::import("logging").attr("Manager");
    if (py::hasattr(manager_class, follows_marker) || !py::hasattr(manager_class, "_clear_cache")) {
        return;
    }
    py::object original = manager_class.attr("_clear_cache");
    py::cpp_function follow([original](py::object manager) {
        original(manager);
        refresh_python_log_levels();
    });
    // A method: bound to the manager it is looked up on, like the original.
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(follow.ptr()));
    if (!method) {
        throw py::error_already_set();
    }
    manager_class.attr("_clear_cache") = method;
    manager_class.attr(follows_marker) = true;
}

} // namespace py_core
