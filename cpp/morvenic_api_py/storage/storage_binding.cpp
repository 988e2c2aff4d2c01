// The `storage` submodule: readers and writers of any location the storage
// dispatch opens, and the size of the storage worker pool.
//
// Interpreter lock rule: every method that waits converts its arguments with
// the lock held, then waits inside with_lock_released, and converts the
// result only after the lock is back. Reads, writes and listings of a remote
// store can take long: they wait in slices that answer Ctrl-C (which cancels
// the request); only the opening of a reader or writer waits plainly.

#include "morvenic_api_py/storage/storage_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <pybind11/stl.h>

#include "async/bg_queue.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/object_to_array.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using reader_ptr = std::shared_ptr<storage::reader>;
using writer_ptr = std::shared_ptr<storage::writer>;

// The largest std::int32_t. read_range passes it with each get it issues.
constexpr std::int32_t read_priority = 2147483647;

// Prefers the "original_url" option and falls back to the provider's own URL. The options are held
// in a local first, so the iterator stays valid even if options() returns a temporary.
std::string original_path(const storage::provider_base& provider)
{
    auto options = provider.options();
    auto found = options.find("original_url");
    return found != options.end() ? found->second : provider.url();
}

// Gives an empty string when there is no token, so a caller cannot tell a missing token from an
// empty one.
std::string provider_token(const storage::provider_base& provider)
{
    auto options = provider.options();
    auto found = options.find("token");
    return found != options.end() ? found->second : std::string();
}

// Runs without the interpreter lock, so nothing here may touch a Python object. Throwing
// py::type_error is allowed: it is a plain C++ exception that pybind11 turns into a Python error
// once the lock is back.
template <typename Provider>
std::shared_ptr<Provider> open_provider(const std::string& url, const storage::credentials_map& creds)
{
    auto location = storage::split_versioned_url(url);
    std::shared_ptr<Provider> opened;
    // Decided at compile time, since the two open calls yield different pointer types and only the
    // matching branch would compile.
    if constexpr (std::is_same_v<Provider, storage::reader>) {
        opened = py_core::wait_blocking(storage::open_dataset_reader(location, creds));
    } else {
        opened = py_core::wait_blocking(storage::open_dataset_writer(location, creds));
    }
    if (!opened) {
        // The same wording pybind11 uses for a factory that returns null.
        throw py::type_error("pybind11::init(): factory function returned nullptr");
    }
    return opened;
}

// The constructor for both Python classes. Credentials and token are merged first, so the part
// that runs without the lock sees only C++ values.
template <typename Provider>
std::shared_ptr<Provider> construct(const std::string& url, const optional_creds& creds,
                                    const std::optional<std::string>& token)
{
    auto options = to_credentials(creds, token);
    return py_core::with_lock_released([&] { return open_provider<Provider>(url, options); });
}

// The pickled form is a pair of URL and options. Options that is_secret_option flags are left out,
// so an unpickled provider is opened without them.
py::tuple provider_state(const storage::provider_base& provider)
{
    return py::make_tuple(provider.url(), shareable_options(provider));
}

// The options of a pickled state: a dict of str to str (None values
// skipped), or None for none.
storage::credentials_map state_options(const py::handle items)
{
    storage::credentials_map options;
    if (items.is_none()) {
        return options;
    }
    // The cast raises if the state holds something other than a dict, and likewise for a key or
    // value that is not text.
    for (auto [key, value] : items.cast<py::dict>()) {
        if (value.is_none()) {
            continue;
        }
        options.insert_or_assign(key.cast<std::string>(), value.cast<std::string>());
    }
    return options;
}

// Unpickling opens the location anew, so it can wait and can fail like the constructor. The state
// is converted to C++ values before the lock is released; a tuple with fewer than two items raises
// here.
template <typename Provider>
std::shared_ptr<Provider> restore(const py::tuple& state)
{
    auto url = state[0].cast<std::string>();
    auto options = state_options(state[1]);
    return py_core::with_lock_released([&] { return open_provider<Provider>(url, options); });
}

// `get(path, start, end)`: [start, end) clipped to the object's size, an end
// of 0 meaning the object's end. Not every provider clips or reads "from
// start to the end" itself, so a ranged read learns the size first.
async::promise<base::read_buffer> read_range(const reader_ptr& reader, const std::string& path,
                                             std::optional<std::int64_t> start, std::optional<std::int64_t> end)
{
    const storage::fetch_options options{read_priority};
    const auto first = start.value_or(0);
    const auto last = end.value_or(0);
    // No limits given, or both zero, means the whole object, which saves the extra request for the
    // length.
    if (first == 0 && last == 0) {
        return reader->get(path, storage::whole_object, options);
    }
    // The lambda owns copies of the reader and path because it may run after read_range has
    // returned, as with get_async. It may also run on any thread, so it must not use Python
    // objects.
    return reader->length(path).then(
        [reader, path, first, last, options](std::int64_t size) {
            if (size < 0) {
                // No such object: the provider's own read reports it.
                return reader->get(path, storage::whole_object, options);
            }
            // With a size of 100: (20, 50) reads [20, 50), (20, none) reads [20, 100), (-5, 30)
            // reads [0, 30) and (90, 200) reads [90, 100). A negative end counts as the object's
            // end too.
            const auto stop = last <= 0 ? size : std::min(last, size);
            const auto from = std::clamp<std::int64_t>(first, 0, stop);
            // A start at or past the stop gives an empty buffer and no read: with size 100, (150,
            // none) clamps to 100 and 100, and (60, 40) to 40 and 40.
            if (from == stop) {
                return async::make_fulfilled_promise(base::read_buffer());
            }
            return reader->get(path, {from, stop}, options);
        },
        async::continuation_target::any_thread());
}

// Python's `MemoryBuffer` when the core submodule registered it.
bool memory_buffer_registered()
{
    // Looks in pybind11's type registry on each call, so the order in which the submodules are set
    // up does not matter. An unknown type yields null here, not an exception.
    return py::detail::get_type_info(typeid(base::read_buffer)) != nullptr;
}

// Has the shape make_future expects of a converter. It creates a Python object and so needs the
// interpreter lock.
py::object resource_meta_to_python(storage::resource_meta&& meta)
{
    return py::cast(std::move(meta));
}

// Members that Reader and Writer share. The pickle pair must stay matched: restore reads the tuple
// items in the order provider_state writes them.
template <typename Provider>
void add_common_members(py::class_<Provider, std::shared_ptr<Provider>>& cls)
{
    cls.def(py::init(&construct<Provider>), py::arg("url"), py::arg("creds") = py::none(),
            py::arg("token") = py::none())
        .def(py::pickle([](const Provider& self) { return provider_state(self); },
                        [](const py::tuple& state) { return restore<Provider>(state); }))
        .def_property_readonly("path", [](const Provider& self) { return self.url(); })
        .def_property_readonly("original_path", [](const Provider& self) { return original_path(self); })
        .def_property_readonly("token", [](const Provider& self) { return provider_token(self); });
}

void define_reader(py::module_& storage_module)
{
    py::class_<storage::reader, reader_ptr> cls(storage_module, "Reader");
    add_common_members(cls);
    cls.def(
           "subdir", [](storage::reader& self, const std::string& subpath) { return self.subpath(subpath); },
           py::arg("subpath"))
        .def(
            "length",
            [](storage::reader& self, const std::string& path) {
                // Capturing by reference is fine, as the wait ends before the lambda returns and
                // `path` is the caller's already converted string.
                return py_core::with_lock_released([&] { return py_core::wait_interruptible(self.length(path)); });
            },
            py::arg("path"))
        .def(
            "get",
            [](const reader_ptr& self, const std::string& path, std::optional<std::int64_t> start,
               std::optional<std::int64_t> end) {
                base::read_buffer bytes;
                bytes = py_core::with_lock_released(
                    [&] { return py_core::wait_interruptible(read_range(self, path, start, end)); });
                // Back under the lock here, as the result becomes a Python object.
                return buffer_to_python(std::move(bytes));
            },
            py::arg("path"), py::arg("start_bytes") = py::none(), py::arg("end_bytes") = py::none())
        .def(
            "get_async",
            [](const reader_ptr& self, const std::string& path, std::optional<std::int64_t> start,
               std::optional<std::int64_t> end) {
                async::promise<base::read_buffer> reading;
                // Only starts the read; nothing waits. The lock is still released, since starting
                // a request runs provider code that may take time or need other threads.
                reading = py_core::with_lock_released([&] { return read_range(self, path, start, end); });
                // The future gets the two converters: one for the bytes, one that turns a failure
                // into a Python error.
                return py_core::make_future<base::read_buffer>(std::move(reading), &buffer_to_python,
                                                               &to_runtime_error);
            },
            py::arg("path"), py::arg("start_bytes") = py::none(), py::arg("end_bytes") = py::none())
        .def(
            "list",
            [](storage::reader& self, const std::string& path) {
                storage::meta_list entries;
                // The full listing is collected before the first entry is converted, so memory
                // grows with its size. list_iter hands the reader to an iterator instead.
                entries = py_core::with_lock_released([&] { return py_core::wait_interruptible(self.list(path)); });
                py::list out;
                for (auto& entry : entries) {
                    // Entries are moved out, as the C++ list is dropped right after.
                    out.append(py::cast(std::move(entry)));
                }
                return out;
            },
            py::arg("path") = "")
        .def(
            "list_iter",
            [](const reader_ptr& self, const std::string& path) { return impl::make_list_iterator(self, path); },
            py::arg("path") = "")
        .def(
            "list_dirs",
            [](storage::reader& self, const std::string& path) {
                storage::dir_list names;
                names = py_core::with_lock_released([&] { return py_core::wait_interruptible(self.list_dirs(path)); });
                py::list out;
                for (auto& name : names) {
                    out.append(py::str(name));
                }
                return out;
            },
            py::arg("path") = "");
}

void define_writer(py::module_& storage_module)
{
    py::class_<storage::writer, writer_ptr> cls(storage_module, "Writer");
    add_common_members(cls);
    cls.def("get_reader", [](storage::writer& self) { return self.get_reader(); })
        .def(
            "subdir", [](storage::writer& self, const std::string& subpath) { return self.subpath(subpath); },
            py::arg("subpath"))
        .def(
            "set",
            [](storage::writer& self, const std::string& path, const py::bytes& content) {
                // Must come before the lock is released, because it reads a Python bytes object.
                auto data = py_core::bytes_to_memory_buffer(content);
                storage::resource_meta written;
                written = py_core::with_lock_released(
                    [&] { return py_core::wait_interruptible(self.put(path, std::move(data))); });
                return written;
            },
            py::arg("path"), py::arg("content"))
        .def(
            "set_async",
            [](storage::writer& self, const std::string& path, const py::bytes& content) {
                auto data = py_core::bytes_to_memory_buffer(content);
                async::promise<storage::resource_meta> writing;
                // Returns as soon as the write is started; success or failure is known only
                // through the future.
                writing = py_core::with_lock_released([&] { return self.put(path, std::move(data)); });
                return py_core::make_future<storage::resource_meta>(std::move(writing), &resource_meta_to_python,
                                                                    &to_runtime_error);
            },
            py::arg("path"), py::arg("content"))
        .def(
            "remove",
            [](storage::writer& self, const std::string& path) {
                py_core::with_lock_released([&] { py_core::wait_interruptible(self.remove(path)); });
            },
            py::arg("path"))
        .def(
            "remove_directory",
            [](storage::writer& self, const std::string& prefix) {
                // A call without argument passes an empty prefix on to remove_prefix; no check
                // stands in between.
                py_core::with_lock_released([&] { py_core::wait_interruptible(self.remove_prefix(prefix)); });
            },
            py::arg("prefix") = "");
}

// A pool without workers would leave every later storage operation waiting
// for ever: counts below one are refused.
void set_concurrency(std::int32_t num_threads)
{
    if (num_threads < 1) {
        throw py::value_error("num_threads must be at least 1, got " + std::to_string(num_threads));
    }
    auto pool = storage::storage_work_queue();
    // When the pool is not backed by a bg_queue, the call does nothing and raises no error.
    if (auto* workers = async::bg_queue::of(pool)) {
        workers->add_threads(num_threads);
    }
}

// Reports 0 when there is no pool, so 0 is a valid answer here although set_concurrency refuses
// it.
std::int32_t concurrency()
{
    auto pool = storage::storage_work_queue();
    return pool ? pool.thread_count() : 0;
}

} // namespace

// Credentials left out and an empty dict give the same result, an empty map.
storage::credentials_map to_credentials(const optional_creds& creds)
{
    storage::credentials_map out;
    if (creds) {
        out.insert(creds->begin(), creds->end());
    }
    return out;
}

// An explicit token wins over a "token" entry in the credentials: {"token": "a"} with token "b"
// gives "b". An empty string still counts as given and replaces the entry.
storage::credentials_map to_credentials(const optional_creds& creds, const std::optional<std::string>& token)
{
    auto out = to_credentials(creds);
    if (token) {
        out.insert_or_assign("token", *token);
    }
    return out;
}

// Needs the interpreter lock. The fallback to bytes copies the data, so the buffer may be freed on
// return.
py::object buffer_to_python(base::read_buffer buffer)
{
    if (memory_buffer_registered()) {
        return py::cast(std::move(buffer));
    }
    return py::bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Drops an option by its key alone; the value is not examined. provider_state relies on this for
// what goes into a pickle.
std::map<std::string, std::string> shareable_options(const storage::provider_base& provider)
{
    std::map<std::string, std::string> out;
    for (auto& [key, value] : provider.options()) {
        if (!storage::is_secret_option(key)) {
            out.emplace(key, value);
        }
    }
    return out;
}

// pybind11 writes a function's signature text when it is defined, using Python names only for
// classes registered by then. So classes that others mention are better defined first, and Reader
// comes before Writer.
void define_storage(py::module_& module)
{
    auto storage_module =
        module.def_submodule("storage", "Storage readers and writers - s3, gcs, azure, filesystem, etc.");
    storage_module.def("set_concurrency", &set_concurrency, py::arg("num_threads"));
    storage_module.def("concurrency", &concurrency);
    impl::define_listing(storage_module);
    define_reader(storage_module);
    define_writer(storage_module);
}

} // namespace morvenic_api_py
