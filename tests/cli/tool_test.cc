/*
 * Implements the helpers of ToolTest that live outside the header. A scratch directory is made on
 * first use with mkdtemp and removed in TearDown, and private_home builds on it. A socket file can
 * be left on the daemon's path with nobody behind it. The arguments of a record-args hook are
 * built, its tab-separated output file is read back, and wait_for_records polls it with growing
 * naps until enough lines appear or the file stops growing.
 */
#include "tool_test.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

void ToolTest::TearDown()
{
	// scratch_ stays empty when scratch() never ran or mkdtemp failed, so nothing is removed then.
	if (!scratch_.empty())
		std::filesystem::remove_all(scratch_);
}

void ToolTest::leave_dead_socket(bool listened)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::strncpy(addr.sun_path, kSocketPath.c_str(), sizeof addr.sun_path - 1);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
	    << std::strerror(errno);
	if (listened) {
		EXPECT_EQ(listen(fd, 1), 0) << std::strerror(errno);
	}
	close(fd);  // the file stays, and connecting to it is refused
}

const std::string &ToolTest::scratch()
{
	if (scratch_.empty()) {
		std::string tmpl = std::filesystem::temp_directory_path() / "radoz-test.XXXXXX";
		// mkdtemp fills in the XXXXXX in place; on failure scratch_ stays empty, this call returns
		// an empty path, and a later call tries again.
		if (mkdtemp(tmpl.data()) == nullptr)
			ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
		else
			scratch_ = tmpl;
	}
	return scratch_;
}

std::string ToolTest::private_home()
{
	std::string home = scratch() + "/home";
	// create_directory returns false for a directory that already exists, so a second call within
	// one test fails it.
	if (!std::filesystem::create_directory(home))
		ADD_FAILURE() << "cannot make " << home;
	return home;
}

std::vector<std::string> ToolTest::recording_hook(const std::string &event,
    const std::string &file, const std::vector<std::string> &words,
    const std::string &program)
{
	// For event "add", file F and words {"%d"}, this gives -L add record-args F add %d ;.
	std::vector<std::string> args{"-L", event, program, file, event};
	args.insert(args.end(), words.begin(), words.end());
	args.push_back(";");
	return args;
}

std::vector<std::vector<std::string>> ToolTest::records(const std::string &file)
{
	std::vector<std::vector<std::string>> out;
	std::ifstream in(file);
	for (std::string line; std::getline(in, line);) {
		std::vector<std::string> fields;
		std::stringstream split(line);
		for (std::string field; std::getline(split, field, '\t');)
			fields.push_back(field);
		// getline yields no field after a trailing tab, so "a\tb\t" splits into {"a","b"}; this
		// adds the empty third field. An empty line gives no fields at all.
		if (!line.empty() && line.back() == '\t')
			fields.emplace_back();
		out.push_back(fields);
	}
	return out;
}

std::vector<std::vector<std::string>> ToolTest::wait_for_records(
    const std::string &file, size_t n)
{
	using namespace std::chrono_literals;
	// Every hook run that the file records is progress.
	progress::Stall stall(FakeDaemon::kPatience, [&] {
		std::error_code ignored;
		// A missing file does not throw: the error goes to ignored, and file_size returns its
		// error value instead.
		return std::uint64_t(std::filesystem::file_size(file, ignored));
	});
	auto nap = 1ms;
	for (;;) {
		auto got = records(file);
		if (got.size() >= n)
			return got;
		// On a stall the test fails but still gets the partial records, so callers can compare
		// their sizes.
		if (stall.stalled()) {
			ADD_FAILURE() << file << ": " << got.size() << " of " << n
			    << " hook runs, then no progress for "
			    << FakeDaemon::kPatience.count() << " s";
			return got;
		}
		std::this_thread::sleep_for(nap);
		// Naps go 1, 2, 4, 8, 16 and 32 ms, then stay at 50 ms.
		nap = std::min(nap * 2, 50ms);
	}
}
