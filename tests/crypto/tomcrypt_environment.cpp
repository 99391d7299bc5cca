// Registers the library's cipher, hashes and generator before any test runs,
// as the server start does before anything draws random numbers: the AES-NI
// cipher must come first in the registry to answer to "rijndael".

#include <gtest/gtest.h>

#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"

namespace {

class TomcryptRegistry : public ::testing::Environment {
 public:
  void SetUp() override { registerTomcryptForTests(rijndaelDescriptor()); }
};

const auto* const kRegistry = ::testing::AddGlobalTestEnvironment(new TomcryptRegistry);

}  // namespace
