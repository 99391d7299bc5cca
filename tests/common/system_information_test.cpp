/*
 * Checks that SystemInformation() names the running kernel as uname() reports it and ends with the
 * pointer width of this build.
 */
#include "common/system_information.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

TEST(SystemInformation, DescribesTheKernelAndBinaryWidth) {
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  const std::string text = SystemInformation();
  // rfind() with position 0 can match only at the start.
  EXPECT_EQ(text.rfind("SystemInformation: ", 0), 0u) << text;
  EXPECT_NE(text.find(name.sysname), std::string::npos) << text;
  EXPECT_NE(text.find(name.release), std::string::npos) << text;
  const std::string binary = sizeof(void*) == 8 ? " Binary: 64bit" : " Binary: 32bit";
  EXPECT_EQ(text.substr(text.size() - binary.size()), binary) << text;
  EXPECT_FALSE(fnIsWow64Process());
}

}  // namespace
