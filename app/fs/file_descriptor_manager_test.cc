/*
 * Checks that FileDescriptorManager refuses duplicate and unknown ids and logs the expected
 * messages, and that ids are compared on all 64 bits. It also checks that listing names each
 * opener once and keeps that name, and that concurrent adds and removes leave the right count.
 */
#include "app/fs/file_descriptor_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/fs/file_provider.h"
#include "app/fs/test_child_process.h"
#include "common/format/format_test_support.h"

namespace qx {
namespace {

TEST(FileDescriptorManager, DuplicateAndUnknownIdsAreRefusedAndLogged) {
  testing::LogCapture log;
  FileDescriptorManager manager;
  EXPECT_TRUE(manager.addFileDescriptor(7, "/a.txt", 100));
  EXPECT_FALSE(manager.addFileDescriptor(7, "/b.txt", 200));
  EXPECT_TRUE(log.contains("addFileDescriptor: File Descriptor already exists fd:7 path:/b.txt"));

  const auto records = manager.getOpenFileDescriptors();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(7).path, "/a.txt");
  EXPECT_EQ(records.at(7).pid, 100);

  EXPECT_FALSE(manager.removeFileDescriptor(8));
  EXPECT_TRUE(log.contains("removeFileDescriptor: File Descriptor not found fd:8"));
  EXPECT_TRUE(manager.removeFileDescriptor(7));
  EXPECT_FALSE(manager.removeFileDescriptor(7));
  EXPECT_EQ(manager.count(), 0u);
}

// Handle ids are 64-bit: ids that agree in their low 32 bits are distinct handles, and the log
// line shows the whole id.
TEST(FileDescriptorManager, IdsUseAllSixtyFourBits) {
  testing::LogCapture log;
  FileDescriptorManager manager;
  // Bit 63 plus bit 0 gives 9223372036854775809, which shares its low 32 bits with id 1, so a
  // 32-bit key would have collided.
  const std::uint64_t high = (std::uint64_t{1} << 63) | 1;
  EXPECT_TRUE(manager.addFileDescriptor(1, "/low", 1));
  EXPECT_TRUE(manager.addFileDescriptor(high, "/high", 1));
  EXPECT_FALSE(manager.addFileDescriptor(high, "/again", 1));
  EXPECT_TRUE(log.contains("fd:9223372036854775809 path:/again"));
  EXPECT_EQ(manager.getOpenFileDescriptors().at(1).path, "/low");
}

TEST(FileDescriptorManager, ListingNamesApplicationsAndKeepsTheName) {
  // This process's command name is the name expected both for its own pid and for the forked
  // child.
  const std::string ownName = FileProvider::processName(::getpid()).value_or("");
  ASSERT_FALSE(ownName.empty());
  testing::TestChildProcess child;
  ASSERT_TRUE(child.started());

  FileDescriptorManager manager;
  manager.addFileDescriptor(1, "/mine.txt", ::getpid());
  manager.addFileDescriptor(2, "/child.txt", child.pid());
  // This pid is expected to yield no process name, so the listing falls back to "System
  // Application".
  manager.addFileDescriptor(3, "/gone.txt", testing::TestChildProcess::exitedPid());

  auto records = manager.getOpenFileDescriptors();
  EXPECT_EQ(records.at(1).app, ownName);
  EXPECT_EQ(records.at(2).app, ownName);  // a fork keeps its parent's command name
  EXPECT_EQ(records.at(3).app, "System Application");
  EXPECT_EQ(records.at(3).toJson(), nlohmann::json({{"path", "/gone.txt"},
                                                    {"pid", records.at(3).pid},
                                                    {"app", "System Application"}}));

  // The listing is a copy; the name found first stays after the process has gone.
  records.clear();
  // processName is not asked again for record 2, because its app field is already set.
  child.finish();
  records = manager.getOpenFileDescriptors();
  EXPECT_EQ(records.at(2).app, ownName);
  EXPECT_EQ(manager.count(), 3u);
}

TEST(FileDescriptorManager, ConcurrentOpensAndReleasesKeepTheCount) {
  FileDescriptorManager manager;
  std::vector<std::thread> threads;
  // Four threads use disjoint ids t*1000+i (0–499, 1000–1499, and so on), remove the even ones and
  // list every 100 rounds. Each thread keeps 250 ids, so 1000 remain.
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 500; ++i) {
        const std::uint64_t id = t * 1000 + i;
        EXPECT_TRUE(manager.addFileDescriptor(id, "/f", ::getpid()));
        if (i % 2 == 0) {
          EXPECT_TRUE(manager.removeFileDescriptor(id));
        }
        if (i % 100 == 0) manager.getOpenFileDescriptors();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(manager.count(), 1000u);
}

}  // namespace
}  // namespace qx
