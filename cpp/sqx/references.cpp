/*
 * Walks an expression tree and gathers the columns, DATA samples and external functions it reads,
 * without duplicates, into one statement_references passed down the recursion. Each node hands its
 * own kind to its children, except that SHAPE and SAMPLE_INFO calls switch the kind for their
 * arguments. A DATA call ends the walk on its branch: it is recorded as a sample key, and
 * data_lookup later finds the array in the data map by such a key. Names are upper-cased before
 * they are compared here, so data(x, 0) and DATA(x, 0) are the same call.
 */
#include "sqx/references.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "query_core/exception.hpp"

namespace sqx::impl {
namespace {

void add_column(const query_core::column_expr& column, reference_kind kind, statement_references& references)
{
    // A column read in several ways stays one entry with several kinds. For x + SHAPE(x) the first
    // visit appends x with data and the second adds shape to that entry, so the list keeps the
    // order of first appearance.
    for (auto& existing : references.columns) {
        if (existing.table == column.table && existing.name == column.name) {
            existing.kinds.insert(kind);
            return;
        }
    }
    references.columns.push_back(column_reference{column.table, column.name, {kind}});
}

void add_unique_data_call(query_core::data_reference key, statement_references& references)
{
    if (std::find(references.data_calls.begin(), references.data_calls.end(), key) == references.data_calls.end()) {
        references.data_calls.push_back(std::move(key));
    }
}

void collect_call(const query_core::expr& e, reference_kind kind, statement_references& references)
{
    const auto& call = e.get<query_core::function_expr>();
    // Tested first so that the column inside DATA(x, 3) is not recorded as a column read in full;
    // just the sample (x, 3) is noted. A DATA call of another form, such as one with a computed
    // row, falls through and is handled like an ordinary function, its arguments included.
    if (is_data_call(e)) {
        add_unique_data_call(data_call_key(call), references);
        return;
    }
    const std::string name = canonical_function_name(call);
    // A name is external when neither the built-ins nor the registry know it. The argument count
    // is part of its identity, so F(x) and F(x, y) give two entries. Since function_arguments
    // fails for key and value pairs, an unknown function called with pairs throws here and never
    // reaches the pair walk below.
    if (find_global_function(name) == nullptr && !global_functions_registry::instance().contains(name)) {
        const auto count = static_cast<std::uint32_t>(query_core::function_arguments(call).size());
        const external_function_reference entry{name, count};
        auto& functions = references.external_functions;
        if (std::find(functions.begin(), functions.end(), entry) == functions.end()) {
            functions.push_back(entry);
        }
    }
    // The new kind also passes through calls nested deeper: in SHAPE(F(x)) the column x is
    // recorded as shape, because F hands on what it was given. Where SHAPE and SAMPLE_INFO are
    // nested, the innermost one decides.
    const reference_kind inner = name == "SHAPE"         ? reference_kind::shape
                                 : name == "SAMPLE_INFO" ? reference_kind::sample_info
                                                         : kind;
    if (const auto* pairs = std::get_if<query_core::expr_pair_vector>(call.arguments.get())) {
        for (const auto& [key, value] : *pairs) {
            // Keys are expressions as well, so a column used in a key has to be collected like one
            // in a value.
            collect_references(key, inner, references);
            collect_references(value, inner, references);
        }
    } else if (const auto* list = std::get_if<query_core::expr_vector>(call.arguments.get())) {
        for (const auto& argument : *list) {
            collect_references(argument, inner, references);
        }
    }
}

// The row of a DATA call: an integer literal, or one negated (a row counted
// from the end, as the referenced samples resolve it).
std::optional<std::int64_t> literal_row(const query_core::expr& e)
{
    if (e.tag() == query_core::expr_tag::integer_literal) {
        return e.get<std::int64_t>();
    }
    const auto* unary = e.get_if<query_core::unary_expr>();
    if (unary != nullptr && unary->op == query_core::unary_op::negate &&
        unary->operand->tag() == query_core::expr_tag::integer_literal) {
        const std::int64_t v = unary->operand->get<std::int64_t>();
        // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
        // It yields no row, and is_data_call then refuses the call; a negated 3 simply gives -3.
        if (v != std::numeric_limits<std::int64_t>::min()) {
            return -v;
        }
    }
    return std::nullopt;
}

} // namespace

std::string canonical_function_name(const query_core::function_expr& call)
{
    std::string name = call.name;
    for (char& c : name) {
        // An explicit ASCII range, unlike toupper, gives the same name under every locale.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

const global_function* find_global_function(std::string_view name)
{
    return functions_parser::builtin_functions().find(name);
}

void check_argument_count(std::string_view name, const query_core::function_expr& call, std::int32_t expected)
{
    if (expected == global_function::any_arity) {
        return;
    }
    const auto count = query_core::function_arguments(call).size();
    if (count != static_cast<std::size_t>(expected)) {
        throw query_core::expr_error("Function '" + std::string(name) + "' requires " + std::to_string(expected) +
                                     " arguments, but " + std::to_string(count) + " is provided.");
    }
}

bool is_data_call(const query_core::expr& e)
{
    const auto* call = e.get_if<query_core::function_expr>();
    if (call == nullptr || canonical_function_name(*call) != "DATA") {
        return false;
    }
    // Arguments given as pairs make this pointer null, so such a call is reported as no DATA call
    // instead of raising an error. The size is tested before either element is read.
    const auto* arguments = std::get_if<query_core::expr_vector>(call->arguments.get());
    return arguments != nullptr && arguments->size() == 2 && (*arguments)[0].tag() == query_core::expr_tag::column &&
           literal_row((*arguments)[1]).has_value();
}

query_core::data_reference data_call_key(const query_core::function_expr& call)
{
    // Valid just for a call that is_data_call has accepted: the code relies on a column first and
    // a literal row second. DATA(t.x, -1) gives the key (t, x, -1).
    const auto& arguments = query_core::function_arguments(call);
    const auto& column = arguments.at(0).get<query_core::column_expr>();
    return query_core::data_reference{column.table, column.name, literal_row(arguments.at(1)).value()};
}

std::function<nd::array(const query_core::data_map&)> data_lookup(query_core::data_reference key)
{
    // The closure owns its key, so it does not depend on the call expression staying alive.
    return [key = std::move(key)](const query_core::data_map& data) { return data.at(key); };
}

std::function<nd::array(std::int64_t)> parameter_value_function(const nd::array& parameters,
                                                                const query_core::parameter_expr& parameter)
{
    // The closure takes the position out of the parameter node and so can outlive the expression
    // tree. The bounds are tested on each call, because the set index is not known earlier.
    return [parameters, position = parameter.index](std::int64_t set) {
        // With three sets of two values, set 2 with position 1 passes both tests. Set 3 fails
        // here, while position 2 fails at the second test, which needs the length of the chosen
        // set.
        if (parameters.is_null() || set < 0 || static_cast<std::uint64_t>(set) >= parameters.size() || position < 0) {
            throw query_core::exception("Parameter index out of bounds.");
        }
        const nd::array entry = parameters[static_cast<std::uint64_t>(set)];
        if (static_cast<std::uint64_t>(position) >= entry.size()) {
            throw query_core::exception("Parameter index out of bounds.");
        }
        return entry[static_cast<std::uint64_t>(position)];
    };
}

void collect_references(const query_core::expr& e, reference_kind kind, statement_references& references)
{
    switch (e.tag()) {
    case query_core::expr_tag::column: add_column(e.get<query_core::column_expr>(), kind, references); return;
    case query_core::expr_tag::function: collect_call(e, kind, references); return;
    case query_core::expr_tag::unary:
        collect_references(*e.get<query_core::unary_expr>().operand, kind, references);
        return;
    case query_core::expr_tag::binary: {
        const auto& operands = *e.get<query_core::binary_expr>().operands;
        collect_references(operands.first, kind, references);
        collect_references(operands.second, kind, references);
        return;
    }
    case query_core::expr_tag::ternary:
        for (const auto& operand : *e.get<query_core::ternary_expr>().operands) {
            collect_references(operand, kind, references);
        }
        return;
    case query_core::expr_tag::index: {
        const auto& index = e.get<query_core::index_expr>();
        collect_references(*index.operand, kind, references);
        for (const auto& i : *index.indices) {
            collect_references(i, kind, references);
        }
        return;
    }
    case query_core::expr_tag::key:
        collect_references(*e.get<query_core::key_expr>().operand, kind, references);
        return;
    case query_core::expr_tag::dynamic_index: {
        const auto& dynamic = e.get<query_core::dynamic_index_expr>();
        collect_references(*dynamic.operand, kind, references);
        collect_references(*dynamic.index, kind, references);
        return;
    }
    // Node kinds not listed, integer literals among them, add nothing and are not descended into.
    // A kind that holds operands needs its own case, or the columns below it are never collected.
    default: return;
    }
}

statement_references collect_references(const query_core::expr& e)
{
    statement_references references;
    collect_references(e, reference_kind::data, references);
    return references;
}

} // namespace sqx::impl
