// The direct kernel on the baseline's vectors (SSE2 on x86-64, plain C++
// elsewhere), and the choice of AVX2 or AVX-512 at run time.

#include "direct_kernel.hpp"

#include <atomic>

#include <opencv2/core/hal/intrin.hpp>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "direct_kernel_loops.hpp"

namespace qv_match::strategies::kernel {

namespace {

#if defined(__x86_64__)
struct Sse2 {
  using Vector = __m128i;
  static constexpr int kLanes = 4;
  static constexpr int kPixels = 2;
  static Vector broadcast(std::int32_t v) { return _mm_set1_epi32(v); }
  static Vector load(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(std::int32_t* p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static Vector multiply_add(Vector sum, Vector pairs, Vector coef) {
    return _mm_add_epi32(sum, _mm_madd_epi16(pairs, coef));
  }
};
using Baseline = Sse2;
#else
// One lane: the pair's halves multiplied one by one.
struct Plain {
  using Vector = std::int32_t;
  static constexpr int kLanes = 1;
  static constexpr int kPixels = 2;
  static Vector broadcast(std::int32_t v) { return v; }
  static Vector load(const std::int32_t* p) { return *p; }
  static void store(std::int32_t* p, Vector v) { *p = v; }
  static Vector multiply_add(Vector sum, Vector pairs, Vector coef) {
    return sum + (pairs & 0xffff) * (coef & 0xffff) + (pairs >> 16) * (coef >> 16);
  }
};
using Baseline = Plain;
#endif

std::atomic<Vectors> allowed_vectors{Vectors::widest};

bool use_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && allowed_vectors.load(std::memory_order_relaxed) != Vectors::baseline;
#else
  return false;
#endif
}

bool use_avx512() {
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vnni");
  return avx512 && allowed_vectors.load(std::memory_order_relaxed) == Vectors::widest;
#else
  return false;
#endif
}

}  // namespace

void set_vectors(Vectors allowed) { allowed_vectors.store(allowed, std::memory_order_relaxed); }

bool byte_products() { return use_avx512(); }

int padded_cols(int cols) {
  const int block = use_avx512() ? 2 * kProductBlock : kProductBlock;
  return (cols + block - 1) / block * block;
}

LaidOutImage laid_out(const cv::Mat& image, int padded_cols, int needle_cols) {
  LaidOutImage p;
  // Every value is written below: the pixels, then zeros past the row.
#if defined(__x86_64__)
  if (use_avx512() && padded_cols % (2 * kProductBlock) == 0) {
    p.pixels = 4;
    p.stride = std::size_t(padded_cols + needle_cols + 3);
    p.values = std::make_unique_for_overwrite<std::int32_t[]>(p.stride * std::size_t(image.rows));
    for (int y = 0; y < image.rows; ++y) {
      byte_quads_avx512(image.ptr<uchar>(y), image.cols, p.values.get() + p.stride * std::size_t(y), int(p.stride));
    }
    return p;
  }
#endif
  p.stride = std::size_t(padded_cols + needle_cols + 1);
  p.values = std::make_unique_for_overwrite<std::int32_t[]>(p.stride * std::size_t(image.rows));
  const int last = image.cols - 1;
  for (int y = 0; y < image.rows; ++y) {
    const uchar* __restrict row = image.ptr<uchar>(y);
    std::int32_t* __restrict out = p.values.get() + p.stride * std::size_t(y);
    for (int x = 0; x < last; ++x) out[x] = std::int32_t(row[x]) | (std::int32_t(row[x + 1]) << 16);
    out[last] = row[last];
    std::fill(out + image.cols, out + p.stride, 0);
  }
  return p;
}

NeedleCoefs needle_coefs(const cv::Mat& needle) {
  const int pairs_per_row = (needle.cols + 1) / 2;
  const int quads_per_row = (needle.cols + 3) / 4;
  NeedleCoefs coefs{std::vector<std::int32_t>(std::size_t(pairs_per_row) * std::size_t(needle.rows), 0),
                    std::vector<std::int32_t>(std::size_t(quads_per_row) * std::size_t(needle.rows), 0)};
  for (int j = 0; j < needle.rows; ++j) {
    const uchar* row = needle.ptr<uchar>(j);
    for (int i = 0; i < needle.cols; ++i) {
      coefs.pairs[std::size_t(j * pairs_per_row + i / 2)] |= std::int32_t(row[i]) << (16 * (i % 2));
      coefs.quads[std::size_t(j * quads_per_row + i / 4)] |= std::int32_t(std::uint32_t(row[i]) << (8 * (i % 4)));
    }
  }
  return coefs;
}

void products(const LaidOutImage& image, const NeedleCoefs& coefs, int needle_rows, int needle_cols, int rows,
              int padded_cols, std::int32_t* out) {
  ProductJob job{.image = image.values.get(),
                 .stride = image.stride,
                 .coefs = coefs.pairs.data(),
                 .needle_rows = needle_rows,
                 .coefs_per_row = (needle_cols + 1) / 2,
                 .rows = rows,
                 .padded_cols = padded_cols,
                 .offset = 0,
                 .out = out};
#if defined(__x86_64__)
  // Bytes were laid out only where AVX-512 runs the products, for rows
  // padded for it.
  if (image.pixels == 4) {
    job.coefs = coefs.quads.data();
    job.coefs_per_row = (needle_cols + 3) / 4;
    // The image's bytes are its pixels less 128: the needle's pixels times
    // 128 make up for that.
    std::int32_t needle_sum = 0;
    for (std::size_t i = 0; i < std::size_t(needle_rows) * std::size_t(job.coefs_per_row); ++i) {
      for (int b = 0; b < 4; ++b) needle_sum += (std::uint32_t(coefs.quads[i]) >> (8 * b)) & 0xff;
    }
    job.offset = 128 * needle_sum;
    byte_products_avx512(job);
    return;
  }
  if (use_avx2()) {
    products_avx2(job);
    return;
  }
#endif
  products_rows<Baseline>(job);
}

namespace {

// normed_score for a correlation through transforms: the window's spread
// from the exact sums in double, its root and the quotient in float, whose
// rounding lies far below that of the float correlation.
float correlation_score(double num, double wsum, double wsum2, double inv_area, float norm) {
  const double diff2 = std::max(wsum2 - wsum * wsum * inv_area, 0.0);
  const bool flat = diff2 <= std::min(0.5, 10 * FLT_EPSILON * wsum2);
  const float t = flat ? 0.0f : std::sqrt(float(diff2)) * norm;
  const float n = float(num);
  if (std::fabs(n) < t) return n / t;
  if (std::fabs(n) < t * 1.125f) return n > 0 ? 1.0f : -1.0f;
  return 0.0f;
}

void score(const RowScores& r) {
  int x = 0;
#if defined(__x86_64__)
  if (use_avx2()) x = score_row_avx2(r);
#endif
  for (; x < r.cols; ++x) {
    const double sum = double(r.sums[x]);
    const double squares = double(r.squares[x]);
    r.out[x] = r.correlations ? correlation_score(double(r.correlations[x]) - r.mean * sum, sum, squares, r.inv_area,
                                                  float(r.norm))
                              : normed_score(double(r.products[x]) - r.mean * sum, sum, squares, r.inv_area, r.norm);
  }
}

}  // namespace

void score_row(const std::int32_t* products, const std::int32_t* sums, const std::int32_t* squares, int cols,
               double mean, double inv_area, double norm, float* out) {
  score({products, nullptr, sums, squares, cols, mean, inv_area, norm, out});
}

void score_row(const float* correlations, const std::int32_t* sums, const std::int32_t* squares, int cols, double mean,
               double inv_area, double norm, float* out) {
  score({nullptr, correlations, sums, squares, cols, mean, inv_area, norm, out});
}

WindowSums::WindowSums(const cv::Mat& image, int first, int last, int width, int cols)
    : image_(image),
      first_(first),
      last_(last),
      width_(width),
      cols_(cols),
      column_(std::size_t(image.cols), 0),
      column_squares_(std::size_t(image.cols), 0),
      run_(std::size_t(image.cols) + 1, 0),
      run_squares_(std::size_t(image.cols) + 1, 0),
      sums_(std::size_t(cols)),
      squares_(std::size_t(cols)) {}

void WindowSums::row(int y) {
  const std::size_t n = std::size_t(image_.cols);
  std::int32_t* __restrict column = column_.data();
  std::int32_t* __restrict column_squares = column_squares_.data();
  if (y == 0) {
    for (int r = first_; r < last_; ++r) {
      const uchar* __restrict row = image_.ptr<uchar>(r);
      for (std::size_t x = 0; x < n; ++x) {
        column[x] += row[x];
        column_squares[x] += row[x] * row[x];
      }
    }
  }
#if defined(__x86_64__)
  if (use_avx2()) {
    window_sums_avx2({.come = y == 0 ? nullptr : image_.ptr<uchar>(y - 1 + last_),
                      .gone = y == 0 ? nullptr : image_.ptr<uchar>(y - 1 + first_),
                      .column = column,
                      .column_squares = column_squares,
                      .n = n,
                      .runs = run_.data(),
                      .run_squares = run_squares_.data(),
                      .width = std::size_t(width_),
                      .cols = std::size_t(cols_),
                      .sums = sums_.data(),
                      .squares = squares_.data()});
    return;
  }
#endif
  if (y != 0) {
    const uchar* __restrict gone = image_.ptr<uchar>(y - 1 + first_);
    const uchar* __restrict come = image_.ptr<uchar>(y - 1 + last_);
    for (std::size_t x = 0; x < n; ++x) {
      column[x] += std::int32_t(come[x]) - std::int32_t(gone[x]);
      column_squares[x] += std::int32_t(come[x]) * come[x] - std::int32_t(gone[x]) * gone[x];
    }
  }
  // Running sums along the row may pass 2^32; they wrap, and the difference
  // of two is a window's sum all the same. Every loop below goes through
  // local pointers: a store to a member's vector would otherwise reload the
  // members every step and keep the loops from vectorising.
  std::uint32_t* __restrict runs = run_.data();
  std::uint32_t* __restrict run_squares = run_squares_.data();
  std::uint32_t run = 0;
  std::uint32_t run_square = 0;
  std::size_t x = 0;
#if defined(__x86_64__)
  // Four at a time: each vector's own running sums in two shifted adds, then
  // the sum before it added (wrapping alike).
  __m128i carry = _mm_setzero_si128();
  __m128i carry_squares = _mm_setzero_si128();
  const auto running = [](const std::int32_t* from, std::uint32_t* to, __m128i& before) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, before);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    before = _mm_shuffle_epi32(v, 0xFF);
  };
  for (; x + 4 <= n; x += 4) {
    running(column + x, runs + x + 1, carry);
    running(column_squares + x, run_squares + x + 1, carry_squares);
  }
  run = std::uint32_t(_mm_cvtsi128_si32(carry));
  run_square = std::uint32_t(_mm_cvtsi128_si32(carry_squares));
#endif
  for (; x < n; ++x) {
    run += std::uint32_t(column[x]);
    run_square += std::uint32_t(column_squares[x]);
    runs[x + 1] = run;
    run_squares[x + 1] = run_square;
  }
  const std::size_t w = std::size_t(width_);
  const std::size_t cols = std::size_t(cols_);
  std::int32_t* __restrict sums = sums_.data();
  std::int32_t* __restrict squares = squares_.data();
  for (std::size_t i = 0; i < cols; ++i) {
    sums[i] = std::int32_t(runs[i + w] - runs[i]);
    squares[i] = std::int32_t(run_squares[i + w] - run_squares[i]);
  }
}

std::int32_t products_at(const cv::Mat& image, const cv::Mat& needle16, int first, cv::Point at) {
  std::int32_t total = 0;
  const int width = needle16.cols;
#if CV_SIMD128
  const int vector_width = width - width % 8;
  cv::v_int32x4 sums = cv::v_setzero_s32();
#endif
  for (int j = first; j < needle16.rows; ++j) {
    const std::uint8_t* h = image.ptr<std::uint8_t>(at.y + j) + at.x;
    const std::int16_t* t = needle16.ptr<std::int16_t>(j);
    int x = 0;
#if CV_SIMD128
    for (; x < vector_width; x += 8) {
      sums = cv::v_dotprod(cv::v_reinterpret_as_s16(cv::v_load_expand(h + x)), cv::v_load(t + x), sums);
    }
#endif
    for (; x < width; ++x) total += std::int32_t(h[x]) * t[x];
  }
#if CV_SIMD128
  total += cv::v_reduce_sum(sums);
#endif
  return total;
}

}  // namespace qv_match::strategies::kernel
