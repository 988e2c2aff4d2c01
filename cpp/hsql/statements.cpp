/*
 * Releases the parse tree from the top down: deleting a statement deletes its clauses,
 * expressions, names and nested statements. Every owner passes its pointers on without checking
 * the kind or testing for null, so a partly filled record is released the same way as a full one.
 * A new owning member needs a matching line in its destructor here. Table references are the
 * exception to plain recursion, as their join chains are unwound in a loop.
 */
#include "hsql/other_statements.hpp"
#include "hsql/select_statement.hpp"
#include "hsql/table_ref.hpp"
#include "hsql/text.hpp"

namespace hsql {

// Runs after the destructor of the derived statement, which is why none of those mention hints.
SQLStatement::~SQLStatement()
{
    delete_all(hints);
}

DistinctClause::~DistinctClause()
{
    delete_all(on);
}
WhereClause::~WhereClause()
{
    delete condition;
}
ExpandClause::~ExpandClause()
{
    free_text(name);
}

GroupByClause::~GroupByClause()
{
    delete_all(columns);
    delete having;
}

UngroupClause::~UngroupClause()
{
    delete expr;
}
SampleLimit::~SampleLimit()
{
    delete count;
}

SampleClause::~SampleClause()
{
    delete weight;
    delete limit;
}

OrderItem::~OrderItem()
{
    delete expr;
}

LimitClause::~LimitClause()
{
    delete limit;
    delete offset;
}

SetOperationClause::~SetOperationClause()
{
    // The right-hand statement may have set operations of its own, so this can recurse as deep as
    // operands are nested.
    delete nested;
    delete_all(order);
    delete limit;
}

WithItem::~WithItem()
{
    free_text(name);
    delete select;
}

LockingItem::~LockingItem()
{
    free_texts(tables);
}

SelectStatement::~SelectStatement()
{
    delete from;
    delete distinct;
    delete_all(select_list);
    delete where;
    delete expand;
    delete group_by;
    delete ungroup;
    delete sample;
    delete_all(set_operations);
    delete_all(order);
    delete_all(with);
    delete limit;
    delete_all(locking);
}

AliasSpec::~AliasSpec()
{
    free_text(name);
    free_texts(columns);
}

TableRef::~TableRef()
{
    // Joins chain to the left (a JOIN b ON x JOIN c ON y ...), as deep as the
    // chain is long, so the left sides are released from a work list.
    std::vector<TableRef*> pending;
    // Moves a left side to the work list and clears the link, so that the JoinDefinition
    // destructor later finds null there and does not delete it again.
    auto detach_left = [&pending](TableRef& ref) {
        if (ref.join != nullptr && ref.join->left != nullptr) {
            pending.push_back(ref.join->left);
            ref.join->left = nullptr;
        }
    };
    // For a JOIN b JOIN c, this queues the reference for a JOIN b. The loop pops it, queues a,
    // then deletes it, which releases b; the next round deletes a. Each nested destructor finds
    // its left link already cleared, so the call depth stays the same however many joins follow.
    detach_left(*this);
    while (!pending.empty()) {
        TableRef* ref = pending.back();
        pending.pop_back();
        detach_left(*ref);
        delete ref;
    }
    free_text(schema);
    free_text(name);
    delete alias;
    delete select;
    delete_all(list);
    // The left link is null by now, so this releases only the right side and the condition. A join
    // nested on the right is still released by recursion.
    delete join;
}

JoinDefinition::~JoinDefinition()
{
    delete left;
    delete right;
    delete condition;
}

TransactionStatement::~TransactionStatement() = default;

PrepareStatement::~PrepareStatement()
{
    free_text(name);
    free_text(query);
}

ExecuteStatement::~ExecuteStatement()
{
    free_text(name);
    delete_all(parameters);
}

ImportStatement::~ImportStatement()
{
    free_text(file_path);
    free_text(schema);
    free_text(table_name);
}

ExportStatement::~ExportStatement()
{
    free_text(file_path);
    free_text(schema);
    free_text(table_name);
}

ShowStatement::~ShowStatement()
{
    free_text(schema);
    free_text(name);
}

TableElement::~TableElement() = default;

ColumnDefinition::~ColumnDefinition()
{
    // The elements are plain enum values, so deleting the vector is enough.
    delete constraints;
    free_text(name);
}

TableConstraint::~TableConstraint()
{
    free_texts(columns);
}

CreateStatement::~CreateStatement()
{
    free_text(file_path);
    free_text(schema);
    free_text(table_name);
    free_text(index_name);
    free_texts(index_columns);
    delete_all(columns);
    delete_all(constraints);
    free_texts(view_columns);
    delete select;
}

DropStatement::~DropStatement()
{
    free_text(schema);
    free_text(name);
    free_text(index_name);
}

AlterAction::~AlterAction() = default;
DropColumnAction::~DropColumnAction()
{
    free_text(column_name);
}

AlterStatement::~AlterStatement()
{
    free_text(schema);
    free_text(table_name);
    delete action;
}

DeleteStatement::~DeleteStatement()
{
    free_text(schema);
    free_text(table_name);
    delete condition;
}

InsertStatement::~InsertStatement()
{
    free_text(schema);
    free_text(table_name);
    free_texts(columns);
    delete_all(values);
    delete select;
}

UpdateItem::~UpdateItem()
{
    free_text(column);
    delete value;
}

UpdateStatement::~UpdateStatement()
{
    delete table;
    delete_all(updates);
    delete condition;
}

} // namespace hsql
