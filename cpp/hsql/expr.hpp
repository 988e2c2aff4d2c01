#pragma once

// Expression nodes of the parse tree. The numeric values of every enumeration
// here are part of the contract between the grammar and the readers of the
// tree (the expression compiler, the statement compiler, the executor), so
// they are spelled out. Enumerator names take a trailing underscore where the
// plain word is reserved in C++.

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <vector>

namespace hsql {

struct SelectStatement;

enum class ExprKind : std::int32_t {
    float_literal = 0,
    string_literal = 1,
    int_literal = 2,
    null_literal = 3,
    date_literal = 4,
    interval_literal = 5,
    star = 6,
    parameter = 7,
    column_ref = 8,
    function_call = 9,
    operator_ = 10,
    subquery = 11,
    hint = 12,
    array = 13,
    fancy_index = 14,
    dynamic_index = 15,
    string_index = 16,
    extract = 17,
    cast = 18,
    slice = 19,
};

// Operator of an operator node. NOT IN, NOT EXISTS and IS NOT NULL are a
// not_ node over the in, exists or is_null node.
enum class OperatorKind : std::int32_t {
    none = 0, // a list holder (the WHEN list while parsing)
    between = 1,
    case_ = 2,
    case_when = 3,
    plus = 4,
    minus = 5,
    asterisk = 6,
    slash = 7,
    percent = 8,
    caret = 9,
    equals = 10,
    not_equals = 11,
    less = 12,
    less_eq = 13,
    greater = 14,
    greater_eq = 15,
    like = 16,
    not_like = 17,
    ilike = 18,
    and_ = 19,
    or_ = 20,
    in = 21,
    concat = 22,
    not_ = 23,
    negate = 24,
    is_null = 25,
    exists = 26,
};

enum class DatetimeField : std::int32_t {
    none = 0,
    second = 1,
    minute = 2,
    hour = 3,
    day = 4,
    month = 5,
    year = 6,
};

enum class ColumnDataType : std::int32_t {
    unknown = 0,
    bigint = 1,
    char_ = 2,
    date = 3,
    datetime = 4,
    decimal = 5,
    double_ = 6,
    float_ = 7,
    int_ = 8,
    long_ = 9,
    real = 10,
    smallint = 11,
    text = 12,
    time = 13,
    varchar = 14,
};

// A column type as written: CHAR and VARCHAR set `length`, DECIMAL sets
// `precision` and `scale`, TIME sets `precision`; unset members are 0.
// A plain aggregate (no member initialisers) so that the parser can hold it
// in its value union; `ColumnTypeSpec{}` is the all-zero type.
struct ColumnTypeSpec {
    ColumnDataType data_type;
    std::int64_t length;
    std::int64_t precision;
    std::int64_t scale;
};

struct Expr;

// The key: value arguments of a pair call, ordered by the key node's address:
// every pair written is one entry, also when two keys are written alike.
// Readers that need an order of their own sort the entries themselves.
using PairMap = std::map<Expr*, Expr*>;

// One expression node. It owns every node, list, map and text it points to;
// absent parts are null. Nodes are never shared and never copied.
struct Expr {
    explicit Expr(ExprKind kind) noexcept : kind(kind) {}
    virtual ~Expr();

    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;

    // Nodes come from the mimalloc heap: a tree is built and released node
    // by node, often a few hundred nodes at a time, and may be released on
    // another thread than the one that parsed it. A node made in a node
    // block (below) is only destroyed by `delete`; its block goes with the
    // node that holds it.
    static void* operator new(std::size_t size);
    static void operator delete(Expr* node, std::destroying_delete_t) noexcept;
    // The release of a node whose construction failed (construction never
    // throws; a new-expression needs it).
    static void operator delete(void* node) noexcept;

    // Room for `count` nodes in one allocation, held by this node and
    // released after its subtree: the elements of a long literal list are
    // made there instead of one allocation each. Call once, before
    // `make_in_block`.
    void reserve_node_block(std::size_t count);
    // A node of `kind` in this node's block, of which fewer than the
    // reserved count were made; it must stay in this node's subtree.
    Expr* make_in_block(ExprKind kind) noexcept;

    ExprKind kind;
    Expr* first = nullptr;  // operand, left side, CASE subject, subscripted value, EXTRACT/CAST argument
    Expr* second = nullptr; // right side, ELSE value, dynamic subscript
    std::vector<Expr*>* list =
        nullptr;              // arguments, IN list, WHEN list, BETWEEN bounds, subscripts, slice parts, elements
    PairMap* pairs = nullptr; // the key: value arguments of a pair call
    SelectStatement* subquery = nullptr; // of a subquery, IN or EXISTS node
    char* name = nullptr;  // column or function name, literal text, date text, string subscript, hint name
    char* table = nullptr; // qualifier of a column reference or of t.*
    char* alias = nullptr; // expr AS alias in a list
    double float_value = 0.0;
    std::int64_t int_value = 0;  // integer or bool literal; interval amount; parameter number
    std::int64_t int_value2 = 0; // parameter number as recorded when the parameter was read
    DatetimeField datetime_field = DatetimeField::none;
    ColumnTypeSpec column_type{};
    bool is_bool = false; // the integer literal was written TRUE or FALSE
    OperatorKind op = OperatorKind::none;
    bool distinct = false; // DISTINCT written in a function call

private:
    void* block_ = nullptr; // the room `reserve_node_block` made
    std::size_t block_capacity_ = 0;
    std::size_t block_used_ = 0;
    bool in_block_ = false; // made in another node's block
};

// The node of a WITH HINT entry: kind hint, every other field empty.
Expr* make_hint();

} // namespace hsql
