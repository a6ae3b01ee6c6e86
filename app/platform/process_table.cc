/*
 * Lists this user's live processes by walking the numeric entries of /proc. For each entry it
 * reads the status file for the real uid and state, and the comm file for the command name, which
 * it lower-cases. The prefix lookup filters that full list, and the wait loop repeats the lookup
 * until it comes back empty or the deadline passes. Any read failure just skips the entry, so the
 * result is a snapshot that can miss processes starting or ending during the scan.
 */
#include "app/platform/process_table.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace qx {
namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

std::string lowerCased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

// Real uid and whether the process has ended (zombie or dead), from /proc/PID/status.
struct StatusFields {
  uid_t uid = 0;
  bool ended = false;
};

std::optional<StatusFields> readStatus(const std::string& dir) {
  std::ifstream in(dir + "/status");
  if (!in) return std::nullopt;
  StatusFields fields;
  bool haveUid = false;
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "State:\tS (sleeping)". Its first word is the one-letter code, and Z
    // (zombie) or X (dead) marks a process that has ended.
    if (line.rfind("State:", 0) == 0) {
      std::istringstream s(line.substr(6));
      std::string state;
      s >> state;
      fields.ended = state == "Z" || state == "X";
    } else if (line.rfind("Uid:", 0) == 0) {
      // The Uid line lists the real, effective, saved and filesystem uids; only the first, the
      // real one, is read.
      std::istringstream s(line.substr(4));
      unsigned long uid = 0;
      if (s >> uid) {
        fields.uid = static_cast<uid_t>(uid);
        haveUid = true;
      }
    }
  }
  // Without a readable Uid line the entry cannot be tied to a user, so it is dropped.
  if (!haveUid) return std::nullopt;
  return fields;
}

}  // namespace

std::vector<ProcessTable::Process> ProcessTable::processesOfThisUser() {
  std::vector<Process> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  const uid_t self = ::getuid();
  while (dirent* entry = ::readdir(proc.get())) {
    // Skips entries such as "self" that are not process ids.
    if (!isNumber(entry->d_name)) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    // A process that ends during the scan simply drops out.
    auto status = readStatus(dir);
    if (!status || status->ended || status->uid != self) continue;
    std::ifstream comm(dir + "/comm");
    std::string name;
    // An empty comm file or a failed read skips the process.
    if (!comm || !std::getline(comm, name)) continue;
    out.push_back({static_cast<pid_t>(std::stol(entry->d_name)), lowerCased(name)});
  }
  return out;
}

std::vector<ProcessTable::Process> ProcessTable::processesNamedWithPrefix(
    const std::string& prefix) {
  const std::string wanted = lowerCased(prefix);
  std::vector<Process> all = processesOfThisUser();
  std::vector<Process> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const Process& p) { return p.name.rfind(wanted, 0) == 0; });
  return out;
}

bool ProcessTable::waitUntilNoneNamedWithPrefix(const std::string& prefix,
                                                std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The lookup comes before the deadline check, so a zero deadline still looks once and returns
    // true if nothing matches now.
    if (processesNamedWithPrefix(prefix).empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // Processes that are not our children give no event to wait on: look again shortly.
    ::poll(nullptr, 0, static_cast<int>(std::min(left, kPollInterval).count()) + 1);
  }
}

}  // namespace qx
