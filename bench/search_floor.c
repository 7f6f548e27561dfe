/*
 * Measures the least work one search must do, run directly against SQLite. search_floor opens the
 * database, runs the schema batch, checks six columns and the shape of the full-text table, then
 * collects chunk ids from the full-text statement. It reads every candidate row and scores each
 * embedding by a dot product with the query vector. Scores go into a heap list of cut_at + 1
 * entries, which is sorted and cut to kept_passages each time it overflows, and once more at the
 * end. Every failure jumps to one cleanup label that finalizes, closes and frees whatever was
 * created.
 */
#include "search_floor.h"

#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* kept_passages is the length the list is cut back to and cut_at is the count that triggers a cut.
   full_text_rows is both the full-text LIMIT and the size of the id buffer. For example, the
   1,025th score pushes count past 1024, so the list is trimmed to 512, leaving room for 513 more
   rows before the next cut. */
enum { kept_passages = 512, cut_at = 1024, full_text_rows = 512 };

/* bm25 takes one weight per full-text column, in order. The first two columns are weighted zero
   and the last three come from parameters 1 to 3. A lower bm25 means a better match, so ascending
   order puts the best hits first. The MATCH text is parameter 4 and the row limit is parameter 5. */
static const char *const full_text_sql =
    "SELECT chunk_id, bm25(chunks_fts, 0.0, 0.0, ?, ?, ?) AS rank_score\n"
    "FROM chunks_fts\n"
    "WHERE chunks_fts MATCH ?\n"
    "ORDER BY rank_score ASC\n"
    "LIMIT ?";

/* The unfiltered candidate query, to which candidate_statement appends an id list when there are
   hits. The reading loop depends on this column order, with the embedding blob at index 5. */
static const char *const embedded_passages_sql =
    "SELECT\n"
    "    d.id,\n"
    "    c.id,\n"
    "    d.filename,\n"
    "    d.relative_path,\n"
    "    c.content,\n"
    "    c.embedding\n"
    "FROM chunks c\n"
    "INNER JOIN documents d ON d.id = c.document_id\n"
    "WHERE c.embedding IS NOT NULL";

/* The (table, column) pairs search_floor requires. If any one is missing, the run ends with -1 and
   prints no message of its own. */
static const char *const column_checks[6][2] = {
    {"documents", "extraction_source"}, {"documents", "ocr_pages"}, {"documents", "native_pages"},
    {"chunks", "embedding"},            {"chunks", "embedding_dim"}, {"chunks", "embedded_at"},
};

/* similarity is the dot product, or 0 when the blob length does not match the dimension. arrival
   is the order in which the row was read and breaks ties between equal scores. */
struct scored {
    double similarity;
    long arrival;
};

/* Prints the connection's latest SQLite error and returns -1, so callers can write return
   fail(db). */
static int fail(sqlite3 *db) {
    fprintf(stderr, "search floor: %s\n", sqlite3_errmsg(db));
    return -1;
}

static int has_column(sqlite3 *db, const char *table, const char *column) {
    char sql[64];
    sqlite3_stmt *info = NULL;
    int found = 0;
    snprintf(sql, sizeof sql, "PRAGMA table_info(%s)", table);
    if (sqlite3_prepare_v2(db, sql, -1, &info, NULL) != SQLITE_OK) return fail(db);
    while (!found && sqlite3_step(info) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(info, 1);
        found = name && strcmp((const char *)name, column) == 0;
    }
    sqlite3_finalize(info);
    return found;
}

/* The catalogue query: whether chunks_fts holds an unindexed text column. */
static int full_text_table_is_old(sqlite3 *db) {
    sqlite3_stmt *query = NULL;
    int old = 0;
    /* Reads the stored CREATE statement of chunks_fts. Returns 1 if filename or relative_path is
       declared unindexed, and 0 when it is not or when the table is absent. Returns -1 when the
       query fails to prepare. */
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunks_fts'", -1,
                           &query, NULL) != SQLITE_OK)
        return fail(db);
    if (sqlite3_step(query) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(query, 0);
        char *lowered = strdup(text ? (const char *)text : "");
        /* Lowercasing first lets "UNINDEXED" match however it was written. */
        for (char *c = lowered; *c; ++c)
            if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
        old = strstr(lowered, "filename unindexed") || strstr(lowered, "relative_path unindexed");
        free(lowered);
    }
    sqlite3_finalize(query);
    return old;
}

static int compare_ids(const void *a, const void *b) {
    const int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    /* Compares without subtracting, because x - y can overflow int64, and narrowing the result to
       int could flip its sign. */
    return (x > y) - (x < y);
}

static int compare_scored(const void *a, const void *b) {
    const struct scored *x = a, *y = b;
    /* Sorts by similarity, highest first, then by arrival, lowest first. This makes the order
       total, so which 512 survive does not depend on qsort. For example, 0.9@5, 0.9@2 and 0.4@1
       sort as @2, @5, @1. */
    if (x->similarity != y->similarity) return x->similarity > y->similarity ? -1 : 1;
    return (x->arrival > y->arrival) - (x->arrival < y->arrival);
}

static size_t keep_best(struct scored *list, size_t count) {
    qsort(list, count, sizeof *list, compare_scored);
    /* Returns the new length, at most kept_passages. Entries past it stay in memory until later
       rows overwrite them. */
    return count > kept_passages ? kept_passages : count;
}

/* Chunk ids of the full-text hits, ascending and distinct; their count. */
static long full_text_hits(sqlite3 *db, const char *match, int64_t *ids) {
    sqlite3_stmt *statement = NULL;
    long count = 0;
    if (sqlite3_prepare_v2(db, full_text_sql, -1, &statement, NULL) != SQLITE_OK) return fail(db);
    /* Weights for the last three full-text columns, in column order. */
    sqlite3_bind_double(statement, 1, 3.0);
    sqlite3_bind_double(statement, 2, 2.0);
    sqlite3_bind_double(statement, 3, 1.0);
    sqlite3_bind_text(statement, 4, match, -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 5, full_text_rows);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        ids[count++] = sqlite3_column_int64(statement, 0);
        /* The score is read into a volatile variable so the column fetch counts as measured work
           instead of being dropped. */
        volatile double rank_score = sqlite3_column_double(statement, 1);
        (void)rank_score;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return fail(db);
    /* Sorts, then compacts duplicates in place. For example, 7,3,7,5 becomes 3,5,7,7 and then
       3,5,7, and the function returns 3. */
    qsort(ids, (size_t)count, sizeof *ids, compare_ids);
    long distinct = 0;
    for (long k = 0; k < count; ++k)
        if (distinct == 0 || ids[distinct - 1] != ids[k]) ids[distinct++] = ids[k];
    return distinct;
}

static sqlite3_stmt *candidate_statement(sqlite3 *db, const int64_t *ids, long count) {
    sqlite3_stmt *statement = NULL;
    const size_t base = strlen(embedded_passages_sql);
    /* For n ids the appended text is the 15 characters of the opening, 3 per extra id, a ')' and
       the terminator. That is 3n + 14 beyond base, within the 3n + 16 allocated. With n = 3 the
       appended text is 22 characters plus NUL. */
    char *sql = malloc(base + 16 + 3 * (size_t)count);
    memcpy(sql, embedded_passages_sql, base);
    char *end = sql + base;
    if (count > 0) {
        end += sprintf(end, "\nAND c.id IN (?");
        for (long k = 1; k < count; ++k) end += sprintf(end, ", ?");
        *end++ = ')';
    }
    *end = '\0';
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, NULL);
    free(sql);
    /* Returns NULL on a prepare failure; the caller reports the error through fail. Parameters are
       numbered from 1. */
    if (rc != SQLITE_OK) return NULL;
    for (long k = 0; k < count; ++k) sqlite3_bind_int64(statement, (int)k + 1, ids[k]);
    return statement;
}

static float dot(const unsigned char *bytes, const float *vector, size_t dimension) {
    float sum = 0.0f;
    for (size_t k = 0; k < dimension; ++k) {
        float element;
        /* memcpy reads each float from the blob without depending on the blob pointer's alignment. */
        memcpy(&element, bytes + 4 * k, sizeof element); /* the host is little-endian */
        sum += element * vector[k];
    }
    return sum;
}

long search_floor(const struct search_floor_query *query, double *best) {
    sqlite3 *db = NULL;
    long result = -1;
    int64_t ids[full_text_rows];
    /* Needs cut_at + 1 slots, because count reaches 1025 before keep_best trims it. */
    struct scored *list = malloc((cut_at + 1) * sizeof *list);
    sqlite3_stmt *candidates = NULL;

    /* sqlite3_open_v2 can hand back a handle even when it fails, so fail(db) can print its message
       and the close at done releases it. */
    if (sqlite3_open_v2(query->db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                 SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
        fail(db);
        goto done;
    }
    sqlite3_busy_timeout(db, 5000);
    int enabled = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
    /* The schema batch runs first, so the checks below see the tables it creates or changes. */
    if (sqlite3_exec(db, query->schema_batch, NULL, NULL, NULL) != SQLITE_OK) {
        fail(db);
        goto done;
    }
    for (int k = 0; k < 6; ++k)
        if (has_column(db, column_checks[k][0], column_checks[k][1]) != 1) goto done;
    if (full_text_table_is_old(db) != 0) goto done;

    /* With no MATCH text there are no ids, so the candidate statement reads every embedded
       passage. */
    long hits = query->match ? full_text_hits(db, query->match, ids) : 0;
    if (hits < 0) goto done;
    candidates = candidate_statement(db, ids, hits);
    if (!candidates) {
        fail(db);
        goto done;
    }
    size_t count = 0;
    long arrival = 0;
    int rc;
    while ((rc = sqlite3_step(candidates)) == SQLITE_ROW) {
        /* The volatile reads force every text column to be fetched, so its cost is measured. */
        volatile int64_t document_id = sqlite3_column_int64(candidates, 0);
        volatile int64_t chunk_id = sqlite3_column_int64(candidates, 1);
        const unsigned char *volatile filename = sqlite3_column_text(candidates, 2);
        const unsigned char *volatile relative_path = sqlite3_column_text(candidates, 3);
        const unsigned char *volatile content = sqlite3_column_text(candidates, 4);
        (void)document_id, (void)chunk_id, (void)filename, (void)relative_path, (void)content;
        const unsigned char *embedding = sqlite3_column_blob(candidates, 5);
        const size_t bytes = (size_t)sqlite3_column_bytes(candidates, 5);
        /* The blob must hold exactly dimension floats of 4 bytes each; for dimension 384 that is
           1536 bytes. Any other length scores 0 but still takes a slot in the list. */
        const float similarity = bytes / 4 == query->dimension ? dot(embedding, query->vector, query->dimension) : 0.0f;
        list[count].similarity = similarity;
        list[count].arrival = arrival++;
        if (++count > cut_at) count = keep_best(list, count);
    }
    if (rc != SQLITE_DONE) {
        fail(db);
        goto done;
    }
    /* The final sort runs even below the cut, so list[0] is always the best score. */
    count = keep_best(list, count);
    *best = count ? list[0].similarity : 0.0;
    result = (long)count;

/* sqlite3_finalize and sqlite3_close_v2 both accept NULL, so every jump lands here whatever was
   created before it. */
done:
    sqlite3_finalize(candidates);
    sqlite3_close_v2(db);
    free(list);
    return result;
}
