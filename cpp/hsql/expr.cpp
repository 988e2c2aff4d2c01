#include "hsql/expr.hpp"

#include "base/mimalloc_allocator.hpp"

#include "hsql/select_statement.hpp"
#include "hsql/text.hpp"

namespace hsql {

namespace {

// Moves the expression children of `node` (operands, list elements, pair
// keys and values) to `pending`, leaving `node` without them.
void detach_children(Expr& node, std::vector<Expr*>& pending)
{
    if (node.first != nullptr) {
        pending.push_back(node.first);
        node.first = nullptr;
    }
    if (node.second != nullptr) {
        pending.push_back(node.second);
        node.second = nullptr;
    }
    if (node.list != nullptr) {
        pending.reserve(pending.size() + node.list->size());
        for (Expr* element : *node.list) {
            if (element != nullptr) {
                pending.push_back(element);
            }
        }
        delete node.list;
        node.list = nullptr;
    }
    if (node.pairs != nullptr) {
        for (auto& [key, value] : *node.pairs) {
            pending.push_back(key);
            pending.push_back(value);
        }
        delete node.pairs;
        node.pairs = nullptr;
    }
}

} // namespace

Expr::~Expr()
{
    // A chain of left-associative operators (a OR b OR c ...) is as deep as
    // it is long, and the parser's bounded stack does not limit it, so the
    // subtree is released from a work list instead of by recursion.
    std::vector<Expr*> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
        Expr* node = pending.back();
        pending.pop_back();
        detach_children(*node, pending);
        delete node;
    }
    delete subquery;
    free_text(name);
    free_text(table);
    free_text(alias);
}

void* Expr::operator new(std::size_t size)
{
    return base::mimalloc_allocator<std::byte>().allocate(size);
}

void Expr::operator delete(void* node) noexcept
{
    base::mimalloc_allocator<std::byte>().deallocate(static_cast<std::byte*>(node), 0);
}

Expr* make_hint()
{
    return new Expr(ExprKind::hint);
}

} // namespace hsql
