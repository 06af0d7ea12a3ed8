#pragma once
// Runs OpenCV work and turns whatever it throws into a StrategyError, so that
// no exception leaves the library.

#include <exception>
#include <new>
#include <utility>

#include <opencv2/core.hpp>

#include "qv_match/strategies.hpp"

namespace qv_match::strategies::detail {

template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  using Result = decltype(body());
  try {
    return std::forward<F>(body)();
  } catch (const cv::Exception& e) {
    return Result(std::unexpect, StrategyError{e.what(), e.code});
  } catch (const std::bad_alloc& e) {
    return Result(std::unexpect, StrategyError{e.what(), cv::Error::StsNoMem});
  } catch (const std::exception& e) {
    return Result(std::unexpect, StrategyError{e.what(), cv::Error::StsError});
  }
}

}  // namespace qv_match::strategies::detail
