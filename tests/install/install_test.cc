// The build tree installed into temporary prefixes, used as someone else's
// project would use it: the layout under DESTDIR, C programs built through
// pkg-config (one by the README's own steps) and a C++ program built through
// find_package(qelmc), each listing the devices the simulator serves.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "public_functions.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installing, configuring and compiling take longer than running a tool.
constexpr std::chrono::seconds kBuildLimit{300};

const std::string kSocketPath = "/var/run/duzed.socket";

// How the client programs list the simulator's two devices.
const std::string kListing = "/dev/zero MOVIE\n/dev/null STICK\n";

std::string text_of(const fs::path &file)
{
	std::ifstream in(file, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::vector<std::string> words(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> out;
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

// Skips the test when the program it needs was not found when the build was
// configured (path empty); under CI, where scripts/install-deps.sh has
// installed it, fails it instead.
void require_program(const char *path, const std::string &missing)
{
	if (*path != '\0')
		return;
	const char *ci = std::getenv("CI");
	if (ci && std::strcmp(ci, "true") == 0)
		FAIL() << missing;
	GTEST_SKIP() << missing;
}

// duzed-sim serving two devices on the daemon's path, while the object
// lives.
class Simulator {
public:
	explicit Simulator(const std::string &dir)
	{
		std::string scenario = dir + "/devices.scn";
		std::ofstream(scenario)
		    << "device dev=/dev/null:type=USBDISK:volid=STICK:fs=msdosfs\n"
		    << "device dev=/dev/zero:type=DVD:volid=MOVIE:fs=udf\n";
		child_ = std::make_unique<e2e::Child>(DUZED_SIM_PATH,
		    std::vector<std::string>{"-f", scenario, "-d", dir + "/media"});
	}
	~Simulator()
	{
		kill(child_->pid(), SIGTERM);
		EXPECT_EQ(child_->wait().status, 0);
	}
	Simulator(const Simulator &) = delete;
	Simulator &operator=(const Simulator &) = delete;

	// True once the socket file is there: the simulator accepts
	// connections.
	bool ready() const
	{
		struct stat st;
		for (auto end = std::chrono::steady_clock::now() + kPatience;
		     stat(kSocketPath.c_str(), &st) != 0;) {
			if (std::chrono::steady_clock::now() >= end)
				return false;
			std::this_thread::sleep_for(10ms);
		}
		return true;
	}

private:
	std::unique_ptr<e2e::Child> child_;
};

class InstallTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = fs::temp_directory_path() / "qelmc-install.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
		scratch_ = tmpl;
	}
	void TearDown() override
	{
		if (!scratch_.empty())
			fs::remove_all(scratch_);
	}

	const std::string &scratch() const { return scratch_; }

	// Runs a program to its end; the test fails unless it exits with 0.
	static e2e::RunResult run(const std::string &program,
	    const std::vector<std::string> &args,
	    const std::vector<std::string> &env = {})
	{
		e2e::RunOptions options;
		options.env = env;
		auto result = e2e::Child(program, args, options).wait(kBuildLimit);
		std::string line = program;
		for (const auto &a : args)
			line += " " + a;
		EXPECT_EQ(result.status, 0) << line << "\n" << result.out << result.err;
		return result;
	}

	// cmake --install of the build tree.
	static void install(const std::string &prefix,
	    const std::string &destdir = "")
	{
		std::vector<std::string> args{"--install", BUILD_DIR, "--prefix", prefix};
		if (std::string(BUILD_CONFIG) != "") {
			args.push_back("--config");
			args.push_back(BUILD_CONFIG);
		}
		run(CMAKE_PROGRAM, args,
		    {destdir.empty() ? "DESTDIR" : "DESTDIR=" + destdir});
	}

	// Starts the simulator; the caller then runs the client programs.
	std::unique_ptr<Simulator> simulator()
	{
		auto sim = std::make_unique<Simulator>(scratch());
		EXPECT_TRUE(sim->ready()) << "duzed-sim did not start";
		return sim;
	}

private:
	std::string scratch_;
};

// The name CMake gives the targets file of this build's configuration.
std::string config_targets_file()
{
	std::string config = BUILD_CONFIG;
	if (config.empty())
		config = "noconfig";
	std::transform(config.begin(), config.end(), config.begin(),
	    [](unsigned char c) { return char(std::tolower(c)); });
	return "qelmcTargets-" + config + ".cmake";
}

// Every file the install is to put below the prefix.
std::set<std::string> expected_layout()
{
	const std::string lib = INSTALL_LIBDIR, cmake = lib + "/cmake/qelmc/";
	const std::string so = lib + "/libqelmc.so";
	std::set<std::string> files{
	    INSTALL_BINDIR "/radoz-ode",
	    INSTALL_BINDIR "/duzed-sim",
	    so,
	    so + "." SOVERSION_TEXT,
	    so + "." PROJECT_VERSION_TEXT,
	    lib + "/libqelmc.a",
	    INSTALL_INCLUDEDIR "/qelmc.h",
	    INSTALL_PKGCONFIGDIR "/qelmc.pc",
	    cmake + "qelmcConfig.cmake",
	    cmake + "qelmcConfigVersion.cmake",
	    cmake + "qelmcTargets.cmake",
	    cmake + config_targets_file(),
	    INSTALL_MANDIR "/man1/radoz-ode.1",
	    INSTALL_MANDIR "/man1/duzed-sim.1",
	    INSTALL_MANDIR "/man3/qelmc.3",
	    INSTALL_DATADIR "/bash-completion/completions/radoz-ode",
	    INSTALL_DATADIR "/zsh/site-functions/_radoz-ode",
	};
	// `man qelmc_connect`: a page per public function that sources qelmc.3.
	for (const std::string &name : public_functions())
		files.insert(INSTALL_MANDIR "/man3/" + name + ".3");
	return files;
}

// Every file and link below dir, as paths relative to it.
std::set<std::string> files_below(const fs::path &dir)
{
	std::set<std::string> files;
	for (const auto &entry : fs::recursive_directory_iterator(dir)) {
		if (!fs::is_directory(entry.symlink_status()))
			files.insert(entry.path().lexically_relative(dir).string());
	}
	return files;
}

bool is_elf_or_archive(const std::string &text)
{
	return text.starts_with("\x7f" "ELF") || text.starts_with("!<arch>\n");
}

TEST_F(InstallTest, DestdirHoldsTheLayoutAndThePcFileNamesThePrefix)
{
	const std::string prefix = scratch() + "/usr";
	const std::string destdir = scratch() + "/stage";
	install(prefix, destdir);
	ASSERT_FALSE(HasFailure());

	EXPECT_FALSE(fs::exists(prefix)) << "installed past DESTDIR";
	const fs::path root = destdir + prefix;
	const std::string under = fs::path(prefix).relative_path().string() + "/";
	for (const auto &f : files_below(destdir))
		EXPECT_TRUE(f.starts_with(under)) << f << " lies outside DESTDIR + prefix";
	EXPECT_EQ(files_below(root), expected_layout());

	// The shared library by its full version, the name the loader looks
	// for and the name the linker looks for.
	const fs::path lib = root / INSTALL_LIBDIR;
	EXPECT_EQ(fs::read_symlink(lib / "libqelmc.so").string(),
	    "libqelmc.so." SOVERSION_TEXT);
	EXPECT_EQ(fs::read_symlink(lib / "libqelmc.so." SOVERSION_TEXT).string(),
	    "libqelmc.so." PROJECT_VERSION_TEXT);
	if (std::string(READELF_PROGRAM) != "") {
		auto dynamic = run(READELF_PROGRAM,
		    {"-d", (lib / "libqelmc.so." PROJECT_VERSION_TEXT).string()});
		EXPECT_NE(dynamic.out.find("[libqelmc.so." SOVERSION_TEXT "]"),
		    std::string::npos) << dynamic.out;
	}

	std::string pc = text_of(root / INSTALL_PKGCONFIGDIR / "qelmc.pc");
	EXPECT_TRUE(pc.starts_with("prefix=" + prefix + "\n")) << pc;

	// The text files name neither the staging directory nor the build or
	// source tree; the CMake package does not even name the prefix, so
	// the installed tree can be moved.
	for (const auto &f : files_below(root)) {
		std::string text = text_of(root / f);
		if (is_elf_or_archive(text))
			continue;
		EXPECT_EQ(text.find(destdir), std::string::npos) << f;
		EXPECT_EQ(text.find(BUILD_DIR), std::string::npos) << f;
		EXPECT_EQ(text.find(SOURCE_DIR), std::string::npos) << f;
		if (f.ends_with(".cmake")) {
			EXPECT_EQ(text.find(prefix), std::string::npos) << f;
		}
	}
}

// Each function's name leads to the library's page, which names every one
// of them, so that no function lacks its manual.
TEST_F(InstallTest, EveryPublicFunctionHasItsManualPage)
{
	std::string page = text_of(fs::path(SOURCE_DIR) / "man/qelmc.3");
	std::string names = page.substr(0, page.find("\n.Sh SYNOPSIS"));
	for (const std::string &name : public_functions()) {
		// ".Nm name ," but for the last.
		bool named = names.find("\n.Nm " + name + " ,\n") != std::string::npos ||
		    names.find("\n.Nm " + name + "\n") != std::string::npos;
		EXPECT_TRUE(named) << name << " is missing from the NAME section of qelmc.3";
	}

	require_program(MAN_PROGRAM, "man is not installed: reading an installed page is not tested");
	if (IsSkipped() || HasFatalFailure())
		return;
	const std::string prefix = scratch() + "/usr";
	install(prefix);
	ASSERT_FALSE(HasFailure());
	auto shown = run(MAN_PROGRAM, {"-M", prefix + "/" INSTALL_MANDIR, "qelmc_fetch_event"},
	    {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80"});
	EXPECT_NE(shown.out.find("qelmc_fetch_event"), std::string::npos) << shown.out;
	EXPECT_NE(shown.out.find("LIBRARY"), std::string::npos) << shown.out;
}

// What the README tells a user to do after installing into a prefix that
// pkg-config and the dynamic loader do not search, and nothing more: the
// program is built with `cc` through `pkg-config` as found on PATH, and
// runs with the loader told where the library lies.
TEST_F(InstallTest, CProgramBuildsAndRunsAsTheReadmeSays)
{
	require_program(PKG_CONFIG_PROGRAM, "pkg-config is not installed: "
	    "building against the installed library with it is not tested");
	if (IsSkipped() || HasFatalFailure())
		return;
	const std::string prefix = scratch() + "/usr";
	install(prefix);
	ASSERT_FALSE(HasFailure());
	fs::copy_file(CLIENT_DIR "/list_devices.c", scratch() + "/prog.c");

	e2e::RunOptions in_scratch;
	in_scratch.cwd = scratch();
	// The prefix is the script's $1.
	const std::string build =
	    "export PKG_CONFIG_PATH=$1/" INSTALL_PKGCONFIGDIR "\n"
	    "cc prog.c $(pkg-config --cflags --libs qelmc) -o prog\n";
	auto built = e2e::Child("/bin/sh", {"-ec", build, "sh", prefix},
	    in_scratch).wait(kBuildLimit);
	ASSERT_EQ(built.status, 0) << build << built.out << built.err;

	e2e::require_private_run();
	if (IsSkipped() || HasFailure())
		return;
	auto sim = simulator();
	ASSERT_FALSE(HasFailure());
	const std::string start = "LD_LIBRARY_PATH=$1/" INSTALL_LIBDIR " ./prog\n";
	auto ran = e2e::Child("/bin/sh", {"-ec", start, "sh", prefix}, in_scratch)
	    .wait();
	EXPECT_EQ(ran.status, 0) << start << ran.err;
	EXPECT_EQ(ran.out, kListing);
}

// What pkg-config says of the installed library, and a program linked
// entirely statically through it, which takes the libraries the static
// library needs in turn.
TEST_F(InstallTest, StaticCProgramBuildsThroughPkgConfig)
{
	require_program(PKG_CONFIG_PROGRAM, "pkg-config is not installed: "
	    "building against the installed library with it is not tested");
	if (IsSkipped() || HasFatalFailure())
		return;
	const std::string prefix = scratch() + "/usr";
	install(prefix);
	ASSERT_FALSE(HasFailure());

	const std::vector<std::string> env{
	    "PKG_CONFIG_PATH=" + prefix + "/" INSTALL_PKGCONFIGDIR,
	    "PKG_CONFIG_SYSROOT_DIR"};
	auto pkg_config = [&](const std::vector<std::string> &args) {
		return run(PKG_CONFIG_PROGRAM, args, env).out;
	};
	EXPECT_EQ(pkg_config({"--variable=prefix", "qelmc"}), prefix + "\n");
	EXPECT_EQ(pkg_config({"--modversion", "qelmc"}), PROJECT_VERSION_TEXT "\n");

	const std::string program = scratch() + "/list_devices_static";
	std::vector<std::string> args{"-static", "-Wall", "-Wextra", "-Werror",
	    CLIENT_DIR "/list_devices.c", "-o", program};
	for (const auto &w : words(pkg_config({"--static", "--cflags", "--libs", "qelmc"})))
		args.push_back(w);
	run(C_COMPILER, args);
	ASSERT_FALSE(HasFailure());

	e2e::require_private_run();
	if (IsSkipped() || HasFailure())
		return;
	auto sim = simulator();
	ASSERT_FALSE(HasFailure());
	EXPECT_EQ(run(program, {}, {"LD_LIBRARY_PATH"}).out, kListing);
}

TEST_F(InstallTest, CxxProgramBuildsThroughFindPackageFromAMovedTree)
{
	// Installed in one place and used from another: the package finds
	// itself wherever it lies.
	const std::string installed = scratch() + "/installed";
	const std::string prefix = scratch() + "/moved";
	install(installed);
	ASSERT_FALSE(HasFailure());
	fs::rename(installed, prefix);

	const std::string build = scratch() + "/client";
	run(CMAKE_PROGRAM, {"-S", CLIENT_DIR, "-B", build,
	    "-G", CMAKE_GENERATOR_NAME, "-DCMAKE_MAKE_PROGRAM=" MAKE_PROGRAM,
	    "-DCMAKE_CXX_COMPILER=" CXX_COMPILER, "-DCMAKE_BUILD_TYPE=Release",
	    "-DCMAKE_PREFIX_PATH=" + prefix},
	    {"CMAKE_PREFIX_PATH", "CXX", "CXXFLAGS", "LDFLAGS"});
	ASSERT_FALSE(HasFailure());
	run(CMAKE_PROGRAM, {"--build", build});
	ASSERT_FALSE(HasFailure());

	e2e::require_private_run();
	if (IsSkipped() || HasFailure())
		return;
	auto sim = simulator();
	ASSERT_FALSE(HasFailure());
	// The shared library is found through the run path CMake gave the
	// program, which names the moved tree.
	EXPECT_EQ(run(build + "/list_devices", {}, {"LD_LIBRARY_PATH"}).out, kListing);
	EXPECT_EQ(run(build + "/list_devices_static", {}, {"LD_LIBRARY_PATH"}).out,
	    kListing);
}

}  // namespace
