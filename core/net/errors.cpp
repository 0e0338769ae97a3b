#include "core/net/errors.h"

#include <cctype>

namespace tavrel::core {

std::string osText(const std::error_code& ec) {
  std::string text = ec.message();
  // Only the leading capital of a sentence-style message; acronyms ("EOF") stay as they are.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error osError(std::string_view what, const std::error_code& ec) {
  return Error{std::string(what) + ": " + osText(ec), ec};
}

}  // namespace tavrel::core
