#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qx {

// The application's per-user preferences: an XML property list at
// $XDG_CONFIG_HOME/quelvix/com.quelvix.Quelvix.plist. Values live in memory and reach the disk
// through flush() (atomic replace); every set marks the store dirty.
class Preferences {
 public:
  // The process-wide store, loaded from the standard path on first use.
  static Preferences& standard();
  static std::string standardPath();

  explicit Preferences(std::string path);

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<long long> getInteger(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;
  std::optional<std::chrono::system_clock::time_point> getDate(const std::string& key) const;
  // Any value as JSON (dates become Unix seconds); nullopt when absent.
  std::optional<nlohmann::json> get(const std::string& key) const;

  void setString(const std::string& key, const std::string& value);
  void setBool(const std::string& key, bool value);
  void setInteger(const std::string& key, long long value);
  void setDouble(const std::string& key, double value);
  void setDate(const std::string& key, std::chrono::system_clock::time_point value);
  // Strings, booleans, numbers, arrays and objects of those.
  void set(const std::string& key, const nlohmann::json& value);
  void remove(const std::string& key);

  // Re-reads the file, dropping unsaved changes. A missing file is an empty store; a damaged
  // one is kept aside as "<name>.damaged" and the store starts empty.
  bool reload();
  // Writes the store when it changed since the last load or flush.
  bool flush();
  // Writes a copy of the store to another path (the exported preferences).
  bool exportTo(const std::string& path) const;

  const std::string& path() const { return path_; }

 private:
  mutable std::recursive_mutex mutex_;
  std::string path_;
  nlohmann::json values_ = nlohmann::json::object();
  nlohmann::json dates_ = nlohmann::json::object();  // top-level keys holding dates: key -> Unix seconds
  bool dirty_ = false;
};

}  // namespace qx
