/*
 * Joins two path pieces, trimming slashes only from the component.
 */
#include "system/path_component.h"

namespace platform {

std::string appendingPathComponent(std::string_view base, std::string_view component) {
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string joined(base);
  // An empty base gets a slash too: "" and "a" give "/a".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += component;
  return joined;
}

}  // namespace platform
