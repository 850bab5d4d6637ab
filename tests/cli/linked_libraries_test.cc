// The tool and the shared library need nothing beyond the C library when
// they run: no C++ runtime, no libm, no libgcc_s. Their dynamic sections are
// read as the loader would find them; a sanitizer's runtime needs more, so
// those builds skip this.
#include <elf.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Elf32 {
	using Ehdr = Elf32_Ehdr;
	using Shdr = Elf32_Shdr;
	using Dyn = Elf32_Dyn;
};
struct Elf64 {
	using Ehdr = Elf64_Ehdr;
	using Shdr = Elf64_Shdr;
	using Dyn = Elf64_Dyn;
};

// A copy of the structure at the offset, or a failed test when the file is
// too short for it.
template <class T>
bool read_at(const std::string &image, uint64_t offset, T *out)
{
	if (offset > image.size() || image.size() - offset < sizeof *out) {
		ADD_FAILURE() << "a structure at " << offset << " lies beyond the file's end";
		return false;
	}
	memcpy(out, image.data() + offset, sizeof *out);
	return true;
}

// The DT_NEEDED names of the file's dynamic section, in their order.
template <class Elf>
std::vector<std::string> needed_of(const std::string &image)
{
	std::vector<std::string> needed;
	typename Elf::Ehdr eh;
	if (!read_at(image, 0, &eh))
		return needed;
	for (unsigned i = 0; i < eh.e_shnum; i++) {
		typename Elf::Shdr dynamic, strings;
		if (!read_at(image, eh.e_shoff + uint64_t(i) * eh.e_shentsize, &dynamic))
			return needed;
		if (dynamic.sh_type != SHT_DYNAMIC)
			continue;
		if (!read_at(image, eh.e_shoff + uint64_t(dynamic.sh_link) * eh.e_shentsize, &strings))
			return needed;
		for (uint64_t at = 0; at + sizeof(typename Elf::Dyn) <= dynamic.sh_size;
		     at += sizeof(typename Elf::Dyn)) {
			typename Elf::Dyn entry;
			if (!read_at(image, dynamic.sh_offset + at, &entry) || entry.d_tag == DT_NULL)
				break;
			if (entry.d_tag != DT_NEEDED)
				continue;
			uint64_t name_at = uint64_t(strings.sh_offset) + entry.d_un.d_val;
			if (name_at >= image.size()) {
				ADD_FAILURE() << "a library name at " << name_at << " lies beyond the file's end";
				return needed;
			}
			needed.emplace_back(image.c_str() + name_at);
		}
	}
	return needed;
}

std::vector<std::string> needed_libraries(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	std::string image{std::istreambuf_iterator<char>(in), {}};
	if (image.size() < EI_NIDENT || image.compare(0, SELFMAG, ELFMAG) != 0) {
		ADD_FAILURE() << path << " is not an ELF file";
		return {};
	}
	if (image[EI_CLASS] == ELFCLASS64)
		return needed_of<Elf64>(image);
	return needed_of<Elf32>(image);
}

// The C library, the thread library of the systems that keep it apart
// (libthr on FreeBSD), FreeBSD's system call library, and the loader.
bool is_system_library(const std::string &name)
{
	for (const char *lead : {"libc.so.", "libpthread.so.", "libthr.so.", "libsys.so.", "ld-linux"})
		if (name.starts_with(lead))
			return true;
	return false;
}

TEST(LinkedLibrariesTest, ToolAndSharedLibraryNeedOnlyTheCLibrary)
{
#ifdef QELMC_SANITIZED
	GTEST_SKIP() << "a sanitizer's runtime is needed in this build";
#endif
	for (const char *path : {RADOZ_ODE_PATH, QELMC_SHARED_PATH}) {
		SCOPED_TRACE(path);
		std::vector<std::string> needed = needed_libraries(path);
		bool has_c_library = false;
		for (const std::string &name : needed) {
			EXPECT_TRUE(is_system_library(name)) << "needs " << name;
			has_c_library |= name.starts_with("libc.so.");
		}
		EXPECT_TRUE(has_c_library) << "no libc.so among what the dynamic section names";
	}
}

}  // namespace
