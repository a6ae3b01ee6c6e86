// The preferences reader: XML and binary property lists (the nesting check, the property-list
// library, the conversion to JSON) and the typed getters over whatever loaded.
// fuzz-dict: plist
#include <cstdint>

#include "common/util/preferences.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::MemoryFile input("preferences");
  static const bool quiet = (qx::fuzz::silenceLog(), true);
  (void)quiet;
  if (!input.set(qx::ByteView(data, size))) return 0;
  // A damaged file is renamed aside; a /proc/self/fd path cannot be, so the input stays put.
  qx::Preferences prefs(input.path());
  if (!prefs.reload()) return 0;
  for (const char* key : {"x", "secure_folder_path", "debug_level", "FirstRunDate", "staging"}) {
    (void)prefs.get(key);
    (void)prefs.getString(key);
    (void)prefs.getBool(key);
    (void)prefs.getInteger(key);
    (void)prefs.getDouble(key);
    (void)prefs.getDate(key);
  }
  return 0;
}
