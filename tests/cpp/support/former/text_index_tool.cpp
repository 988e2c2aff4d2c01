// Test-only: writes the inverted text index a former-format text tensor
// stores beside its data, over texts read from standard input, one per line.
//   morvenic_former_text_index <directory> <index id> <rows per segment>
// Files: <id>_inverted_metadata and <id>_inv_<segment> per segment ("seg0",
// "seg1", …), each segment's bloom filter holding its own words.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/former/text_index_writer.hpp"

namespace {

void write(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: morvenic_former_text_index <directory> <index id> <rows per segment>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    const std::string id = argv[2];
    const auto rows_per_segment = std::strtoull(argv[3], nullptr, 10);
    if (rows_per_segment == 0) {
        std::cerr << "rows per segment must be positive\n";
        return 2;
    }
    std::vector<std::string> texts;
    for (std::string line; std::getline(std::cin, line);) {
        texts.push_back(line);
    }
    const auto index = former_text_index_writer::index_of(texts, rows_per_segment);
    std::filesystem::create_directories(directory);
    write(directory / (id + "_inverted_metadata"), former_text_index_writer::metadata_document(index.records));
    for (const auto& [name, bytes] : index.segments) {
        write(directory / (id + "_inv_" + name), bytes);
    }
    return 0;
}
