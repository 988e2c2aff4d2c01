/*
 * Helpers for the parser's actions, in two groups. The checks match words without regard to case
 * or scan a literal's text to its end; they answer through the return value and write their out
 * parameters only on success. The builders allocate expression nodes and lists with `new` and hand
 * them over as raw pointers, to be released by the tree or statement that receives them.
 */
#include "hsql/grammar_actions.hpp"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "hsql/table_ref.hpp"
#include "hsql/text.hpp"

namespace hsql::impl {

bool file_type_of(const char* word, FileType& type) noexcept
{
    if (strcasecmp(word, "csv") == 0) {
        type = FileType::csv;
    } else if (strcasecmp(word, "tbl") == 0) {
        type = FileType::tbl;
    } else if (strcasecmp(word, "binary") == 0 || strcasecmp(word, "bin") == 0) {
        type = FileType::binary;
    } else {
        return false;
    }
    return true;
}

bool is_date_text(const char* text) noexcept
{
    int year = 0;
    int month = 0;
    int day = 0;
    int consumed = 0;
    // `%n` does not count towards the 3 and records where scanning stopped, so trailing text
    // fails: in "2024-01-155" the day takes "15" and the leftover "5" rejects it. The widths are
    // maxima, so "2024-1-5" passes.
    return std::sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &consumed) == 3 && text[consumed] == '\0';
}

namespace {

bool unit_of(const char* word, DatetimeField& unit) noexcept
{
    static constexpr struct {
        const char* singular;
        const char* plural;
        DatetimeField field;
    } units[] = {
        {"second", "seconds", DatetimeField::second}, {"minute", "minutes", DatetimeField::minute},
        {"hour", "hours", DatetimeField::hour},       {"day", "days", DatetimeField::day},
        {"month", "months", DatetimeField::month},    {"year", "years", DatetimeField::year},
    };
    for (const auto& u : units) {
        if (strcasecmp(word, u.singular) == 0 || strcasecmp(word, u.plural) == 0) {
            unit = u.field;
            return true;
        }
    }
    return false;
}

} // namespace

const char* read_interval(const char* text, bool with_unit, std::int64_t& amount, DatetimeField& unit) noexcept
{
    int value = 0;
    int consumed = 0;
    if (!with_unit) {
        if (std::sscanf(text, "%d%n", &value, &consumed) != 1 || text[consumed] != '\0') {
            return "Found incorrect interval format. Expected format: INTEGER";
        }
        amount = value;
        return nullptr;
    }
    // Seven letters and the terminator, just enough for "seconds" and "minutes". A longer word
    // leaves characters unread and gets the format error, while "5 weeks" reads whole and fails in
    // `unit_of`.
    char word[8] = {};
    if (std::sscanf(text, "%d %7s%n", &value, word, &consumed) != 2 || text[consumed] != '\0') {
        return "Found incorrect interval format. Expected format: INTEGER INTERVAL_QUALIIFIER";
    }
    if (!unit_of(word, unit)) {
        return "Interval qualifier is unknown.";
    }
    amount = value;
    return nullptr;
}

void warn_expand_deprecated() noexcept
{
    base::log_warning(base::logger_names::sqx, "EXPAND BY is deprecated and will be removed in a future release.");
}

namespace {

const char* qualifier_of(const TableRef& ref) noexcept
{
    if (ref.alias != nullptr && ref.alias->name != nullptr) {
        return ref.alias->name;
    }
    return ref.name;
}

Expr* qualified_column(const TableRef& ref, const char* name)
{
    auto* column = new Expr(ExprKind::column_ref);
    // Both texts are copied because the node's destructor frees them, and the two sides of a
    // condition are freed separately.
    column->name = copy_text(name);
    column->table = copy_text(qualifier_of(ref));
    return column;
}

} // namespace

Expr* using_condition(const TableRef& left, const TableRef& right, const Expr& column)
{
    if (column.kind != ExprKind::column_ref || column.name == nullptr) {
        return nullptr;
    }
    // For `a JOIN b AS x USING (id)` this builds a.id = x.id; `column` itself stays with the
    // caller.
    auto* condition = new Expr(ExprKind::operator_);
    condition->op = OperatorKind::equals;
    condition->first = qualified_column(left, column.name);
    condition->second = qualified_column(right, column.name);
    return condition;
}

void split_table_elements(std::vector<TableElement*>* elements, CreateStatement& statement)
{
    statement.columns = new std::vector<ColumnDefinition*>();
    statement.constraints = new std::vector<TableConstraint*>();
    for (TableElement* element : *elements) {
        if (auto* column = dynamic_cast<ColumnDefinition*>(element)) {
            statement.columns->push_back(column);
        } else {
            // The cast is unchecked: a further kind of element would need its own branch before
            // this one.
            statement.constraints->push_back(static_cast<TableConstraint*>(element));
        }
    }
    // Only the vector goes; its elements live on in the statement's lists.
    delete elements;
}

} // namespace hsql::impl
