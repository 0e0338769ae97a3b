#include "platform/bundle.h"

#include <cstdlib>
#include <memory>

namespace tavrel {

namespace {

// Drops the last path element; "" when there is none left.
std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

Result<std::string> appBundlePath(const ProcessFacts& facts) {
  if (!facts.ownPath) return fail(facts.ownPath.error());
  // A path that cannot be resolved leaves nothing, and so fails the ending test below.
  std::string path;
  if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(facts.ownPath->c_str(), nullptr), &std::free);
      real) {
    path = real.get();
  }
  for (int i = 0; i < 3 && !path.empty(); ++i) path = parentOf(path);
  if (!path.ends_with(".app")) return fail(kNotInBundle);
  return path;
}

}  // namespace tavrel
