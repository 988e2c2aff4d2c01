%code requires {
// The grammar of the query language. Generated into the build tree by bison.
#include <cstdint>
#include <vector>

#include "hsql/expr.hpp"
#include "hsql/other_statements.hpp"
#include "hsql/select_statement.hpp"
#include "hsql/sql_parser_result.hpp"
#include "hsql/table_ref.hpp"

namespace hsql::impl {
// A table name as written: [schema '.'] name, both owned texts.
struct table_name_value {
    char* schema;
    char* name;
};
// DECIMAL (precision [, scale]).
struct decimal_value {
    std::int64_t precision;
    std::int64_t scale;
};
} // namespace hsql::impl

#ifndef YY_TYPEDEF_YY_SCANNER_T
#define YY_TYPEDEF_YY_SCANNER_T
typedef void* yyscan_t;
#endif

// Positions are 0-based lines and byte columns (see the scanner).
struct HSQL_LTYPE {
    int first_line;
    int first_column;
    int last_line;
    int last_column;
};
#define HSQL_LTYPE_IS_DECLARED 1
#define HSQL_LTYPE_IS_TRIVIAL 1
}

%code {
#include <string>

#include "hsql/grammar_actions.hpp"
#include "hsql/scan_state.hpp"
#include "hsql/text.hpp"

int hsql_lex(HSQL_STYPE* value, HSQL_LTYPE* location, yyscan_t scanner);
hsql::impl::scan_state* hsql_get_extra(yyscan_t scanner);

// The stack is fixed at 1000 slots and never grows: deeper nesting fails
// with "memory exhausted" instead of taking unbounded memory.
#define YYINITDEPTH 1000
#define YYMAXDEPTH 1000

static void hsql_error(HSQL_LTYPE* location, hsql::SQLParserResult* result, yyscan_t scanner, const char* message)
{
    const std::string& refused = hsql_get_extra(scanner)->lexer_message;
    const std::string text = refused.empty() ? std::string(message) : std::string(message) + " (" + refused + ")";
    result->set_error(text.c_str(), location->first_line, location->first_column);
}

// Fails the parse with `message` at the start of the rule being reduced.
// The action has released its own values first: the parser does not.
#define FAIL_AT(location, message)                                                   \
    do {                                                                             \
        result->set_error((message), (location).first_line, (location).first_column); \
        YYERROR;                                                                     \
    } while (0)

namespace {

using namespace hsql;

Expr* operator_node(OperatorKind op, Expr* first, Expr* second = nullptr)
{
    auto* node = new Expr(ExprKind::operator_);
    node->op = op;
    node->first = first;
    node->second = second;
    return node;
}

Expr* int_literal_node(std::int64_t value, bool is_bool = false)
{
    auto* node = new Expr(ExprKind::int_literal);
    node->int_value = value;
    node->is_bool = is_bool;
    return node;
}

Expr* slice_node(Expr* start, Expr* stop, Expr* step)
{
    auto* node = new Expr(ExprKind::slice);
    node->list = new std::vector<Expr*>{start, stop, step};
    return node;
}

template <typename T>
std::vector<T>* list_of(T first)
{
    return new std::vector<T>{first};
}

void append_set_operation(SelectStatement* statement, SetOperationClause* operation)
{
    if (statement->set_operations == nullptr) {
        statement->set_operations = new std::vector<SetOperationClause*>();
    }
    statement->set_operations->push_back(operation);
}

void replace_limit(SelectStatement* statement, LimitClause* limit)
{
    if (limit != nullptr) {
        delete statement->limit;
        statement->limit = limit;
    }
}

void replace_sample(SelectStatement* statement, SampleClause* sample)
{
    if (sample != nullptr) {
        delete statement->sample;
        statement->sample = sample;
    }
}

template <typename T>
void replace_list(std::vector<T*>*& slot, std::vector<T*>* list)
{
    if (list != nullptr) {
        delete_all(slot);
        slot = list;
    }
}

void set_with(SelectStatement* statement, std::vector<WithItem*>* with)
{
    replace_list(statement->with, with);
}

void set_table_name(char*& schema, char*& name, const impl::table_name_value& table)
{
    schema = table.schema;
    name = table.name;
}

// The condition text of an optional WHERE, taken out of its record.
Expr* take_condition(WhereClause* where)
{
    if (where == nullptr) {
        return nullptr;
    }
    Expr* condition = where->condition;
    where->condition = nullptr;
    delete where;
    return condition;
}

// The text of a string-literal node, taken out of it; the node is released.
char* take_text(Expr* literal)
{
    char* text = literal->name;
    literal->name = nullptr;
    delete literal;
    return text;
}

// The window of EXPAND BY is held in 32 bits; a wider number is refused
// rather than cut.
constexpr const char* expand_range_message = "EXPAND BY takes numbers from -2147483648 to 2147483647.";

bool fits_int32(std::int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

ExpandClause* make_expand(std::int64_t before, std::int64_t after, Expr* overlap, Expr* name)
{
    auto* expand = new ExpandClause();
    expand->before = static_cast<std::int32_t>(before);
    expand->after = static_cast<std::int32_t>(after);
    expand->overlap = overlap->int_value != 0;
    expand->name = name != nullptr ? take_text(name) : copy_text("");
    delete overlap;
    impl::warn_expand_deprecated();
    return expand;
}

SampleClause* make_sample(Expr* weight, SampleLimit* limit, bool replace)
{
    auto* sample = new SampleClause();
    sample->weight = weight;
    sample->limit = limit;
    sample->replace = replace;
    return sample;
}

LimitClause* make_limit(Expr* limit, Expr* offset)
{
    auto* clause = new LimitClause();
    clause->limit = limit;
    clause->offset = offset;
    return clause;
}

Expr* function_call(char* name, std::vector<Expr*>* arguments, PairMap* pairs, DistinctClause* distinct)
{
    auto* node = new Expr(ExprKind::function_call);
    node->name = name;
    node->list = arguments;
    node->pairs = pairs;
    node->distinct = distinct != nullptr;
    delete distinct;
    return node;
}

Expr* case_node(Expr* subject, Expr* holder, Expr* otherwise)
{
    auto* node = operator_node(OperatorKind::case_, subject, otherwise);
    node->list = holder->list;
    holder->list = nullptr;
    delete holder;
    return node;
}

Expr* in_node(Expr* value, std::vector<Expr*>* list, SelectStatement* subquery)
{
    auto* node = operator_node(OperatorKind::in, value);
    node->list = list;
    node->subquery = subquery;
    return node;
}

// A subquery node (op none) or an operator node over a subquery (EXISTS).
Expr* subquery_node(OperatorKind op, SelectStatement* select)
{
    auto* node = new Expr(op == OperatorKind::none ? ExprKind::subquery : ExprKind::operator_);
    node->op = op;
    node->subquery = select;
    return node;
}

TableRef* join_ref(JoinKind kind, TableRef* left, TableRef* right, Expr* condition)
{
    auto* ref = new TableRef(TableRefKind::join);
    ref->join = new JoinDefinition();
    ref->join->join_kind = kind;
    ref->join->left = left;
    ref->join->right = right;
    ref->join->condition = condition;
    return ref;
}

// Closes one statement of the list: its text length is what the scanner
// consumed since the previous statement closed.
SQLStatement* close_statement(SQLStatement* statement, yyscan_t scanner)
{
    auto& state = *hsql_get_extra(scanner);
    statement->string_length = static_cast<std::uint64_t>(state.string_length);
    state.string_length = 0;
    return statement;
}

void finish_input(std::vector<SQLStatement*>* statements, SQLParserResult* result, yyscan_t scanner)
{
    for (SQLStatement* statement : *statements) {
        result->add_statement(statement);
    }
    delete statements;
    auto& state = *hsql_get_extra(scanner);
    std::int64_t number = 0;
    for (Expr* parameter : state.parameters) {
        parameter->int_value = number++;
        result->add_parameter(parameter);
    }
}

} // namespace
}

// The grammar has 19 shift/reduce conflicts, all resolved by shifting (a
// clause belongs to the innermost statement that can take it), and one
// reduce/reduce conflict resolved by rule order (x[3] is a subscript list).
// bison's %expect cannot admit a reduce/reduce conflict in this skeleton, so
// the build silences the conflict report and the tests pin the outcomes.
%define api.pure full
%define api.prefix {hsql_}
%define api.token.prefix {SQL_}
%define parse.error verbose
%define lr.default-reduction most
%locations
%lex-param {yyscan_t scanner}
%parse-param {hsql::SQLParserResult* result} {yyscan_t scanner}

%initial-action {
    @$.first_line = 0;
    @$.first_column = 0;
    @$.last_line = 0;
    @$.last_column = 0;
}

%union {
    double fval;
    std::int64_t ival;
    char* sval;
    bool bval;

    hsql::SQLStatement* statement;
    hsql::SelectStatement* select_stmt;
    hsql::ImportStatement* import_stmt;
    hsql::ExportStatement* export_stmt;
    hsql::CreateStatement* create_stmt;
    hsql::InsertStatement* insert_stmt;
    hsql::DeleteStatement* delete_stmt;
    hsql::UpdateStatement* update_stmt;
    hsql::DropStatement* drop_stmt;
    hsql::AlterStatement* alter_stmt;
    hsql::PrepareStatement* prepare_stmt;
    hsql::ExecuteStatement* execute_stmt;
    hsql::ShowStatement* show_stmt;
    hsql::TransactionStatement* transaction_stmt;

    hsql::impl::table_name_value table_name;
    hsql::TableRef* table;
    hsql::Expr* expr;
    hsql::OrderItem* order;
    hsql::OrderDirection order_type;
    hsql::WithItem* with_item;
    hsql::DatetimeField datetime_field;
    hsql::ColumnDefinition* column_def;
    hsql::ColumnTypeSpec column_type;
    hsql::FileType file_type;
    hsql::GroupByClause* group;
    hsql::UpdateItem* update;
    hsql::AliasSpec* alias;
    hsql::SetOperationClause* set_operation;
    hsql::LimitClause* limit;
    hsql::SampleClause* sample;
    hsql::SampleLimit* sample_limit;
    hsql::ExpandClause* expand;
    hsql::UngroupClause* ungroup;
    hsql::WhereClause* where;
    hsql::DistinctClause* distinct;
    hsql::TableElement* table_element;
    hsql::TableConstraint* table_constraint;
    hsql::AlterAction* alter_action;
    hsql::DropColumnAction* drop_action;
    hsql::LockingItem* locking;
    hsql::RowLockMode lock_mode;
    hsql::RowLockWait lock_wait;
    hsql::JoinKind join_kind;
    hsql::AcrossKind across;
    hsql::ConstraintKind column_constraint;
    hsql::impl::decimal_value* decimal;
    hsql::PairMap* expr_map;

    std::vector<hsql::SQLStatement*>* statement_vec;
    std::vector<char*>* text_vec;
    std::vector<hsql::TableRef*>* table_vec;
    std::vector<hsql::UpdateItem*>* update_vec;
    std::vector<hsql::Expr*>* expr_vec;
    std::vector<hsql::OrderItem*>* order_vec;
    std::vector<hsql::WithItem*>* with_vec;
    std::vector<hsql::LockingItem*>* locking_vec;
    std::vector<hsql::TableElement*>* table_element_vec;
    std::vector<hsql::ConstraintKind>* column_constraint_vec;
}

/* What the parser releases when it discards a value (a failed parse). */
%destructor { hsql::free_text($$); } <sval>
%destructor { hsql::free_text($$.schema); hsql::free_text($$.name); } <table_name>
%destructor { delete $$; } <statement> <select_stmt> <import_stmt> <export_stmt> <create_stmt> <insert_stmt>
%destructor { delete $$; } <delete_stmt> <update_stmt> <drop_stmt> <alter_stmt> <prepare_stmt> <execute_stmt>
%destructor { delete $$; } <show_stmt> <transaction_stmt> <table> <expr> <order> <with_item> <column_def>
%destructor { delete $$; } <group> <update> <alias> <set_operation> <limit> <sample> <sample_limit> <expand>
%destructor { delete $$; } <ungroup> <where> <distinct> <table_element> <table_constraint> <alter_action>
%destructor { delete $$; } <drop_action> <locking> <decimal> <column_constraint_vec>
%destructor { hsql::delete_all($$); } <statement_vec> <table_vec> <update_vec> <expr_vec> <order_vec>
%destructor { hsql::delete_all($$); } <with_vec> <locking_vec> <table_element_vec>
%destructor { hsql::free_texts($$); } <text_vec>
%destructor {
    if ($$ != nullptr) {
        for (auto& [key, value] : *$$) {
            delete key;
            delete value;
        }
        delete $$;
    }
} <expr_map>
%destructor { } <fval> <ival> <bval> <order_type> <datetime_field> <column_type> <file_type> <lock_mode>
%destructor { } <lock_wait> <join_kind> <across> <column_constraint>

/* Terminals, in the order in which error messages list them. */
%token <sval> IDENTIFIER STRING
%token <fval> FLOATVAL
%token <ival> INTVAL
%token DEALLOCATE PARAMETERS INTERSECT TEMPORARY TIMESTAMP DISTINCT NVARCHAR RESTRICT TRUNCATE ANALYZE BETWEEN CASCADE
%token COLUMNS CONTROL DEFAULT EXECUTE EXPLAIN INTEGER NATURAL PREPARE PRIMARY SCHEMAS CHARACTER_VARYING REAL
%token DECIMAL SMALLINT BIGINT SPATIAL VARCHAR VIRTUAL DESCRIBE BEFORE COLUMN CREATE DELETE DIRECT
%token DOUBLE ESCAPE EXCEPT EXISTS EXTRACT CAST FORMAT GLOBAL HAVING IMPORT INSERT ISNULL
%token OFFSET RENAME SCHEMA SELECT SORTED TABLES UNIQUE UNLOAD UPDATE VALUES AFTER ALTER
%token CROSS DELTA FLOAT SPLIT UNGROUP GROUP INDEX INNER LIMIT LOCAL MERGE MINUS
%token ORDER SAMPLE REPLACE PERCENT OUTER RIGHT TABLE UNION USING WHERE EXPAND OVERLAP
%token CALL CASE CHAR COPY DATE DATETIME DESC DROP ELSE FILE FROM FULL
%token HASH HINT INTO JOIN LEFT LIKE LOAD LONG NULL PLAN SHOW TEXT_INTERNAL_SQX
%token THEN TIME VIEW WHEN WITH ADD ALL AND ASC END FOR INT
%token KEY NOT OFF SET TOP AS BY IF IN IS OF ON
%token OR TO NO ARRAY CONCAT ILIKE SECONDS MINUTES HOURS DAYS MONTHS YEARS
%token INTERVAL TRUE FALSE TRANSACTION BEGIN COMMIT ROLLBACK NOWAIT SKIP LOCKED SHARE ACROSS
%token SPACE
%token '=' EQUALS NOTEQUALS '<' '>' LESS GREATER LESSEQ GREATEREQ NOTNULL
%token '+' '-' '*' '/' '%' '^' UMINUS '[' ']' '(' ')' '.' ';' ',' ':' '?'
/* An ARRAY literal of plain numbers, read whole by the scanner; messages
   name it as the keyword it begins with. */
%token <expr> NUMBER_ARRAY "ARRAY"

%type <statement_vec>    statement_list
%type <statement>        statement preparable_statement
%type <execute_stmt>     execute_statement
%type <transaction_stmt> transaction_statement
%type <prepare_stmt>     prepare_statement
%type <select_stmt>      select_statement select_with_paren select_no_paren select_clause
%type <select_stmt>      select_within_set_operation select_within_set_operation_no_parentheses
%type <import_stmt>      import_statement
%type <export_stmt>      export_statement
%type <create_stmt>      create_statement
%type <insert_stmt>      insert_statement
%type <delete_stmt>      delete_statement truncate_statement
%type <update_stmt>      update_statement
%type <drop_stmt>        drop_statement
%type <alter_stmt>       alter_statement
%type <show_stmt>        show_statement
%type <table_name>       table_name
%type <sval>             file_path prepare_target_query opt_index_name
%type <bval>             opt_not_exists opt_exists opt_all
%type <bval>             opt_transaction_keyword
%type <file_type>        file_type opt_file_type
%type <table>            opt_from_clause from_clause table_ref table_ref_atomic table_ref_name
%type <table>            nonjoin_table_ref_atomic join_clause table_ref_name_no_alias
%type <where>            opt_where
%type <group>            opt_group
%type <ungroup>          opt_ungroup
%type <expand>           opt_expand
%type <sample>           opt_sample sample_desc
%type <sample_limit>     opt_sample_limit
%type <across>           opt_across
%type <join_kind>        opt_join_type
%type <alias>            opt_table_alias table_alias opt_alias alias
%type <with_item>        with_description
%type <set_operation>    set_operator set_type
%type <locking>          locking_clause
%type <lock_mode>        row_lock_mode
%type <lock_wait>        opt_row_lock_policy
%type <expr>             expr operand scalar_expr unary_expr binary_expr logic_expr exists_expr
%type <expr>             function_expr between_expr expr_alias param_expr
%type <expr>             column_name literal int_literal num_literal string_literal bool_literal
%type <expr>             comp_expr opt_having case_expr case_list in_expr hint
%type <expr>             array_expr array_index null_literal date_literal interval_literal
%type <expr>             join_condition extract_expr cast_expr
%type <expr>             string_array_index fancy_array_index dynamic_array_index dynamic_array_index_operand
%type <expr>             slice_literal slice_literal_0_0_0 slice_literal_0_0_1 slice_literal_0_1_0
%type <expr>             slice_literal_0_1_1 slice_literal_1_0_0 slice_literal_1_0_1 slice_literal_1_1_0
%type <expr>             slice_literal_1_1_1 opt_expand_name opt_expand_overlap
%type <datetime_field>   datetime_field duration_field
%type <column_def>       column_def
%type <table_element>    table_elem
%type <table_constraint> table_constraint
%type <limit>            opt_limit opt_top
%type <order>            order_desc
%type <order_type>       opt_order_type
%type <distinct>         opt_distinct
%type <column_type>      column_type
%type <update>           update_clause
%type <locking_vec>      opt_locking_clause opt_locking_clause_list
%type <text_vec>         ident_commalist opt_column_list
%type <expr_vec>         expr_list select_list opt_literal_list literal_list hint_list opt_hints
%type <expr_vec>         fancy_array_index_list
%type <expr_map>         expr_pair_list
%type <table_vec>        table_ref_commalist
%type <order_vec>        opt_order order_list
%type <with_vec>         opt_with_clause with_clause with_description_list
%type <update_vec>       update_clause_commalist
%type <table_element_vec> table_elem_commalist
%type <column_constraint> column_constraint
%type <column_constraint_vec> opt_column_constraints column_constraint_list
%type <alter_action>     alter_action
%type <drop_action>      drop_action
%type <ival>             opt_time_precision
%type <decimal>          opt_decimal_specification

/* Operator precedence, loosest first. */
%left OR
%left AND
%right NOT
%nonassoc '=' EQUALS NOTEQUALS LIKE ILIKE
%nonassoc '<' '>' LESS GREATER LESSEQ GREATEREQ
%nonassoc NOTNULL ISNULL IS
%left '+' '-'
%left '*' '/' '%'
%left '^'
%left CONCAT
%left '[' ']'

%%

/* Start and statement lists. */

input:
    statement_list opt_semicolon { finish_input($1, result, scanner); }
    ;

statement_list:
    statement { $$ = list_of(close_statement($1, scanner)); }
  | statement_list ';' statement { $1->push_back(close_statement($3, scanner)); $$ = $1; }
    ;

statement:
    prepare_statement opt_hints { $$ = $1; $$->hints = $2; }
  | preparable_statement opt_hints { $$ = $1; $$->hints = $2; }
  | show_statement { $$ = $1; }
  | import_statement { $$ = $1; }
  | export_statement { $$ = $1; }
    ;

preparable_statement:
    select_statement { $$ = $1; }
  | create_statement { $$ = $1; }
  | insert_statement { $$ = $1; }
  | delete_statement { $$ = $1; }
  | truncate_statement { $$ = $1; }
  | update_statement { $$ = $1; }
  | drop_statement { $$ = $1; }
  | alter_statement { $$ = $1; }
  | execute_statement { $$ = $1; }
  | transaction_statement { $$ = $1; }
    ;

opt_hints:
    WITH HINT '(' hint_list ')' { $$ = $4; }
  | %empty { $$ = nullptr; }
    ;

hint_list:
    hint { $$ = list_of($1); }
  | hint_list ',' hint { $1->push_back($3); $$ = $1; }
    ;

hint:
    IDENTIFIER { $$ = make_hint(); $$->name = $1; }
  | IDENTIFIER '(' literal_list ')' { $$ = make_hint(); $$->name = $1; $$->list = $3; }
    ;

transaction_statement:
    BEGIN opt_transaction_keyword { static_cast<void>($2); $$ = new TransactionStatement(TransactionCommand::begin); }
  | ROLLBACK opt_transaction_keyword { static_cast<void>($2); $$ = new TransactionStatement(TransactionCommand::rollback); }
  | COMMIT opt_transaction_keyword { static_cast<void>($2); $$ = new TransactionStatement(TransactionCommand::commit); }
    ;

opt_transaction_keyword:
    TRANSACTION { $$ = true; }
  | %empty { $$ = false; }
    ;

prepare_statement:
    PREPARE IDENTIFIER FROM prepare_target_query {
        $$ = new PrepareStatement();
        $$->name = $2;
        $$->query = $4;
    }
    ;

prepare_target_query:
    STRING { $$ = $1; }
    ;

execute_statement:
    EXECUTE IDENTIFIER { $$ = new ExecuteStatement(); $$->name = $2; }
  | EXECUTE IDENTIFIER '(' opt_literal_list ')' { $$ = new ExecuteStatement(); $$->name = $2; $$->parameters = $4; }
    ;

import_statement:
    IMPORT FROM file_type FILE file_path INTO table_name {
        $$ = new ImportStatement($3);
        $$->file_path = $5;
        set_table_name($$->schema, $$->table_name, $7);
    }
  | COPY table_name FROM file_path opt_file_type {
        $$ = new ImportStatement($5);
        set_table_name($$->schema, $$->table_name, $2);
        $$->file_path = $4;
    }
    ;

file_type:
    IDENTIFIER {
        const bool known = impl::file_type_of($1, $$);
        free_text($1);
        if (!known) {
            FAIL_AT(@1, "File type is unknown.");
        }
    }
    ;

file_path:
    string_literal { $$ = take_text($1); }
    ;

opt_file_type:
    WITH FORMAT file_type { $$ = $3; }
  | %empty { $$ = FileType::auto_; }
    ;

export_statement:
    COPY table_name TO file_path opt_file_type {
        $$ = new ExportStatement($5);
        set_table_name($$->schema, $$->table_name, $2);
        $$->file_path = $4;
    }
    ;

show_statement:
    SHOW TABLES { $$ = new ShowStatement(ShowKind::tables); }
  | SHOW COLUMNS table_name { $$ = new ShowStatement(ShowKind::columns); set_table_name($$->schema, $$->name, $3); }
  | DESCRIBE table_name { $$ = new ShowStatement(ShowKind::columns); set_table_name($$->schema, $$->name, $2); }
    ;

/* Schema statements: parsed so that they can be refused, never executed. */

create_statement:
    CREATE TABLE opt_not_exists table_name FROM IDENTIFIER FILE file_path {
        FileType type = FileType::auto_;
        if (!impl::file_type_of($6, type) || type != FileType::tbl) {
            free_text($4.schema);
            free_text($4.name);
            free_text($6);
            free_text($8);
            FAIL_AT(@1, "File type is unknown.");
        }
        free_text($6);
        $$ = new CreateStatement(CreateKind::table_from_file);
        $$->if_not_exists = $3;
        set_table_name($$->schema, $$->table_name, $4);
        $$->file_path = $8;
    }
  | CREATE TABLE opt_not_exists table_name '(' table_elem_commalist ')' {
        $$ = new CreateStatement(CreateKind::table);
        $$->if_not_exists = $3;
        set_table_name($$->schema, $$->table_name, $4);
        impl::split_table_elements($6, *$$);
    }
  | CREATE TABLE opt_not_exists table_name AS select_statement {
        $$ = new CreateStatement(CreateKind::table);
        $$->if_not_exists = $3;
        set_table_name($$->schema, $$->table_name, $4);
        $$->select = $6;
    }
  | CREATE INDEX opt_not_exists opt_index_name ON table_name '(' ident_commalist ')' {
        $$ = new CreateStatement(CreateKind::index);
        $$->if_not_exists = $3;
        $$->index_name = $4;
        free_text($6.schema);
        $$->table_name = $6.name;
        $$->index_columns = $8;
    }
  | CREATE VIEW opt_not_exists table_name opt_column_list AS select_statement {
        $$ = new CreateStatement(CreateKind::view);
        $$->if_not_exists = $3;
        set_table_name($$->schema, $$->table_name, $4);
        $$->view_columns = $5;
        $$->select = $7;
    }
    ;

opt_not_exists:
    IF NOT EXISTS { $$ = true; }
  | %empty { $$ = false; }
    ;

table_elem_commalist:
    table_elem { $$ = list_of($1); }
  | table_elem_commalist ',' table_elem { $1->push_back($3); $$ = $1; }
    ;

table_elem:
    column_def { $$ = $1; }
  | table_constraint { $$ = $1; }
    ;

column_def:
    IDENTIFIER column_type opt_column_constraints {
        $$ = new ColumnDefinition($1, $2, $3);
        for (ConstraintKind kind : *$3) {
            if (kind == ConstraintKind::null) {
                $$->nullable = true;
            }
        }
    }
    ;

column_type:
    INT { $$ = ColumnTypeSpec{ColumnDataType::int_, 0, 0, 0}; }
  | CHAR '(' INTVAL ')' { $$ = ColumnTypeSpec{ColumnDataType::char_, $3, 0, 0}; }
  | CHARACTER_VARYING '(' INTVAL ')' { $$ = ColumnTypeSpec{ColumnDataType::varchar, $3, 0, 0}; }
  | DATE { $$ = ColumnTypeSpec{ColumnDataType::date, 0, 0, 0}; }
  | DATETIME { $$ = ColumnTypeSpec{ColumnDataType::datetime, 0, 0, 0}; }
  | DECIMAL opt_decimal_specification {
        $$ = ColumnTypeSpec{ColumnDataType::decimal, 0, $2->precision, $2->scale};
        delete $2;
    }
  | DOUBLE { $$ = ColumnTypeSpec{ColumnDataType::double_, 0, 0, 0}; }
  | FLOAT { $$ = ColumnTypeSpec{ColumnDataType::float_, 0, 0, 0}; }
  | INTEGER { $$ = ColumnTypeSpec{ColumnDataType::int_, 0, 0, 0}; }
  | LONG { $$ = ColumnTypeSpec{ColumnDataType::long_, 0, 0, 0}; }
  | REAL { $$ = ColumnTypeSpec{ColumnDataType::real, 0, 0, 0}; }
  | SMALLINT { $$ = ColumnTypeSpec{ColumnDataType::smallint, 0, 0, 0}; }
  | BIGINT { $$ = ColumnTypeSpec{ColumnDataType::bigint, 0, 0, 0}; }
  | TEXT_INTERNAL_SQX { $$ = ColumnTypeSpec{ColumnDataType::text, 0, 0, 0}; }
  | TIME opt_time_precision { $$ = ColumnTypeSpec{ColumnDataType::time, 0, $2, 0}; }
  | VARCHAR '(' INTVAL ')' { $$ = ColumnTypeSpec{ColumnDataType::varchar, $3, 0, 0}; }
    ;

opt_time_precision:
    '(' INTVAL ')' { $$ = $2; }
  | %empty { $$ = 0; }
    ;

opt_decimal_specification:
    '(' INTVAL ',' INTVAL ')' { $$ = new impl::decimal_value{$2, $4}; }
  | '(' INTVAL ')' { $$ = new impl::decimal_value{$2, 0}; }
  | %empty { $$ = new impl::decimal_value{0, 0}; }
    ;

opt_column_constraints:
    column_constraint_list { $$ = $1; }
  | %empty { $$ = new std::vector<ConstraintKind>(); }
    ;

column_constraint_list:
    column_constraint { $$ = list_of($1); }
  | column_constraint_list column_constraint { $1->push_back($2); $$ = $1; }
    ;

column_constraint:
    PRIMARY KEY { $$ = ConstraintKind::primary_key; }
  | UNIQUE { $$ = ConstraintKind::unique; }
  | NULL { $$ = ConstraintKind::null; }
  | NOT NULL { $$ = ConstraintKind::not_null; }
    ;

table_constraint:
    PRIMARY KEY '(' ident_commalist ')' { $$ = new TableConstraint(ConstraintKind::primary_key, $4); }
  | UNIQUE '(' ident_commalist ')' { $$ = new TableConstraint(ConstraintKind::unique, $3); }
    ;

drop_statement:
    DROP TABLE opt_exists table_name {
        $$ = new DropStatement(DropKind::table);
        $$->if_exists = $3;
        set_table_name($$->schema, $$->name, $4);
    }
  | DROP VIEW opt_exists table_name {
        $$ = new DropStatement(DropKind::view);
        $$->if_exists = $3;
        set_table_name($$->schema, $$->name, $4);
    }
  | DEALLOCATE PREPARE IDENTIFIER {
        $$ = new DropStatement(DropKind::prepared_statement);
        $$->name = $3;
    }
  | DROP INDEX opt_exists IDENTIFIER {
        $$ = new DropStatement(DropKind::index);
        $$->if_exists = $3;
        $$->index_name = $4;
    }
    ;

opt_exists:
    IF EXISTS { $$ = true; }
  | %empty { $$ = false; }
    ;

alter_statement:
    ALTER TABLE opt_exists table_name alter_action {
        $$ = new AlterStatement($4.name, $5);
        $$->schema = $4.schema;
        $$->if_exists = $3;
    }
    ;

alter_action:
    drop_action { $$ = $1; }
    ;

drop_action:
    DROP COLUMN opt_exists IDENTIFIER {
        $$ = new DropColumnAction($4);
        $$->if_exists = $3;
    }
    ;

delete_statement:
    DELETE FROM table_name opt_where {
        $$ = new DeleteStatement();
        set_table_name($$->schema, $$->table_name, $3);
        $$->condition = take_condition($4);
    }
    ;

truncate_statement:
    TRUNCATE table_name {
        $$ = new DeleteStatement();
        set_table_name($$->schema, $$->table_name, $2);
    }
    ;

insert_statement:
    INSERT INTO table_name opt_column_list VALUES '(' literal_list ')' {
        $$ = new InsertStatement(InsertKind::values);
        set_table_name($$->schema, $$->table_name, $3);
        $$->columns = $4;
        $$->values = $7;
    }
  | INSERT INTO table_name opt_column_list select_no_paren {
        $$ = new InsertStatement(InsertKind::select);
        set_table_name($$->schema, $$->table_name, $3);
        $$->columns = $4;
        $$->select = $5;
    }
    ;

opt_column_list:
    '(' ident_commalist ')' { $$ = $2; }
  | %empty { $$ = nullptr; }
    ;

update_statement:
    UPDATE table_ref_name_no_alias SET update_clause_commalist opt_where {
        $$ = new UpdateStatement();
        $$->table = $2;
        $$->updates = $4;
        $$->condition = take_condition($5);
    }
    ;

update_clause_commalist:
    update_clause { $$ = list_of($1); }
  | update_clause_commalist ',' update_clause { $1->push_back($3); $$ = $1; }
    ;

update_clause:
    IDENTIFIER '=' expr { $$ = new UpdateItem($1, $3); }
    ;

/* SELECT statements and set operations. */

select_statement:
    opt_with_clause select_with_paren { $$ = $2; set_with($$, $1); }
  | opt_with_clause select_no_paren { $$ = $2; set_with($$, $1); }
  | opt_with_clause select_with_paren set_operator select_statement opt_order opt_limit opt_sample {
        $$ = $2;
        // Operations written after the parentheses fold with the ones
        // inside, left to right.
        $$->parenthesized = false;
        $3->nested = $4;
        $3->order = $5;
        $3->limit = $6;
        append_set_operation($$, $3);
        set_with($$, $1);
        replace_sample($$, $7);
    }
    ;

select_within_set_operation:
    select_with_paren { $$ = $1; }
  | select_within_set_operation_no_parentheses { $$ = $1; }
    ;

select_within_set_operation_no_parentheses:
    select_clause { $$ = $1; }
  | select_clause set_operator select_within_set_operation {
        $$ = $1;
        $2->nested = $3;
        append_set_operation($$, $2);
    }
    ;

select_with_paren:
    '(' select_no_paren ')' {
        $$ = $2;
        // Only set operations written inside the parentheses make a group.
        $$->parenthesized = $$->set_operations != nullptr && !$$->set_operations->empty();
    }
  | '(' select_with_paren ')' { $$ = $2; }
    ;

select_no_paren:
    select_clause opt_order opt_limit opt_sample opt_locking_clause {
        $$ = $1;
        replace_list($$->order, $2);
        replace_limit($$, $3);
        replace_sample($$, $4);
        replace_list($$->locking, $5);
    }
  | select_clause set_operator select_within_set_operation opt_order opt_limit opt_sample opt_locking_clause {
        $$ = $1;
        $2->nested = $3;
        $2->order = $4;
        $2->limit = $5;
        append_set_operation($$, $2);
        replace_sample($$, $6);
        replace_list($$->locking, $7);
    }
    ;

set_operator:
    set_type opt_all { $$ = $1; $$->all = $2; }
    ;

set_type:
    UNION { $$ = new SetOperationClause(); $$->set_kind = SetKind::union_; }
  | INTERSECT { $$ = new SetOperationClause(); $$->set_kind = SetKind::intersect; }
  | EXCEPT { $$ = new SetOperationClause(); $$->set_kind = SetKind::except; }
    ;

opt_all:
    ALL { $$ = true; }
  | %empty { $$ = false; }
    ;

select_clause:
    SELECT opt_top opt_distinct select_list opt_from_clause opt_where opt_expand opt_group opt_ungroup {
        $$ = new SelectStatement();
        $$->limit = $2;
        $$->distinct = $3;
        $$->select_list = $4;
        $$->from = $5;
        $$->where = $6;
        $$->expand = $7;
        $$->group_by = $8;
        $$->ungroup = $9;
    }
    ;

opt_distinct:
    DISTINCT { $$ = new DistinctClause(); }
  | DISTINCT ON '(' expr_list ')' { $$ = new DistinctClause(); $$->on = $4; }
  | %empty { $$ = nullptr; }
    ;

select_list:
    expr_list { $$ = $1; }
    ;

opt_from_clause:
    from_clause { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

from_clause:
    FROM table_ref { $$ = $2; }
    ;

opt_where:
    WHERE expr { $$ = new WhereClause(); $$->condition = $2; }
  | %empty { $$ = nullptr; }
    ;

opt_expand:
    EXPAND BY INTVAL INTVAL opt_expand_overlap opt_expand_name {
        if (!fits_int32($3) || !fits_int32($4)) {
            delete $5;
            delete $6;
            FAIL_AT(@1, expand_range_message);
        }
        $$ = make_expand($3, $4, $5, $6);
    }
  | EXPAND BY INTVAL opt_expand_overlap opt_expand_name {
        if (!fits_int32($3)) {
            delete $4;
            delete $5;
            FAIL_AT(@1, expand_range_message);
        }
        $$ = make_expand($3, $3, $4, $5);
    }
  | %empty { $$ = nullptr; }
    ;

opt_expand_name:
    AS IDENTIFIER { $$ = new Expr(ExprKind::string_literal); $$->name = $2; }
  | %empty { $$ = nullptr; }
    ;

opt_expand_overlap:
    OVERLAP bool_literal { $$ = $2; }
  | OVERLAP { $$ = int_literal_node(1, true); }
  | %empty { $$ = int_literal_node(1, true); }
    ;

opt_across:
    ACROSS TIME { $$ = AcrossKind::time; }
  | ACROSS SPACE { $$ = AcrossKind::space; }
  | %empty { $$ = AcrossKind::time; }
    ;

opt_group:
    GROUP BY expr_list opt_having opt_across {
        $$ = new GroupByClause();
        $$->columns = $3;
        $$->having = $4;
        $$->across = $5;
    }
  | %empty { $$ = nullptr; }
    ;

opt_ungroup:
    UNGROUP BY expr { $$ = new UngroupClause(); $$->expr = $3; }
  | UNGROUP BY SPLIT { $$ = new UngroupClause(); $$->split = true; }
  | %empty { $$ = nullptr; }
    ;

opt_having:
    HAVING expr { $$ = $2; }
  | %empty { $$ = nullptr; }
    ;

opt_sample:
    sample_desc { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

sample_desc:
    SAMPLE BY expr REPLACE opt_sample_limit { $$ = make_sample($3, $5, true); }
  | SAMPLE BY expr opt_sample_limit { $$ = make_sample($3, $4, true); }
  | SAMPLE BY expr REPLACE FALSE opt_sample_limit { $$ = make_sample($3, $6, false); }
  | SAMPLE BY expr REPLACE TRUE opt_sample_limit { $$ = make_sample($3, $6, true); }
    ;

opt_order:
    ORDER BY order_list { $$ = $3; }
  | %empty { $$ = nullptr; }
    ;

order_list:
    order_desc { $$ = list_of($1); }
  | order_list ',' order_desc { $1->push_back($3); $$ = $1; }
    ;

order_desc:
    expr opt_order_type { $$ = new OrderItem(); $$->direction = $2; $$->expr = $1; }
    ;

opt_order_type:
    ASC { $$ = OrderDirection::ascending; }
  | DESC { $$ = OrderDirection::descending; }
  | %empty { $$ = OrderDirection::ascending; }
    ;

opt_top:
    TOP int_literal { $$ = make_limit($2, nullptr); }
  | %empty { $$ = nullptr; }
    ;

opt_limit:
    LIMIT expr { $$ = make_limit($2, nullptr); }
  | OFFSET expr { $$ = make_limit(nullptr, $2); }
  | LIMIT expr OFFSET expr { $$ = make_limit($2, $4); }
  | LIMIT ALL { $$ = make_limit(nullptr, nullptr); }
  | LIMIT ALL OFFSET expr { $$ = make_limit(nullptr, $4); }
  | %empty { $$ = nullptr; }
    ;

opt_sample_limit:
    LIMIT expr { $$ = new SampleLimit(); $$->count = $2; }
  | LIMIT expr PERCENT { $$ = new SampleLimit(); $$->count = $2; $$->percent = true; }
  | %empty { $$ = nullptr; }
    ;

/* Expressions. */

expr_list:
    expr_alias { $$ = list_of($1); }
  | expr_list ',' expr_alias { $1->push_back($3); $$ = $1; }
    ;

expr_pair_list:
    expr_alias ':' expr_alias { $$ = new PairMap(); $$->emplace($1, $3); }
  | expr_pair_list ',' expr_alias ':' expr_alias { $1->emplace($3, $5); $$ = $1; }
    ;

opt_literal_list:
    literal_list { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

literal_list:
    literal { $$ = list_of($1); }
  | literal_list ',' literal { $1->push_back($3); $$ = $1; }
    ;

expr_alias:
    expr opt_alias {
        $$ = $1;
        if ($2 != nullptr) {
            free_text($$->alias);
            $$->alias = copy_text($2->name);
            delete $2;
        }
    }
    ;

expr:
    operand { $$ = $1; }
  | between_expr { $$ = $1; }
  | logic_expr { $$ = $1; }
  | exists_expr { $$ = $1; }
  | in_expr { $$ = $1; }
    ;

operand:
    '(' expr ')' { $$ = $2; }
  | array_index { $$ = $1; }
  | scalar_expr { $$ = $1; }
  | unary_expr { $$ = $1; }
  | binary_expr { $$ = $1; }
  | case_expr { $$ = $1; }
  | function_expr { $$ = $1; }
  | extract_expr { $$ = $1; }
  | cast_expr { $$ = $1; }
  | array_expr { $$ = $1; }
  | '(' select_no_paren ')' { $$ = subquery_node(OperatorKind::none, $2); }
    ;

scalar_expr:
    column_name { $$ = $1; }
  | literal { $$ = $1; }
    ;

unary_expr:
    '-' operand { $$ = operator_node(OperatorKind::negate, $2); }
  | NOT operand { $$ = operator_node(OperatorKind::not_, $2); }
  | operand ISNULL { $$ = operator_node(OperatorKind::is_null, $1); }
  | operand IS NULL { $$ = operator_node(OperatorKind::is_null, $1); }
  | operand IS NOT NULL { $$ = operator_node(OperatorKind::not_, operator_node(OperatorKind::is_null, $1)); }
    ;

binary_expr:
    comp_expr { $$ = $1; }
  | operand '-' operand { $$ = operator_node(OperatorKind::minus, $1, $3); }
  | operand '+' operand { $$ = operator_node(OperatorKind::plus, $1, $3); }
  | operand '/' operand { $$ = operator_node(OperatorKind::slash, $1, $3); }
  | operand '*' operand { $$ = operator_node(OperatorKind::asterisk, $1, $3); }
  | operand '%' operand { $$ = operator_node(OperatorKind::percent, $1, $3); }
  | operand '^' operand { $$ = operator_node(OperatorKind::caret, $1, $3); }
  | operand LIKE operand { $$ = operator_node(OperatorKind::like, $1, $3); }
  | operand NOT LIKE operand { $$ = operator_node(OperatorKind::not_like, $1, $4); }
  | operand ILIKE operand { $$ = operator_node(OperatorKind::ilike, $1, $3); }
  | operand CONCAT operand { $$ = operator_node(OperatorKind::concat, $1, $3); }
    ;

logic_expr:
    expr AND expr { $$ = operator_node(OperatorKind::and_, $1, $3); }
  | expr OR expr { $$ = operator_node(OperatorKind::or_, $1, $3); }
    ;

in_expr:
    operand IN '(' expr_list ')' { $$ = in_node($1, $4, nullptr); }
  | operand NOT IN '(' expr_list ')' { $$ = operator_node(OperatorKind::not_, in_node($1, $5, nullptr)); }
  | operand IN '(' select_no_paren ')' { $$ = in_node($1, nullptr, $4); }
  | operand NOT IN '(' select_no_paren ')' { $$ = operator_node(OperatorKind::not_, in_node($1, nullptr, $5)); }
    ;

case_expr:
    CASE expr case_list END { $$ = case_node($2, $3, nullptr); }
  | CASE expr case_list ELSE expr END { $$ = case_node($2, $3, $5); }
  | CASE case_list END { $$ = case_node(nullptr, $2, nullptr); }
  | CASE case_list ELSE expr END { $$ = case_node(nullptr, $2, $4); }
    ;

case_list:
    WHEN expr THEN expr {
        $$ = new Expr(ExprKind::operator_);
        $$->list = list_of(operator_node(OperatorKind::case_when, $2, $4));
    }
  | case_list WHEN expr THEN expr { $1->list->push_back(operator_node(OperatorKind::case_when, $3, $5)); $$ = $1; }
    ;

exists_expr:
    EXISTS '(' select_no_paren ')' { $$ = subquery_node(OperatorKind::exists, $3); }
  | NOT EXISTS '(' select_no_paren ')' { $$ = operator_node(OperatorKind::not_, subquery_node(OperatorKind::exists, $4)); }
    ;

comp_expr:
    operand '=' operand { $$ = operator_node(OperatorKind::equals, $1, $3); }
  | operand EQUALS operand { $$ = operator_node(OperatorKind::equals, $1, $3); }
  | operand NOTEQUALS operand { $$ = operator_node(OperatorKind::not_equals, $1, $3); }
  | operand '<' operand { $$ = operator_node(OperatorKind::less, $1, $3); }
  | operand '>' operand { $$ = operator_node(OperatorKind::greater, $1, $3); }
  | operand LESSEQ operand { $$ = operator_node(OperatorKind::less_eq, $1, $3); }
  | operand GREATEREQ operand { $$ = operator_node(OperatorKind::greater_eq, $1, $3); }
    ;

function_expr:
    IDENTIFIER '(' ')' { $$ = function_call($1, new std::vector<Expr*>(), nullptr, nullptr); }
  | IDENTIFIER '(' opt_distinct expr_list ')' { $$ = function_call($1, $4, nullptr, $3); }
  | IDENTIFIER '(' opt_distinct expr_pair_list ')' { $$ = function_call($1, nullptr, $4, $3); }
  | ALL '(' opt_distinct expr_list ')' { $$ = function_call(copy_text("ALL"), $4, nullptr, $3); }
    ;

extract_expr:
    EXTRACT '(' datetime_field FROM expr ')' {
        $$ = new Expr(ExprKind::extract);
        $$->datetime_field = $3;
        $$->first = $5;
    }
    ;

cast_expr:
    CAST '(' expr AS column_type ')' {
        $$ = new Expr(ExprKind::cast);
        $$->first = $3;
        $$->column_type = $5;
    }
    ;

datetime_field:
    SECONDS { $$ = DatetimeField::second; }
  | MINUTES { $$ = DatetimeField::minute; }
  | HOURS { $$ = DatetimeField::hour; }
  | DAYS { $$ = DatetimeField::day; }
  | MONTHS { $$ = DatetimeField::month; }
  | YEARS { $$ = DatetimeField::year; }
    ;

duration_field:
    datetime_field { $$ = $1; }
    ;

array_expr:
    ARRAY '[' expr_list ']' { $$ = new Expr(ExprKind::array); $$->list = $3; }
  | NUMBER_ARRAY { $$ = $1; }
    ;

/* Subscripts and slices. */

array_index:
    dynamic_array_index { $$ = $1; }
  | string_array_index { $$ = $1; }
  | fancy_array_index { $$ = $1; }
    ;

string_array_index:
    operand '[' string_literal ']' {
        $$ = new Expr(ExprKind::string_index);
        $$->first = $1;
        $$->name = take_text($3);
    }
    ;

fancy_array_index:
    operand '[' fancy_array_index_list ']' {
        $$ = new Expr(ExprKind::fancy_index);
        $$->first = $1;
        $$->list = $3;
    }
    ;

dynamic_array_index_operand:
    '(' expr ')' { $$ = $2; }
  | scalar_expr { $$ = $1; }
  | unary_expr { $$ = $1; }
  | binary_expr { $$ = $1; }
  | case_expr { $$ = $1; }
  | function_expr { $$ = $1; }
  | extract_expr { $$ = $1; }
  | cast_expr { $$ = $1; }
  | array_expr { $$ = $1; }
    ;

dynamic_array_index:
    operand '[' dynamic_array_index_operand ']' {
        $$ = new Expr(ExprKind::dynamic_index);
        $$->first = $1;
        $$->second = $3;
    }
    ;

fancy_array_index_list:
    slice_literal { $$ = list_of($1); }
  | fancy_array_index_list ',' slice_literal { $1->push_back($3); $$ = $1; }
    ;

slice_literal:
    slice_literal_0_0_0 { $$ = $1; }
  | slice_literal_0_0_1 { $$ = $1; }
  | slice_literal_0_1_0 { $$ = $1; }
  | slice_literal_0_1_1 { $$ = $1; }
  | slice_literal_1_0_0 { $$ = $1; }
  | slice_literal_1_0_1 { $$ = $1; }
  | slice_literal_1_1_0 { $$ = $1; }
  | slice_literal_1_1_1 { $$ = $1; }
    ;

slice_literal_0_0_0:
    ':' { $$ = slice_node(nullptr, nullptr, nullptr); }
  | ':' ':' { $$ = slice_node(nullptr, nullptr, nullptr); }
    ;

slice_literal_0_0_1:
    ':' ':' int_literal { $$ = slice_node(nullptr, nullptr, $3); }
    ;

slice_literal_0_1_0:
    ':' int_literal { $$ = slice_node(nullptr, $2, nullptr); }
  | ':' int_literal ':' { $$ = slice_node(nullptr, $2, nullptr); }
    ;

slice_literal_0_1_1:
    ':' int_literal ':' int_literal { $$ = slice_node(nullptr, $2, $4); }
    ;

slice_literal_1_0_0:
    int_literal { $$ = $1; }
  | int_literal ':' { $$ = slice_node($1, nullptr, nullptr); }
  | int_literal ':' ':' { $$ = slice_node($1, nullptr, nullptr); }
    ;

slice_literal_1_0_1:
    int_literal ':' ':' int_literal { $$ = slice_node($1, nullptr, $4); }
    ;

slice_literal_1_1_0:
    int_literal ':' int_literal { $$ = slice_node($1, $3, nullptr); }
  | int_literal ':' int_literal ':' { $$ = slice_node($1, $3, nullptr); }
    ;

slice_literal_1_1_1:
    int_literal ':' int_literal ':' int_literal { $$ = slice_node($1, $3, $5); }
    ;

between_expr:
    operand BETWEEN operand AND operand {
        $$ = new Expr(ExprKind::operator_);
        $$->op = OperatorKind::between;
        $$->first = $1;
        $$->list = new std::vector<Expr*>{$3, $5};
    }
    ;

/* Names and literals. */

column_name:
    IDENTIFIER { $$ = new Expr(ExprKind::column_ref); $$->name = $1; }
  | IDENTIFIER '.' IDENTIFIER { $$ = new Expr(ExprKind::column_ref); $$->table = $1; $$->name = $3; }
  | '*' { $$ = new Expr(ExprKind::star); }
  | IDENTIFIER '.' '*' { $$ = new Expr(ExprKind::star); $$->table = $1; }
    ;

literal:
    string_literal { $$ = $1; }
  | bool_literal { $$ = $1; }
  | num_literal { $$ = $1; }
  | null_literal { $$ = $1; }
  | date_literal { $$ = $1; }
  | interval_literal { $$ = $1; }
  | param_expr { $$ = $1; }
    ;

string_literal:
    STRING { $$ = new Expr(ExprKind::string_literal); $$->name = $1; }
    ;

bool_literal:
    TRUE { $$ = int_literal_node(1, true); }
  | FALSE { $$ = int_literal_node(0, true); }
    ;

num_literal:
    FLOATVAL { $$ = new Expr(ExprKind::float_literal); $$->float_value = $1; }
  | int_literal { $$ = $1; }
    ;

int_literal:
    INTVAL { $$ = int_literal_node($1); }
    ;

null_literal:
    NULL { $$ = new Expr(ExprKind::null_literal); }
    ;

date_literal:
    DATE STRING {
        if (!impl::is_date_text($2)) {
            free_text($2);
            FAIL_AT(@1, "Found incorrect date format. Expected format: YYYY-MM-DD");
        }
        $$ = new Expr(ExprKind::date_literal);
        $$->name = $2;
    }
    ;

interval_literal:
    int_literal duration_field {
        $$ = new Expr(ExprKind::interval_literal);
        $$->int_value = $1->int_value;
        $$->datetime_field = $2;
        delete $1;
    }
  | INTERVAL STRING datetime_field {
        std::int64_t amount = 0;
        DatetimeField unit = DatetimeField::none;
        const char* error = impl::read_interval($2, false, amount, unit);
        free_text($2);
        if (error != nullptr) {
            FAIL_AT(@1, error);
        }
        $$ = new Expr(ExprKind::interval_literal);
        $$->int_value = amount;
        $$->datetime_field = $3;
    }
  | INTERVAL STRING {
        std::int64_t amount = 0;
        DatetimeField unit = DatetimeField::none;
        const char* error = impl::read_interval($2, true, amount, unit);
        free_text($2);
        if (error != nullptr) {
            FAIL_AT(@1, error);
        }
        $$ = new Expr(ExprKind::interval_literal);
        $$->int_value = amount;
        $$->datetime_field = unit;
    }
    ;

param_expr:
    '?' {
        auto& parameters = hsql_get_extra(scanner)->parameters;
        $$ = new Expr(ExprKind::parameter);
        $$->int_value = static_cast<std::int64_t>(parameters.size());
        $$->int_value2 = $$->int_value;
        parameters.push_back($$);
    }
    ;

/* Table references. */

table_ref:
    table_ref_atomic { $$ = $1; }
  | table_ref_commalist ',' table_ref_atomic {
        $1->push_back($3);
        $$ = new TableRef(TableRefKind::cross_product);
        $$->list = $1;
    }
    ;

table_ref_atomic:
    nonjoin_table_ref_atomic { $$ = $1; }
  | join_clause { $$ = $1; }
    ;

nonjoin_table_ref_atomic:
    table_ref_name { $$ = $1; }
  | '(' select_statement ')' opt_table_alias {
        $$ = new TableRef(TableRefKind::subquery);
        $$->select = $2;
        $$->alias = $4;
    }
    ;

table_ref_commalist:
    table_ref_atomic { $$ = list_of($1); }
  | table_ref_commalist ',' table_ref_atomic { $1->push_back($3); $$ = $1; }
    ;

table_ref_name:
    table_name opt_table_alias {
        $$ = new TableRef(TableRefKind::name);
        set_table_name($$->schema, $$->name, $1);
        $$->alias = $2;
    }
    ;

table_ref_name_no_alias:
    table_name {
        $$ = new TableRef(TableRefKind::name);
        set_table_name($$->schema, $$->name, $1);
    }
    ;

table_name:
    IDENTIFIER { $$.schema = nullptr; $$.name = $1; }
  | IDENTIFIER '.' IDENTIFIER { $$.schema = $1; $$.name = $3; }
    ;

opt_index_name:
    IDENTIFIER { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

table_alias:
    alias { $$ = $1; }
  | AS IDENTIFIER '(' ident_commalist ')' { $$ = new AliasSpec($2, $4); }
    ;

opt_table_alias:
    table_alias { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

alias:
    AS IDENTIFIER { $$ = new AliasSpec($2, nullptr); }
  | IDENTIFIER { $$ = new AliasSpec($1, nullptr); }
    ;

opt_alias:
    alias { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

opt_locking_clause:
    opt_locking_clause_list { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

opt_locking_clause_list:
    locking_clause { $$ = list_of($1); }
  | opt_locking_clause_list locking_clause { $1->push_back($2); $$ = $1; }
    ;

locking_clause:
    FOR row_lock_mode opt_row_lock_policy {
        $$ = new LockingItem();
        $$->mode = $2;
        $$->wait = $3;
    }
  | FOR row_lock_mode OF ident_commalist opt_row_lock_policy {
        $$ = new LockingItem();
        $$->mode = $2;
        $$->tables = $4;
        $$->wait = $5;
    }
    ;

row_lock_mode:
    UPDATE { $$ = RowLockMode::for_update; }
  | NO KEY UPDATE { $$ = RowLockMode::for_no_key_update; }
  | SHARE { $$ = RowLockMode::for_share; }
  | KEY SHARE { $$ = RowLockMode::for_key_share; }
    ;

opt_row_lock_policy:
    SKIP LOCKED { $$ = RowLockWait::skip_locked; }
  | NOWAIT { $$ = RowLockWait::nowait; }
  | %empty { $$ = RowLockWait::none; }
    ;

opt_with_clause:
    with_clause { $$ = $1; }
  | %empty { $$ = nullptr; }
    ;

with_clause:
    WITH with_description_list { $$ = $2; }
    ;

with_description_list:
    with_description { $$ = list_of($1); }
  | with_description_list ',' with_description { $1->push_back($3); $$ = $1; }
    ;

with_description:
    IDENTIFIER AS select_with_paren { $$ = new WithItem(); $$->name = $1; $$->select = $3; }
    ;

join_clause:
    table_ref_atomic NATURAL JOIN nonjoin_table_ref_atomic { $$ = join_ref(JoinKind::natural, $1, $4, nullptr); }
  | table_ref_atomic opt_join_type JOIN table_ref_atomic ON join_condition { $$ = join_ref($2, $1, $4, $6); }
  | table_ref_atomic opt_join_type JOIN table_ref_atomic USING '(' column_name ')' {
        Expr* condition = impl::using_condition(*$1, *$4, *$7);
        delete $7;
        if (condition == nullptr) {
            delete $1;
            delete $4;
            FAIL_AT(@1, "JOIN USING needs a column name.");
        }
        $$ = join_ref($2, $1, $4, condition);
    }
    ;

opt_join_type:
    INNER { $$ = JoinKind::inner; }
  | LEFT OUTER { $$ = JoinKind::left; }
  | LEFT { $$ = JoinKind::left; }
  | RIGHT OUTER { $$ = JoinKind::right; }
  | RIGHT { $$ = JoinKind::right; }
  | FULL OUTER { $$ = JoinKind::full; }
  | OUTER { $$ = JoinKind::full; }
  | FULL { $$ = JoinKind::full; }
  | CROSS { $$ = JoinKind::cross; }
  | %empty { $$ = JoinKind::inner; }
    ;

join_condition:
    expr { $$ = $1; }
    ;

opt_semicolon:
    ';'
  | %empty
    ;

ident_commalist:
    IDENTIFIER { $$ = list_of($1); }
  | ident_commalist ',' IDENTIFIER { $1->push_back($3); $$ = $1; }
    ;

%%
