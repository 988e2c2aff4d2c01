#include "base/bus_fault.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/fork_safe_mutex.hpp"

namespace base {

namespace {

// Handlers that were the process's before ours, the most recent first: the
// one ours displaced last, then the one before it. A SIGBUS that is not ours
// goes to the first; when that one hands it on to its own predecessor (which
// is ours), ours passes it one further down.
constexpr int max_chained = 8;
struct sigaction chained[max_chained];
std::atomic<int> chained_count{0};
thread_local int handing_on = 0;
// A child's first copy may have to put the handler back in front (the
// interpreter's fault handler replaces it), so a fork must not leave this
// lock with a thread of the parent.
fork_safe_mutex install_mutex;

std::atomic<bus_fault_hook> hook_in_use{nullptr};

// A registered whole-file mapping. `state` says whether the other fields
// describe a live mapping (its low two bits) and counts the slot's uses (the
// rest): the handler reads the fields between two reads of the state and
// trusts them only when both saw the same live use, as a reader of a
// sequence lock does, so a slot released and taken again while it looks
// never lends it the bounds of two mappings.
enum slot_state : unsigned { slot_free = 0, slot_filling = 1, slot_live = 2, slot_phase = 3, slot_use = 4 };
struct survivable_slot {
    std::atomic<unsigned> state{slot_free};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<int> damaged{0};
};
survivable_slot slots[survivable_mapping_slots];
// One past the highest slot ever taken: the handler looks no further.
std::atomic<int> slots_used{0};
// The page size, read before any mapping is registered (sysconf is not
// async-signal-safe).
std::atomic<std::uintptr_t> page_bytes{4096};

// Maps zeros over the page at `address` when it lies in a live registered
// mapping; true when it did. The system call is made directly: it is
// async-signal-safe, and a sanitizer's interceptor of mmap is not meant to
// run inside a signal handler.
bool zero_registered_page(const void* address) noexcept
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const int used = slots_used.load(std::memory_order_acquire);
    for (int s = 0; s < used; ++s) {
        auto& slot = slots[s];
        const unsigned seen = slot.state.load(std::memory_order_acquire);
        if ((seen & slot_phase) != slot_live) {
            continue;
        }
        // Bounds stored by a later use of the slot are stored after its state
        // left this use (their stores release, these loads acquire), so the
        // state read again then tells of it.
        const auto begin = slot.begin.load(std::memory_order_acquire);
        const auto end = slot.end.load(std::memory_order_acquire);
        if (slot.state.load(std::memory_order_relaxed) != seen || at < begin || at >= end) {
            continue;
        }
        const auto page = at & ~(page_bytes.load(std::memory_order_relaxed) - 1);
        // Marked before the zeros are mapped: a thread that reads them on
        // another processor and then asks for the damage sees it.
        slot.damaged.store(1, std::memory_order_seq_cst);
        const long mapped = ::syscall(SYS_mmap, page, page_bytes.load(std::memory_order_relaxed), PROT_READ,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        return mapped != -1;
    }
    return false;
}

void to_default_action(int signal, const siginfo_t* info) noexcept
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // A sent signal is sent again; a fault recurs when the faulting
    // instruction runs again, now with the default action.
    if (info == nullptr || info->si_code <= 0) {
        ::raise(signal);
    }
}

void on_sigbus(int signal, siginfo_t* info, void* context)
{
    if (info != nullptr && info->si_code > 0) {
        if (const auto hook = hook_in_use.load(std::memory_order_acquire)) {
            hook(info);
        }
        if (zero_registered_page(info->si_addr)) {
            return;
        }
    }
    const int level = handing_on;
    if (level < chained_count.load(std::memory_order_acquire)) {
        const struct sigaction& next = chained[level];
        if ((next.sa_flags & SA_SIGINFO) != 0 && next.sa_sigaction != nullptr) {
            ++handing_on;
            next.sa_sigaction(signal, info, context);
            --handing_on;
            return;
        }
        if ((next.sa_flags & SA_SIGINFO) == 0 && next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
            ++handing_on;
            next.sa_handler(signal);
            --handing_on;
            return;
        }
        if ((next.sa_flags & SA_SIGINFO) == 0 && next.sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0) {
            return;
        }
    }
    to_default_action(signal, info);
}

bool is_ours(const struct sigaction& action) noexcept
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_sigbus;
}

// How often, at most, a caller asks whether ours is still the handler: the
// question is a system call, and handlers are replaced at start-up or when a
// tool is switched on, not between one copy and the next.
constexpr std::int64_t check_interval_ns = 1'000'000;
std::atomic<std::int64_t> last_check_ns{std::numeric_limits<std::int64_t>::min()};

std::int64_t steady_ns() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void ensure_bus_fault_handler(bus_fault_hook hook) noexcept
{
    if (hook != nullptr && hook_in_use.load(std::memory_order_relaxed) != hook) {
        hook_in_use.store(hook, std::memory_order_release);
    }
    const auto now_ns = steady_ns();
    const auto last = last_check_ns.load(std::memory_order_relaxed);
    if (last != std::numeric_limits<std::int64_t>::min() && now_ns - last < check_interval_ns) {
        return;
    }
    struct sigaction now {};
    if (::sigaction(SIGBUS, nullptr, &now) == 0 && is_ours(now)) {
        last_check_ns.store(now_ns, std::memory_order_relaxed);
        return;
    }
    std::lock_guard lock(install_mutex);
    if (::sigaction(SIGBUS, nullptr, &now) != 0 || is_ours(now)) {
        return;
    }
    const int count = chained_count.load(std::memory_order_relaxed);
    // With the list full the oldest is forgotten; a chain this long does
    // not occur in practice.
    const int kept = count < max_chained ? count : max_chained - 1;
    for (int k = kept; k > 0; --k) {
        chained[k] = chained[k - 1];
    }
    chained[0] = now;
    chained_count.store(kept + 1, std::memory_order_release);
    struct sigaction ours {};
    ours.sa_sigaction = &on_sigbus;
    // Not deferred: a handler chained to that raises the signal again
    // (faulthandler does, after restoring ours) reaches ours at once, and
    // the signal mask in the handler is the faulting thread's own, so a
    // hook's jump back needs no mask restored.
    ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    ::sigaction(SIGBUS, &ours, nullptr);
    last_check_ns.store(now_ns, std::memory_order_relaxed);
}

int register_survivable_mapping(const void* begin, std::size_t length) noexcept
{
    static const bool page_known = [] {
        page_bytes.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
        return true;
    }();
    (void)page_known;
    ensure_bus_fault_handler();
    for (int s = 0; s < survivable_mapping_slots; ++s) {
        auto& slot = slots[s];
        unsigned expected = slot.state.load(std::memory_order_relaxed);
        if ((expected & slot_phase) != slot_free ||
            !slot.state.compare_exchange_strong(expected, expected | slot_filling, std::memory_order_acquire)) {
            continue;
        }
        const auto at = reinterpret_cast<std::uintptr_t>(begin);
        slot.begin.store(at, std::memory_order_release);
        slot.end.store(at + length, std::memory_order_release);
        slot.damaged.store(0, std::memory_order_relaxed);
        // Raised before the slot goes live, so the handler of a fault in it
        // never stops looking short of it.
        int used = slots_used.load(std::memory_order_relaxed);
        while (used < s + 1 && !slots_used.compare_exchange_weak(used, s + 1, std::memory_order_release)) {
        }
        slot.state.store(expected | slot_live, std::memory_order_release);
        return s;
    }
    return -1;
}

void release_survivable_mapping(int slot) noexcept
{
    if (slot >= 0 && slot < survivable_mapping_slots) {
        auto& state = slots[slot].state;
        const unsigned use = state.load(std::memory_order_relaxed) & ~static_cast<unsigned>(slot_phase);
        state.store(use + slot_use, std::memory_order_release);
    }
}

bool survivable_mapping_damaged(int slot) noexcept
{
    return slot >= 0 && slot < survivable_mapping_slots && slots[slot].damaged.load(std::memory_order_acquire) != 0;
}

} // namespace base
