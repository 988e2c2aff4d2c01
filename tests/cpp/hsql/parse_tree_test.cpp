/*
 * Builds hsql expressions and statements by hand, without the parser, and checks that deleting a
 * root also releases the expressions below it. The expressions are counted_expr objects, whose
 * constructor and destructor move one static counter. Each destruction test sets the counter to
 * zero, hangs counted nodes on a tree, compares the count with what it built, deletes through a
 * base pointer and expects zero again. The counter is plain shared state, so these tests must not
 * overlap in one process.
 */
#include <gtest/gtest.h>

#include "hsql/expr.hpp"
#include "hsql/other_statements.hpp"
#include "hsql/select_statement.hpp"
#include "hsql/table_ref.hpp"
#include "hsql/text.hpp"

namespace {

// An expression node that counts how many of its kind are alive, so that a
// test can tell that destroying a root released every node below it.
struct counted_expr : hsql::Expr {
    // Counts counted_expr objects alone: text copies, vectors and nodes such as TableRef do not
    // show in it.
    static inline int alive = 0;
    explicit counted_expr(hsql::ExprKind kind = hsql::ExprKind::int_literal) : hsql::Expr(kind) { ++alive; }
    // A delete through hsql::Expr* reaches this destructor because the base destructor is virtual;
    // override makes the compiler insist on that.
    ~counted_expr() override { --alive; }
};

// The nodes belong to the statement the list is hung on, which deletes them, so one list or node
// must not be given to two owners.
std::vector<hsql::Expr*>* list_of(std::initializer_list<hsql::Expr*> nodes)
{
    return new std::vector<hsql::Expr*>(nodes);
}

TEST(parse_tree, new_expression_has_only_its_kind)
{
    const hsql::Expr node(hsql::ExprKind::cast);
    EXPECT_EQ(node.kind, hsql::ExprKind::cast);
    EXPECT_EQ(node.first, nullptr);
    EXPECT_EQ(node.list, nullptr);
    EXPECT_EQ(node.pairs, nullptr);
    EXPECT_EQ(node.name, nullptr);
    EXPECT_EQ(node.op, hsql::OperatorKind::none);
    EXPECT_EQ(node.datetime_field, hsql::DatetimeField::none);
    EXPECT_EQ(node.column_type.data_type, hsql::ColumnDataType::unknown);
    EXPECT_EQ(node.column_type.length, 0);
    EXPECT_FALSE(node.is_bool);
    EXPECT_FALSE(node.distinct);
    // make_hint hands over a bare pointer, so the unique_ptr is what frees the node when an
    // expectation fails or the test ends.
    const std::unique_ptr<hsql::Expr> hint(hsql::make_hint());
    EXPECT_EQ(hint->kind, hsql::ExprKind::hint);
    EXPECT_EQ(hint->name, nullptr);
}

TEST(parse_tree, destroying_a_pair_call_destroys_every_key_and_value)
{
    counted_expr::alive = 0;
    auto* call = new counted_expr(hsql::ExprKind::function_call);
    call->name = hsql::copy_text("f");
    call->pairs = new hsql::PairMap();
    for (int i = 0; i < 3; ++i) {
        // The extra node under each value shows that destruction goes below the values themselves
        // and does not stop at the map's entries.
        auto* value = new counted_expr();
        value->first = new counted_expr();
        call->pairs->emplace(new counted_expr(hsql::ExprKind::column_ref), value);
    }
    // The call itself plus three passes of key, value and child: 1 + 3 * 3 = 10.
    EXPECT_EQ(counted_expr::alive, 10);
    delete static_cast<hsql::Expr*>(call);
    EXPECT_EQ(counted_expr::alive, 0);
}

TEST(parse_tree, destroying_a_select_destroys_its_set_operation_chain)
{
    counted_expr::alive = 0;
    // Each call adds two counted nodes, the star and the where condition, which is the 2 that
    // recurs in the sum below.
    auto make_select = [] {
        auto* select = new hsql::SelectStatement();
        select->select_list = list_of({new counted_expr(hsql::ExprKind::star)});
        select->where = new hsql::WhereClause();
        select->where->condition = new counted_expr();
        return select;
    };
    auto* root = make_select();
    root->from = new hsql::TableRef(hsql::TableRefKind::join);
    root->from->join = new hsql::JoinDefinition();
    root->from->join->left = new hsql::TableRef(hsql::TableRefKind::name);
    root->from->join->left->name = hsql::copy_text("a");
    root->from->join->right = new hsql::TableRef(hsql::TableRefKind::subquery);
    // A whole statement sits inside a join side here, so the release has to pass from statement to
    // table reference and back to a statement.
    root->from->join->right->select = make_select();
    root->from->join->condition = new counted_expr();
    root->set_operations = new std::vector<hsql::SetOperationClause*>();
    for (int i = 0; i < 2; ++i) {
        auto* link = new hsql::SetOperationClause();
        link->nested = make_select();
        link->order = new std::vector<hsql::OrderItem*>{new hsql::OrderItem()};
        link->order->front()->expr = new counted_expr();
        link->limit = new hsql::LimitClause();
        link->limit->limit = new counted_expr();
        link->limit->offset = new counted_expr();
        root->set_operations->push_back(link);
    }
    root->hints = list_of({new counted_expr(hsql::ExprKind::hint)});
    // In order: the root's own select, the subquery, the join condition, two links of five nodes
    // each (nested select 2, order, limit and offset 3) and the hint, 16 in all.
    EXPECT_EQ(counted_expr::alive, 2 + 2 + 1 + 2 * (2 + 3) + 1);
    delete static_cast<hsql::SQLStatement*>(root);
    EXPECT_EQ(counted_expr::alive, 0);
}

TEST(parse_tree, other_statements_release_their_nodes_through_the_base)
{
    counted_expr::alive = 0;
    std::vector<hsql::SQLStatement*> statements;
    auto* insert = new hsql::InsertStatement(hsql::InsertKind::values);
    insert->table_name = hsql::copy_text("t");
    insert->columns = new std::vector<char*>{hsql::copy_text("a"), hsql::copy_text("b")};
    insert->values = list_of({new counted_expr(), new counted_expr()});
    statements.push_back(insert);
    auto* update = new hsql::UpdateStatement();
    update->updates =
        new std::vector<hsql::UpdateItem*>{new hsql::UpdateItem(hsql::copy_text("a"), new counted_expr())};
    update->condition = new counted_expr();
    statements.push_back(update);
    auto* create = new hsql::CreateStatement(hsql::CreateKind::table);
    create->columns = new std::vector<hsql::ColumnDefinition*>{
        new hsql::ColumnDefinition(hsql::copy_text("c"), {hsql::ColumnDataType::varchar, 5, 0, 0},
                                   new std::vector<hsql::ConstraintKind>{hsql::ConstraintKind::unique})};
    create->select = new hsql::SelectStatement();
    create->select->select_list = list_of({new counted_expr()});
    statements.push_back(create);
    // Two insert values, the update's new value and its condition, and the one item in the
    // create's select.
    EXPECT_EQ(counted_expr::alive, 5);
    for (auto* statement : statements) {
        delete statement;
    }
    EXPECT_EQ(counted_expr::alive, 0);
}

} // namespace
