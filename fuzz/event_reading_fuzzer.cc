// Reads bytes as host messages twice, with the event reader and with the
// reference reading (the whole message parsed by parseJson), and stops at
// the first message on which they differ: in what they make of it (not
// JSON, undecodable, read) or in any call or argument, types included. The
// whole input is read first, then each of its lines, by one reader, so that
// its reused values meet messages of every shape in turn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/klx_event_reader.h"
#include "reference_event_reading.h"

namespace {

void compare(KLXEventReader& reader, std::string_view message) {
  CallLog fast, reference;
  const KLXEventReader::Outcome got = reader.read(message, &fast);
  const KLXEventReader::Outcome expected = referenceReadEvent(message, &reference);
  if (got == expected && fast.calls == reference.calls) return;
  std::fprintf(stderr, "readings differ: outcome %d, reference %d\n", int(got), int(expected));
  for (const std::string& c : fast.calls) std::fprintf(stderr, "  reader:    %s\n", c.c_str());
  for (const std::string& c : reference.calls) std::fprintf(stderr, "  reference: %s\n", c.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  KLXEventReader reader;
  compare(reader, input);
  std::string_view rest = input;
  for (int i = 0; i < 16 && !rest.empty(); ++i) {
    const size_t end = rest.find('\n');
    compare(reader, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
