// Reading the artwork an MPRIS player names in mpris:artUrl, for the kinds
// that need no network: file:// and data:.
//
// A file:// URL is read as a proper URL first. Some bridges build it as
// "file://" + path and never percent-encode the path, so when that reading
// fails (a "%" not followed by two hex digits) or names no regular file, the
// text after "file://" is tried as the path itself, "%", "#" and "?"
// included: ".../Vol. #2 (50% live)/folder.png" is found either way.
//
// Both are bounded: a file is read only when it is a regular file no larger
// than `maxBytes` (never a FIFO, a device or a directory, so /dev/zero or a
// pipe cannot hang or flood the plugin), and a data: URL is decoded only
// when its payload fits in `maxBytes`. The bytes are returned undecoded (the
// image decoder tells JPEG from PNG). Nothing throws; main thread or any.
#ifndef APPLEMUSIC_MPRIS_ART_URL_H_
#define APPLEMUSIC_MPRIS_ART_URL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t kMaxArtworkBytes = size_t{8} << 20;

enum class ArtUrlKind { kNone, kFile, kData, kHttp, kUnsupported };

ArtUrlKind artUrlKind(std::string_view url);

// The local path of a file:// URL ("file:///a%20b" → "/a b"; the host part
// must be empty or "localhost"); absent when it is none.
std::optional<std::string> pathFromFileUrl(std::string_view url);

// The text after "file://" taken as the path as it stands, when that is an
// absolute path with no NUL byte; absent otherwise.
std::optional<std::string> rawPathFromFileUrl(std::string_view url);

// The bytes of the regular file a file:// URL names: its decoded path, else
// its raw path (see above); each is held to the same limits.
std::optional<std::string> readFileArtUrl(std::string_view url, size_t maxBytes = kMaxArtworkBytes);

// The payload of a data: URL, Base64 ("data:image/png;base64,...") or
// percent-encoded.
std::optional<std::string> decodeDataArtUrl(std::string_view url,
                                            size_t maxBytes = kMaxArtworkBytes);

#endif  // APPLEMUSIC_MPRIS_ART_URL_H_
