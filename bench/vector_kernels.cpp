// Throughput of the vector scoring kernels next to plain loops over the same
// data in the same run: one query against many stored vectors or codes, as a
// vector index scans them. Prints elements per second and the ratio.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "distance/distance_kernels.hpp"
#include "nd/reductions/vector_kernels.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// The best of several runs, in seconds; `sink` keeps the work observable.
template <typename F>
double best_seconds(F&& f, double& sink)
{
    // Far longer than a real run, so the first timing replaces it.
    double best = 1e30;
    for (int run = 0; run < 7; ++run) {
        const auto start = clock_type::now();
        // The call is inside the timed span and its result goes into the running sum, so the
        // compiler cannot drop the scan as unused work.
        sink += f();
        const std::chrono::duration<double> took = clock_type::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Both times cover the same number of elements, so the ratio is plain time over kernel time and a
// value above 1 means the kernel is faster. For example, 12,800,000 elements in 0.001 s print as
// 12.80 G elem/s.
void report(const char* name, double elements, double kernel_seconds, double plain_seconds)
{
    std::printf("%-28s kernel %8.2f G elem/s   plain loop %8.2f G elem/s   ratio %5.2fx\n", name,
                elements / kernel_seconds / 1e9, elements / plain_seconds / 1e9, plain_seconds / kernel_seconds);
}

// No square root is taken: (1, 2) against (4, 6) gives 9 + 16 = 25, not 5.
float plain_l2_squared(const float* a, const float* b, std::int32_t n)
{
    float sum = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    }
    return sum;
}

float plain_inner_product(const float* a, const float* b, std::int32_t n)
{
    float sum = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

// Needs count to be at least 32, because the maxsim part copies its query rows from the front of
// the stored vectors. The fixed seed gives the kernel and the plain loop the same data.
void float_kernels(std::int32_t dim, std::size_t count, double& sink)
{
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> stored(count * static_cast<std::size_t>(dim));
    std::vector<float> query(static_cast<std::size_t>(dim));
    for (auto& x : stored) {
        x = value(generator);
    }
    for (auto& x : query) {
        x = value(generator);
    }
    const double elements = static_cast<double>(stored.size());

    // Wraps a distance function into a full scan that best_seconds can call without arguments. The
    // function is captured by value because the parameter is gone once the outer lambda returns,
    // while the data outlives both and is captured by reference.
    const auto scan = [&](auto kernel) {
        return [&, kernel] {
            float total = 0.0f;
            for (std::size_t v = 0; v < count; ++v) {
                total += kernel(query.data(), stored.data() + v * static_cast<std::size_t>(dim), dim);
            }
            return static_cast<double>(total);
        };
    };
    char name[64];
    std::snprintf(name, sizeof name, "l2_squared dim %d", dim);
    report(name, elements, best_seconds(scan(vdb_v3::select_l2_squared(dim)), sink),
           best_seconds(scan(plain_l2_squared), sink));
    std::snprintf(name, sizeof name, "inner_product dim %d", dim);
    report(name, elements, best_seconds(scan(vdb_v3::select_inner_product(dim)), sink),
           best_seconds(scan(plain_inner_product), sink));

    const std::size_t query_rows = 32;
    // A length in floats, not rows, capped at what is stored: 1024 rows of dim 128 are 131,072
    // floats.
    const std::size_t document_floats = std::min<std::size_t>(stored.size(), 1024 * static_cast<std::size_t>(dim));
    // These rows are also among the document rows, so each query row meets itself and its best
    // cosine is about 1; the plain total therefore comes out near 32.
    std::vector<float> queries(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(query_rows * dim));
    // Every query row is scored against every document row, so the work is 32 times the document
    // floats.
    const double pair_elements = static_cast<double>(query_rows) * static_cast<double>(document_floats);
    std::snprintf(name, sizeof name, "maxsim 32 x 1024 dim %d", dim);
    report(name, pair_elements,
           best_seconds(
               [&] { return nd::impl::maxsim(queries.data(), queries.size(), stored.data(), document_floats, dim); },
               sink),
           best_seconds(
               [&] {
                   // The same score pair by pair with plain loops.
                   const auto w = static_cast<std::size_t>(dim);
                   float total = 0.0f;
                   for (std::size_t i = 0; i < query_rows; ++i) {
                       const float* q = queries.data() + i * w;
                       // Starting from zero means a query row whose cosines are all negative adds
                       // nothing to the total.
                       float best = 0.0f;
                       for (std::size_t j = 0; j * w < document_floats; ++j) {
                           const float* d = stored.data() + j * w;
                           // Dividing by both lengths turns the inner product into a cosine. The
                           // lengths are computed anew for each pair, so a pair costs three inner
                           // products.
                           const float s = plain_inner_product(q, d, dim) / std::sqrt(plain_inner_product(q, q, dim)) /
                                           std::sqrt(plain_inner_product(d, d, dim));
                           best = std::max(best, s);
                       }
                       total += best;
                   }
                   return static_cast<double>(total);
               },
               sink));
}

// Codes lie back to back, code c starting at byte c * code_size. Throughput here counts bytes of
// code, not bits or whole codes.
void hamming(std::size_t code_size, std::size_t count, double& sink)
{
    std::mt19937 generator(9);
    std::vector<std::uint8_t> codes(code_size * count), query(code_size);
    for (auto& b : codes) {
        b = static_cast<std::uint8_t>(generator());
    }
    for (auto& b : query) {
        b = static_cast<std::uint8_t>(generator());
    }
    // Both timed lambdas write this buffer. Each fills it completely before reading an entry, so
    // the order in which they are run does not matter. A 128-byte code has at most 1024 differing
    // bits, which fits in 16 bits.
    std::vector<std::uint16_t> out(count);
    char name[64];
    std::snprintf(name, sizeof name, "hamming %zu-byte codes", code_size);
    report(name, static_cast<double>(codes.size()),
           best_seconds(
               [&] {
                   nd::impl::hamming_distances_into(query.data(), code_size, codes.data(), count, out.data());
                   return static_cast<double>(out[count / 2]);
               },
               sink),
           best_seconds(
               [&] {
                   for (std::size_t c = 0; c < count; ++c) {
                       unsigned bits = 0;
                       for (std::size_t i = 0; i < code_size; ++i) {
                           // XOR leaves a 1 where the codes differ: 1100 ^ 1010 = 0110, which
                           // counts as 2. The operands are promoted to int, and std::popcount
                           // accepts only unsigned types, hence the inner cast.
                           bits += static_cast<unsigned>(
                               std::popcount(static_cast<unsigned>(query[i] ^ codes[c * code_size + i])));
                       }
                       out[c] = static_cast<std::uint16_t>(bits);
                   }
                   return static_cast<double>(out[count / 2]);
               },
               sink));
}

} // namespace

int main()
{
    double sink = 0;
    float_kernels(128, 100'000, sink);
    float_kernels(1000, 10'000, sink);
    // 17 is one more than 16, so a loop working on 4, 8 or 16 floats at a time has one element
    // left over.
    float_kernels(17, 500'000, sink);
    hamming(16, 1'000'000, sink);
    hamming(128, 100'000, sink);
    // Printing the sum makes the results of all timed runs part of the program's output.
    std::printf("(checksum %g)\n", sink);
}
