/*
 * Turns a path into lossy UTF-8 text and keeps only what follows its last slash or backslash.
 */
#include "decode/text_util.hpp"

#include "common/utf8.hpp"

namespace decode {

std::string redact_path_for_log(std::string_view path) {
  std::string text = utf8::lossy(path);
  auto cut = text.find_last_of("/\\");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace decode
