// Exceptions travel between threads inside promises and futures. libstdc++
// counts the references of an exception_ptr in its own (uninstrumented) code,
// so the thread sanitizer cannot see the ordering when the last reference is
// dropped on another thread than the one that read the exception, and reports
// a race on the exception's memory as it is freed. Only the frames that free
// an exception are exempted.
#if defined(__SANITIZE_THREAD__)
// The frees libstdc++ makes for an exception often show no frame of its own
// (the library keeps no frame pointers), so the suppressions below cannot
// name them; the sanitizer skips the allocation calls made from inside
// uninstrumented libraries instead. Every access this project's code makes
// is still checked. SIGBUS is left to the process: the guarded copies turn a
// file shortened under its mapping into an error, and the storage tests
// shorten files on purpose.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1:handle_sigbus=0";
}

extern "C" const char* __tsan_default_suppressions()
{
    return "race:std::__exception_ptr::exception_ptr::_M_release\n"
           // The destroying thunk of an exception made by
           // std::make_exception_ptr, which that release calls; the release
           // itself often shows as an unnamed frame of the library.
           "race:std::__exception_ptr::__dest_thunk\n"
           "race:__cxa_free_exception\n"
           "race:__cxa_end_catch\n"
           "race:std::runtime_error::~runtime_error\n"
           "race:std::logic_error::~logic_error\n"
           // libstdc++'s std::atomic<std::shared_ptr> reads the stored
           // pointer in load() under its lock bit but lets the bit go with a
           // relaxed subtraction, so nothing orders that read before the next
           // holder's write of the pointer. Only races with a
           // frame of that load are exempted; it calls no code of ours.
           "race:std::_Sp_atomic<*>::load\n"
           // DuckDB ships uninstrumented: the sanitizer cannot see its own
           // synchronisation and reports its internal hand-offs as races.
           "race:libduckdb.so\n"
           // ICU ships uninstrumented too: the data a word-break iterator is
           // made from is loaded once per process and published through its
           // own once-initialisation, which the sanitizer cannot follow.
           "race:libicuuc.so\n";
}
#endif

// Libraries that keep process-lifetime allocations on purpose: OpenSSL's
// one-time algorithm tables and the embedded interpreter's own state, which
// CPython never frees. And the C library's records of the thread-local
// destructors of a thread that still runs as the process exits: a record
// is freed when its thread ends, so one is reported only when the exit
// comes first (seen once, of three records, after a test had passed).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libcrypto.so\n"
           "leak:libpython3.11.so\n"
           "leak:__cxa_thread_atexit_impl\n";
}
#endif
