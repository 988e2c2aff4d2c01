/*
 * Converts a parsed table reference into the executor's own tree by recursion. The entry function
 * chooses the form from the reference's kind, and joins and lists call it again for their children
 * with the same flag. Names and aliases are copied into strings, while a sub-query stays a
 * pointer. Unsupported joins end the conversion with a parser error.
 */
#include "sqx/from_source.hpp"

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "hsql/expr.hpp"
#include "hsql/table_ref.hpp"
#include "sqx/exception.hpp"

namespace sqx::impl {
namespace {

// Building a std::string from a null pointer is undefined, so a name the parser left out becomes
// empty.
std::string text_of(const char* text) { return text == nullptr ? std::string() : std::string(text); }

join_record make_join(const hsql::JoinDefinition& join, std::uint8_t from_enabled)
{
    join_record record;
    switch (join.join_kind) {
    case hsql::JoinKind::inner:
    case hsql::JoinKind::full:
    case hsql::JoinKind::left:
    case hsql::JoinKind::right:
    // The parser's enumerator value is stored unchanged, so the numbers documented for
    // join_record::kind depend on the order of hsql::JoinKind.
    case hsql::JoinKind::cross: record.kind = static_cast<std::uint8_t>(join.join_kind); break;
    case hsql::JoinKind::natural: throw parser_error("NATURAL JOIN is not supported.");
    default: throw parser_error("Unknown join type.");
    }
    // Both sides are converted before the condition is looked at, so an error inside a nested join
    // is reported first.
    record.left = std::make_unique<from_source>(make_from_source(join.left, from_enabled));
    record.right = std::make_unique<from_source>(make_from_source(join.right, from_enabled));
    // A join without a condition is refused like one with another operator:
    // there is no key to pair the rows by.
    const hsql::Expr* condition = join.condition;
    if (condition == nullptr || condition->kind != hsql::ExprKind::operator_ ||
        condition->op != hsql::OperatorKind::equals) {
        throw parser_error("Only equality comparison is supported in join ON condition.");
    }
    const hsql::Expr* left = condition->first;
    const hsql::Expr* right = condition->second;
    if (left == nullptr || right == nullptr || left->kind != hsql::ExprKind::column_ref ||
        right->kind != hsql::ExprKind::column_ref) {
        throw parser_error("Only equality comparison between columns is supported in join ON condition.");
    }
    // For ON a.id = b.ref the left side gives "a" and "id", the right side "b" and "ref". An
    // operand without a table name gives an empty qualifier.
    record.left_qualifier = text_of(left->table);
    record.right_qualifier = text_of(right->table);
    record.left_column = text_of(left->name);
    record.right_column = text_of(right->name);
    return record;
}

} // namespace

from_source make_from_source(const hsql::TableRef* reference, std::uint8_t from_enabled)
{
    from_source node;
    if (from_enabled != 1 || reference == nullptr) {
        return node;
    }
    // Set before the kind is examined, so the alias is kept whatever form the source takes,
    // including an unsupported one.
    if (reference->alias != nullptr && reference->alias->name != nullptr) {
        node.alias = std::string(reference->alias->name);
    }
    switch (reference->ref_kind) {
    case hsql::TableRefKind::name: node.source = text_of(reference->name); break;
    case hsql::TableRefKind::subquery: node.source = static_cast<const hsql::SelectStatement*>(reference->select); break;
    case hsql::TableRefKind::join:
        if (reference->join == nullptr) {
            throw parser_error("Unknown join type.");
        }
        node.source = make_join(*reference->join, from_enabled);
        break;
    case hsql::TableRefKind::cross_product: {
        from_list list;
        // A null list still yields an empty from_list, which is a different alternative from
        // having no FROM.
        if (reference->list != nullptr) {
            list.items.reserve(reference->list->size());
            for (const hsql::TableRef* item : *reference->list) {
                list.items.push_back(make_from_source(item, from_enabled));
            }
        }
        node.source = std::move(list);
        break;
    }
    default: base::log_warning(base::logger_names::sqx, "the given FROM source is not supported."); break;
    }
    return node;
}

} // namespace sqx::impl
