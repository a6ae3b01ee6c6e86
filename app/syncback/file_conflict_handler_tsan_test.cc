/*
 * Races twenty threads, each moving or copying its own source file toward the same name in one
 * folder through FileConflictHandler. Every call must return a distinct path that holds that
 * thread's own content. Moves must remove their sources and copies must keep them, and the folder
 * must end with exactly twenty entries. The whole race repeats kRounds times.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/syncback/file_conflict_handler.h"
#include "common/format/format_test_support.h"

namespace qx {
namespace {

using testing::TempDir;

constexpr int kThreads = 20;
// The window between choosing and moving is short: several rounds make a lost file show.
constexpr int kRounds = 10;

// Every thread aims at the same free name at the same moment; none may overwrite another.
template <typename Place>
void raceTowardOneName(Place place, bool sourcesSurvive) {
  TempDir dir;
  const std::string target = dir.file("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::vector<std::string> sources;
  for (int i = 0; i < kThreads; ++i) {
    sources.push_back(dir.file("source" + std::to_string(i)));
    testing::writeFile(sources.back(), asBytes("content " + std::to_string(i)));
  }
  std::vector<std::optional<std::string>> results(kThreads);
  // The latch releases all threads together, so that the choice of a free name overlaps as much as
  // possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = place(sources[i], target + "/report.txt");
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> names;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    names.insert(*results[i]);
    EXPECT_EQ(toString(testing::readFile(*results[i])), "content " + std::to_string(i));
    // A move consumes its source and a copy leaves it, and `sourcesSurvive` selects which of these
    // is checked.
    EXPECT_EQ(::access(sources[i].c_str(), F_OK) == 0, sourcesSurvive) << sources[i];
  }
  // Twenty distinct names prove no call landed on a name another call had taken.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
  // Only the landed files: no temporary survives.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(target)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<std::size_t>(kThreads));
}

TEST(FileConflictHandlerRace, TwentyMovesTowardOneNameAllLand) {
  // Rounds stop at the first failing one, so a broken handler reports once instead of ten times.
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    raceTowardOneName(&FileConflictHandler::moveToNonConflictingDestination, false);
  }
}

TEST(FileConflictHandlerRace, TwentyCopiesTowardOneNameAllLand) {
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    raceTowardOneName(&FileConflictHandler::copyToNonConflictingDestination, true);
  }
}

}  // namespace
}  // namespace qx
