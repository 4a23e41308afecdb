// _frame_probe: a test-only module that exercises the frame directly: team reductions, polls in
// long regions, and SciPy's BLAS and LAPACK bound at import. Built into each level's package of
// the build tree, never installed.
#include "../../common/binding/module.hpp"
#include "../../common/blas.hpp"
#include "../../common/team.hpp"

#include <dirent.h>

#include <csignal>

#include <vector>

namespace {

using namespace vardle;

// The float32 sum of x in blocks of `block`, on a parallel team of num_threads threads.
double blocked_sum(std::span<const float> x, uint32_t block, uint32_t num_threads) {
    if (block == 0) raise(ValueError, "block must be at least 1");
    const Team team = Team::exactly(num_threads);
    return team.blocked_sum<float>(x.size(), block, [&](uint64_t begin, uint64_t end) {
        float s = 0.0f;
        for (uint64_t i = begin; i < end; ++i) s += x[i];
        return s;
    });
}

// out[j] = the float32 sum of column j of X over blocks of `block` rows.
void blocked_column_sums(Matrix<const float> X, uint32_t block, std::span<float> out, uint32_t num_threads) {
    if (block == 0) raise(ValueError, "block must be at least 1");
    require_entries(out, X.cols, "out");
    const Team team = Team::exactly(num_threads);
    team.blocked_vector_sum<float>(X.rows, block, out.first(X.cols),
                                   [&](uint64_t begin, uint64_t end, std::span<float> partial) {
                                       for (uint64_t i = begin; i < end; ++i)
                                           for (size_t j = 0; j < X.cols; ++j) partial[j] += X(i, j);
                                   });
}

// `repeats` passes over x in items of `item_size` values (x's length a multiple of it), each item
// summed in float64 and, with Polls, followed by a poll: the memory-bound loop whose cost the
// benchmarks compare with and without polls. For the tests of signal handling the calling thread
// sends itself `signal_number` once it has summed item `signal_item` of its first pass.
template <bool Polls>
double sum_items(const Team& team, std::span<const float> x, uint32_t item_size, uint32_t repeats,
                 uint64_t signal_item, int signal_number) {
    const uint64_t num_items = x.size() / item_size;
    std::vector<double> partial(team.size(), 0.0);
    team.run([&](uint32_t t) {
        const ItemRange mine = team.share(num_items, t);
        double s = 0.0;
        for (uint32_t r = 0; r < repeats; ++r) {
            for (uint64_t item = mine.begin; item < mine.end; ++item) {
                const float* values = x.data() + item * item_size;
                double item_sum = 0.0;
#pragma omp simd reduction(+ : item_sum)
                for (uint32_t k = 0; k < item_size; ++k) item_sum += values[k];
                s += item_sum;
                if (t == 0 && r == 0 && item == signal_item) std::raise(signal_number);
                if constexpr (Polls) team.poll(item);
            }
        }
        partial[t] = s;
    });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

double poll_loop(std::span<const float> x, uint32_t item_size, bool polls, uint32_t repeats, uint64_t signal_item,
                 int32_t signal_number, uint32_t num_threads) {
    if (item_size == 0 || x.size() % item_size != 0) raise(ValueError, "x must hold whole items");
    const Team team = Team::exactly(num_threads);
    return polls ? sum_items<true>(team, x, item_size, repeats, signal_item, signal_number)
                 : sum_items<false>(team, x, item_size, repeats, signal_item, signal_number);
}

uint32_t process_threads() {
    DIR* tasks = ::opendir("/proc/self/task");
    uint32_t count = 0;
    if (!tasks) return 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

// C = A B for row-major A (m × k), B (k × n), C (m × n): the column-major product Bᵀ Aᵀ = Cᵀ.
void matmul(Matrix<const float> A, Matrix<const float> B, Matrix<float> C) {
    if (A.cols != B.rows) raise(ValueError, "A and B do not chain");
    require_shape(C, A.rows, B.cols, "C");
    blas::sgemm('N', 'N', static_cast<int>(B.cols), static_cast<int>(A.rows), static_cast<int>(A.cols), 1.0f, B.data,
                static_cast<int>(B.ld), A.data, static_cast<int>(A.ld), 0.0f, C.data, static_cast<int>(C.ld));
}

// y = A x for row-major A.
void matvec(Matrix<const float> A, std::span<const float> x, std::span<float> y) {
    require_entries(x, A.cols, "x");
    require_entries(y, A.rows, "y");
    blas::sgemv('T', static_cast<int>(A.cols), static_cast<int>(A.rows), 1.0f, A.data, static_cast<int>(A.ld),
                x.data(), 1, 0.0f, y.data(), 1);
}

// Each thread of a team multiplies its own block of rows of A by B, while the threads of the
// process are counted; returns the most seen.
uint32_t matmul_in_team(Matrix<const float> A, Matrix<const float> B, Matrix<float> C, uint32_t num_threads) {
    if (A.cols != B.rows) raise(ValueError, "A and B do not chain");
    require_shape(C, A.rows, B.cols, "C");
    const Team team = Team::exactly(num_threads);
    std::atomic<uint32_t> most{0};
    team.run([&](uint32_t t) {
        const ItemRange rows = team.share(A.rows, t);
        if (rows.size() == 0) return;
        const Matrix<const float> a = A.rows_block(rows.begin, rows.size());
        const Matrix<float> c = C.rows_block(rows.begin, rows.size());
        blas::sgemm('N', 'N', static_cast<int>(B.cols), static_cast<int>(a.rows), static_cast<int>(a.cols), 1.0f,
                    B.data, static_cast<int>(B.ld), a.data, static_cast<int>(a.ld), 0.0f, c.data,
                    static_cast<int>(c.ld));
        const uint32_t seen = process_threads();
        uint32_t previous = most.load();
        while (seen > previous && !most.compare_exchange_weak(previous, seen)) {
        }
    });
    return most.load();
}

// The singular values of the row-major A (m × n) by LAPACK's sgesdd (jobz "N"), into s.
void singular_values(Matrix<const float> A, std::span<float> s) {
    const auto m = static_cast<int>(A.rows), n = static_cast<int>(A.cols);
    require_entries(s, std::min(A.rows, A.cols), "s");
    std::vector<float> a(A.data, A.data + A.size());  // column-major Aᵀ, n × m
    std::vector<int> iwork(8 * static_cast<size_t>(std::max(1, std::min(m, n))));
    float query = 0.0f;
    int info = blas::sgesdd('N', n, m, a.data(), n, s.data(), nullptr, 1, nullptr, 1, &query, -1, iwork.data());
    if (info != 0) raise(RuntimeError, format("sgesdd workspace query failed with INFO = %d", info));
    std::vector<float> work(static_cast<size_t>(query) + 1);
    info = blas::sgesdd('N', n, m, a.data(), n, s.data(), nullptr, 1, nullptr, 1, work.data(),
                        static_cast<int>(work.size()), iwork.data());
    if (info != 0) raise(RuntimeError, format("sgesdd failed with INFO = %d", info));
}

const FunctionInfo functions[] = {
    define_function<"blocked_sum", roles<>, array<float, ro, "x">, scalar<uint32_t, "block">,
                    scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(blocked_sum)),
    define_function<"blocked_column_sums", roles<>, array<float, ro, "X", 2>, scalar<uint32_t, "block">,
                    array<float, rw, "out">, scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(blocked_column_sums)),
    define_function<"poll_loop", roles<>, array<float, ro, "x">, scalar<uint32_t, "item_size">, scalar<bool, "polls">,
                    scalar<uint32_t, "repeats">, scalar<uint64_t, "signal_item">, scalar<int32_t, "signal_number">,
                    scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(poll_loop)),
    define_function<"matmul", roles<>, array<float, ro, "A", 2>, array<float, ro, "B", 2>, array<float, rw, "C", 2>>(
        VARDLE_PLAIN_KERNEL(matmul)),
    define_function<"matvec", roles<>, array<float, ro, "A", 2>, array<float, ro, "x">, array<float, rw, "y">>(
        VARDLE_PLAIN_KERNEL(matvec)),
    define_function<"matmul_in_team", roles<>, array<float, ro, "A", 2>, array<float, ro, "B", 2>,
                    array<float, rw, "C", 2>, scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(matmul_in_team)),
    define_function<"singular_values", roles<>, array<float, ro, "A", 2>, array<float, rw, "s">>(
        VARDLE_PLAIN_KERNEL(singular_values)),
};
const FunctionTable tables[] = {functions};
const NativeBinding bindings[] = {blas::scipy_blas, blas::scipy_lapack};

}  // namespace

VARDLE_MODULE(_frame_probe, vardle::ModuleDefinition{.functions = tables, .native_bindings = bindings});
