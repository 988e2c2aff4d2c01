#pragma once

// The SELECT statement and its clause records. A clause record is owned by
// its statement and releases what it points to when it is destroyed.

#include <cstdint>
#include <vector>

#include "hsql/expr.hpp"
#include "hsql/statement.hpp"
#include "hsql/table_ref.hpp"

namespace hsql {

enum class OrderDirection : std::int32_t { ascending = 0, descending = 1 };
enum class AcrossKind : std::int32_t { time = 0, space = 1 };
enum class SetKind : std::int32_t { union_ = 0, intersect = 1, except = 2 };
enum class RowLockMode : std::int32_t { for_update = 0, for_no_key_update = 1, for_share = 2, for_key_share = 3 };
enum class RowLockWait : std::int32_t { nowait = 0, skip_locked = 1, none = 2 };

#define HSQL_RECORD(name)                                                                                              \
    name() noexcept = default;                                                                                         \
    ~name();                                                                                                           \
    name(const name&) = delete;                                                                                        \
    name& operator=(const name&) = delete

// DISTINCT, or DISTINCT ON (...) when `on` is present.
struct DistinctClause {
    HSQL_RECORD(DistinctClause);
    std::vector<Expr*>* on = nullptr;
};

struct WhereClause {
    HSQL_RECORD(WhereClause);
    Expr* condition = nullptr;
};

struct ExpandClause {
    HSQL_RECORD(ExpandClause);
    char* name = nullptr; // the AS name; the empty text when none was written
    std::int32_t before = 0;
    std::int32_t after = 0;
    bool overlap = false;
};

struct GroupByClause {
    HSQL_RECORD(GroupByClause);
    std::vector<Expr*>* columns = nullptr;
    Expr* having = nullptr;
    AcrossKind across = AcrossKind::time;
};

// UNGROUP BY expr, or UNGROUP BY SPLIT (`split` true, no expression).
struct UngroupClause {
    HSQL_RECORD(UngroupClause);
    Expr* expr = nullptr;
    bool split = false;
};

struct SampleLimit {
    HSQL_RECORD(SampleLimit);
    Expr* count = nullptr;
    bool percent = false;
};

struct SampleClause {
    HSQL_RECORD(SampleClause);
    Expr* weight = nullptr;
    SampleLimit* limit = nullptr;
    bool replace = false;
};

struct OrderItem {
    HSQL_RECORD(OrderItem);
    OrderDirection direction = OrderDirection::ascending;
    Expr* expr = nullptr;
};

struct LimitClause {
    HSQL_RECORD(LimitClause);
    Expr* limit = nullptr;
    Expr* offset = nullptr;
};

// One link of a UNION/INTERSECT/EXCEPT chain; the links hang on the left-most
// statement in written order.
struct SetOperationClause {
    HSQL_RECORD(SetOperationClause);
    SetKind set_kind = SetKind::union_;
    bool all = false;
    SelectStatement* nested = nullptr; // the right-hand statement
    std::vector<OrderItem*>* order = nullptr;
    LimitClause* limit = nullptr;
};

struct WithItem {
    HSQL_RECORD(WithItem);
    char* name = nullptr;
    SelectStatement* select = nullptr;
};

struct LockingItem {
    HSQL_RECORD(LockingItem);
    RowLockMode mode = RowLockMode::for_update;
    RowLockWait wait = RowLockWait::none;
    std::vector<char*>* tables = nullptr;
};

#undef HSQL_RECORD

struct SelectStatement : SQLStatement {
    SelectStatement() noexcept : SQLStatement(StatementKind::select) {}
    ~SelectStatement() override;

    TableRef* from = nullptr;
    DistinctClause* distinct = nullptr;
    std::vector<Expr*>* select_list = nullptr; // in written order; items may carry an alias
    WhereClause* where = nullptr;
    ExpandClause* expand = nullptr;
    GroupByClause* group_by = nullptr;
    UngroupClause* ungroup = nullptr;
    SampleClause* sample = nullptr;
    std::vector<SetOperationClause*>* set_operations = nullptr;
    std::vector<OrderItem*>* order = nullptr;
    std::vector<WithItem*>* with = nullptr;
    LimitClause* limit = nullptr; // LIMIT/OFFSET, or the TOP value without a LIMIT clause
    std::vector<LockingItem*>* locking = nullptr;
    // Written in parentheses: as the member of a set operation, the
    // statement and its own set operations make one operand.
    bool parenthesized = false;
};

} // namespace hsql
