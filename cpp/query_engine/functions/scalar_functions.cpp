/*
 * Registers the dialect's scalar functions in DuckDB's system catalog over one connection. Each
 * definition pairs a name and argument types with a kernel and goes through a single helper that
 * sets the conflict policy. All of them are created between one begin and one commit, so they
 * become visible together.
 */
#include "query_engine/functions/scalar_functions.hpp"

#include <utility>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/parser/parsed_data/create_scalar_function_info.hpp"
#include "query_engine/functions/scalar_kernels.hpp"

namespace query_engine {

namespace {

// By default an existing function of the same name is an error; only calls that extend a built-in
// name pass another policy.
void create(duckdb::ClientContext& context, duckdb::ScalarFunction function,
            duckdb::OnCreateConflict on_conflict = duckdb::OnCreateConflict::ERROR_ON_CONFLICT)
{
    duckdb::CreateScalarFunctionInfo info(std::move(function));
    info.on_conflict = on_conflict;
    duckdb::Catalog::GetSystemCatalog(context).CreateFunction(context, info);
}

} // namespace

void register_scalar_functions(duckdb::Connection& connection)
{
    using duckdb::LogicalType;
    const auto floats = LogicalType::LIST(LogicalType::FLOAT);
    // Catalog changes need an active transaction, so this precedes the first create; an exception
    // below skips the commit.
    connection.BeginTransaction();
    auto& context = *connection.context;
    create(context, duckdb::ScalarFunction("bm25_similarity", {LogicalType::VARCHAR, LogicalType::VARCHAR},
                                           LogicalType::FLOAT, &bm25_similarity_kernel));
    create(context, duckdb::ScalarFunction("cosine_similarity", {floats, floats}, LogicalType::FLOAT,
                                           &cosine_similarity_kernel));
    create(context, duckdb::ScalarFunction("l2_distance", {floats, floats}, LogicalType::FLOAT, &l2_distance_kernel));
    // Added beside the engine's own overloads of these names.
    create(context,
           duckdb::ScalarFunction("octet_length", {LogicalType::VARCHAR}, LogicalType::BIGINT, &byte_count_kernel),
           duckdb::OnCreateConflict::ALTER_ON_CONFLICT);
    // The kernel for octet_length serves here too, since VARCHAR and BLOB values are both
    // string_t.
    create(context, duckdb::ScalarFunction("length", {LogicalType::BLOB}, LogicalType::BIGINT, &byte_count_kernel),
           duckdb::OnCreateConflict::ALTER_ON_CONFLICT);
    create(context, make_contains_function());
    connection.Commit();
}

} // namespace query_engine
