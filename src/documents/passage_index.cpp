/*
 * Ranks a project's passages against a query vector and its keywords, by two routes. The cached
 * route loads the index into flat arrays, scores them in place, split over threads when there are
 * many rows, and reads back the text of the winners alone. The scanned route decodes and scores
 * the rows one after the other. On both, a passage is known by its position: candidate i, row i
 * and, in the cache, row_ids[i] are the same passage, so none of these arrays may be reordered or
 * filtered alone.
 */
#include "documents/passage_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "documents/keywords.hpp"

namespace orvel::rag {

namespace {

// Below this many passages one thread scores them all: starting threads would cost more.
constexpr std::size_t PARALLEL_SCORING_THRESHOLD = 4096;

// Adds a blob of 4-byte floats to the end of the block. Bytes past the last whole float are
// dropped: a 10-byte blob adds 2 components. The little-endian path copies the bytes as they are,
// which holds only while the stored form is little-endian.
void append_components(std::string_view blob, std::vector<float>& out) {
    const std::size_t count = blob.size() / 4;
    const std::size_t at = out.size();
    out.resize(at + count);
    if constexpr (std::endian::native == std::endian::little) {
        // An empty blob may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (count) std::memcpy(out.data() + at, blob.data(), count * 4);
    } else {
        const std::vector<float> decoded = decode_vector(blob);
        std::copy(decoded.begin(), decoded.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

float sum_of_squares(const float* v, std::size_t size) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < size; ++i) sum += v[i] * v[i];
    return sum;
}

// Takes sums of squares rather than lengths: dot 6 with sums 4 and 9 gives 6 / (2 * 3) = 1. A zero
// sum returns 0 early, since dividing would give a NaN, which has no place in an ordering.
float similarity_of(float dot, float qq, float vv) {
    if (qq == 0.0f || vv == 0.0f) return 0.0f;
    return dot / (std::sqrt(qq) * std::sqrt(vv));
}

// The dot products of four passages at once, each summed in index order as the single product
// would be: four independent sums keep the processor busy where one waits on each addition.
void dot4(const float* q, std::size_t d, const float* v0, const float* v1, const float* v2, const float* v3,
          float out[4]) {
    float a = 0.0f, b = 0.0f, c = 0.0f, e = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        const float x = q[i];
        a += x * v0[i];
        b += x * v1[i];
        c += x * v2[i];
        e += x * v3[i];
    }
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = e;
}

float dot1(const float* q, std::size_t d, const float* v) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) sum += q[i] * v[i];
    return sum;
}

// Holds references, so the snapshot, query and terms must outlive it. Its methods are const and
// write only rows [begin, end) of `out`, which lets several threads share one scorer without a
// lock as long as their ranges don't overlap.
struct Scorer {
    const PassageSnapshot& snapshot;
    const std::vector<float>& query;
    const std::vector<std::string>& terms;
    float qq = 0.0f;

    // The difference of two neighbouring offsets is the row's component count; row + 1 exists for
    // the last row too, as there is one offset more than rows. A vector of another length than the
    // query's can't be multiplied with it and gets similarity 0.
    bool comparable(std::size_t row) const {
        return !query.empty() && snapshot.vector_offsets[row + 1] - snapshot.vector_offsets[row] == query.size();
    }
    const float* vector(std::size_t row) const { return snapshot.components.data() + snapshot.vector_offsets[row]; }

    // Goes four rows at a time where all four fit the query, otherwise one row and then tries
    // again. With rows 0 to 9 and only row 2 of another length, rows 0, 1 and 2 go singly, 3 to 6
    // together, then 7, 8 and 9 singly.
    void similarities(std::size_t begin, std::size_t end, std::vector<RankedCandidate>& out) const {
        const std::size_t d = query.size();
        std::size_t row = begin;
        while (row < end) {
            // The bound is tested first, so that comparable() isn't asked about rows past the end
            // of the offsets.
            if (row + 4 <= end && comparable(row) && comparable(row + 1) && comparable(row + 2) && comparable(row + 3)) {
                float dots[4];
                dot4(query.data(), d, vector(row), vector(row + 1), vector(row + 2), vector(row + 3), dots);
                for (std::size_t k = 0; k < 4; ++k)
                    out[row + k].similarity = similarity_of(dots[k], qq, snapshot.squares[row + k]);
                row += 4;
                continue;
            }
            out[row].similarity =
                comparable(row) ? similarity_of(dot1(query.data(), d, vector(row)), qq, snapshot.squares[row]) : 0.0f;
            ++row;
        }
    }

    // Cuts each row's tokens out of the shared string as a view, without a copy. Without terms the
    // rows keep the counts they were created with.
    void keywords(std::size_t begin, std::size_t end, std::vector<RankedCandidate>& out) const {
        if (terms.empty()) return;
        for (std::size_t row = begin; row < end; ++row) {
            const std::string_view stream(snapshot.streams.data() + snapshot.stream_offsets[row],
                                          snapshot.stream_offsets[row + 1] - snapshot.stream_offsets[row]);
            const KeywordScore score = keyword_score_of_stream(terms, stream);
            out[row].terms_found = score.terms_found;
            out[row].matches = score.matches;
        }
    }

    void run(std::size_t begin, std::size_t end, std::vector<RankedCandidate>& out) const {
        similarities(begin, end, out);
        keywords(begin, end, out);
    }
};

std::vector<FoundPassage> found_passages(const std::vector<RankedCandidate>& candidates,
                                         const std::vector<std::size_t>& order,
                                         const std::vector<StoredPassage>& rows) {
    std::vector<FoundPassage> found;
    for (std::size_t index : order)
        found.push_back({rows[index].file_path, rows[index].label, rows[index].text, candidates[index].similarity,
                         candidates[index].terms_found});
    return found;
}

// The one project whose passages are held.
struct Cache {
    // Guards every other field here.
    std::mutex mutex;
    std::filesystem::path database;
    // Kept open between searches because SQLite's data version can only be compared with an
    // earlier value from the same connection.
    std::optional<sql::Database> db;
    // The version the snapshot was loaded at; it means nothing while `snapshot` is empty.
    int64_t data_version = 0;
    std::shared_ptr<const PassageSnapshot> snapshot;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

std::size_t PassageSnapshot::memory_bytes() const {
    return row_ids.capacity() * sizeof(int64_t) + vector_offsets.capacity() * sizeof(uint64_t) +
           components.capacity() * sizeof(float) + squares.capacity() * sizeof(float) +
           stream_offsets.capacity() * sizeof(uint64_t) + streams.capacity() + sizeof(PassageSnapshot);
}

// Fills all arrays in one pass, each row closing its range by pushing the new end offset: vectors
// of 3 and 2 components give the offsets 0, 3, 5. The totals read first only size the
// reservations, so a wrong total would cost memory or a reallocation, not a wrong result.
Result<std::shared_ptr<const PassageSnapshot>> load_passage_snapshot(sql::Database& db) {
    const auto [count, vector_bytes] = TRY(passage_totals(db));
    auto snapshot = std::make_shared<PassageSnapshot>();
    const auto n = static_cast<std::size_t>(count);
    snapshot->row_ids.reserve(n);
    snapshot->squares.reserve(n);
    snapshot->vector_offsets.reserve(n + 1);
    snapshot->stream_offsets.reserve(n + 1);
    snapshot->components.reserve(static_cast<std::size_t>(vector_bytes) / 4);
    snapshot->vector_offsets.push_back(0);
    snapshot->stream_offsets.push_back(0);
    TRY(for_each_passage(db, [&](const PassageRowView& row) -> Status {
        const std::size_t at = snapshot->components.size();
        append_components(row.embedding, snapshot->components);
        const std::size_t size = snapshot->components.size() - at;
        snapshot->row_ids.push_back(row.id);
        // The pointer is taken after the append, since growing the block may move it.
        snapshot->squares.push_back(sum_of_squares(snapshot->components.data() + at, size));
        snapshot->vector_offsets.push_back(snapshot->components.size());
        snapshot->streams += token_stream(normalize_for_keywords(row.text));
        snapshot->stream_offsets.push_back(snapshot->streams.size());
        return {};
    }));
    // The tokens are the one block not reserved from the totals, so growth can leave unused
    // capacity behind.
    snapshot->streams.shrink_to_fit();
    return std::shared_ptr<const PassageSnapshot>(std::move(snapshot));
}

std::vector<RankedCandidate> score_passages(const PassageSnapshot& snapshot, const std::vector<float>& query,
                                            const std::vector<std::string>& terms, unsigned threads) {
    std::vector<RankedCandidate> out(snapshot.size());
    const Scorer scorer{snapshot, query, terms, sum_of_squares(query.data(), query.size())};
    // hardware_concurrency() may itself return 0 when the count is unknown, hence the floor of 1.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    if (snapshot.size() < PARALLEL_SCORING_THRESHOLD || threads == 1) {
        scorer.run(0, snapshot.size(), out);
        return out;
    }
    // Rounded up so that the shares cover every row: 10001 rows over 8 threads give shares of
    // 1251, the last one holding 1244.
    const std::size_t share = (snapshot.size() + threads - 1) / threads;
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads && t * share < snapshot.size(); ++t) {
        const std::size_t begin = t * share, end = std::min(snapshot.size(), begin + share);
        workers.emplace_back([&scorer, &out, begin, end] { scorer.run(begin, end, out); });
    }
    // The calling thread scores the first share itself. The workers use `out` and `scorer` by
    // reference, so they must be joined before this function returns.
    scorer.run(0, std::min(share, snapshot.size()), out);
    for (std::thread& worker : workers) worker.join();
    return out;
}

Result<std::vector<FoundPassage>> cached_top_passages(const std::filesystem::path& config_dir,
                                                      const std::string& project_id, const std::vector<float>& query,
                                                      std::string_view raw_query) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const std::filesystem::path database = index_database_path(config_dir, project_id);
    if (c.database != database || !c.db) {
        // The snapshot goes with its connection, as its version can't be compared on another one.
        // If opening fails, `db` stays empty and the next call tries again.
        c.db.reset();
        c.snapshot.reset();
        c.database = database;
        c.db = TRY(open_index_db(config_dir, project_id));
    }
    sql::Database& db = *c.db;
    // Held until the function returns, so that the version, the loaded rows and the texts read at
    // the end are taken under the same read.
    ReadSnapshot reading = TRY(ReadSnapshot::begin(db));
    const int64_t version = TRY(index_data_version(db));
    if (!c.snapshot || version != c.data_version) {
        c.snapshot.reset();  // the old copy goes before the new one is read
        // The version is recorded only after a successful load; a failed one leaves the snapshot
        // empty, which makes the next search load again.
        c.snapshot = TRY(load_passage_snapshot(db));
        c.data_version = version;
    }
    const std::vector<RankedCandidate> candidates = score_passages(*c.snapshot, query, query_terms(raw_query));
    std::vector<FoundPassage> found;
    for (std::size_t index : top_fused(candidates, TOP_PASSAGES)) {
        auto row = TRY(load_passage(db, c.snapshot->row_ids[index]));
        // A ranked id without a row fails the whole search instead of giving a shorter list.
        if (!row) return fail("Query returned no rows");
        found.push_back({row->file_path, row->label, row->text, candidates[index].similarity,
                         candidates[index].terms_found});
    }
    return found;
}

Result<std::vector<FoundPassage>> scanned_top_passages(sql::Database& db, const std::vector<float>& query,
                                                       std::string_view raw_query) {
    std::vector<StoredPassage> rows;
    TRY(for_each_passage(db, [&](const PassageRowView& row) -> Status {
        // The fields are copied because `rows` is used after the pass has moved on from this row.
        rows.push_back({std::string(row.file_path), std::string(row.label), std::string(row.text),
                        decode_vector(row.embedding)});
        return {};
    }));
    const std::vector<std::string> terms = query_terms(raw_query);
    std::vector<RankedCandidate> candidates;
    for (const StoredPassage& row : rows) {
        const KeywordScore score = keyword_score(terms, row.text);
        candidates.push_back({cosine_similarity(query, row.embedding), score.terms_found, score.matches});
    }
    std::vector<std::size_t> order = fuse_rankings(candidates);
    if (order.size() > TOP_PASSAGES) order.resize(TOP_PASSAGES);
    return found_passages(candidates, order, rows);
}

// Waits for a running search to end, since that search holds the same lock. The next search opens
// the index and loads the passages afresh.
void drop_passage_cache() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.snapshot.reset();
    c.db.reset();
    c.database.clear();
}

}  // namespace orvel::rag
