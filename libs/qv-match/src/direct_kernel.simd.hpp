// The direct kernel's inner loops, one build per instruction set (AVX2
// where the CPU has it, SSE2 as the baseline, plain C++ elsewhere), chosen at
// run time. Included by correlation.cpp inside its anonymous namespace; it
// needs normed_score and kProductBlock from there.

// Products of a needle with an image: out(y, x) = sum of needle(j, i) *
// image(y + j, x + i), exact in 32 bits for needles of up to
// PointCorrelation::kMaxArea pixels. Each row of the image is laid out as
// pairs of neighbouring pixels, one 16-bit half each, so that one
// multiply-add of 16-bit pairs takes two needle pixels at several positions.
struct PairedImage {
  std::vector<std::int32_t> pairs;
  std::size_t stride = 0;
};


PairedImage paired(const cv::Mat& image, int padded_cols, int needle_cols) {
  PairedImage p;
  p.stride = std::size_t(padded_cols + needle_cols + 1);
  p.pairs.assign(p.stride * std::size_t(image.rows), 0);
  for (int y = 0; y < image.rows; ++y) {
    const uchar* __restrict row = image.ptr<uchar>(y);
    std::int32_t* __restrict out = p.pairs.data() + p.stride * std::size_t(y);
    for (int x = 0; x + 1 < image.cols; ++x) out[x] = std::int32_t(row[x]) | (std::int32_t(row[x + 1]) << 16);
    out[image.cols - 1] = row[image.cols - 1];
  }
  return p;
}

// The needle's pixels in pairs (i, i + 1) per row, an odd last one with zero.
std::vector<std::int32_t> paired_needle(const cv::Mat& needle) {
  const int per_row = (needle.cols + 1) / 2;
  std::vector<std::int32_t> coefs(std::size_t(per_row) * std::size_t(needle.rows), 0);
  for (int j = 0; j < needle.rows; ++j) {
    const uchar* row = needle.ptr<uchar>(j);
    for (int k = 0; k < per_row; ++k) {
      const std::int32_t high = 2 * k + 1 < needle.cols ? row[2 * k + 1] : 0;
      coefs[std::size_t(j * per_row + k)] = std::int32_t(row[2 * k]) | (high << 16);
    }
  }
  return coefs;
}

struct ProductJob {
  const PairedImage* image;
  const std::int32_t* coefs;
  int needle_rows;
  int pairs_per_row;
  int rows;
  int padded_cols;
  std::int32_t* out;  // rows x padded_cols
};

// Blocks of four vectors of LANES results, then single vectors for the rest
// of the padded row: the needle's pairs are loaded once per block.
#define KORVANE_PRODUCTS_BODY(VEC, LANES, ZERO, SET1, LOAD, MADD, ADD, STORE)                         \
  for (int y = 0; y < job.rows; ++y) {                                                                \
    std::int32_t* o = job.out + std::size_t(y) * std::size_t(job.padded_cols);                        \
    int x = 0;                                                                                        \
    for (; x + 4 * (LANES) <= job.padded_cols; x += 4 * (LANES)) {                                    \
      VEC a0 = ZERO, a1 = ZERO, a2 = ZERO, a3 = ZERO;                                                 \
      for (int j = 0; j < job.needle_rows; ++j) {                                                     \
        const std::int32_t* p = job.image->pairs.data() + job.image->stride * std::size_t(y + j) + x; \
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);          \
        for (int k = 0; k < job.pairs_per_row; ++k, p += 2) {                                         \
          const VEC coef = SET1(c[k]);                                                                \
          a0 = ADD(a0, MADD(LOAD(p), coef));                                                          \
          a1 = ADD(a1, MADD(LOAD(p + (LANES)), coef));                                                \
          a2 = ADD(a2, MADD(LOAD(p + 2 * (LANES)), coef));                                            \
          a3 = ADD(a3, MADD(LOAD(p + 3 * (LANES)), coef));                                            \
        }                                                                                             \
      }                                                                                               \
      STORE(o + x, a0);                                                                               \
      STORE(o + x + (LANES), a1);                                                                     \
      STORE(o + x + 2 * (LANES), a2);                                                                 \
      STORE(o + x + 3 * (LANES), a3);                                                                 \
    }                                                                                                 \
    for (; x < job.padded_cols; x += (LANES)) {                                                       \
      VEC a0 = ZERO;                                                                                  \
      for (int j = 0; j < job.needle_rows; ++j) {                                                     \
        const std::int32_t* p = job.image->pairs.data() + job.image->stride * std::size_t(y + j) + x; \
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);          \
        for (int k = 0; k < job.pairs_per_row; ++k, p += 2) a0 = ADD(a0, MADD(LOAD(p), SET1(c[k])));  \
      }                                                                                               \
      STORE(o + x, a0);                                                                               \
    }                                                                                                 \
  }

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVANE_AVX2 __attribute__((target("avx2")))
KORVANE_AVX2 inline __m256i load8(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KORVANE_AVX2 inline void store8(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
KORVANE_AVX2 void products_avx2(const ProductJob& job) {
  KORVANE_PRODUCTS_BODY(__m256i, 8, _mm256_setzero_si256(), _mm256_set1_epi32, load8, _mm256_madd_epi16,
                        _mm256_add_epi32, store8)
}
#undef KORVANE_AVX2

inline __m128i load4(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(std::int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
void products_sse2(const ProductJob& job) {
  KORVANE_PRODUCTS_BODY(__m128i, 4, _mm_setzero_si128(), _mm_set1_epi32, load4, _mm_madd_epi16, _mm_add_epi32, store4)
}
#else
void products_plain(const ProductJob& job) {
  for (int y = 0; y < job.rows; ++y) {
    for (int x = 0; x < job.padded_cols; ++x) {
      std::int32_t sum = 0;
      for (int j = 0; j < job.needle_rows; ++j) {
        const std::int32_t* p = job.image->pairs.data() + job.image->stride * std::size_t(y + j) + x;
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);
        for (int k = 0; k < job.pairs_per_row; ++k) {
          sum += (p[2 * k] & 0xffff) * (c[k] & 0xffff) + (p[2 * k] >> 16) * (c[k] >> 16);
        }
      }
      job.out[std::size_t(y) * std::size_t(job.padded_cols) + x] = sum;
    }
  }
}
#endif
#undef KORVANE_PRODUCTS_BODY

std::atomic<bool> wide_vectors{true};

bool use_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && wide_vectors.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void products(const ProductJob& job) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (use_avx2()) {
    products_avx2(job);
  } else {
    products_sse2(job);
  }
#else
  products_plain(job);
#endif
}

// One row of scores from the exact sums: normed_score at every position.
struct RowScores {
  const std::int32_t* products;
  const std::int32_t* sums;
  const std::int32_t* squares;
  int cols;
  double mean;
  double inv_area;
  double norm;
  float* out;
};

void score_row_plain(const RowScores& r, int from) {
  for (int x = from; x < r.cols; ++x) {
    r.out[x] = normed_score(double(r.products[x]) - r.mean * double(r.sums[x]), double(r.sums[x]), double(r.squares[x]),
                            r.inv_area, r.norm);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// normed_score four positions at a time, the same operations in the same
// order (no fused multiply-add), so the scores are the same to the bit.
__attribute__((target("avx2"))) void score_row_avx2(const RowScores& r) {
  const __m256d mean = _mm256_set1_pd(r.mean);
  const __m256d inv_area = _mm256_set1_pd(r.inv_area);
  const __m256d norm = _mm256_set1_pd(r.norm);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d epsilons = _mm256_set1_pd(double(10 * FLT_EPSILON));
  const __m256d wide = _mm256_set1_pd(1.125);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d minus_one = _mm256_set1_pd(-1.0);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  int x = 0;
  for (; x + 4 <= r.cols; x += 4) {
    const auto load = [](const std::int32_t* p) __attribute__((always_inline)) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m256d products = _mm256_cvtepi32_pd(load(r.products + x));
    const __m256d sums = _mm256_cvtepi32_pd(load(r.sums + x));
    const __m256d squares = _mm256_cvtepi32_pd(load(r.squares + x));
    const __m256d num = _mm256_sub_pd(products, _mm256_mul_pd(mean, sums));
    const __m256d diff2 = _mm256_max_pd(_mm256_sub_pd(squares, _mm256_mul_pd(_mm256_mul_pd(sums, sums), inv_area)),
                                        zero);
    const __m256d flat = _mm256_cmp_pd(diff2, _mm256_min_pd(half, _mm256_mul_pd(epsilons, squares)), _CMP_LE_OQ);
    const __m256d t = _mm256_andnot_pd(flat, _mm256_mul_pd(_mm256_sqrt_pd(diff2), norm));
    const __m256d magnitude = _mm256_andnot_pd(sign_bit, num);
    const __m256d inside = _mm256_cmp_pd(magnitude, t, _CMP_LT_OQ);
    const __m256d rounded = _mm256_cmp_pd(magnitude, _mm256_mul_pd(t, wide), _CMP_LT_OQ);
    const __m256d sign = _mm256_blendv_pd(minus_one, one, _mm256_cmp_pd(num, zero, _CMP_GT_OQ));
    const __m256d ratio = _mm256_div_pd(num, _mm256_blendv_pd(one, t, inside));
    const __m256d score = _mm256_blendv_pd(_mm256_and_pd(rounded, sign), ratio, inside);
    _mm_storeu_ps(r.out + x, _mm256_cvtpd_ps(score));
  }
  score_row_plain(r, x);
}
#endif

void score_row(const RowScores& r) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (use_avx2()) {
    score_row_avx2(r);
    return;
  }
#endif
  score_row_plain(r, 0);
}

// Sums and sums of squares of the image's windows of `width` columns and the
// needle rows [first, last) below each output row, kept running down the
// columns. 32 bits hold them: 255 * 255 * PointCorrelation::kMaxArea < 2^31.
class WindowSums {
 public:
  WindowSums(const cv::Mat& image, int first, int last, int width, int cols)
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

  // Output rows come in order 0, 1, 2, ...
  void row(int y) {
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
    } else {
      const uchar* __restrict gone = image_.ptr<uchar>(y - 1 + first_);
      const uchar* __restrict come = image_.ptr<uchar>(y - 1 + last_);
      for (std::size_t x = 0; x < n; ++x) {
        column[x] += std::int32_t(come[x]) - std::int32_t(gone[x]);
        column_squares[x] += std::int32_t(come[x]) * come[x] - std::int32_t(gone[x]) * gone[x];
      }
    }
    // Running sums along the row may pass 2^32; they wrap, and the difference
    // of two is a window's sum all the same.
    std::uint32_t run = 0;
    std::uint32_t run_squares = 0;
    for (std::size_t x = 0; x < n; ++x) {
      run += std::uint32_t(column_[x]);
      run_squares += std::uint32_t(column_squares_[x]);
      run_[x + 1] = run;
      run_squares_[x + 1] = run_squares;
    }
    const std::size_t w = std::size_t(width_);
    for (std::size_t x = 0; x < std::size_t(cols_); ++x) {
      sums_[x] = std::int32_t(run_[x + w] - run_[x]);
      squares_[x] = std::int32_t(run_squares_[x + w] - run_squares_[x]);
    }
  }
  const std::int32_t* sums() const { return sums_.data(); }
  const std::int32_t* squares() const { return squares_.data(); }

 private:
  const cv::Mat& image_;
  int first_;
  int last_;
  int width_;
  int cols_;
  std::vector<std::int32_t> column_;
  std::vector<std::int32_t> column_squares_;
  std::vector<std::uint32_t> run_;
  std::vector<std::uint32_t> run_squares_;
  std::vector<std::int32_t> sums_;
  std::vector<std::int32_t> squares_;
};

// Products of the needle rows from `first` on with the image at one position.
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
