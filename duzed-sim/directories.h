// The directories the simulator makes: only where it means to, and
// remembered, so that it takes away exactly those again.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace sim {

// name in dir, with one '/' between them.
std::string path_in(const std::string &dir, std::string_view name);

class made_directories {
public:
	// Makes base and its missing parents, then below base the missing
	// directories of inner, a plain relative path (or nothing), never
	// through a symbolic link, so that they stay inside base. Returns 0
	// or an errno value.
	int make(const std::string &base, std::string_view inner = {});

	// Takes away path if it was made here and is empty.
	void remove(const std::string &path);

	// Takes away every directory made here that is still there and
	// empty, deepest first.
	void remove_all();

private:
	struct made {
		std::string path;
		dev_t device;
		ino_t inode;
	};

	int make_with_parents(const std::string &path);
	int make_one(const std::string &path, bool follow_link);
	static bool remove_own(const made &m);

	std::vector<made> made_; // in the order they were made
};

} // namespace sim
