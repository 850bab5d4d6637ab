// The shared library exports the functions its public header declares and
// nothing else: no internal step, no C++ symbol, no stray global.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {

// The text without its comments, which mention functions too, and may
// show them with parentheses.
std::string without_comments(const std::string &text)
{
	std::string code;
	for (size_t i = 0; i < text.size();) {
		if (text.compare(i, 2, "/*") == 0) {
			size_t end = text.find("*/", i + 2);
			i = end == std::string::npos ? text.size() : end + 2;
			code += ' ';
		} else if (text.compare(i, 2, "//") == 0) {
			i = text.find('\n', i);
			if (i == std::string::npos)
				i = text.size();
		} else {
			code += text[i++];
		}
	}
	return code;
}

// The names of the functions the header declares.
std::set<std::string> declared_functions(const std::string &header)
{
	std::ifstream in(header);
	std::stringstream text;
	text << in.rdbuf();
	std::string code = without_comments(text.str());
	std::set<std::string> names;
	std::regex call(R"(\b(qelmc_[a-z0-9_]+)\s*\()");
	for (std::sregex_iterator it(code.begin(), code.end(), call), end;
	     it != end; ++it)
		names.insert((*it)[1]);
	return names;
}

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
	auto declared = declared_functions(SOURCE_DIR "/lib/qelmc.h");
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
