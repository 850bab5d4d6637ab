// The quiet builds of make demo and make try, run by scripts/make.sh in a
// tree of its own where stand-ins play cmake, the dependency installer, the
// demo and the try shell: on a terminal, the build's progress shows on one
// line that each step overwrites and that is cleared at the end; through a
// pipe, nothing of the build shows. Either way a failed build shows its
// whole output.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

// What the stand-in for cmake --build writes: ninja's status lines, one too
// long for any terminal, and a compiler's warning between them.
const std::string kBuildOutput =
    "[1/3] Building CXX object lib/CMakeFiles/qelmc.dir/parse.cc.o\n"
    "lib/parse.cc:1:1: warning: a warning\n"
    "[2/3] Building CXX object cli/CMakeFiles/radoz-ode.dir/main.cc.o after a"
    " description that goes on past the edge of the terminal\n"
    "[3/3] Linking CXX executable cli/radoz-ode\n";

void write_script(const std::string &path, const std::string &text)
{
	std::ofstream(path) << "#!/bin/sh\n" << text;
	fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string text_of(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

class MakeProgressTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/make-progress-test.XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
		tree_ = pattern;
		fs::create_directories(tree_ + "/scripts");
		fs::create_directories(tree_ + "/bin");
		fs::copy_file(MAKE_SCRIPT, tree_ + "/scripts/make.sh");
		write_script(tree_ + "/scripts/install-deps.sh", "exit 0\n");
		write_script(tree_ + "/scripts/demo.sh", "echo \"the tour of $1\"\n");
		write_script(tree_ + "/scripts/try.sh", "echo \"the try shell of $1\"\n");
		// Configuring does nothing; building writes the output above and
		// fails where the test says so.
		write_script(tree_ + "/bin/cmake",
		    "[ \"$1\" = --build ] || exit 0\n"
		    "printf '%s' '" + kBuildOutput + "'\n"
		    "[ \"${BUILD_FAILS:-}\" != yes ] || { echo 'FAILED: cli/radoz-ode'; exit 1; }\n");
	}

	void TearDown() override
	{
		std::error_code ignored;
		fs::remove_all(tree_, ignored);
	}

	// make TARGET through a pseudo-terminal (standard output and error
	// both on it, RunResult::err has all) or through a pipe, whose end
	// is followed by the status.
	e2e::RunResult make(const std::string &target, bool terminal, bool fails) const
	{
		e2e::RunOptions options;
		const char *path = std::getenv("PATH");
		options.env = {"PATH=" + tree_ + "/bin:" + (path ? path : "/usr/bin:/bin"),
		    "TERM=xterm", std::string("BUILD_FAILS=") + (fails ? "yes" : "no"),
		    "BUILD", "JOBS=1"};
		std::string script = tree_ + "/scripts/make.sh";
		if (terminal) {
			options.stderr_terminal = options.stdout_terminal = true;
			return e2e::run("/bin/sh", {script, target}, options);
		}
		return e2e::run("/bin/sh", {"-c", "{ sh \"$0\" \"$1\"; echo \"status $?\"; } | cat",
		    script, target}, options);
	}

	std::string tree_;
};

TEST_F(MakeProgressTest, ShowsTheBuildOnOneLineOnATerminalAndNothingThroughAPipe)
{
	struct row {
		std::string target;
		std::string before;  // what make.sh says before the build
		std::string after;   // what the stand-in after the build says
	};
	const std::vector<row> rows{
	    {"demo", "demo: building in build/ (its output shows only if it fails)\n",
	     "the tour of build\n"},
	    {"try", "", "the try shell of build\n"},
	};
	// Each status line over the one before, cut to 79 columns of a
	// terminal that says it has none (so 80), and at the end cleared.
	const std::string progress =
	    "\r[1/3] Building CXX object lib/CMakeFiles/qelmc.dir/parse.cc.o\x1b[K"
	    "\r[2/3] Building CXX object cli/CMakeFiles/radoz-ode.dir/main.cc.o after a descri\x1b[K"
	    "\r[3/3] Linking CXX executable cli/radoz-ode\x1b[K"
	    "\r\x1b[K";
	const std::string failure = kBuildOutput + "FAILED: cli/radoz-ode\n";
	for (const row &r : rows) {
		SCOPED_TRACE(r.target);
		e2e::RunResult shown = make(r.target, true, false);
		EXPECT_EQ(shown.err, r.before + progress + r.after);
		EXPECT_EQ(shown.status, 0);
		// The build's whole output stays in its log.
		EXPECT_EQ(text_of(tree_ + "/build/build.log"), kBuildOutput);

		shown = make(r.target, true, true);
		EXPECT_EQ(shown.err, r.before + progress + failure);
		EXPECT_EQ(shown.status, 1);

		e2e::RunResult piped = make(r.target, false, false);
		EXPECT_EQ(piped.out, r.before + r.after + "status 0\n");
		EXPECT_EQ(piped.err, "");
		EXPECT_EQ(text_of(tree_ + "/build/build.log"), kBuildOutput);

		piped = make(r.target, false, true);
		EXPECT_EQ(piped.out, r.before + "status 1\n");
		EXPECT_EQ(piped.err, failure);
	}
}

}  // namespace
