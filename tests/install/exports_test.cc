// The shared library exports the functions its public header declares and
// nothing else: no internal step, no C++ symbol, no stray global.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e.h"
#include "public_functions.h"

namespace {

// The symbols the library defines in its dynamic symbol table, without
// version suffixes and without those the linker makes for every object.
std::set<std::string> exported_symbols(const std::string &library)
{
	static const std::set<std::string> linker_made{
	    "_init", "_fini", "_edata", "_end", "__bss_start"};
	// -P: one "name type value size" line per symbol, in GNU, LLVM and
	// ELF Tool Chain nm alike.
	auto listed = e2e::run(NM_PROGRAM, {"-D", "--defined-only", "-P", library});
	EXPECT_EQ(listed.status, 0) << listed.err;
	std::set<std::string> names;
	std::istringstream lines(listed.out);
	for (std::string line; std::getline(lines, line);) {
		std::string name = line.substr(0, line.find_first_of(" @"));
		if (!name.empty() && !linker_made.contains(name))
			names.insert(name);
	}
	return names;
}

TEST(ExportsTest, SharedLibraryExportsExactlyThePublicFunctions)
{
	auto declared = public_functions();
	ASSERT_TRUE(declared.contains("qelmc_alloc_handle")) << "header not read";
	ASSERT_TRUE(declared.contains("qelmc_mdattach_async")) << "header not read";

	auto exported = exported_symbols(SHARED_LIBRARY_PATH);
	std::set<std::string> missing, extra;
	for (const auto &name : declared) {
		if (!exported.contains(name))
			missing.insert(name);
	}
	for (const auto &name : exported) {
		if (!declared.contains(name))
			extra.insert(name);
	}
	auto join = [](const std::set<std::string> &names) {
		std::string text;
		for (const auto &n : names)
			text += " " + n;
		return text;
	};
	EXPECT_TRUE(missing.empty()) << "declared but not exported:" << join(missing);
	EXPECT_TRUE(extra.empty()) << "exported but not declared:" << join(extra);
}

}  // namespace
