#include "common/util/preferences.h"

#include <plist/plist.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <memory>

#include "common/util/base64.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

// Property-list dates count from 2001-01-01.
constexpr long long kPlistEpochOffset = 978307200;

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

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

plist_t fromJson(const nlohmann::json& value) {
  if (value.is_boolean()) return plist_new_bool(value.get<bool>() ? 1 : 0);
  if (value.is_number_unsigned()) return plist_new_uint(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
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

}  // namespace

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
  if (v->is_number_float()) return static_cast<long long>(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return std::nullopt;
}

std::optional<double> Preferences::getDouble(const std::string& key) const {
  auto v = get(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::chrono::system_clock::time_point> Preferences::getDate(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!dates_.contains(key)) return std::nullopt;
  auto v = getDouble(key);
  if (!v) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*v)));
}

void Preferences::set(const std::string& key, const nlohmann::json& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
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
  if (values_.erase(key) > 0) dirty_ = true;
  dates_.erase(key);
}

bool Preferences::reload() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  values_ = nlohmann::json::object();
  dates_ = nlohmann::json::object();
  dirty_ = false;
  auto data = FileUtil::readAll(path_, 16u << 20);
  if (!data) return true;  // no file yet: an empty store
  plist_t root = nullptr;
  if (!data->empty()) {
    plist_from_memory(reinterpret_cast<const char*>(data->data()), static_cast<std::uint32_t>(data->size()), &root);
  }
  PlistPtr guard(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    Log::write(Log::Level::Error, "Preferences: %s is damaged; starting with empty preferences", path_.c_str());
    std::rename(path_.c_str(), (path_ + ".damaged").c_str());
    return false;
  }
  values_ = toJson(root);
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  char* key = nullptr;
  plist_t item = nullptr;
  for (plist_dict_next_item(root, it, &key, &item); item != nullptr; plist_dict_next_item(root, it, &key, &item)) {
    if (key != nullptr && plist_get_node_type(item) == PLIST_DATE) dates_[key] = true;
    free(key);
    key = nullptr;
  }
  free(it);
  return true;
}

namespace {

bool writePlist(const std::string& path, const nlohmann::json& values, const nlohmann::json& dates) {
  PlistPtr root(plist_new_dict());
  for (const auto& [k, v] : values.items()) {
    plist_t node = nullptr;
    if (dates.contains(k) && v.is_number()) {
      const double seconds = v.get<double>() - static_cast<double>(kPlistEpochOffset);
      const double whole = std::floor(seconds);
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
  const bool ok = Paths::ensureDirectory(std::filesystem::path(path).parent_path().string(), 0700) &&
                  FileUtil::writeAtomically(path, ByteView(reinterpret_cast<const std::uint8_t*>(xml), length), 0600);
  plist_to_xml_free(xml);
  return ok;
}

}  // namespace

bool Preferences::flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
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
  return writePlist(path, values_, dates_);
}

}  // namespace qx
