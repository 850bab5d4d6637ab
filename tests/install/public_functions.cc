/*
 * Reads the public header, strips its comments, and collects every qelmc_ name followed by an
 * opening parenthesis into a sorted, duplicate-free set.
 */
#include "public_functions.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// The text without its comments, which mention functions too, and may
// show them with parentheses.
std::string without_comments(const std::string &text)
{
	std::string code;
	for (size_t i = 0; i < text.size();) {
		if (text.compare(i, 2, "/*") == 0) {
			size_t end = text.find("*/", i + 2);
			// An unclosed block comment swallows the rest of the text.
			i = end == std::string::npos ? text.size() : end + 2;
			// The space keeps the tokens on either side of the comment apart.
			code += ' ';
		} else if (text.compare(i, 2, "//") == 0) {
			// The newline itself is kept.
			i = text.find('\n', i);
			if (i == std::string::npos)
				i = text.size();
		} else {
			code += text[i++];
		}
	}
	return code;
}

}  // namespace

std::set<std::string> public_functions()
{
	std::ifstream in(SOURCE_DIR "/lib/qelmc.h");
	std::stringstream text;
	text << in.rdbuf();
	std::string code = without_comments(text.str());
	std::set<std::string> names;
	// The word boundary rejects names embedded in longer identifiers.
	std::regex call(R"(\b(qelmc_[a-z0-9_]+)\s*\()");
	for (std::sregex_iterator it(code.begin(), code.end(), call), end;
	     it != end; ++it)
		names.insert((*it)[1]);
	return names;
}

