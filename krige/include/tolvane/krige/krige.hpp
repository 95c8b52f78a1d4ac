// Kriging engine: universal kriging with a linear variogram, the unbiasedness
// constraint and a polynomial drift in x and y about a fixed origin.
//
// Matrices are square, stored column by column with leading dimension equal to
// their order; arrays are passed as pointers to their first element (index 1 of
// the design). Every fatal condition ends the run inside the engine, but one:
// too little memory for the engine's scratch throws no_memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace krige {

// The engine could not have the scratch of a call even in its smallest form
// (one thread's share): what() says which scratch and how much it needed,
// "not enough memory for the inversion's scratch (9.2 MB)". Thrown by the
// calling thread before any work starts, never by a worker. Other allocations
// of the engine, all made before the work starts as well, throw std::bad_alloc.
struct no_memory : std::bad_alloc {
  no_memory(const char* scratch, std::size_t bytes) noexcept;
  [[nodiscard]] const char* what() const noexcept override;

 private:
  char text_[96];
};

// Kernel paths of krigmatinv and evalblock. Every path gives the bits of the
// reference loops; the engine uses the fastest one the CPU supports.
enum class path { reference, portable, avx2, avx512 };

[[nodiscard]] bool supported(path p);
[[nodiscard]] path current_path();
// Chooses the path of later calls; for test programs and benchmarks. False,
// with nothing changed, when the build or the CPU lacks the path.
bool use_path(path p);
[[nodiscard]] const char* path_name(path p);

// Threads of later calls: n >= 1, or 0 for as many as the CPUs the process may
// run on. Results never depend on it; small work always runs on one thread.
void use_threads(int n);
[[nodiscard]] int thread_count();

// True while the address space has room for a thread with a stack of
// stack_bytes and, besides, the headroom that the run's own later allocations
// need: the engine starts a worker only then, and so should any other thread
// that only makes a run faster.
[[nodiscard]] bool room_for_a_thread(std::size_t stack_bytes);

// Work beside the caller's on one of the engine's side threads: a free one,
// or one started now (with a 1 MB stack, while there is room for it) and kept
// for later work, so that work given block after block pays for no thread's
// start but the first and a thread waiting for it takes it at once. The
// thread runs work(ctx), is free again for the next work, then runs
// then(ctx), after which it touches nothing of ctx. False, with nothing run,
// when the system gives no thread.
[[nodiscard]] bool run_beside(void (*work)(void*), void (*then)(void*), void* ctx);

// Tells the engine's idle threads, its workers and side threads, to end,
// and returns at once: a run that has made its last call of the engine
// calls it, so that the threads end while the run finishes its output, and
// the process's end need not wake them to end them. A later call starts
// threads again. Not while a call or a work beside is under way on another
// thread.
void retire_threads();

// Runs body(ctx, part) for part = 0 .. parts-1 on the engine's threads, part 0
// on the caller, and returns when every part is done, with the floating-point
// flags raised in the workers merged into the caller's. parts <= thread_count();
// the parts must be independent, and a body must not end the run.
void share(int parts, void (*body)(void* ctx, int part), void* ctx);

// Fills the nd x nd kriging matrix, nd = n + 2*idr + 1; ends the run on a repeated point.
void krigmat(double x0, double y0, const double* x, const double* y, double* a, std::int32_t n,
             std::int32_t idr);

// Crout LU factorisation with implicit pivoting, in place. False when a row is entirely zero.
[[nodiscard]] bool ludcmp(double* a, std::int32_t n, std::int32_t* ipiv, double* rowscale);

// Solves with the factors of ludcmp; b is the right-hand side in, the solution out.
void lubksb(const double* a, std::int32_t n, const std::int32_t* ipiv, double* b);

// Largest order that krigmatinv accepts.
inline constexpr int max_lu_order = 2048;

// What krigmatinv tells of the matrix it factorised, for the condition estimate:
// its norm, an equilibrating scale, the pivots of its factors and the
// estimate itself, formed beside the inversion.
struct luinfo {
  double anorm = 0.0;               // |A|_1
  double eqnorm = 0.0;              // |D A D|_1, D = diag(scale)
  double rcond = 0.0;               // rcond(factors, ipiv, n, eqnorm, scale), bit for bit
  double scale[max_lu_order];       // powers of two that bring every row and column
                                    // of D A D to a largest magnitude near 1
  std::int32_t ipiv[max_lu_order];  // pivots of the factors left in a
};

// Builds the kriging matrix of the stations into a, leaves its LU factors there
// and its inverse in ainv. The factors and the inverse are those of ludcmp and
// lubksb bit for bit, on whichever kernel path is in use. With info, it also
// fills info with the matrix's norms and scale, the pivots of the factors and
// the condition estimate from them (formed beside the inversion when that is
// shared among threads; the flags as rcond leaves them).
void krigmatinv(double x0, double y0, const double* x, const double* y, double* a, double* ainv,
                std::int32_t n, std::int32_t idr, luinfo* info = nullptr);

// Fills scale with powers of two d such that every row and column of D a D,
// D = diag(d), has its largest magnitude near 1, for the n x n symmetric
// matrix a. A power of two changes no bit of a factorisation with implicit
// pivoting but the exponents (short of overflow and underflow), so the
// accuracy of solves with the factors of a is that of D a D, whose condition
// no longer mixes the units of its blocks.
void equilibrate(const double* a, std::int32_t n, double* scale);

// The 1-norm of the n x n matrix a, max over j of sum over i of |a(i, j)|; with
// a scale d, that of D a D for D = diag(d). NaN when a holds a NaN.
[[nodiscard]] double norm1(const double* a, std::int32_t n, const double* scale = nullptr);

// Estimate of the reciprocal condition number 1 / (|A|_1 |A^-1|_1) from the
// factors lu and pivots ipiv of ludcmp and anorm = |A|_1: a few solves with the
// factors and their transpose, of the order of n^2 operations. With a scale d
// it is that of D A D, and anorm must be |D A D|_1. 0 for a matrix whose norm
// or inverse overflows or holds a NaN. norm1, equilibrate and rcond leave the
// floating-point exception flags as they found them.
[[nodiscard]] double rcond(const double* lu, const std::int32_t* ipiv, std::int32_t n, double anorm,
                           const double* scale = nullptr);

// Largest order that evalkrige and the entries built on it accept.
inline constexpr int max_eval_order = 1024;

// The right-hand side of the kriging system at (xp, yp), b[0 .. nd): the
// distances to the n stations, then 1 and the drift terms, exactly as
// evalkrige forms it.
void krigrhs(double x0, double y0, const double* x, const double* y, double xp, double yp,
             double* b, std::int32_t n, std::int32_t idr);

// The estimate from the stations' weights w[0 .. n): the responses weighted in
// station order, as evalkrige sums them, so bit for bit its value when w comes
// from krigweights or weightsblock.
[[nodiscard]] double estimate(const double* rspstn, const double* w, std::int32_t n);

// The kriged value at (xp, yp) from the inverse left by krigmatinv.
[[nodiscard]] double evalkrige(const double* ainv, double x0, double y0, const double* x,
                               const double* y, const double* rspstn, double xp, double yp,
                               std::int32_t n, std::int32_t idr);

// The kriged values est[k] at the m points (xp[k], yp[k]) from the inverse left by
// krigmatinv, each bit-identical to evalkrige for that point. The limit of
// evalkrige is checked before any work starts.
void evalblock(const double* ainv, double x0, double y0, const double* x, const double* y,
               const double* rspstn, const double* xp, const double* yp, double* est,
               std::int32_t m, std::int32_t n, std::int32_t idr);

// The solution of the kriging system at (xp, yp) from the inverse: w[0 .. n) are the
// stations' weights, exactly those that evalkrige forms, and w[n .. nd) the
// multipliers of the constraints, formed the same way from columns n+1 ... nd.
void krigweights(const double* ainv, double x0, double y0, const double* x, const double* y,
                 double xp, double yp, double* w, std::int32_t n, std::int32_t idr);

// Work on rows of a result while they are still in the cache of the thread
// that made them: done(ctx, k0, k1) runs on that thread once rows k0 .. k1-1
// are whole. The calls of one block cover its rows once, in no set order,
// and may run side by side; done must not end the run.
struct rows_done {
  void (*done)(void* ctx, std::int32_t k0, std::int32_t k1) = nullptr;
  void* ctx = nullptr;
  // Says rows k0 .. k1-1 made, when there is anyone to say it to.
  void operator()(std::int32_t k0, std::int32_t k1) const {
    if (done != nullptr) done(ctx, k0, k1);
  }
};

// The solutions at the m points (xp[k], yp[k]): w[k*nd .. k*nd + nd) for point k,
// nd = n + 2*idr + 1, each entry bit-identical to what krigweights gives.
void weightsblock(const double* ainv, double x0, double y0, const double* x, const double* y,
                  const double* xp, const double* yp, double* w, std::int32_t m, std::int32_t n,
                  std::int32_t idr, rows_done after = {});

// The weights of m targets applied to k response sets at once: est[t*k + s]
// is the sum over the stations j = 0 .. n-1, in that order, of
// z[j*k + s] * w[t*ldw + j], from 0, so bit for bit what estimate gives for
// set s and the weights of target t. w holds the targets' weights ldw >= n
// apart (the station part of a solution); z the stations' responses, a row
// of k per station.
void applyweights(const double* w, std::ptrdiff_t ldw, const double* z, std::int32_t k, double* est,
                  std::int32_t m, std::int32_t n);

// The kriging variances for a unit slope, 2 w'b - w'Gw, of m points: var[k]
// for the point whose n station weights start at w + k*ldw and whose
// variograms to the stations start at b + k*ldb; g is the stations' variogram
// matrix, n x n, symmetric with a zero diagonal, so that w'Gw is twice the
// sum of w_i g[i*n + j] w_j over j < i and only that triangle is read. For
// each point, s_i sums g[i*n + j] * w_j over j = 0 .. i-1 in that order, then
// w'b and w's sum over i = 0 .. n-1 in that order, each from 0, and the
// variance is 2 (w'b - w's): bit for bit those loops, whatever the path and
// the threads. after sees the variances as they are made.
void unitvariances(const double* g, const double* w, std::ptrdiff_t ldw, const double* b,
                   std::ptrdiff_t ldb, double* var, std::int32_t m, std::int32_t n,
                   rows_done after = {});

// The sums of the cells of a surface against four solutions, m points at a
// time: for point k, with b its right-hand side as krigrhs forms it,
// est[k] = dot(dual, b) over all nd entries and gw[4k + u] = dot(b, w[u])
// over the first n, where dot sums the even entries and the odd ones as two
// chains, each from 0, and then adds the odd chain to the even: bit for bit,
// whatever the path. On the calling thread alone, so that a share of the
// engine's threads may call it.
void cellsums(const double* dual, const double* const w[4], double x0, double y0, const double* x,
              const double* y, const double* xp, const double* yp, double* est, double* gw,
              std::int32_t m, std::int32_t n, std::int32_t idr);

// weightsblock and then unitvariances of the same m points in one pass, bit
// for bit what the two calls give (the weights nd apart in w): each thread
// makes the solutions of a share of the points, and, while they are in its
// cache, solved runs on them (and may fill their rows of b), then their
// variances are made, then varied runs on them.
void weightsvariances(const double* ainv, double x0, double y0, const double* x, const double* y,
                      const double* xp, const double* yp, double* w, std::int32_t m, std::int32_t n,
                      std::int32_t idr, const double* g, const double* b, std::ptrdiff_t ldb,
                      double* var, rows_done solved = {}, rows_done varied = {});

// The kriged value at (xp, yp) by building and solving the point's own system.
[[nodiscard]] double pointkrige(double xp, double yp, double x0, double y0, const double* x,
                                const double* y, const double* rspstn, std::int32_t n,
                                std::int32_t idr);

// Solves a x = b in place (a becomes its LU factors); a singular system ends the run.
void lusolv(double* a, double* b, std::int32_t n);

}  // namespace krige
