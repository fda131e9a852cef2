// Joining paths as path components: the platform's
// stringByAppendingPathComponent, for the plugin folder's files.
#ifndef APPLEMUSIC_SYSTEM_PATH_COMPONENT_H_
#define APPLEMUSIC_SYSTEM_PATH_COMPONENT_H_

#include <string>
#include <string_view>

namespace platform {

// `base` and `component` joined with exactly one "/" between them: leading
// slashes of `component` and a trailing one of `base` are not doubled.
std::string appendingPathComponent(std::string_view base, std::string_view component);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_PATH_COMPONENT_H_
