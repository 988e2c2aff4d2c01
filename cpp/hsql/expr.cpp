#include "hsql/expr.hpp"

#include "hsql/select_statement.hpp"
#include "hsql/text.hpp"

namespace hsql {

Expr::~Expr()
{
    delete first;
    delete second;
    delete_all(list);
    if (pairs != nullptr) {
        for (auto& [key, value] : *pairs) {
            delete key;
            delete value;
        }
        delete pairs;
    }
    delete subquery;
    free_text(name);
    free_text(table);
    free_text(alias);
}

Expr* make_hint()
{
    return new Expr(ExprKind::hint);
}

} // namespace hsql
