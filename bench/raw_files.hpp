#pragma once

// Raw arrays the benches share through files: one process writes them, the
// baseline and our own tools read the same bytes back.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// `count` values of T from the start of the file at `path`; a file that
// cannot supply them ends the bench with a message.
template <typename T>
std::vector<T> read_all(const std::string& path, std::size_t count)
{
    std::vector<T> values(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) {
        std::fprintf(stderr, "cannot read %zu values from %s\n", count, path.c_str());
        std::exit(2);
    }
    return values;
}

} // namespace bench
