#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace do_zave::detail {

// The reader's text for a strategy name that is none of the four.
inline std::string unknown_strategy_message(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected one of `GrayscaleNcc`, `EqualizedNcc`, `EdgeBased`, `OrbFeatures`",
                     name);
}

}  // namespace do_zave::detail
