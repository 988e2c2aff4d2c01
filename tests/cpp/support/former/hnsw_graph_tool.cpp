// Test-only: writes the stored bytes of one HNSW graph, built by the graph
// code of the index library, over rows of float32 read from standard input.
//   morvenic_former_hnsw_graph <dimension> <cosine_similarity|l2_norm|inner_product>
// The Python tests put the bytes beside a former-format tensor as its index.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vdb_v3/data_source.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/space.hpp"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: morvenic_former_hnsw_graph <dimension> <distance>\n";
        return 2;
    }
    const int dimension = std::atoi(argv[1]);
    const std::string distance = argv[2];
    const int metric = distance == "l2_norm" ? 1 : distance == "inner_product" ? 2 : 3;
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (dimension <= 0 || input.size() % (sizeof(float) * static_cast<std::size_t>(dimension)) != 0) {
        std::cerr << "the input is not whole rows of " << dimension << " float32 values\n";
        return 2;
    }
    std::vector<float> rows(input.size() / sizeof(float));
    std::copy(input.begin(), input.end(), reinterpret_cast<char*>(rows.data()));
    const auto count = rows.size() / static_cast<std::size_t>(dimension);
    const auto space = vdb_v3::create_space(metric, dimension);
    const vdb_v3::span_data_source source(rows.data(), count, dimension);
    vdb_v3::impl::hnsw_build_options options;
    options.threads = 1;
    const vdb_v3::impl::mutable_hnsw graph(*space, source, "test", count, 16, 200, options);
    std::ostringstream out;
    graph.writeGraph(out);
    const auto bytes = std::move(out).str();
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}
