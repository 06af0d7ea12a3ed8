#include "qv_shell/page_message.hpp"

namespace qv_shell {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::expected<PageMessage, std::string> decode_page_message(std::string_view text) {
  if (json_nesting_exceeds(text, kMaxMessageDepth)) return std::unexpected(std::string(kMessageTooDeep));
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::unexpected(std::string(kMalformedMessage));
  PageMessage out;
  auto name = message.find("cmd");
  if (name == message.end() || !name->is_string()) {
    name = message.find("op");
    if (name == message.end() || !name->is_string()) return std::unexpected(std::string(kMalformedMessage));
    out.kind = PageMessage::Kind::ShellOp;
  }
  out.name = name->get<std::string>();
  // Moved out, never copied: the value is handed on as it arrived.
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

std::string page_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv_shell
