// The header's version macros against the project's version in the build
// files, from which the SONAME, qelmc.pc, the port and the release archive
// take theirs: a release that raises one and not the other fails here.
#include <string>

#include <gtest/gtest.h>

#include "qelmc.h"

// Usable where a program decides at compile time.
#if !defined(QELMC_VERSION_MAJOR) || QELMC_VERSION_MAJOR < 1
#error "QELMC_VERSION_MAJOR is missing or not a number"
#endif

namespace {

TEST(VersionTest, HeaderMacrosAreTheProjectVersion)
{
	EXPECT_STREQ(QELMC_VERSION, PROJECT_VERSION_TEXT);
	EXPECT_EQ(QELMC_VERSION_MAJOR, PROJECT_VERSION_MAJOR_NUMBER);
	EXPECT_EQ(QELMC_VERSION_MINOR, PROJECT_VERSION_MINOR_NUMBER);
	EXPECT_EQ(QELMC_VERSION_PATCH, PROJECT_VERSION_PATCH_NUMBER);
	EXPECT_EQ(QELMC_VERSION, std::to_string(QELMC_VERSION_MAJOR) + "." +
	    std::to_string(QELMC_VERSION_MINOR) + "." +
	    std::to_string(QELMC_VERSION_PATCH));
}

}  // namespace
