// FFTW's plans, one pair per size for the process.

#include "transforms.hpp"

#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace qv_match::strategies::transforms {

int transform_side(int side) {
  int power = 16;
  while (power < side) {
    if (power / 2 * 3 >= side) return power / 2 * 3;
    power *= 2;
  }
  return power;
}

int transform_rows(int rows) {
  int power = 16;
  while (power < rows) power *= 2;
  return power;
}

Plans::Plans(cv::Size size, fftwf_plan forward, fftwf_plan inverse)
    : size_(size), forward_(forward), inverse_(inverse) {}

Plans::~Plans() {
  fftwf_destroy_plan(forward_);
  fftwf_destroy_plan(inverse_);
}

const Plans* Plans::of(cv::Size size) {
  // FFTW's planner is not safe from several threads; from this call on it
  // keeps a lock of its own around every single-precision plan made in the
  // process, ours and any other library's.
  static std::once_flag safe;
  std::call_once(safe, [] { fftwf_make_planner_thread_safe(); });
  // Kept to the process's end on purpose: a search still running on another
  // thread while the program exits must not run destroyed plans.
  static std::mutex& lock = *new std::mutex;
  static auto& made = *new std::map<std::pair<int, int>, std::unique_ptr<Plans>>;
  const std::lock_guard<std::mutex> held(lock);
  auto& plans = made[{size.width, size.height}];
  if (!plans) {
    // The plans are made on buffers of the size and then run on others of
    // the same alignment (FFTW's own allocation gives each the same).
    const Reals in(fftwf_alloc_real(real_values(size)));
    const Spectrum out(fftwf_alloc_complex(spectrum_values(size)));
    if (!in || !out) return nullptr;
    // An estimate: measuring the candidates would take seconds a size.
    fftwf_plan forward = fftwf_plan_dft_r2c_2d(size.height, size.width, in.get(), out.get(), FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_2d(size.height, size.width, out.get(), in.get(), FFTW_ESTIMATE);
    if (!forward || !inverse) {
      if (forward) fftwf_destroy_plan(forward);
      if (inverse) fftwf_destroy_plan(inverse);
      return nullptr;
    }
    plans.reset(new Plans(size, forward, inverse));
  }
  return plans.get();
}

Reals Plans::reals() const {
  Reals buffer(fftwf_alloc_real(real_values()));
  if (!buffer) throw std::bad_alloc();
  return buffer;
}

Spectrum Plans::spectrum() const {
  Spectrum buffer(fftwf_alloc_complex(spectrum_values()));
  if (!buffer) throw std::bad_alloc();
  return buffer;
}

void Plans::forward(const float* in, fftwf_complex* out) const {
  // An out-of-place real transform leaves its input as it is.
  fftwf_execute_dft_r2c(forward_, const_cast<float*>(in), out);
}

void Plans::inverse(fftwf_complex* spectrum, float* out) const { fftwf_execute_dft_c2r(inverse_, spectrum, out); }

}  // namespace qv_match::strategies::transforms
