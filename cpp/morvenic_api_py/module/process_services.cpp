#include "morvenic_api_py/module/process_services.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include "async/bg_queue.hpp"
#include "async/exit_stop.hpp"
#include "async/main_queue.hpp"
#include "async/timer_manager.hpp"
#include "base/allocator_arena.hpp"
#include "base/crypto_gate.hpp"
#include "base/exception.hpp"
#include "base/heap_choice.hpp"
#include "base/logger_child.hpp"
#include "base/logger_names.hpp"
#include "base/system_resources.hpp"
#include "base/terms_agreement.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "morvlog/operations/registration.hpp"
#include "storage/cache/filesystem_cache.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/cloud/azure_provider.hpp"
#include "storage/cloud/gcs_provider.hpp"
#include "storage/cloud/s3_writer.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace base {

namespace {

// The marks and the pools the services own. Touched only by the importing
// thread and the forking thread, one at a time.
struct services {
    bool up = false;
    bool storage_up = false;
    bool logger_up = false;
    async::queue general;
    async::queue storage_pool;
};

services& state()
{
    static auto* const instance = new services; // outlives every exit handler
    return *instance;
}

std::string error_text(const std::exception_ptr& error)
{
    return base::exception_text(error);
}

// The HTTP transport's global state, once per process.
void initialize_http_transport()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (const CURLcode code = curl_global_init(CURL_GLOBAL_ALL); code != CURLE_OK) {
            throw storage::curl_initialization_failed(static_cast<int>(code));
        }
    });
}

// The system allocator keeps small freed chunks in its fast bins without
// merging them and merges them all at the next large request of an arena.
// A commit frees a column's worth of short texts at once (hundreds of
// thousands of chunks), so the first query after it would pay tens of
// milliseconds for the commit's frees. Without fast bins every free merges
// its own chunk, and the per-thread caches still serve the hot sizes. Once
// per process, unless the environment tunes the allocator itself.
//
// Each thread that allocates gets an arena of its own up to the allocator's
// limit of 8 per core, and each arena reserves 64 MiB of address space: over
// the pools of a many-core machine that reserves gigabytes that the process
// never uses, and a process under an address-space limit fails its first
// large allocation. The arenas are limited to one per core of the machine,
// up to 8, as while the library loads (fewer under a memory limit; see
// `base::system_arena_count`), which the per-thread caches serve between;
// under a memory limit large blocks are mapped on their own. They follow the
// machine's cores, not the CPUs the process is let run on: the pools keep
// threads for several CPUs even on one, and pinned to 2 CPUs they shared 2
// arenas with the Python thread, whose own allocations then waited for an
// arena's lock (a loop over `batches(256)` took a fifth longer than with 8).
// Under a memory limit, blocks from this size on are mapped on their own and
// unmapped when freed. Left to itself the allocator raises the size after
// each large block freed, up to 32 MiB, and then serves the megabytes of a
// read's buffers from its heaps, which keep their address space once the
// blocks are freed: a dataset's index build and commit left 585 MiB of heaps
// behind under a 4 GB limit after the dataset was dropped. Smaller blocks
// (a query's groups and results) stay in the heaps, which reuse them.
constexpr int limited_mmap_threshold = 4 << 20;

void tune_system_allocator()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        const std::string_view set = tunables == nullptr ? std::string_view() : std::string_view(tunables);
        if (set.find("glibc.malloc.mxfast") == std::string_view::npos) {
            mallopt(M_MXFAST, 0);
        }
        if (set.find("glibc.malloc.arena_max") == std::string_view::npos &&
            std::getenv("MALLOC_ARENA_MAX") == nullptr) {
            mallopt(M_ARENA_MAX,
                    base::system_arena_count(::sysconf(_SC_NPROCESSORS_ONLN), base::system_memory_limited()));
        }
        if (base::system_memory_limited() && set.find("glibc.malloc.mmap_threshold") == std::string_view::npos &&
            std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
            mallopt(M_MMAP_THRESHOLD, limited_mmap_threshold);
        }
    });
}

// The threads of the general pool and of the storage pool.
int general_pool_threads()
{
    return std::max(4, cpu_count());
}

// Eight per CPU overlap the waits of blocking reads and requests. Under an
// address-space or data limit (or strict overcommit accounting) every
// thread's 8 MiB stack counts whole against it, touched or not: at eight per
// CPU the stacks of a 15-CPU machine took 960 MiB of a 4 GB limit before any
// data was read, and the rows the process then read found no room. Two per
// CPU still keep a read waiting on each CPU while another is served.
int storage_pool_threads()
{
    const int per_cpu = base::system_memory_limited() ? 2 : 8;
    return std::max(1, cpu_count()) * per_cpu;
}

// Every thread that allocates through mimalloc takes a heap segment of its
// own. Taken from the system one by one, each costs a reservation and two
// commits, calls that hold the address space's write lock and so stall the
// page faults of every other thread: the first queries of a process met
// dozens of them, as their tasks reached workers that had never run one.
// One arena with a segment for each thread of the pools below, reserved
// before they start, serves them without a reservation or a change of
// mapping. It is writable but not touched, so it uses no memory before a
// heap writes a page of it, and mimalloc may give back the pages it frees.
void reserve_thread_heaps()
{
    // The general and storage pools, and the main queue with the few
    // threads of its own the process starts.
    const auto threads = static_cast<std::size_t>(general_pool_threads() + storage_pool_threads() + 8);
    static_cast<void>(base::reserve_allocator_arena(threads));
}

} // namespace

void initialize_process_services(std::shared_ptr<logger_adapter> adapter)
{
    auto& s = state();
    if (s.up) {
        return;
    }
    tune_system_allocator();
    reserve_thread_heaps();
    // The interpreter may have initialised the cryptographic library (and its
    // teardown at exit) before this module was loaded.
    close_crypto_gate_at_exit();
    if (!s.logger_up) {
        logger_registry::add(std::move(adapter));
        s.logger_up = true;
    }
    // The parent of a fork keeps its pools and its main queue (see
    // `stop_process_services`).
    if (!s.general) {
        // Tasks that come one or a few at a time (the helpers that read a
        // loop's batches ahead of it) keep landing on the same workers: a
        // round-robin pick woke a different thread for each, whose caches
        // were cold and whose frees of the batches other workers had made
        // waited on those workers' allocator locks, which cost a loop over
        // four small columns about a tenth of its processor time. A burst
        // of tasks still spreads over every free worker.
        s.general = async::bg_queue(general_pool_threads(), false, async::bg_queue::placement::packed);
        s.general.set_error_handler([](std::exception_ptr error) {
            async::run_on_main([text = error_text(error)] {
                log_error(logger_names::async, "Unexpected error on background queue: {}", text);
            });
        });
    }
    async::set_general_bg_queue(s.general);
    // The first timer of a process is often set by its first query (the
    // loads an index search leaves for later): the thread that runs timers
    // starts here, with the pools, instead of on that query's path.
    try {
        async::timer_manager::start();
    } catch (const std::system_error& e) {
        log_warning(logger_names::async, "The timer thread did not start: {}", e.what());
    }
    if (!async::current_main_queue()) {
        async::main_queue main;
        main.set_error_handler([](std::exception_ptr error) {
            log_error(logger_names::root, "Unexpected error on main queue: {}", error_text(error));
        });
        async::set_current_main_queue(std::move(main));
    }
    // The storage platform, with the console prompt that answers the
    // platform's demand to agree to a dataset's terms.
    if (!s.storage_up) {
        s.storage_up = true;
        if (!s.storage_pool) {
            s.storage_pool = async::bg_queue(storage_pool_threads());
        }
        storage::set_storage_work_queue(s.storage_pool);
        base::set_terms_agreement_callback(
            [](const std::string& owner, const std::string& dataset, const std::vector<std::string>& terms) {
                return base::console_terms_prompt(owner, dataset, terms);
            });
        initialize_http_transport();
        storage::install_s3_provider();
        storage::install_azure_provider();
        storage::install_gcs_provider();
        // The read caches named by MORVENIC_REDIS_URL and MORVENIC_FS_CACHE_*.
        storage::configure_redis_cache_from_environment();
        storage::configure_fs_cache_from_environment();
    }
    // Commit files are read through the decoders of every operation class.
    morvenic::impl::register_operations();
    // The query source of this format's datasets, once per process and
    // before the module adds any other.
    morvenic_api::register_data_source();
    s.up = true;
}

void stop_process_services()
{
    // The pools, the main queue, the terms prompt and the detached promises
    // are left as they are: the other threads go on working through the
    // fork, and a task dropped, a promise cancelled or a service missing here
    // would end a read or a commit of theirs with no result (or never). The
    // child abandons all of it (`forget_queues_in_child`). The storage steps
    // (providers, read caches) run again after the fork.
    auto& s = state();
    s.storage_up = false;
    s.up = false;
}

void forget_queues_in_child() noexcept
{
    auto& s = state();
    // The parent's queues have no threads here; each keeps itself, with the
    // parent's tasks, for good. The next start of the services builds the
    // child's own.
    s.general = {};
    s.storage_pool = {};
    async::set_general_bg_queue({});
    async::set_current_main_queue({});
    async::forget_running_tasks_in_child();
    s.storage_up = false;
    s.up = false;
}

void forget_log_sinks_in_child() noexcept
{
    auto& s = state();
    if (s.logger_up) {
        s.logger_up = false;
        forget_log_sinks_of_parent();
    }
}

bool process_services_up()
{
    return state().up;
}

bool process_log_sink_up()
{
    return state().logger_up;
}

} // namespace base
