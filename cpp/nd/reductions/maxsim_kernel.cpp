/*
 * Computes the score on plain row-major float buffers. The inverse norms of all rows are found
 * first, so that each cosine costs one dot product and two multiplications. A scoring object then
 * visits every query and document pair, in 4 by 4 tiles where the row length allows it and one by
 * one otherwise. Both paths write through score into the shared best values, which are summed at
 * the end.
 */
#include <algorithm>
#include <cmath>

#include "distance/distance_kernels.hpp"
#include "distance/float_lanes.hpp"
#include "icm/vector.hpp"
#include "nd/reductions/vector_kernels.hpp"

namespace nd::impl {

namespace {

using lanes = vdb_v3::float_lanes;

lanes load(const float* p) noexcept
{
    return vdb_v3::load_lanes(p);
}

float reduce(lanes acc) noexcept
{
    return vdb_v3::sum_lanes(acc);
}

// Each row's 1 / |row|, or 0 for a row of zeros.
icm::vector<float> inverse_norms(const float* rows, std::size_t count, std::int32_t dim, vdb_v3::distance_kernel dot)
{
    icm::vector<float> inv(count, boost::container::default_init);
    for (std::size_t r = 0; r < count; ++r) {
        const float* row = rows + r * static_cast<std::size_t>(dim);
        const float squares = dot(row, row, dim);
        // The zero avoids a division by zero and makes each finite product with such a row score
        // 0.
        inv[r] = squares > 0.0f ? 1.0f / std::sqrt(squares) : 0.0f;
    }
    return inv;
}

// Borrows all its buffers, which must outlive it. The methods are const yet still update what best
// points to.
struct scoring {
    const float* query;
    const float* documents;
    std::size_t query_rows;
    std::size_t document_rows;
    std::int32_t dim;
    const float* query_inv;
    const float* document_inv;
    float* best;

    void score(std::size_t q, std::size_t d, float dot) const noexcept
    {
        // Rows (3, 4) and (4, 3) give 24 * 0.2 * 0.2 = 0.96.
        const float s = dot * query_inv[q] * document_inv[d];
        // The order of the arguments matters: std::max returns the first when the comparison is
        // false, so a NaN score leaves best unchanged.
        best[q] = std::max(best[q], s);
    }

    const float* query_row(std::size_t q) const noexcept { return query + q * static_cast<std::size_t>(dim); }
    const float* document_row(std::size_t d) const noexcept { return documents + d * static_cast<std::size_t>(dim); }

    void pairs(std::size_t q_begin, std::size_t q_end, std::size_t d_begin, vdb_v3::distance_kernel dot) const
    {
        for (std::size_t q = q_begin; q < q_end; ++q) {
            for (std::size_t d = d_begin; d < document_rows; ++d) {
                score(q, d, dot(query_row(q), document_row(d), dim));
            }
        }
    }

    // Four query rows against four document rows, dim a multiple of 4: the
    // sixteen products run in 4-element steps, the same order the x4 and x16
    // kernels use, so the tile gives exactly the pairwise dot products.
    void tile(std::size_t q0, std::size_t d0) const noexcept
    {
        // Each entry keeps four partial sums for one pair, added together only after the last
        // step.
        lanes acc[4][4] = {};
        const float* q[4] = {query_row(q0), query_row(q0 + 1), query_row(q0 + 2), query_row(q0 + 3)};
        const float* d[4] = {document_row(d0), document_row(d0 + 1), document_row(d0 + 2), document_row(d0 + 3)};
        // Each step reads four floats per row; with dim 6 the second step would read past the row,
        // hence the need for a multiple of 4.
        for (std::int32_t k = 0; k < dim; k += 4) {
            const lanes qv[4] = {load(q[0] + k), load(q[1] + k), load(q[2] + k), load(q[3] + k)};
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const lanes dv = load(d[j] + k);
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    acc[i][j] = acc[i][j] + qv[i] * dv;
                }
            }
        }
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                score(q0 + i, d0 + j, reduce(acc[i][j]));
            }
        }
    }

    void tiled(vdb_v3::distance_kernel dot) const
    {
        // Rounds down to a multiple of 4. With 7 query and 10 document rows, tiles cover queries
        // 0-3 against documents 0-7, the first pairs call adds documents 8-9, and the last one
        // takes queries 4-6 against all ten: 32 + 8 + 30 = 70 pairs, none twice.
        const std::size_t q_tiled = query_rows & ~std::size_t{3};
        const std::size_t d_tiled = document_rows & ~std::size_t{3};
        for (std::size_t q0 = 0; q0 < q_tiled; q0 += 4) {
            for (std::size_t d0 = 0; d0 < d_tiled; d0 += 4) {
                tile(q0, d0);
            }
            pairs(q0, q0 + 4, d_tiled, dot);
        }
        pairs(q_tiled, query_rows, 0, dot);
    }
};

} // namespace

float maxsim(const float* query, std::size_t query_floats, const float* documents, std::size_t document_floats,
             std::int32_t dim)
{
    // Also keeps the divisions by width below from dividing by zero.
    if (dim <= 0) {
        return 0.0f;
    }
    const auto width = static_cast<std::size_t>(dim);
    // The division drops a partial last row: 300 floats at dim 128 make 2 rows and leave 44
    // unread.
    const std::size_t query_rows = query_floats / width;
    const std::size_t document_rows = document_floats / width;
    if (query_rows == 0 || document_rows == 0) {
        return 0.0f;
    }

    const vdb_v3::distance_kernel dot = vdb_v3::select_inner_product(dim);
    const auto query_inv = inverse_norms(query, query_rows, dim, dot);
    const auto document_inv = inverse_norms(documents, document_rows, dim, dot);
    // Starting from 0 sets the floor: a query whose cosines are all negative adds nothing.
    icm::vector<float> best(query_rows, 0.0f);

    // Filled by position, and neighbouring members share types, so a swapped pair would still
    // compile.
    const scoring s{query, documents,        query_rows,          document_rows,
                    dim,   query_inv.data(), document_inv.data(), best.data()};
    if (dim % 4 == 0) {
        s.tiled(dot);
    } else {
        s.pairs(0, query_rows, 0, dot);
    }

    float sum = 0.0f;
    for (const float b : best) {
        sum += b;
    }
    return sum;
}

} // namespace nd::impl
