// libFuzzer target of the JSON reader and writers. Built by fuzz/fuzz.cmake when clang is present
// and run by fuzz/run.sh. The reader never crashes and refuses only with ParseError; whatever it
// reads, each writer writes a text that reads back to a value written the same way again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = pelorin::json;
  json::Value v;
  try {
    v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const json::ParseError&) {
    return 0;
  }
  using Writer = std::string (*)(const json::Value&, bool);
  for (Writer dump : {Writer(json::dump_line), Writer(json::dump_compact), Writer(json::dump_pretty),
                      Writer(json::dump_line_raw)}) {
    const std::string once = dump(v, false);
    if (dump(json::parse(once), false) != once) std::abort();
  }
  return 0;
}
