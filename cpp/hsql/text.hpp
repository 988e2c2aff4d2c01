#pragma once

#include <cstddef>
#include <vector>

namespace hsql {

// Texts of the parse tree are nul-terminated byte strings from the C heap:
// made by `copy_text` (or by the scanner) and released with `free_text`.
// Returns nullptr for a null `text`; throws std::bad_alloc when out of memory.
char* copy_text(const char* text);
char* copy_text(const char* text, std::size_t length);
void free_text(char* text) noexcept;

// Releases every text of an owned list of texts, then the list.
void free_texts(std::vector<char*>* texts) noexcept;

// Deletes every element of an owned list of owned nodes, then the list.
template <typename T>
void delete_all(std::vector<T*>* nodes) noexcept
{
    if (nodes == nullptr) {
        return;
    }
    for (T* node : *nodes) {
        delete node;
    }
    delete nodes;
}

} // namespace hsql
