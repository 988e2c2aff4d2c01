/*
 * Copies byte strings onto the C heap and frees them singly or by list; the texts pair malloc with
 * free, the list itself is released with delete.
 */
#include "hsql/text.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace hsql {

char* copy_text(const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    return copy_text(text, std::strlen(text));
}

char* copy_text(const char* text, std::size_t length)
{
    // The extra byte holds the terminator: a text of 3 bytes takes 4.
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void free_text(char* text) noexcept
{
    std::free(text);
}

void free_texts(std::vector<char*>* texts) noexcept
{
    if (texts == nullptr) {
        return;
    }
    for (char* text : *texts) {
        std::free(text);
    }
    delete texts;
}

} // namespace hsql
