/*
 * Keeps the application's preferences as a JSON object in memory and moves it to and from a
 * property-list file through the libplist C API. reload() reads the file and rejects it unless
 * plistNestsWithin finds it shallow enough and free of NUL keys. It then converts the root
 * dictionary with toJson and records in dates_ which top-level keys held dates. The typed getters
 * and setters all go through get() and set() under one recursive mutex, and every change marks the
 * store dirty. flush() and exportTo() rebuild a property list with fromJson, turn keys flagged in
 * dates_ back into date nodes, and write it as XML.
 */
#include "common/util/preferences.h"

#include <plist/plist.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "common/util/base64.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

// Property-list dates count from 2001-01-01.
constexpr long long kPlistEpochOffset = 978307200;

// Frees a whole node tree with plist_free when a PlistPtr goes out of scope, so every early return
// in reload() and writePlist() releases the parsed or built tree.
struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Recursively converts one node to JSON. Dates become Unix seconds as a double, data becomes a
// Base64 string, and node types without a case become JSON null.
nlohmann::json toJson(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v != 0;
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<long long>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_STRING: {
      std::uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      return p != nullptr ? std::string(p, len) : std::string();
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Shifts from the 2001 epoch to the Unix epoch and adds the microseconds as a fraction. For
      // example, sec 721692800 with usec 500000 gives 1700000000.5.
      return static_cast<double>(sec + kPlistEpochOffset) + usec / 1e6;
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      return Base64::encode(ByteView(reinterpret_cast<const std::uint8_t*>(p), len));
    }
    case PLIST_ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      plist_t item = nullptr;
      for (plist_array_next_item(node, it, &item); item != nullptr;
           plist_array_next_item(node, it, &item)) {
        out.push_back(toJson(item));
      }
      // The iterator here and each key freed below are heap blocks handed out by the library and
      // released with free().
      free(it);
      return out;
    }
    case PLIST_DICT: {
      nlohmann::json out = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      char* key = nullptr;
      plist_t item = nullptr;
      for (plist_dict_next_item(node, it, &key, &item); item != nullptr;
           plist_dict_next_item(node, it, &key, &item)) {
        // Assigning by key means a later entry with the same key replaces an earlier one in the
        // result.
        if (key != nullptr) out[key] = toJson(item);
        free(key);
        key = nullptr;
      }
      free(it);
      return out;
    }
    default:
      return nullptr;
  }
}

// Recursive inverse of toJson. It returns nullptr for JSON null and discarded values, and the
// array and object branches then leave that child out. Each child node is handed to its parent
// container on append or set.
plist_t fromJson(const nlohmann::json& value) {
  if (value.is_boolean()) return plist_new_bool(value.get<bool>() ? 1 : 0);
  if (value.is_number_unsigned()) return plist_new_uint(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    // For example, setInteger(-3) is stored as the real -3.0, which getInteger truncates back to
    // -3 after a reload.
    const long long v = value.get<long long>();
    // The library writes only unsigned integers; negative ones keep their value as reals.
    return v >= 0 ? plist_new_uint(static_cast<std::uint64_t>(v)) : plist_new_real(static_cast<double>(v));
  }
  if (value.is_number_float()) return plist_new_real(value.get<double>());
  if (value.is_string()) return plist_new_string(value.get_ref<const std::string&>().c_str());
  if (value.is_array()) {
    plist_t out = plist_new_array();
    for (const auto& item : value) {
      if (plist_t child = fromJson(item)) plist_array_append_item(out, child);
    }
    return out;
  }
  if (value.is_object()) {
    plist_t out = plist_new_dict();
    for (const auto& [k, item] : value.items()) {
      if (plist_t child = fromJson(item)) plist_dict_set_item(out, k.c_str(), child);
    }
    return out;
  }
  return nullptr;
}

// Arrays and dictionaries nest at most this deep. The property-list library and the conversion
// below recurse once per level, so a deeper file is damaged: it must be set aside before either
// runs on it.
constexpr int kMaxNesting = 64;

// Returns the index just past the next occurrence of end at or after from, or text.size() when end
// never appears. An unterminated comment or tag therefore ends the scan instead of looping.
std::size_t skipPast(std::string_view text, std::size_t from, std::string_view end) {
  const auto at = text.find(end, from);
  return at == std::string_view::npos ? text.size() : at + end.size();
}

// XML form: element depth by a flat scan (comments, processing instructions, declarations and
// CDATA skipped). <plist> and a leaf element add two levels to the containers' nesting.
bool xmlNestsWithin(std::string_view text, int maxNesting) {
  // The property-list library aborts on a dictionary key holding a NUL, and no property list of
  // ours has one anywhere: a NUL byte or character reference makes the file damaged.
  if (text.find('\0') != std::string_view::npos) return false;
  // Example: <plist>, <dict>, 60 arrays and a <string> reach depth 63 and pass, while 65 arrays
  // reach 68 and exceed 66.
  const int maxDepth = maxNesting + 2;
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A numeric character reference: its digits are parsed only to see whether they name code
    // point zero, which counts like a raw NUL; any other reference is skipped.
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '#') {
      const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      std::size_t j = i + (hex ? 3 : 2);
      unsigned long value = 0;
      bool digits = false;
      // isxdigit admits hex letters for both forms, and the decimal branch stops at the first
      // non-digit. The 0x110000 bound stops accumulating once the number is past Unicode, so long
      // digit runs cannot overflow into a false zero.
      for (; j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])) != 0 && value < 0x110000; ++j) {
        const char c = text[j];
        if (!hex && std::isdigit(static_cast<unsigned char>(c)) == 0) break;
        value = value * (hex ? 16 : 10) +
                static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : (c | 0x20) - 'a' + 10);
        digits = true;
      }
      // Example: "&#0;" and "&#x00;" both yield digits with value 0 and reject the file, while
      // "&#65;" yields 65 and the scan goes on.
      if (digits && value == 0) return false;
      i = j;
      continue;
    }
    if (text[i] != '<') {
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<?")) {
      i = skipPast(text, i + 2, "?>");
    } else if (rest.starts_with("<!--")) {
      i = skipPast(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skipPast(text, i + 9, "]]>");
    } else if (rest.starts_with("<!")) {
      i = skipPast(text, i + 2, ">");
    } else if (rest.starts_with("</")) {
      // Closing tags never take the depth below zero, so stray end tags cannot earn extra room for
      // later opens.
      if (depth > 0) --depth;
      i = skipPast(text, i + 2, ">");
    } else {
      // An open tag: find its end outside quoted attribute values.
      std::size_t j = i + 1;
      char quote = 0;
      // A '>' inside a quoted attribute value does not end the tag; an unterminated tag runs to
      // the end of the text.
      while (j < text.size() && (quote != 0 || text[j] != '>')) {
        if (quote != 0) {
          if (text[j] == quote) quote = 0;
        } else if (text[j] == '"' || text[j] == '\'') {
          quote = text[j];
        }
        ++j;
      }
      // Self-closing tags such as <true/> open and close at once and add no depth.
      const bool selfClosing = j < text.size() && j > i + 1 && text[j - 1] == '/';
      if (!selfClosing && ++depth > maxDepth) return false;
      i = j < text.size() ? j + 1 : j;
    }
  }
  return true;
}

// Reads width bytes at offset as a big-endian unsigned number, with width at most 8. It does no
// bounds checking, so each caller first keeps offset + width inside data.
std::uint64_t readBigEndian(ByteView data, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | data[offset + k];
  return v;
}

// Binary form: follows the object references without recursion, each object once. A reference
// out of range, a cycle or a nesting deeper than allowed makes the file damaged.
bool binaryNestsWithin(ByteView data, int maxNesting) {
  // A binary property list opens with the 8-byte "bplist00" header and ends with a 32-byte
  // trailer. The trailer's bytes 6 and 7 give the offset and reference widths, then three 8-byte
  // big-endian numbers give the object count, the top object's index and the offset table's
  // position.
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kTrailer = 32;
  if (data.size() < kHeader + kTrailer) return false;
  const std::size_t t = data.size() - kTrailer;
  const std::size_t offsetSize = data[t + 6];
  const std::size_t refSize = data[t + 7];
  const std::uint64_t count = readBigEndian(data, t + 8, 8);
  const std::uint64_t top = readBigEndian(data, t + 16, 8);
  const std::uint64_t table = readBigEndian(data, t + 24, 8);
  // These checks keep every later offset-table read between the header and the trailer. The
  // division form of count * offsetSize <= t - table cannot overflow, however large count is.
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count ||
      table < kHeader || table > t || count > (t - table) / offsetSize) {
    return false;
  }
  auto objectOffset = [&](std::uint64_t index) { return readBigEndian(data, table + index * offsetSize, offsetSize); };
  // An ASCII (0x5) or UTF-16 (0x6) string object without a NUL.
  auto keyIsText = [&](std::uint64_t index) {
    if (index >= count) return false;
    const std::uint64_t at = objectOffset(index);
    if (at < kHeader || at >= t) return false;
    // The marker's high nibble is the object type and its low nibble the length. A low nibble of
    // 0xF means the length follows as an integer object whose marker 0x1n gives a width of 2^n
    // bytes, so n above 3 is rejected.
    const int type = data[at] >> 4;
    if (type != 0x5 && type != 0x6) return false;
    std::uint64_t length = data[at] & 0x0F;
    std::size_t pos = at + 1;
    if (length == 0x0F) {
      if (pos >= t || (data[pos] >> 4) != 0x1) return false;
      const std::size_t width = std::size_t{1} << (data[pos] & 0x0F);
      if (width > 8 || pos + 1 + width > t) return false;
      length = readBigEndian(data, pos + 1, width);
      pos += 1 + width;
    }
    // UTF-16 strings count two-byte units, so a NUL is a zero unit of either width. Dividing the
    // remaining space by the unit size checks that all units lie before the trailer without
    // multiplying.
    const std::uint64_t unit = type == 0x6 ? 2 : 1;
    if (length > (t - pos) / unit) return false;
    for (std::uint64_t k = 0; k < length; ++k) {
      if (readBigEndian(data, pos + k * unit, static_cast<std::size_t>(unit)) == 0) return false;
    }
    return true;
  };
  // Children of a container object: where its references start, and how many there are.
  auto children = [&](std::uint64_t index, std::size_t* refs, std::uint64_t* n) {
    const std::uint64_t at = objectOffset(index);
    *n = 0;
    if (at < kHeader || at >= t) return false;
    const std::uint8_t marker = data[at];
    const int type = marker >> 4;
    // Arrays (0xA), sets (0xC) and dictionaries (0xD) have children; any other object is a leaf
    // and succeeds with n = 0.
    if (type != 0xA && type != 0xC && type != 0xD) return true;  // not a container
    std::uint64_t length = marker & 0x0F;
    std::size_t pos = at + 1;
    if (length == 0x0F) {
      if (pos >= t || (data[pos] >> 4) != 0x1) return false;
      const std::size_t width = std::size_t{1} << (data[pos] & 0x0F);
      if (width > 8 || pos + 1 + width > t) return false;
      length = readBigEndian(data, pos + 1, width);
      pos += 1 + width;
    }
    // A dictionary lists all key references first and then all value references, so it has twice
    // its length in references. length > t is rejected first so the doubling cannot overflow. For
    // example, marker 0xD1 has length 1 and two references.
    const std::uint64_t total = type == 0xD ? length * 2 : length;
    if (length > t || total > (t - pos) / refSize) return false;
    // Dictionary keys must be text without NUL: the property-list library aborts on anything else.
    for (std::uint64_t k = 0; type == 0xD && k < length; ++k) {
      if (!keyIsText(readBigEndian(data, pos + k * refSize, refSize))) return false;
    }
    *refs = pos;
    *n = total;
    return true;
  };
  // kOpen marks objects on the current path and kDone those fully checked. Meeting an open object
  // again means a cycle. A done object shared by several parents is skipped, so each object's
  // references are walked at most once.
  enum : std::uint8_t { kNew, kOpen, kDone };
  std::vector<std::uint8_t> state(static_cast<std::size_t>(count), kNew);
  // One container on the current path: its index, where its references start, how many there are,
  // and which one comes next.
  struct Frame {
    std::uint64_t index;
    std::size_t refs;
    std::uint64_t n;
    std::uint64_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint64_t index) {
    Frame f{index, 0, 0, 0};
    if (!children(index, &f.refs, &f.n)) return false;
    state[index] = kOpen;
    stack.push_back(f);
    return true;
  };
  if (!enter(top)) return false;
  while (!stack.empty()) {
    // f must not be used after enter() below, since push_back may reallocate the stack; the loop
    // takes back() afresh each time.
    Frame& f = stack.back();
    if (f.next == f.n) {
      state[f.index] = kDone;
      stack.pop_back();
      continue;
    }
    const std::uint64_t child = readBigEndian(data, f.refs + f.next * refSize, refSize);
    ++f.next;
    if (child >= count || state[child] == kOpen) return false;
    if (state[child] == kDone) continue;
    // Every object on the stack is a level; leaves count as one too.
    if (static_cast<int>(stack.size()) >= maxNesting + 1) return false;
    if (!enter(child)) return false;
  }
  return true;
}

bool plistNestsWithin(ByteView data, int maxNesting) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Only the "bplist00" magic selects the binary walk; any other content is scanned as XML text.
  if (text.starts_with("bplist00")) return binaryNestsWithin(data, maxNesting);
  return xmlNestsWithin(text, maxNesting);
}

}  // namespace

// Built and reloaded once, on the first call. Function-local static initialisation makes
// concurrent first calls wait for it, and the object is never deleted, so it stays usable until
// the process ends.
Preferences& Preferences::standard() {
  static Preferences* instance = [] {
    auto* p = new Preferences(standardPath());
    p->reload();
    return p;
  }();
  return *instance;
}

std::string Preferences::standardPath() {
  return Paths::configHome() + "/quelvix/com.quelvix.Quelvix.plist";
}

Preferences::Preferences(std::string path) : path_(std::move(path)) {}

// Returns a copy taken under the lock, so the result stays valid while other threads change the
// store.
std::optional<nlohmann::json> Preferences::get(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  auto v = get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Besides booleans, accepts any number (nonzero is true) and the strings YES/true/1 and
// NO/false/0. Any other string or type gives nullopt.
std::optional<bool> Preferences::getBool(const std::string& key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "YES" || s == "true" || s == "1") return true;
    if (s == "NO" || s == "false" || s == "0") return false;
  }
  return std::nullopt;
}

std::optional<long long> Preferences::getInteger(const std::string& key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    // A real from the file may be NaN or far outside the integers: no value rather than garbage.
    const double d = v->get<double>();
    // The accepted range is [-2^63, 2^63), which long long can hold, and NaN fails both
    // comparisons. Conversion truncates toward zero, so -2.9 gives -2.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<long long>(d);
  }
  // Booleans read as 1 or 0; strings, arrays and objects give nullopt.
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return std::nullopt;
}

std::optional<double> Preferences::getDouble(const std::string& key) const {
  auto v = get(key);
  // Integer values come back converted to double.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::chrono::system_clock::time_point> Preferences::getDate(const std::string& key) const {
  // The lock is recursive because getDouble takes it again through get(). Holding it across both
  // reads keeps the date flag and the value from changing in between.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!dates_.contains(key)) return std::nullopt;
  auto v = getDouble(key);
  // Only instants the clock can hold: a conversion from outside that range has no result.
  constexpr double kLimit = 9.2e9;  // seconds; the clock counts nanoseconds in 64 bits
  // Example: a stored 9.08e279 stays readable through getDouble, but getDate gives nullopt.
  if (!v || !(*v > -kLimit && *v < kLimit)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*v)));
}

void Preferences::set(const std::string& key, const nlohmann::json& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Clearing the date flag means a plain value written over a date is saved as a number, not as a
  // date.
  values_[key] = value;
  dates_.erase(key);
  dirty_ = true;
}

void Preferences::setString(const std::string& key, const std::string& value) { set(key, value); }
void Preferences::setBool(const std::string& key, bool value) { set(key, value); }
void Preferences::setInteger(const std::string& key, long long value) { set(key, value); }
void Preferences::setDouble(const std::string& key, double value) { set(key, value); }

void Preferences::setDate(const std::string& key, std::chrono::system_clock::time_point value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  set(key, std::chrono::duration<double>(value.time_since_epoch()).count());
  dates_[key] = true;
}

void Preferences::remove(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Removing an absent key leaves the store clean, so flush() does not rewrite the file.
  if (values_.erase(key) > 0) dirty_ = true;
  dates_.erase(key);
}

bool Preferences::reload() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Clearing first means every return below, including the damaged-file one, leaves an empty store
  // with no unsaved changes.
  values_ = nlohmann::json::object();
  dates_ = nlohmann::json::object();
  dirty_ = false;
  // Reads at most 16 MiB (16 << 20 bytes). When readAll returns no value, the store stays empty
  // and counts as loaded.
  auto data = FileUtil::readAll(path_, 16u << 20);
  if (!data) return true;  // no file yet: an empty store
  plist_t root = nullptr;
  // The library parses only after the depth and key check passes. An empty file or a failed check
  // leaves root null and takes the damaged branch.
  if (!data->empty() && plistNestsWithin(*data, kMaxNesting)) {
    plist_from_memory(reinterpret_cast<const char*>(data->data()), static_cast<std::uint32_t>(data->size()), &root);
  }
  PlistPtr guard(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    Log::write(Log::Level::Error, "Preferences: %s is damaged; starting with empty preferences", path_.c_str());
    // Moving the file aside keeps its contents and lets the next flush() write a fresh file at the
    // original path.
    std::rename(path_.c_str(), (path_ + ".damaged").c_str());
    return false;
  }
  // Dates at any depth become numbers here, but only top-level keys are tracked in dates_ below. A
  // date inside an array or dictionary is therefore written back as a real.
  values_ = toJson(root);
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  char* key = nullptr;
  plist_t item = nullptr;
  for (plist_dict_next_item(root, it, &key, &item); item != nullptr; plist_dict_next_item(root, it, &key, &item)) {
    // With a key written twice the last value counts, for its type as well.
    if (key != nullptr && plist_get_node_type(item) == PLIST_DATE) {
      dates_[key] = true;
    } else if (key != nullptr) {
      dates_.erase(key);
    }
    free(key);
    key = nullptr;
  }
  free(it);
  return true;
}

namespace {

// Builds a fresh dictionary from values and writes it as XML. The root owns each child once it is
// set, so the PlistPtr frees the whole tree on every return.
bool writePlist(const std::string& path, const nlohmann::json& values, const nlohmann::json& dates) {
  PlistPtr root(plist_new_dict());
  for (const auto& [k, v] : values.items()) {
    plist_t node = nullptr;
    // Example: Unix time 1700000000 gives 721692800 seconds after the 2001 epoch, which fits 32
    // bits and becomes a date. A date 200 years after 1970 gives 5328892800 and is written as a
    // real.
    const double seconds = v.is_number() ? v.get<double>() - static_cast<double>(kPlistEpochOffset) : 0;
    const double whole = std::floor(seconds);
    // The file format keeps whole seconds of a date in 32 bits; anything else stays a number.
    if (dates.contains(k) && v.is_number() && whole >= -2147483648.0 && whole <= 2147483647.0) {
      // floor keeps the fraction non-negative, so microseconds stay in [0, 1000000) even before
      // 2001. For example, -0.25 becomes whole -1 with 750000.
      node = plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>((seconds - whole) * 1e6));
    } else {
      node = fromJson(v);
    }
    if (node != nullptr) plist_dict_set_item(root.get(), k.c_str(), node);
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return false;
  // Makes sure the parent directory exists, requesting mode 0700, before writing the file with
  // mode 0600 through writeAtomically. && skips the write when the directory step fails.
  const bool ok = Paths::ensureDirectory(std::filesystem::path(path).parent_path().string(), 0700) &&
                  FileUtil::writeAtomically(path, ByteView(reinterpret_cast<const std::uint8_t*>(xml), length), 0600);
  plist_to_xml_free(xml);
  return ok;
}

}  // namespace

bool Preferences::flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // dirty_ is cleared only after a successful write, so a failed flush leaves the changes pending
  // for the next attempt.
  if (!dirty_) return true;
  if (!writePlist(path_, values_, dates_)) {
    Log::write(Log::Level::Error, "Preferences: could not write %s", path_.c_str());
    return false;
  }
  dirty_ = false;
  return true;
}

bool Preferences::exportTo(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Writes regardless of dirty_ and leaves it unchanged, so an export does not count as saving to
  // the store's own path.
  return writePlist(path, values_, dates_);
}

}  // namespace qx
