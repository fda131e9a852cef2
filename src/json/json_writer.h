// Writing a JSON object straight into the text that goes on the wire.
//
// The commands the plugin sends are small objects, one of which may carry a
// key image tens of kilobytes long. JsonWriter writes such an object member
// by member into a string, without building a Json value first (which would
// copy the image) and with a string writer that passes plain text through in
// blocks. The text is byte for byte what dumpPretty (pretty) or dumpCompact
// would write for the same object, provided members are written in the order
// of their keys' bytes, the order in which Json objects keep their members.
// Never throws but for std::bad_alloc.
#ifndef APPLEMUSIC_JSON_JSON_WRITER_H_
#define APPLEMUSIC_JSON_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace platform {

// Appends `text` as a JSON string (quotes included), escaped as the Json
// writer escapes, with every byte sequence that is not UTF-8 replaced by
// U+FFFD as the Json writer replaces it.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // An object: as the whole text, or as the value of the last key().
  void beginObject();
  void endObject();
  // The next member's key. REQUIRES: inside an object, keys in byte order,
  // each followed by exactly one value or object.
  void key(std::string_view name);

  void value(std::string_view text) { appendJsonString(out_, text); }
  void value(const char* text) { appendJsonString(out_, text); }
  void value(int64_t number) { out_ += std::to_string(number); }
  // Any value, null included, laid out at the current depth.
  void value(const Json& json);

 private:
  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool empty_ = true;  // the innermost open object has no member yet
};

}  // namespace platform

#endif  // APPLEMUSIC_JSON_JSON_WRITER_H_
