/*
 * Defines one record per statement form, plus the parts that CREATE, ALTER and UPDATE are built
 * from. Each statement passes its StatementKind to the SQLStatement base, so code holding a base
 * pointer can tell the form before it casts down. Constructors take only what identifies the
 * record or must be present; the remaining pointers start null and the flags false until they are
 * filled in. Pointers are stored as given, not duplicated, and the destructors in statements.cpp
 * release them. Copying is disabled in the base types and in UpdateItem, since two copies would
 * release the same memory twice.
 */
#pragma once

// Statements other than SELECT. The grammar builds them only so that the
// query language can refuse them precisely; nothing executes them.

#include <cstdint>
#include <vector>

#include "hsql/expr.hpp"
#include "hsql/statement.hpp"

namespace hsql {

// Declared only, because this header just stores pointers to them. Deleting through a pointer
// needs the full type, which is why the destructors of the statements that own one are defined in
// statements.cpp, where both definitions are included.
struct SelectStatement;
struct TableRef;

enum class TransactionCommand : std::int32_t { begin = 0, commit = 1, rollback = 2 };
enum class FileType : std::int32_t { csv = 0, tbl = 1, binary = 2, auto_ = 3 };
enum class ShowKind : std::int32_t { columns = 0, tables = 1 };
enum class CreateKind : std::int32_t { table = 0, table_from_file = 1, view = 2, index = 3 };
// The numbers differ from CreateKind: index is 2 here and 3 there, view is 3 here and 2 there.
// Casting one enum to the other would therefore turn a view into an index. The value 1 is not
// assigned.
enum class DropKind : std::int32_t { table = 0, index = 2, view = 3, prepared_statement = 4 };
enum class InsertKind : std::int32_t { values = 0, select = 1 };
// Starts at 1, so a zero-initialized value matches none of the named constraints.
enum class ConstraintKind : std::int32_t { not_null = 1, null = 2, primary_key = 3, unique = 4 };
enum class AlterActionKind : std::int32_t { drop_column = 0 };

struct TransactionStatement : SQLStatement {
    explicit TransactionStatement(TransactionCommand command) noexcept
        : SQLStatement(StatementKind::transaction)
        , command(command)
    {
    }
    ~TransactionStatement() override;

    TransactionCommand command;
};

struct PrepareStatement : SQLStatement {
    PrepareStatement() noexcept : SQLStatement(StatementKind::prepare) {}
    ~PrepareStatement() override;

    char* name = nullptr;
    char* query = nullptr;
};

struct ExecuteStatement : SQLStatement {
    ExecuteStatement() noexcept : SQLStatement(StatementKind::execute) {}
    ~ExecuteStatement() override;

    char* name = nullptr;
    // Owned argument expressions, null until set. This is a different list from
    // SQLParserResult::parameters, which owns nothing.
    std::vector<Expr*>* parameters = nullptr;
};

struct ImportStatement : SQLStatement {
    explicit ImportStatement(FileType file_type) noexcept : SQLStatement(StatementKind::import_), file_type(file_type)
    {
    }
    ~ImportStatement() override;

    FileType file_type;
    char* file_path = nullptr;
    char* schema = nullptr;
    char* table_name = nullptr;
};

struct ExportStatement : SQLStatement {
    explicit ExportStatement(FileType file_type) noexcept : SQLStatement(StatementKind::export_), file_type(file_type)
    {
    }
    ~ExportStatement() override;

    FileType file_type;
    char* file_path = nullptr;
    char* schema = nullptr;
    char* table_name = nullptr;
};

struct ShowStatement : SQLStatement {
    explicit ShowStatement(ShowKind show_kind) noexcept : SQLStatement(StatementKind::show), show_kind(show_kind) {}
    ~ShowStatement() override;

    ShowKind show_kind;
    char* schema = nullptr;
    char* name = nullptr;
};

// An element of CREATE TABLE (...): a column definition or a table constraint.
struct TableElement {
    TableElement() noexcept = default;
    // Virtual so that a column or a constraint held as a TableElement pointer is destroyed with
    // its own members.
    virtual ~TableElement();

    TableElement(const TableElement&) = delete;
    TableElement& operator=(const TableElement&) = delete;
};

struct ColumnDefinition : TableElement {
    // Takes over the name and the constraint list. The list is stored without being read, so
    // nullable stays false even when the list contains ConstraintKind::null; whoever builds the
    // column sets the flag separately.
    ColumnDefinition(char* name, ColumnTypeSpec type, std::vector<ConstraintKind>* constraints) noexcept
        : constraints(constraints)
        , name(name)
        , type(type)
    {
    }
    ~ColumnDefinition() override;

    std::vector<ConstraintKind>* constraints = nullptr;
    char* name = nullptr;
    ColumnTypeSpec type{};
    bool nullable = false;
};

struct TableConstraint : TableElement {
    TableConstraint(ConstraintKind kind, std::vector<char*>* columns) noexcept : constraint_kind(kind), columns(columns)
    {
    }
    ~TableConstraint() override;

    ConstraintKind constraint_kind;
    std::vector<char*>* columns = nullptr;
};

// One record serves all four kinds, and fields that do not apply to a kind keep their null
// default. Columns and table constraints sit in separate lists, so the order in which a column and
// a constraint were written relative to each other is not kept.
struct CreateStatement : SQLStatement {
    explicit CreateStatement(CreateKind create_kind) noexcept
        : SQLStatement(StatementKind::create)
        , create_kind(create_kind)
    {
    }
    ~CreateStatement() override;

    CreateKind create_kind;
    bool if_not_exists = false;
    char* file_path = nullptr;
    char* schema = nullptr;
    char* table_name = nullptr;
    char* index_name = nullptr;
    std::vector<char*>* index_columns = nullptr;
    std::vector<ColumnDefinition*>* columns = nullptr;
    std::vector<TableConstraint*>* constraints = nullptr;
    std::vector<char*>* view_columns = nullptr;
    SelectStatement* select = nullptr;
};

struct DropStatement : SQLStatement {
    explicit DropStatement(DropKind drop_kind) noexcept : SQLStatement(StatementKind::drop), drop_kind(drop_kind) {}
    ~DropStatement() override;

    DropKind drop_kind;
    bool if_exists = false;
    char* schema = nullptr;
    char* name = nullptr;
    char* index_name = nullptr;
};

struct AlterAction {
    explicit AlterAction(AlterActionKind kind) noexcept : action_kind(kind) {}
    // Virtual because AlterStatement deletes its action through this base type; without it the
    // column name in DropColumnAction would leak.
    virtual ~AlterAction();

    AlterAction(const AlterAction&) = delete;
    AlterAction& operator=(const AlterAction&) = delete;

    AlterActionKind action_kind;
};

struct DropColumnAction : AlterAction {
    explicit DropColumnAction(char* column_name) noexcept
        : AlterAction(AlterActionKind::drop_column)
        , column_name(column_name)
    {
    }
    ~DropColumnAction() override;

    char* column_name = nullptr;
    bool if_exists = false;
};

struct AlterStatement : SQLStatement {
    // Takes ownership of both arguments. The schema and the if_exists flag are not parameters and
    // have to be assigned afterwards.
    AlterStatement(char* table_name, AlterAction* action) noexcept
        : SQLStatement(StatementKind::alter)
        , table_name(table_name)
        , action(action)
    {
    }
    ~AlterStatement() override;

    char* schema = nullptr;
    bool if_exists = false;
    char* table_name = nullptr;
    AlterAction* action = nullptr;
};

struct DeleteStatement : SQLStatement {
    DeleteStatement() noexcept : SQLStatement(StatementKind::delete_) {}
    ~DeleteStatement() override;

    char* schema = nullptr;
    char* table_name = nullptr;
    Expr* condition = nullptr; // absent for TRUNCATE or without WHERE
};

// The kind is set at construction, while values and select both start null and nothing here ties
// them to it. Code that changes the kind has to keep the matching pointer in step.
struct InsertStatement : SQLStatement {
    explicit InsertStatement(InsertKind insert_kind) noexcept
        : SQLStatement(StatementKind::insert)
        , insert_kind(insert_kind)
    {
    }
    ~InsertStatement() override;

    InsertKind insert_kind;
    char* schema = nullptr;
    char* table_name = nullptr;
    std::vector<char*>* columns = nullptr;
    std::vector<Expr*>* values = nullptr;
    SelectStatement* select = nullptr;
};

// One assignment of UPDATE ... SET column = value.
struct UpdateItem {
    UpdateItem(char* column, Expr* value) noexcept : column(column), value(value) {}
    // Not virtual: nothing derives from this type, and UpdateStatement holds its items by their
    // exact type.
    ~UpdateItem();

    UpdateItem(const UpdateItem&) = delete;
    UpdateItem& operator=(const UpdateItem&) = delete;

    char* column = nullptr;
    Expr* value = nullptr;
};

struct UpdateStatement : SQLStatement {
    UpdateStatement() noexcept : SQLStatement(StatementKind::update) {}
    ~UpdateStatement() override;

    TableRef* table = nullptr;
    std::vector<UpdateItem*>* updates = nullptr;
    Expr* condition = nullptr;
};

} // namespace hsql
