/*
 * Tests DeviceIdentity on the real machine and with controlled inputs. The identifier test runs
 * only where a machine id exists and checks that repeated calls agree, that the result is
 * lower-case hex, and that it is not found in /etc/machine-id. The other tests set the
 * simulated-id variable or write a machine-info file in the temporary directory, expecting the
 * host name wherever no pretty name is found.
 */
#include "common/platform/device_identity.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/util/file_util.h"

namespace qx {
namespace {

TEST(DeviceIdentityTest, IdentifierIsStableHexAndNotTheRawMachineId) {
  auto first = DeviceIdentity::deviceIdentifier();
  if (!first) GTEST_SKIP() << "no machine id on this machine";
  EXPECT_EQ(first, DeviceIdentity::deviceIdentifier());
  ASSERT_EQ(first->size(), 32u);
  // Cast to unsigned char first, because isxdigit is undefined for negative char values.
  for (char c : *first) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  if (auto raw = FileUtil::readAll("/etc/machine-id")) {
    // Not finding the id in the raw file shows the machine id is not passed through unchanged.
    EXPECT_EQ(toString(*raw).find(*first), std::string::npos) << "the raw machine id must not leak";
  }
}

// Simulated machines on one computer: a well-formed id is taken as it is, anything else refused
// rather than silently falling back to the shared machine id.
TEST(DeviceIdentityTest, SimulatedMachineIdentifier) {
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"0123456789abcdef", false},
      {"", false},
      {"0123456789abcdef0123456789abcdeg", false},
  };
  for (const auto& c : cases) {
    ::setenv(DeviceIdentity::kSimulatedDeviceVariable, c.value, 1);
    Error error;
    auto id = DeviceIdentity::deviceIdentifier(&error);
    // Upper-case, short, empty and non-hex values must all be refused, with no fallback to the
    // machine id.
    EXPECT_EQ(id.has_value(), c.taken) << c.value;
    if (c.taken) {
      EXPECT_EQ(*id, c.value);
    }
  }
  ::unsetenv(DeviceIdentity::kSimulatedDeviceVariable);
}

TEST(DeviceIdentityTest, NamesFromMachineInfo) {
  // The expected name when no pretty name is found, read the same way computerName reads it, with
  // one byte left for the terminator.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct Case {
    const char* content;  // nullptr: no file
    std::string computer;
    std::string machine;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Ann\xE2\x80\x99s Laptop\"\nICON_NAME=computer\n", "Ann\u2019s Laptop", "Anns-Laptop"},
      {"# comment\nPRETTY_HOSTNAME='Build Box 2'\n", "Build Box 2", "Build-Box-2"},
      {"PRETTY_HOSTNAME=plain\n", "plain", "plain"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"\n", "say \"hi\"", "say-\"hi\""},
      {"ICON_NAME=computer\n", host, host},
      {nullptr, host, host},
  };
  // The process id in the name keeps concurrent test runs from sharing the file.
  const std::string path = std::filesystem::temp_directory_path() / ("qx-machine-info-" + std::to_string(getpid()));
  for (const auto& c : cases) {
    // Removed before each case, so the nullptr case really finds no file.
    std::filesystem::remove(path);
    if (c.content != nullptr) std::ofstream(path) << c.content;
    EXPECT_EQ(DeviceIdentity::computerName(path), c.computer) << (c.content ? c.content : "(none)");
    EXPECT_EQ(DeviceIdentity::machineName(path), c.machine) << (c.content ? c.content : "(none)");
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qx
