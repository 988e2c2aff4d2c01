#include "py_core/array_to_object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <emmintrin.h>
#include <pybind11/numpy.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/repeated_runs_array.hpp"
#include "nd/kinds/row_groups.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/text_stretch.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "py_core/impl/numpy_view.hpp"
#include "py_core/impl/plain_values.hpp"
#include "py_core/nd_array_wrapper.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

template <typename Convert>
py::list elements_to_list(const nd::array& a, Convert&& convert)
{
    py::list values;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        values.append(convert(*it));
    }
    return values;
}

// A text or bytes result as its alternative: one value, or a list of them.
template <typename Value>
array_object one_value_or_list(py::object value)
{
    if (py::isinstance<Value>(value)) {
        return py::reinterpret_steal<Value>(value.release());
    }
    return py::reinterpret_steal<py::list>(value.release());
}

// Whether numpy_view takes arrays of the dtype.
constexpr bool numpy_viewable(nd::dtype d) noexcept
{
    return nd::is_arithmetic(d) || nd::is_half_float(d);
}

array_object dense_to_alternative(const nd::array& dense)
{
    if (numpy_viewable(dense.dtype())) {
        return py::object(impl::numpy_view(dense));
    }
    switch (dense.dtype()) {
    case nd::dtype::str: return one_value_or_list<py::str>(impl::text_to_python(dense));
    case nd::dtype::object: return dense.value<nd::dict>(0);
    case nd::dtype::bytes: return one_value_or_list<py::bytes>(impl::bytes_to_python(dense));
    case nd::dtype::int128:
        if (dense.shape().empty()) {
            return impl::int128_scalar(dense);
        }
        return py::object(impl::int128_object_array(dense));
    default: break;
    }
    throw nd::unknown_dtype();
}

py::object dense_to_list(const nd::array& dense)
{
    if (numpy_viewable(dense.dtype())) {
        return impl::numpy_view(dense).attr("tolist")();
    }
    switch (dense.dtype()) {
    case nd::dtype::str: return impl::text_to_python(dense);
    case nd::dtype::object: return dict_to_python(dense.value<nd::dict>(0), true);
    case nd::dtype::bytes: return impl::bytes_to_python(dense);
    case nd::dtype::int128:
        if (dense.shape().empty()) {
            return impl::int128_scalar(dense);
        }
        return impl::int128_object_array(dense).attr("tolist")();
    default: break;
    }
    throw nd::unknown_dtype();
}

// Whether every one of the `n` bytes at `bytes` is ASCII: their high bits
// gathered in a vector register, four 16-byte loads a step, and a stretch
// shorter than a load looked at in words, so that a long run of stored
// texts is looked at in one pass with no byte loop but for the shortest.
bool all_ascii(const unsigned char* bytes, std::size_t n) noexcept
{
    if (n < 16) {
        std::uint64_t high = 0;
        if (n >= 8) {
            std::uint64_t front = 0;
            std::uint64_t back = 0;
            std::memcpy(&front, bytes, 8);
            std::memcpy(&back, bytes + n - 8, 8);
            high = front | back;
        } else if (n >= 4) {
            std::uint32_t front = 0;
            std::uint32_t back = 0;
            std::memcpy(&front, bytes, 4);
            std::memcpy(&back, bytes + n - 4, 4);
            high = front | back;
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                high |= bytes[i];
            }
        }
        return (high & 0x8080808080808080ULL) == 0;
    }
    const auto load = [bytes](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)); };
    __m128i high = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        high = _mm_or_si128(
            high, _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48))));
    }
    for (; i + 16 <= n; i += 16) {
        high = _mm_or_si128(high, load(i));
    }
    // The last 16 bytes, which may overlap those looked at already.
    if (i < n) {
        high = _mm_or_si128(high, load(n - 16));
    }
    return _mm_movemask_epi8(high) == 0;
}

// A str of ASCII bytes, copied as they are. A str made for at most 127 is
// compact ASCII: its characters follow its header. Short texts, most
// labels and words, are copied with two loads that may overlap rather than
// through a call.
inline __attribute__((always_inline)) PyObject* ascii_object(std::string_view text)
{
    const std::size_t n = text.size();
    PyObject* value = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (value == nullptr) {
        throw py::error_already_set();
    }
    auto* out = reinterpret_cast<unsigned char*>(reinterpret_cast<PyASCIIObject*>(value) + 1);
    const char* in = text.data();
    if (n >= 8 && n <= 16) {
        std::uint64_t front = 0;
        std::uint64_t back = 0;
        std::memcpy(&front, in, 8);
        std::memcpy(&back, in + n - 8, 8);
        std::memcpy(out, &front, 8);
        std::memcpy(out + n - 8, &back, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t front = 0;
        std::uint32_t back = 0;
        std::memcpy(&front, in, 4);
        std::memcpy(&back, in + n - 4, 4);
        std::memcpy(out, &front, 4);
        std::memcpy(out + n - 4, &back, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<unsigned char>(in[i]);
        }
    } else {
        std::memcpy(out, in, n);
    }
    return value;
}

// The end of the run of texts from `j` on that lie back to back in one
// stretch of bytes (each starting where the one before it ends), none of
// them missing, and no longer than `m`.
std::uint64_t end_of_adjacent_texts(const std::string_view* texts, const bool* missing, std::uint64_t j,
                                    std::uint64_t m) noexcept
{
    std::uint64_t k = j + 1;
    while (k < m && !missing[k] && texts[k].data() == texts[k - 1].data() + texts[k - 1].size()) {
        ++k;
    }
    return k;
}

// A str of stored UTF-8 bytes. Texts of ASCII bytes only, the usual labels
// and words, are copied into a new str as they are, without the decoder's
// pass; any other text is decoded, and bytes that are not UTF-8 raise as
// the decoder raises.
PyObject* text_object(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (all_ascii(bytes, n)) {
        return ascii_object(text);
    }
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(n), nullptr);
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return value;
}

// A list of texts, one per row, read in place (nd::text_stretch_of, else
// nd::text_rows) when the
// array's kinds allow it: a str per text, None per missing row, as the
// row-by-row conversion gives them. Nothing when a block cannot be read so.
std::optional<py::list> texts_in_place(const nd::array& a)
{
    if (a.dtype() != nd::dtype::str || a.ndim() == 0 || a.is_contiguous() || a.holder() == nullptr) {
        return std::nullopt;
    }
    const std::uint64_t n = a.size();
    constexpr std::uint64_t block = 256;
    // Storage that text_rows fills, left uninitialised: the views are made
    // there as they are written (a view's type lets bytes hold one), so that
    // no batch clears 4 KiB of views first.
    alignas(std::string_view) std::byte view_bytes[block * sizeof(std::string_view)];
    auto* const texts = std::launder(reinterpret_cast<std::string_view*>(view_bytes));
    bool missing[block];
    py::list values(static_cast<py::ssize_t>(n));
    for (std::uint64_t k = 0; k < n; k += block) {
        const std::uint64_t m = std::min(block, n - k);
        PyObject** const items = reinterpret_cast<PyListObject*>(values.ptr())->ob_item + k;
        // The usual block of a stored column: every text present and stored
        // back to back, taken straight from the stored offsets, with no view
        // made per text; all of ASCII bytes, each is copied as it is.
        if (nd::text_stretch stretch; nd::text_stretch_of(a, k, m, stretch)) {
            const std::uint32_t* const at = stretch.offsets;
            const std::uint64_t bytes = at == nullptr ? m * stretch.step : at[m] - at[0];
            if (all_ascii(reinterpret_cast<const unsigned char*>(stretch.start), bytes)) {
                if (at == nullptr) {
                    for (std::uint64_t j = 0; j < m; ++j) {
                        items[j] = ascii_object(std::string_view(stretch.start + j * stretch.step, stretch.step));
                    }
                } else {
                    for (std::uint64_t j = 0; j < m; ++j) {
                        items[j] = ascii_object(std::string_view(stretch.start + (at[j] - at[0]), at[j + 1] - at[j]));
                    }
                }
                continue;
            }
        }
        if (!nd::text_rows(a, k, m, texts, missing)) {
            return std::nullopt;
        }
        // The usual block: every text present and stored back to back, all
        // of ASCII bytes, looked at as one stretch; each is then copied as
        // it is, with no look per text. The list's slots are written
        // directly: they are null until then, so a str that cannot be made
        // leaves a list that frees only what it holds.
        if (m > 1 && !missing[0] && end_of_adjacent_texts(texts, missing, 0, m) == m) {
            const auto* first = reinterpret_cast<const unsigned char*>(texts[0].data());
            const auto* last = texts[m - 1].data() + texts[m - 1].size();
            if (all_ascii(first, static_cast<std::size_t>(last - texts[0].data()))) {
                for (std::uint64_t j = 0; j < m; ++j) {
                    items[j] = ascii_object(texts[j]);
                }
                continue;
            }
        }
        // Texts stored back to back are looked at once for bytes beyond
        // ASCII, as one stretch; a run of ASCII texts is then copied text
        // by text, and any other text is made as text_object makes it.
        std::uint64_t run_end = 0;
        bool run_ascii = false;
        for (std::uint64_t j = 0; j < m; ++j) {
            PyObject* value = nullptr;
            if (missing[j]) {
                value = Py_None;
                Py_INCREF(value);
            } else {
                if (j >= run_end) {
                    run_end = end_of_adjacent_texts(texts, missing, j, m);
                    const auto* first = reinterpret_cast<const unsigned char*>(texts[j].data());
                    const auto* last = texts[run_end - 1].data() + texts[run_end - 1].size();
                    run_ascii = run_end - j > 1 && all_ascii(first, static_cast<std::size_t>(last - texts[j].data()));
                }
                value = run_ascii ? ascii_object(texts[j]) : text_object(texts[j]);
            }
            PyList_SET_ITEM(values.ptr(), static_cast<py::ssize_t>(k + j), value);
        }
    }
    return values;
}

// A list per group of the texts of an array of groups of one block of texts
// (nd::groups_of_rows), the lists texts_in_place gives for each group: the
// block's rows are read in place a window at a time instead of through one
// array per group, and a text equal to the one before it in its group
// shares that one's str. Nothing when the block cannot be read so.
std::optional<py::list> grouped_texts_in_place(const nd::array& a)
{
    if (a.dtype() != nd::dtype::str || a.ndim() == 0 || a.holder() == nullptr) {
        return std::nullopt;
    }
    const auto groups = nd::groups_of_rows(a);
    if (!groups || groups->block.dtype() != nd::dtype::str) {
        return std::nullopt;
    }
    const std::size_t n = groups->first.size();
    const std::uint64_t block_rows = groups->block.ndim() == 0 ? 0 : groups->block.size();
    // Every group's rows, read in windows of consecutive block rows.
    constexpr std::uint64_t window = std::uint64_t{1} << 18;
    std::vector<std::string_view> texts;
    std::vector<char> missing;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    py::list values(static_cast<py::ssize_t>(n));
    for (std::size_t g = 0; g < n; ++g) {
        const std::uint64_t first = groups->first[g];
        const std::uint64_t count = groups->count[g];
        py::list group(static_cast<py::ssize_t>(count));
        PyObject* previous = nullptr;
        std::string_view previous_text;
        for (std::uint64_t j = 0; j < count; ++j) {
            const std::uint64_t row = first + j;
            if (row < start || row >= end) {
                if (row >= block_rows) {
                    return std::nullopt;
                }
                const std::uint64_t rows = std::min(std::max(window, count - j), block_rows - row);
                start = row;
                end = row + rows;
                texts.resize(rows);
                missing.resize(rows);
                if (!nd::text_rows(groups->block, start, rows, texts.data(), reinterpret_cast<bool*>(missing.data()))) {
                    return std::nullopt;
                }
            }
            const std::uint64_t k = row - start;
            PyObject* value = nullptr;
            if (missing[k] != 0) {
                value = Py_None;
                Py_INCREF(value);
            } else if (previous != nullptr && texts[k] == previous_text) {
                value = previous;
                Py_INCREF(value);
            } else {
                value = text_object(texts[k]);
                previous = value;
                previous_text = texts[k];
            }
            PyList_SET_ITEM(group.ptr(), static_cast<py::ssize_t>(j), value);
        }
        PyList_SET_ITEM(values.ptr(), static_cast<py::ssize_t>(g), group.release().ptr());
    }
    return values;
}

// A list per group of an array of groups of one block of fixed-shape
// numbers (nd::groups_of_rows): one numpy array over the whole block, and
// each group a slice of it, as the group's own conversion would give it
// (the same dtype, shape and values, read-only), instead of one array and
// one conversion per group. Nothing when the block is not of that form.
std::optional<py::list> grouped_numbers_in_place(const nd::array& a)
{
    if (!numpy_viewable(a.dtype()) || a.ndim() == 0 || a.holder() == nullptr) {
        return std::nullopt;
    }
    const auto groups = nd::groups_of_rows(a);
    if (!groups || groups->block.is_null() || groups->block.is_dynamic() || groups->block.ndim() == 0 ||
        groups->block.dtype() != a.dtype()) {
        return std::nullopt;
    }
    auto [dense, evaluated] = nd::try_eval(groups->block);
    if (!evaluated || dense.ndim() == 0 || dense.dtype() != a.dtype()) {
        return std::nullopt;
    }
    const auto rows = static_cast<std::uint64_t>(dense.shape()[0]);
    const std::size_t n = groups->first.size();
    // Groups all of one size evaluate to one dense array of one more
    // dimension, as the general conversion gives them.
    bool sizes_differ = false;
    for (std::size_t g = 0; g < n; ++g) {
        if (groups->first[g] > rows || groups->count[g] > rows - groups->first[g]) {
            return std::nullopt;
        }
        sizes_differ = sizes_differ || groups->count[g] != groups->count[0];
    }
    if (!sizes_differ) {
        return std::nullopt;
    }
    const py::array whole = impl::numpy_view(dense);
    py::list values(static_cast<py::ssize_t>(n));
    for (std::size_t g = 0; g < n; ++g) {
        const auto first = static_cast<py::ssize_t>(groups->first[g]);
        PyObject* part = PySequence_GetSlice(whole.ptr(), first, first + static_cast<py::ssize_t>(groups->count[g]));
        if (part == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(values.ptr(), static_cast<py::ssize_t>(g), part);
    }
    return values;
}

// The runs of an array of runs of one value each (the key column of a
// grouped result), or null when `a` is not of that kind.
const nd::impl::repeated_runs_array* repeated_runs_of(const nd::array& a)
{
    using runs_holder = nd::array::concrete_holder_<nd::impl::repeated_runs_array>;
    const nd::array::holder_* h = a.holder();
    if (h == nullptr || typeid(*h) != typeid(runs_holder)) {
        return nullptr;
    }
    return &static_cast<const runs_holder&>(*h).impl();
}

// The slot arrays of lists about to be made, from the allocator a list's
// own slots come from (the list frees them), freed here unless taken.
class list_slots {
public:
    explicit list_slots(std::size_t lists)
    {
        slots_.reserve(lists);
        sizes_.reserve(lists);
    }
    list_slots(const list_slots&) = delete;
    list_slots& operator=(const list_slots&) = delete;
    ~list_slots()
    {
        for (PyObject** slots : slots_) {
            PyMem_Free(slots);
        }
    }

    // `count` uninitialised slots, or null for none.
    PyObject** add(py::ssize_t count)
    {
        PyObject** slots = nullptr;
        if (count > 0) {
            // PyMem_Malloc refuses sizes past PY_SSIZE_T_MAX, as a list does.
            if (static_cast<std::size_t>(count) <= static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
                slots = static_cast<PyObject**>(PyMem_Malloc(static_cast<std::size_t>(count) * sizeof(PyObject*)));
            }
            if (slots == nullptr) {
                PyErr_NoMemory();
                throw py::error_already_set();
            }
        }
        slots_.push_back(slots);
        sizes_.push_back(slots == nullptr ? 0 : static_cast<std::size_t>(count) * sizeof(PyObject*));
        bytes_ += sizes_.back();
        return slots;
    }

    // Fresh memory faults in one page at a time as the slots are first
    // written, which in a virtual machine costs more than writing the page.
    // When the slot arrays lie close together (consecutive blocks of the
    // heap, as a burst of allocations usually gives them), their pages are
    // faulted in by one call instead. Nothing is written by it; if the
    // kernel declines, the writes fault the pages in as usual.
    void prefault() const
    {
#ifdef MADV_POPULATE_WRITE
        constexpr std::size_t worth = std::size_t{1} << 16;
        const std::size_t bytes = bytes_;
        if (bytes < worth) {
            return;
        }
        std::uintptr_t low = UINTPTR_MAX;
        std::uintptr_t high = 0;
        for (std::size_t g = 0; g < slots_.size(); ++g) {
            if (slots_[g] != nullptr) {
                const auto at = reinterpret_cast<std::uintptr_t>(slots_[g]);
                low = std::min(low, at);
                high = std::max(high, at + sizes_[g]);
            }
        }
        if (low >= high || high - low > 2 * bytes) {
            return;
        }
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        if (page == 0 || (page & (page - 1)) != 0) {
            return;
        }
        low &= ~(page - 1);
        high = (high + page - 1) & ~(page - 1);
        // Blocks reused from memory the heap kept are in place already, and
        // faulting them in again would only walk their pages: the call is
        // made when some pages are missing.
        std::vector<unsigned char> present((high - low) / page);
        if (mincore(reinterpret_cast<void*>(low), high - low, present.data()) == 0 &&
            std::all_of(present.begin(), present.end(), [](unsigned char p) { return (p & 1) != 0; })) {
            return;
        }
        static_cast<void>(madvise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE));
#endif
    }

    // A list of `count` items over slot array g, which the list now owns;
    // the caller writes every item before anything else can fail.
    PyObject* take(std::size_t g, py::ssize_t count)
    {
        PyObject* list = PyList_New(0);
        if (list == nullptr) {
            throw py::error_already_set();
        }
        if (count > 0) {
            auto* object = reinterpret_cast<PyListObject*>(list);
            object->ob_item = slots_[g];
            object->allocated = count;
            Py_SET_SIZE(object, count);
            slots_[g] = nullptr;
        }
        return list;
    }

private:
    std::vector<PyObject**> slots_;
    std::vector<std::size_t> sizes_;
    std::size_t bytes_ = 0;
};

// Runs of one text each: a list per run holding one str (or None for a
// missing value) as often as the run is long, the values the run's own
// conversion gives, with no work per row but a reference.
std::optional<py::list> repeated_texts(const nd::impl::repeated_runs_array& runs)
{
    const std::size_t n = runs.count();
    std::vector<nd::array> held(n);
    std::vector<std::string_view> texts(n);
    std::vector<char> missing(n);
    std::vector<py::ssize_t> lengths(n);
    for (std::size_t g = 0; g < n; ++g) {
        lengths[g] = static_cast<py::ssize_t>(runs.length(g));
        if (lengths[g] < 0) {
            return std::nullopt;
        }
        held[g] = runs.values()[runs.run(g)];
        const nd::array& value = held[g];
        if (value.is_null() || value.is_null_value()) {
            missing[g] = 1;
        } else if (value.dtype() != nd::dtype::str || !value.is_contiguous()) {
            return std::nullopt;
        } else {
            const auto bytes = value.data();
            texts[g] = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    // Every group's slots at once, so that their pages can be faulted in
    // together, and none zeroed first: each is written once below.
    list_slots slots(n);
    for (std::size_t g = 0; g < n; ++g) {
        slots.add(lengths[g]);
    }
    slots.prefault();
    py::list values(static_cast<py::ssize_t>(n));
    for (std::size_t g = 0; g < n; ++g) {
        PyObject* value = Py_None;
        if (missing[g] == 0) {
            value = text_object(texts[g]);
        } else {
            Py_INCREF(value);
        }
        const py::object owned = py::reinterpret_steal<py::object>(value);
        const py::ssize_t count = lengths[g];
        PyObject* group = slots.take(g, count);
        PyObject** items = reinterpret_cast<PyListObject*>(group)->ob_item;
        std::fill_n(items, count, value);
        // One reference per slot, taken at once.
        Py_SET_REFCNT(value, Py_REFCNT(value) + count);
        PyList_SET_ITEM(values.ptr(), static_cast<py::ssize_t>(g), group);
    }
    return values;
}

// `count` copies of a value of sizeof(T) bytes at `out`, written by one
// string store: the processor writes a long run a cache line at a time
// without first reading the lines from memory, as fast as vector stores
// into lines a cache holds and faster into lines none holds, with no
// choice to make between them.
template <typename T>
void store_repeated(std::uint8_t* out, const std::uint8_t* value, std::size_t count) noexcept
{
    T v;
    std::memcpy(&v, value, sizeof(T));
    void* at = out;
    if constexpr (sizeof(T) == 1) {
        asm volatile("rep stosb" : "+D"(at), "+c"(count) : "a"(v) : "memory");
    } else if constexpr (sizeof(T) == 2) {
        asm volatile("rep stosw" : "+D"(at), "+c"(count) : "a"(v) : "memory");
    } else if constexpr (sizeof(T) == 4) {
        asm volatile("rep stosl" : "+D"(at), "+c"(count) : "a"(v) : "memory");
    } else {
        static_assert(sizeof(T) == 8, "values of 1, 2, 4 or 8 bytes");
        asm volatile("rep stosq" : "+D"(at), "+c"(count) : "a"(v) : "memory");
    }
}

// Writes every run into `out`, run after run: `lengths[g]` copies of the
// value at `values[g]`, `width` bytes each.
template <typename T>
void store_runs(std::uint8_t* out, std::span<const std::uint8_t* const> values, std::span<const py::ssize_t> lengths)
{
    for (std::size_t g = 0; g < values.size(); ++g) {
        const auto count = static_cast<std::size_t>(lengths[g]);
        store_repeated<T>(out, values[g], count);
        out += count * sizeof(T);
    }
}

// Runs of one number each: one dense block holding every run's value
// repeated over its rows, each run a read-only row-major numpy slice of it;
// runs all of one length are one array of one more dimension, as the general
// conversion gives them. No source row is read, and no array is made per run
// but its numpy slice.
std::optional<py::object> repeated_numbers(const nd::impl::repeated_runs_array& runs, nd::dtype d)
{
    const nd::array& keys = runs.values();
    if (!numpy_viewable(d) || keys.dtype() != d || !keys.is_contiguous()) {
        return std::nullopt;
    }
    const std::size_t width = nd::dtype_size(d);
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        return std::nullopt;
    }
    const auto bytes = keys.data();
    const std::size_t n = runs.count();
    if (n == 0) {
        return std::nullopt;
    }
    std::vector<const std::uint8_t*> values(n);
    std::vector<py::ssize_t> lengths(n);
    std::size_t rows = 0;
    bool lengths_differ = false;
    for (std::size_t g = 0; g < n; ++g) {
        const std::size_t run = runs.run(g);
        lengths[g] = static_cast<py::ssize_t>(runs.length(g));
        if (lengths[g] < 0 || (run + 1) * width > bytes.size()) {
            return std::nullopt;
        }
        values[g] = bytes.data() + run * width;
        rows += static_cast<std::size_t>(lengths[g]);
        lengths_differ = lengths_differ || lengths[g] != lengths[0];
    }
    // The block comes from the module's own allocator, whose freed blocks
    // are reused, so a fresh read does not fault in new pages for every row.
    icm::vector<std::uint8_t> block(rows * width, boost::container::default_init);
    switch (width) {
    case 1: store_runs<std::uint8_t>(block.data(), values, lengths); break;
    case 2: store_runs<std::uint16_t>(block.data(), values, lengths); break;
    case 4: store_runs<std::uint32_t>(block.data(), values, lengths); break;
    default: store_runs<std::uint64_t>(block.data(), values, lengths); break;
    }
    const bool one_length = !lengths_differ && n > 0;
    const icm::shape shape =
        one_length ? icm::shape{static_cast<std::int64_t>(n), lengths[0]} : icm::shape{static_cast<std::int64_t>(rows)};
    const py::array whole = impl::numpy_view(nd::adapt_buffer(base::read_buffer::adopt(std::move(block)), shape, d));
    if (one_length) {
        return py::object(whole);
    }
    // Each run a view of its rows of the block made by numpy's constructor,
    // as whole[first:first + length] makes it (the element type, read-only,
    // the block's array as base) without a slice object and its parsing.
    auto& api = py::detail::npy_api::get();
    auto* descr = py::detail::array_proxy(whole.ptr())->descr;
    auto* data = py::detail::array_proxy(whole.ptr())->data;
    auto step = static_cast<Py_intptr_t>(width);
    py::list parts(static_cast<py::ssize_t>(n));
    std::size_t first = 0;
    for (std::size_t g = 0; g < n; ++g) {
        auto length = static_cast<Py_intptr_t>(lengths[g]);
        Py_INCREF(descr);
        auto part = py::reinterpret_steal<py::object>(
            api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, &length, &step, data + first * width, 0, nullptr));
        if (!part) {
            throw py::error_already_set();
        }
        Py_INCREF(whole.ptr());
        if (api.PyArray_SetBaseObject_(part.ptr(), whole.ptr()) != 0) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(parts.ptr(), static_cast<py::ssize_t>(g), part.release().ptr());
        first += static_cast<std::size_t>(lengths[g]);
    }
    return py::object(std::move(parts));
}

// An object array without elements (a sequence row of no dictionaries) has
// no dictionary at element 0 to stand for it: it is an empty list.
bool holds_no_dictionaries(const nd::array& dense)
{
    return dense.dtype() == nd::dtype::object && dense.ndim() > 0 && dense.size() == 0;
}

py::object dict_object(nd::dict&& d)
{
    // The `Dict` class is registered with the module's `core` submodule;
    // until it is, a dictionary reaches Python as a plain dict.
    if (py::detail::get_type_info(typeid(nd::dict)) != nullptr) {
        return py::cast(std::move(d));
    }
    return dict_to_python(d, false);
}

} // namespace

array_object array_to_alternative(const nd::array& a)
{
    if (a.is_null_value()) {
        return py::none();
    }
    if (a.is_null()) {
        return py::list();
    }
    // A dense array of numbers (every column of fixed-shape rows of a batch)
    // is of none of the forms below and is its own evaluation: straight to
    // numpy.
    if (views_in_place(a)) {
        return py::object(impl::numpy_view(a));
    }
    if (const auto* runs = repeated_runs_of(a)) {
        if (a.dtype() == nd::dtype::str) {
            if (auto texts = repeated_texts(*runs)) {
                return std::move(*texts);
            }
        } else if (auto numbers = repeated_numbers(*runs, a.dtype())) {
            return std::move(*numbers);
        }
    }
    if (auto texts = texts_in_place(a)) {
        return std::move(*texts);
    }
    if (auto groups = grouped_texts_in_place(a)) {
        return std::move(*groups);
    }
    if (auto groups = grouped_numbers_in_place(a)) {
        return std::move(*groups);
    }
    // A dense array is handed back by eval as it is. Elements of differing
    // shapes cannot form one dense array: they become a list instead.
    auto [dense, evaluated] = nd::try_eval(a);
    if (!evaluated || holds_no_dictionaries(dense)) {
        return elements_to_list(a, [](const nd::array& e) { return array_to_object(e); });
    }
    return dense_to_alternative(dense);
}

py::object alternative_to_python(array_object&& value)
{
    return std::visit(
        [](auto&& alternative) -> py::object {
            using alternative_type = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<alternative_type, nd::dict>) {
                return dict_object(std::move(alternative));
            } else if constexpr (std::is_same_v<alternative_type, std::shared_ptr<nd_array_wrapper>>) {
                return py::cast(std::move(alternative));
            } else {
                return std::move(alternative);
            }
        },
        std::move(value));
}

py::object array_to_object(const nd::array& a)
{
    return alternative_to_python(array_to_alternative(a));
}

bool views_in_place(const nd::array& a) noexcept
{
    return !a.is_null_value() && !a.is_null() && a.is_contiguous() && numpy_viewable(a.dtype());
}

py::object view_in_place(const nd::array& a, py::handle base)
{
    return impl::numpy_view(a, base);
}

py::object array_to_list(const nd::array& a)
{
    if (a.is_null_value()) {
        return py::none();
    }
    if (a.is_null()) {
        return py::list();
    }
    auto [dense, evaluated] = nd::try_eval(a);
    if (!evaluated || holds_no_dictionaries(dense)) {
        return elements_to_list(a, [](const nd::array& e) { return array_to_list(e); });
    }
    return dense_to_list(dense);
}

py::object to_python(const nd::array& a, bool as_list)
{
    if (a.dtype() == nd::dtype::object) {
        if (a.is_null_value()) {
            return py::none();
        }
        if (a.ndim() > 0) {
            return elements_to_list(a, [as_list](const nd::array& e) { return to_python(e, as_list); });
        }
        return dict_to_python(a.value<nd::dict>(0), as_list);
    }
    return as_list ? array_to_list(a) : array_to_object(a);
}

py::dict dict_to_python(const nd::dict& d, bool as_list)
{
    py::dict result;
    for (const auto& key : d.keys()) {
        result[py::str(key)] = to_python(d.at(key), as_list);
    }
    return result;
}

py::dict named_arrays_to_python(const std::vector<std::pair<std::string, nd::array>>& columns)
{
    py::dict result;
    for (const auto& [name, value] : columns) {
        result[py::str(name)] = array_to_object(value);
    }
    return result;
}

} // namespace py_core
