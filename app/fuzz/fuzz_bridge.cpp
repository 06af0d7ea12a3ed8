// libFuzzer entry for the bridge's message decoding: raw text as the page
// posts it goes through the shell's message decoding and then through the
// argument decoding of every command, in each command's order. Every failure
// must be one of the answer texts (valid UTF-8, wrapped with the key and the
// command), and the answer path must be able to write the arguments back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "command_args.hpp"
#include "do_zave/utf8.hpp"
#include "qv_app_lib/args.hpp"
#include "qv_shell/page_message.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

template <typename T>
bool decoded(const qv_app_lib::Decoded<T>& r, std::string_view prefix) {
  if (r) return true;
  if (!r.error().starts_with(prefix)) fail("decoding failure without the wrapping", r.error());
  if (!do_zave::is_valid_utf8(r.error())) fail("decoding failure is not UTF-8", r.error());
  return false;
}

bool decode(const qv_app_lib::Args& args, const qv_app_fuzz::ArgSpec& spec, std::string_view prefix) {
  using K = qv_app_fuzz::Kind;
  switch (spec.kind) {
    case K::Str: return decoded(args.str(spec.key), prefix);
    case K::U32: return decoded(args.u32(spec.key), prefix);
    case K::OptU32: return decoded(args.opt_u32(spec.key), prefix);
    case K::U64: return decoded(args.u64(spec.key), prefix);
    case K::Config: return decoded(args.config(spec.key), prefix);
    case K::Anchor: return decoded(args.anchor(spec.key), prefix);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = qv_shell::decode_page_message(text);
  if (!message) {
    if (message.error() != qv_shell::kMalformedMessage && message.error() != qv_shell::kMessageTooDeep) {
      fail("unexpected refusal of a message", message.error());
    }
    return 0;
  }
  // The answer path writes values of this depth (shell operations echo
  // theirs into the dialog log).
  (void)message->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const auto& command : qv_app_fuzz::command_args()) {
    const qv_app_lib::Args args(command.name, message->args);
    for (const auto& spec : command.args) {
      const auto prefix = fmt::format("invalid args `{}` for command `{}`: ", spec.key, command.name);
      if (!decode(args, spec, prefix)) break;  // the body stops at the first failure
    }
  }
  return 0;
}
