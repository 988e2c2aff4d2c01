/*
 * Writes an expression tree as query text by appending to one string. write() dispatches on the
 * tag and hands calls, unary and binary nodes to helpers, which call write() again for their
 * children. The two public functions start with an empty string of their own, so an exception from
 * deep in the tree leaves the caller no half-written text.
 */
#include "query_core/expr_text.hpp"

#include <cstdio>
#include <string_view>

#include "nd/values/array_text.hpp"
#include "query_core/exception.hpp"

namespace query_core {
namespace {

// Declared ahead because the helpers below and write() call each other.
void write(const expr& e, std::string& out);

// Puts the separator before each item but the first, so an empty range adds nothing. Lists and
// argument pairs share it through the callback.
template <typename Range, typename Write>
void write_joined(const Range& items, std::string& out, Write&& write_item)
{
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += ", ";
        }
        first = false;
        write_item(item);
    }
}

void write_list(const expr_vector& items, std::string& out)
{
    write_joined(items, out, [&out](const expr& item) { write(item, out); });
}

std::string_view binary_word(binary_op op)
{
    switch (op) {
    case binary_op::add: return "+";
    case binary_op::subtract: return "-";
    case binary_op::multiply: return "*";
    case binary_op::divide: return "/";
    case binary_op::modulo: return "%";
    case binary_op::equal: return "=";
    case binary_op::not_equal: return "!=";
    case binary_op::less: return "<";
    case binary_op::less_equal: return "<=";
    case binary_op::greater: return ">";
    case binary_op::greater_equal: return ">=";
    case binary_op::logical_and: return "AND";
    case binary_op::logical_or: return "OR";
    case binary_op::like: return "LIKE";
    case binary_op::not_like: return "NOT LIKE";
    case binary_op::ilike: return "ILIKE";
    // write_binary handles IN before asking for a word, as it needs parentheses around its right
    // side. Here it shares the error of unknown codes.
    case binary_op::in: break;
    }
    throw exception("Unknown binary operator type: " + std::to_string(static_cast<unsigned>(op)));
}

void write_function(const function_expr& call, std::string& out)
{
    out += call.name;
    out += '(';
    // Both get_if calls give null for a null container, so such a call is written as its name with
    // empty parentheses.
    if (const auto* pairs = std::get_if<expr_pair_vector>(call.arguments.get())) {
        write_joined(*pairs, out, [&out](const expr_pair& pair) {
            write(pair.first, out);
            out += " : ";
            write(pair.second, out);
        });
    } else if (const auto* list = std::get_if<expr_vector>(call.arguments.get())) {
        write_list(*list, out);
    }
    out += ')';
}

// NOT and the minus sign go before the operand, IS NULL after it. Nested negations are written
// side by side: -(-3) becomes --3.
void write_unary(const unary_expr& u, std::string& out)
{
    switch (u.op) {
    case unary_op::logical_not:
        out += "NOT ";
        write(*u.operand, out);
        return;
    case unary_op::negate:
        out += '-';
        write(*u.operand, out);
        return;
    case unary_op::is_null:
        write(*u.operand, out);
        out += " IS NULL";
        return;
    }
    throw exception("Unknown unary operator type: " + std::to_string(static_cast<unsigned>(u.op)));
}

void write_binary(const binary_expr& b, std::string& out)
{
    // The right side is a list that writes its own brackets, so x IN over 1 and 2 reads x IN
    // (ARRAY[1, 2]).
    if (b.op == binary_op::in) {
        write(b.operands->first, out);
        out += " IN (";
        write(b.operands->second, out);
        out += ')';
        return;
    }
    // Grouping is not shown: a product whose left operand is the sum a + b is written a + b * c,
    // the same text as a sum with a product on its right. Do not use the text to tell two trees
    // apart.
    const std::string_view word = binary_word(b.op);
    write(b.operands->first, out);
    out += ' ';
    out += word;
    out += ' ';
    write(b.operands->second, out);
}

void write(const expr& e, std::string& out)
{
    switch (e.tag()) {
    case expr_tag::float_literal: {
        // The longest finite double needs a sign, 309 digits, a point, 6 decimals and the
        // terminator, 318 characters in all, so the text is never cut and length stays within the
        // buffer. %f keeps six decimals: 0.5 gives 0.500000 and 0.0000001 gives 0.000000.
        char text[400];
        const int length = std::snprintf(text, sizeof text, "%f", e.get<double>());
        out.append(text, static_cast<std::size_t>(length));
        return;
    }
    case expr_tag::string_literal:
        out += '\'';
        out += e.get<std::string>();
        out += '\'';
        return;
    case expr_tag::integer_literal: out += std::to_string(e.get<std::int64_t>()); return;
    // Booleans come out as digits, so TRUE cannot be told from the integer 1 in the text.
    case expr_tag::boolean_literal: out += e.get<bool>() ? '1' : '0'; return;
    case expr_tag::array_constant: {
        const nd::array& a = e.get<nd::array>();
        // A zero-dimensional constant gets the ARRAY[...] wrapper here; other arrays are written
        // just as nd::array_literal_text returns them.
        if (a.ndim() == 0) {
            out += "ARRAY[";
            out += nd::array_literal_text(a);
            out += ']';
        } else {
            out += nd::array_literal_text(a);
        }
        return;
    }
    case expr_tag::star: out += '*'; return;
    // The parameter number is left out, so different placeholders look the same.
    case expr_tag::parameter: out += '?'; return;
    case expr_tag::column: {
        const auto& c = e.get<column_expr>();
        if (!c.table.empty()) {
            out += c.table;
            out += '.';
        }
        out += c.name;
        return;
    }
    case expr_tag::function: write_function(e.get<function_expr>(), out); return;
    case expr_tag::unary: write_unary(e.get<unary_expr>(), out); return;
    case expr_tag::binary: write_binary(e.get<binary_expr>(), out); return;
    case expr_tag::ternary: {
        const auto& t = e.get<ternary_expr>();
        if (t.op != ternary_op::between) {
            throw exception("Unknown ternary operator type: " + std::to_string(static_cast<unsigned>(t.op)));
        }
        write((*t.operands)[0], out);
        out += " BETWEEN ";
        write((*t.operands)[1], out);
        out += " AND ";
        write((*t.operands)[2], out);
        return;
    }
    case expr_tag::list:
        out += "ARRAY[";
        write_list(*e.get<list_expr>().elements, out);
        out += ']';
        return;
    case expr_tag::index: {
        const auto& i = e.get<index_expr>();
        write(*i.operand, out);
        out += '[';
        write_list(*i.indices, out);
        out += ']';
        return;
    }
    // Shares the public function, so a key subscript has the same form alone and inside a larger
    // expression.
    case expr_tag::key: out += key_subscript_to_text(e.get<key_expr>()); return;
    case expr_tag::dynamic_index: {
        const auto& d = e.get<dynamic_index_expr>();
        write(*d.operand, out);
        out += '[';
        write(*d.index, out);
        out += ']';
        return;
    }
    case expr_tag::slice: {
        // An omitted part is written as nothing (x[2:5:]), so that a slice
        // without a step can still be shown.
        const auto& parts = *e.get<slice_expr>().parts;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                out += ':';
            }
            // The empty expression must be skipped here because write() throws for it. The colons
            // are written regardless, which keeps the position of each part visible.
            if (!parts[i].empty()) {
                write(parts[i], out);
            }
        }
        return;
    }
    case expr_tag::empty: break;
    }
    throw exception("Unknown expression type: " + std::to_string(static_cast<unsigned>(e.tag())));
}

} // namespace

std::string expr_to_text(const expr& e)
{
    std::string out;
    write(e, out);
    return out;
}

std::string key_subscript_to_text(const key_expr& e)
{
    std::string out;
    write(*e.operand, out);
    out += "['";
    out += *e.key;
    out += "']";
    return out;
}

} // namespace query_core
