// Evaluates `a + b`, `a * 2.5` and `a > b` over 10,000,000 float32 and int64
// elements with the array kernels, next to a plain C++ loop that computes the
// same result dtype over the same data in the same run, and numpy doing the
// same in /usr/bin/python3 (timed there with the same best-of-runs rule).
// Prints elements per second and the ratios to both baselines.
//
// Every run writes a new 10,000,000-element result, as numpy does, so the
// page faults of that fresh memory weigh on both the kernel and the loop;
// numpy asks the kernel for huge pages for large arrays and pays far fewer.
// MIMALLOC_LARGE_OS_PAGES=1 in the environment shows the figures with huge
// pages on our side too.
//
//   build/bench/bench_kernels [elements] [runs]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "icm/vector.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Keeps a result observable so that no loop is optimised away. Each loop
// keeps its previous output alive while it makes the next, as the kernel
// runs keep their previous result, so both pay the same allocations.
volatile double sink = 0;

double seconds_of(const std::function<void()>& f)
{
    const auto start = clock_type::now();
    f();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The best of `runs` timings of the kernel and of the loop, in seconds: the
// least disturbed ones. The two alternate, so that both meet the same load
// of a shared machine.
std::pair<double, double> best_of(int runs, const std::function<void()>& kernel, const std::function<void()>& loop)
{
    double best_kernel = 1e300;
    double best_loop = 1e300;
    for (int r = 0; r < runs; ++r) {
        best_kernel = std::min(best_kernel, seconds_of(kernel));
        best_loop = std::min(best_loop, seconds_of(loop));
    }
    return {best_kernel, best_loop};
}

// The same values as the numpy side: a = (k % 1000) / 2 - 100, b = (7k % 1000) / 4.
template <typename T>
icm::vector<T> operand(std::size_t n, bool second)
{
    icm::vector<T> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double x = second ? static_cast<double>((7 * k) % 1000) / 4 : static_cast<double>(k % 1000) / 2 - 100;
        v[k] = static_cast<T>(x);
    }
    return v;
}

template <typename R>
void consume(const R* data, std::size_t n)
{
    sink = sink + static_cast<double>(data[0]) + static_cast<double>(data[n / 2]) + static_cast<double>(data[n - 1]);
}

void consume(const nd::array& result)
{
    const auto bytes = result.data();
    sink = sink + static_cast<double>(bytes[0]) + static_cast<double>(bytes[bytes.size() - 1]);
}

// Times numpy on the same operations; a map from "dtype|operation" to seconds.
std::map<std::string, double> numpy_timings(std::size_t n, int runs)
{
    const std::string script =
        "import time, numpy as np\n"
        "n, runs = " +
        std::to_string(n) + ", " + std::to_string(runs) +
        "\n"
        "k = np.arange(n, dtype=np.int64)\n"
        "for name in (\"float32\", \"int64\"):\n"
        "    t = np.dtype(name)\n"
        "    a = ((k % 1000) / 2 - 100).astype(t)\n"
        "    b = ((7 * k % 1000) / 4).astype(t)\n"
        "    for op, f in ((\"a + b\", lambda: a + b), (\"a * 2.5\", lambda: a * 2.5),\n"
        "                  (\"a > b\", lambda: a > b)):\n"
        "        best = 1e300\n"
        "        for _ in range(runs):\n"
        "            s = time.perf_counter(); r = f(); best = min(best, time.perf_counter() - s)\n"
        "        print(f\"{name}|{op}|{best}|{r.dtype}\")\n";
    std::string command = "/usr/bin/python3 -c '" + script + "' 2>/dev/null";
    std::map<std::string, double> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const std::string text(line);
        const auto first = text.find('|');
        const auto second = text.find('|', first + 1);
        const auto third = text.find('|', second + 1);
        if (first == std::string::npos || second == std::string::npos || third == std::string::npos) {
            continue;
        }
        out[text.substr(0, second)] = std::atof(text.substr(second + 1, third - second - 1).c_str());
    }
    pclose(pipe);
    return out;
}

void report(const char* dtype, const char* op, const nd::array& sample, std::size_t n, double kernel, double loop,
            const std::map<std::string, double>& numpy)
{
    const auto it = numpy.find(std::string(dtype) + "|" + op);
    const double np_seconds = it == numpy.end() ? 0 : it->second;
    const double elements = static_cast<double>(n);
    std::printf("%-8s %-8s -> %-8s kernel %8.1f M/s  loop %8.1f M/s  numpy %8.1f M/s   kernel/loop %5.2f  "
                "kernel/numpy %5.2f\n",
                dtype, op, std::string(nd::dtype_name(sample.dtype())).c_str(), elements / kernel / 1e6,
                elements / loop / 1e6, np_seconds > 0 ? elements / np_seconds / 1e6 : 0.0, loop / kernel,
                np_seconds > 0 ? np_seconds / kernel : 0.0);
}

template <typename T>
void run(const char* name, std::size_t n, int runs, const std::map<std::string, double>& numpy)
{
    icm::vector<T> x = operand<T>(n, false);
    icm::vector<T> y = operand<T>(n, true);
    const T* __restrict xa = x.data();
    const T* __restrict ya = y.data();
    const nd::array a =
        nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(x), icm::shape{static_cast<std::int64_t>(n)});
    const nd::array b =
        nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(y), icm::shape{static_cast<std::int64_t>(n)});

    // a + b: the result keeps the element type.
    {
        nd::array sample;
        icm::vector<T> kept;
        const auto [kernel, loop] = best_of(
            runs,
            [&] {
                sample = nd::eval(nd::add(a, b));
                consume(sample);
            },
            [&] {
                icm::vector<T> out(n, boost::container::default_init);
                T* __restrict z = out.data();
                for (std::size_t k = 0; k < n; ++k) {
                    z[k] = static_cast<T>(xa[k] + ya[k]);
                }
                consume(z, n);
                kept = std::move(out);
            });
        report(name, "a + b", sample, n, kernel, loop, numpy);
    }
    // a * 2.5: the loop computes in the kernel's result dtype.
    {
        nd::array sample = nd::eval(nd::multiply(a, nd::array(2.5)));
        double kernel = 0;
        double loop = 0;
        nd::visit_dtype(sample.dtype(), [&](auto tag) {
            using R = typename decltype(tag)::type;
            if constexpr (std::is_arithmetic_v<R> && !std::is_same_v<R, bool>) {
                icm::vector<R> kept;
                std::tie(kernel, loop) = best_of(
                    runs,
                    [&] {
                        sample = nd::eval(nd::multiply(a, nd::array(2.5)));
                        consume(sample);
                    },
                    [&] {
                        icm::vector<R> out(n, boost::container::default_init);
                        R* __restrict z = out.data();
                        for (std::size_t k = 0; k < n; ++k) {
                            z[k] = static_cast<R>(static_cast<R>(xa[k]) * static_cast<R>(2.5));
                        }
                        consume(z, n);
                        kept = std::move(out);
                    });
            }
        });
        report(name, "a * 2.5", sample, n, kernel, loop, numpy);
    }
    // a > b: one bool byte per element.
    {
        nd::array sample;
        icm::vector<bool> kept;
        const auto [kernel, loop] = best_of(
            runs,
            [&] {
                sample = nd::eval(nd::greater(a, b));
                consume(sample);
            },
            [&] {
                icm::vector<bool> out(n, boost::container::default_init);
                bool* __restrict z = out.data();
                for (std::size_t k = 0; k < n; ++k) {
                    z[k] = xa[k] > ya[k];
                }
                consume(z, n);
                kept = std::move(out);
            });
        report(name, "a > b", sample, n, kernel, loop, numpy);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 10'000'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (n == 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [elements > 0] [runs > 0]\n", argv[0]);
        return 2;
    }
    std::printf("%zu elements, best of %d runs; numpy from /usr/bin/python3\n", n, runs);
    const auto numpy = numpy_timings(n, runs);
    if (numpy.empty()) {
        std::printf("(numpy timings unavailable)\n");
    }
    run<float>("float32", n, runs, numpy);
    run<std::int64_t>("int64", n, runs, numpy);
    return 0;
}
