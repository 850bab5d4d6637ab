// The public header is usable from C.
#include <gtest/gtest.h>

extern "C" int c_api_fresh_handle(void);

TEST(CApiTest, FreshHandleFromC)
{
	EXPECT_EQ(c_api_fresh_handle(), 0);
}
