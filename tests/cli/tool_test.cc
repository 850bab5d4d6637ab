#include "tool_test.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

void ToolTest::TearDown()
{
	if (!scratch_.empty())
		std::filesystem::remove_all(scratch_);
}

void ToolTest::leave_dead_socket()
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::strncpy(addr.sun_path, kSocketPath.c_str(), sizeof addr.sun_path - 1);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
	    << std::strerror(errno);
	close(fd);  // the file stays, and connecting to it is refused
}

const std::string &ToolTest::scratch()
{
	if (scratch_.empty()) {
		std::string tmpl = std::filesystem::temp_directory_path() / "radoz-test.XXXXXX";
		if (mkdtemp(tmpl.data()) == nullptr)
			ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
		else
			scratch_ = tmpl;
	}
	return scratch_;
}
