#pragma once
// Real 2-D transforms by FFTW in single precision, for the correlation maps
// of whole stages. Each size's plans are made once for the process and then
// executed on buffers of each caller's own, from any thread.

#include <cstddef>
#include <memory>

#include <fftw3.h>
#include <opencv2/core.hpp>

namespace qv_match::strategies::transforms {

struct FftwFree {
  void operator()(void* p) const noexcept { fftwf_free(p); }
};
// Buffers aligned as FFTW's plans expect them.
using Reals = std::unique_ptr<float[], FftwFree>;
using Spectrum = std::unique_ptr<fftwf_complex[], FftwFree>;

// The side of a transform for `side` values: the least of 2^k and 3 * 2^k
// that holds them (from 16 on). So few sizes serve every map that the plans
// of each are made only once, at 1 to 8 ms each; the padding costs less than
// OpenCV's transforms of the exact size do.
int transform_side(int side);

// The height of a transform for `rows` rows: the least power of two that
// holds them (from 16 on). FFTW's estimated plans for 3 * 2^k rows took 1.3
// to 1.7 times as long per value as those for a power of two here (512 to
// 2048 columns), while 3 * 2^k columns cost no more per value.
int transform_rows(int rows);

// The forward (real to half spectrum) and inverse transforms of one size.
class Plans {
 public:
  // The plans of `size` (its width from transform_side, its height from
  // transform_rows), made on first use; null where FFTW cannot make them.
  static const Plans* of(cv::Size size);

  cv::Size size() const { return size_; }
  // The half spectrum's columns per row.
  int spectrum_cols() const { return spectrum_cols(size_); }
  // The values of a buffer of reals and of a spectrum.
  std::size_t real_values() const { return real_values(size_); }
  std::size_t spectrum_values() const { return spectrum_values(size_); }
  // Buffers of the size; throw std::bad_alloc where there is no memory.
  Reals reals() const;
  Spectrum spectrum() const;
  // `in` is kept; the inverse overwrites its `spectrum`. The inverse is not
  // scaled: it returns the values times the size's area.
  void forward(const float* in, fftwf_complex* out) const;
  void inverse(fftwf_complex* spectrum, float* out) const;

  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;
  ~Plans();

 private:
  Plans(cv::Size size, fftwf_plan forward, fftwf_plan inverse);
  static int spectrum_cols(cv::Size size) { return size.width / 2 + 1; }
  static std::size_t real_values(cv::Size size) { return std::size_t(size.width) * std::size_t(size.height); }
  static std::size_t spectrum_values(cv::Size size) {
    return std::size_t(spectrum_cols(size)) * std::size_t(size.height);
  }
  cv::Size size_;
  fftwf_plan forward_;
  fftwf_plan inverse_;
};

}  // namespace qv_match::strategies::transforms
