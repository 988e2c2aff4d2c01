#pragma once

#include <cstdint>
#include <vector>

namespace hsql {

struct Expr;

// Kinds of statements; 0 and 11 are never produced.
enum class StatementKind : std::int32_t {
    select = 1,
    import_ = 2,
    insert = 3,
    update = 4,
    delete_ = 5,
    create = 6,
    drop = 7,
    prepare = 8,
    execute = 9,
    export_ = 10,
    alter = 12,
    show = 13,
    transaction = 14,
};

// Base of every statement; statements are destroyed through it.
struct SQLStatement {
    explicit SQLStatement(StatementKind kind) noexcept : kind(kind) {}
    virtual ~SQLStatement();

    SQLStatement(const SQLStatement&) = delete;
    SQLStatement& operator=(const SQLStatement&) = delete;

    // Input bytes the scanner had consumed for this statement when it was complete.
    std::uint64_t string_length = 0;
    std::vector<Expr*>* hints = nullptr; // WITH HINT (...) nodes, or absent
    StatementKind kind;
};

} // namespace hsql
