// Feeds arbitrary bytes through the key-image path: decoding (format told
// from the bytes, JPEG scaled for the key), scaling, PNG and Base64.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/image.h"
#include "resources/key_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<platform::Image> image = platform::decodeImage(bytes, kKeyImageSize, kKeyImageSize);
  if (image) {
    std::optional<std::string> url = encodedKeyImage(&*image);
    if (!url || url->rfind("data:image/png;base64,", 0) != 0) __builtin_trap();
  }
  return 0;
}
