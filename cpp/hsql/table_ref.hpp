#pragma once

#include <cstdint>
#include <vector>

namespace hsql {

struct Expr;
struct SelectStatement;
struct JoinDefinition;

enum class TableRefKind : std::int32_t {
    name = 0,
    subquery = 1,
    join = 2,
    cross_product = 3,
};

enum class JoinKind : std::int32_t {
    inner = 0,
    full = 1,
    left = 2,
    right = 3,
    cross = 4,
    natural = 5,
};

// An alias of a FROM source: AS name, optionally with column names.
struct AliasSpec {
    AliasSpec(char* name, std::vector<char*>* columns) noexcept : name(name), columns(columns) {}
    ~AliasSpec();

    AliasSpec(const AliasSpec&) = delete;
    AliasSpec& operator=(const AliasSpec&) = delete;

    char* name = nullptr;
    std::vector<char*>* columns = nullptr;
};

// A FROM source: a named table, a subquery, a join or a cross product.
struct TableRef {
    explicit TableRef(TableRefKind kind) noexcept : ref_kind(kind) {}
    virtual ~TableRef();

    TableRef(const TableRef&) = delete;
    TableRef& operator=(const TableRef&) = delete;

    TableRefKind ref_kind;
    char* schema = nullptr;
    char* name = nullptr;
    AliasSpec* alias = nullptr;
    SelectStatement* select = nullptr;      // kind subquery
    std::vector<TableRef*>* list = nullptr; // kind cross product
    JoinDefinition* join = nullptr;         // kind join
};

// One join of two FROM sources.
struct JoinDefinition {
    JoinDefinition() noexcept = default;
    virtual ~JoinDefinition();

    JoinDefinition(const JoinDefinition&) = delete;
    JoinDefinition& operator=(const JoinDefinition&) = delete;

    TableRef* left = nullptr;
    TableRef* right = nullptr;
    Expr* condition = nullptr;
    JoinKind join_kind = JoinKind::inner;
};

} // namespace hsql
