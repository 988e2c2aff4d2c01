#include "hsql/expr.hpp"

#include "base/assert.hpp"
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
    // A node holding a node block releases its own subtree (its nodes live
    // in the block, which must outlast them); it holds a flat list, so this
    // adds one level at most.
    std::vector<Expr*> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
        Expr* node = pending.back();
        pending.pop_back();
        if (node->block_ == nullptr) {
            detach_children(*node, pending);
        }
        delete node;
    }
    delete subquery;
    free_text(name);
    free_text(table);
    free_text(alias);
    if (block_ != nullptr) {
        base::mimalloc_allocator<Expr>().deallocate(static_cast<Expr*>(block_), block_capacity_);
    }
}

void* Expr::operator new(std::size_t size)
{
    return base::mimalloc_allocator<std::byte>().allocate(size);
}

void Expr::operator delete(Expr* node, std::destroying_delete_t) noexcept
{
    const bool in_block = node->in_block_;
    node->~Expr();
    if (!in_block) {
        base::mimalloc_allocator<std::byte>().deallocate(reinterpret_cast<std::byte*>(node), 0);
    }
}

void Expr::operator delete(void* node) noexcept
{
    base::mimalloc_allocator<std::byte>().deallocate(static_cast<std::byte*>(node), 0);
}

void Expr::reserve_node_block(std::size_t count)
{
    MORVENIC_DEBUG_ASSERT(block_ == nullptr, "a node reserves one node block");
    block_ = base::mimalloc_allocator<Expr>().allocate(count);
    block_capacity_ = count;
}

Expr* Expr::make_in_block(ExprKind kind) noexcept
{
    MORVENIC_DEBUG_ASSERT(block_used_ < block_capacity_, "a node block is filled within its count");
    Expr* node = ::new (static_cast<Expr*>(block_) + block_used_++) Expr(kind);
    node->in_block_ = true;
    return node;
}

Expr* make_hint()
{
    return new Expr(ExprKind::hint);
}

} // namespace hsql
