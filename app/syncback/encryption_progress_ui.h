#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace qx {

// Where the encryptor shows its progress: the progress window of the graphical front end, or
// log lines of the headless one. Every call arrives on the encryptor's progress loop (the main
// loop unless told otherwise) and must not block. Updates arrive already thinned out, and the
// one that completes a batch is always among them: show each as it comes.
class EncryptionProgressUi {
 public:
  virtual ~EncryptionProgressUi() = default;

  // A plain file was found: bring the progress to the user's attention.
  virtual void show() {}
  // {"totalItems": int, "securedItems": int, "currentItem": string}.
  virtual void setItemsAndUpdate(const nlohmann::json& items) = 0;
  // The batch is over; counters are back to 0.
  virtual void close() = 0;

  // The status line for an update: "Secured %li of %ld files", or "Scanning your files" before
  // anything was counted.
  static std::string statusText(long securedItems, long totalItems) {
    if (totalItems <= 0) return "Scanning your files";
    char text[96];
    std::snprintf(text, sizeof text, "Secured %li of %ld files", securedItems, totalItems);
    return text;
  }
};

}  // namespace qx
