/* The floor of one search: the work its fixed statements set, written as
 * plain C straight against SQLite, so that search_bench can measure how far
 * the search itself stays above it. No build that follows the search's rules
 * can do less: one connection opened for the command with the schema batch,
 * the six column checks and the catalogue query; the full-text statement with
 * bm25 over the query words; every candidate row read (the rows of the hits
 * by id, or every embedded passage without hits); a dot product per row; the
 * list cut to the best 512 whenever it passes 1,024, and sorted.
 *
 * Left out, as the search's own work beyond its floor: the query text and its
 * terms, the full-text and lexical parts of the score, the grouping, the page
 * and its snippets. */
#ifndef QZ_BENCH_SEARCH_FLOOR_H
#define QZ_BENCH_SEARCH_FLOOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct search_floor_query {
    const char *db_path;
    const char *schema_batch; /* the text open_database runs */
    const char *match;        /* the full-text MATCH text; NULL for no query words */
    const float *vector;      /* the query vector */
    size_t dimension;
};

/* The number of passages kept (at most 512) with the best similarity in
 * *best, or -1 after a failure of SQLite (its message on standard error). */
long search_floor(const struct search_floor_query *query, double *best);

#ifdef __cplusplus
}
#endif

#endif
