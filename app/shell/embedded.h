// Files built into the program: the page (frontend/dist) and the shell's own files (the
// page-side bridge script and the tray icons).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tavrel {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view bytes;
};

std::span<const EmbeddedFile> pageFiles();
std::span<const EmbeddedFile> shellFiles();

std::optional<std::string_view> findFile(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace tavrel
