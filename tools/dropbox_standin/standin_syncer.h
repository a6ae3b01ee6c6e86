#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx {

// Plays the sync client for several simulated machines on one computer: watches each machine's
// folder through inotify and carries creates, changes, deletes, folder creation and renames to
// the other machines, naming conflicts the way the client does. Single-threaded: run() reads
// events until the stop descriptor becomes readable.
//
// Per machine and relative path it keeps the content hash last synced there; a change whose hash
// equals it is an echo of its own write (or no change at all), and a destination whose content
// differs from it changed too, so the incoming version becomes a conflicted copy.
class StandinSyncer {
 public:
  enum class Mode { InPlace, Rename };
  struct Machine {
    std::string name;
    std::string root;
  };
  struct Options {
    std::vector<Machine> machines;
    Mode mode = Mode::InPlace;
    std::string logPath;
    std::string eventsPath;
  };

  // From "--machine NAME=FOLDER" (two or more), "--mode inplace|rename", "--log FILE",
  // "--events FILE". nullopt with a reason on bad input.
  static std::optional<Options> parse(const std::vector<std::string>& args, std::string* error);
  // "<stem> (<host>'s conflicted copy <yyyy-mm-dd>)<ext>" in the same folder; <ext> is the last
  // extension of the name.
  static std::string conflictedCopyName(const std::string& relativePath, const std::string& host,
                                        const std::string& date);
  // Names never synced: the client's ignored names and writers' temporaries.
  static bool isSkippedName(const std::string& name);

  explicit StandinSyncer(Options options);
  ~StandinSyncer();
  StandinSyncer(const StandinSyncer&) = delete;
  StandinSyncer& operator=(const StandinSyncer&) = delete;

  // Sets every watch and records what each machine holds now as in sync.
  bool setUp(std::string* error);
  // Until `stopFd` is readable (or the inotify descriptor fails). 0 on a clean stop.
  int run(int stopFd);

 private:
  using Hashes = std::map<std::string, std::string>;  // relative path -> content hash
  struct Watch {
    std::size_t machine;
    std::string dir;  // relative, "" for the root
  };
  struct RawEvent {
    std::size_t machine;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string path;
  };
  struct Propagation {
    std::size_t machine;
    std::string path;
    std::string content;
    std::string hash;
  };

  std::string full(std::size_t machine, const std::string& rel) const;
  std::string label(std::size_t machine, const std::string& rel) const;
  void action(const std::string& text);
  void recordEvent(const RawEvent& event);

  bool watchTree(std::size_t machine, const std::string& dir, bool announce, std::string* error);
  void handleBatch(std::vector<RawEvent>& events);
  void handleChange(std::size_t machine, const std::string& rel);
  void handleNewDirectory(std::size_t machine, const std::string& rel);
  void handleDelete(std::size_t machine, const std::string& rel);
  void handleDirectoryDelete(std::size_t machine, const std::string& rel);
  void handleRename(std::size_t machine, const std::string& from, const std::string& to, bool isDir);
  void propagate(Propagation p);
  void drainPending();
  bool writeFile(std::size_t machine, const std::string& rel, const std::string& content);
  void moveHashes(Hashes& hashes, const std::string& from, const std::string& to, bool isDir);

  Options options_;
  int inotifyFd_ = -1;
  std::map<int, Watch> watches_;
  std::vector<Hashes> synced_;
  std::deque<Propagation> pending_;
  std::FILE* log_ = nullptr;
  std::FILE* events_ = nullptr;
  std::uint64_t tempCounter_ = 0;
};

}  // namespace qx
