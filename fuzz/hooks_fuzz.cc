// Hook parsing and word expansion with arbitrary words and device records.
//
// Both steps end the tool on bad input. This target builds the tool's two
// hook files into itself with errx, err and print_usage renamed to
// functions that throw instead, so a rejection returns here; neither step
// holds anything that the throw would leak. It runs no hook: only the
// expansion, which forks nothing, is called.
//
// Input: lines. Those before a line "--" go to a handle's device list (the
// newest record is the device; a default one when there is none); the
// rest are the words of a command line such as "-L", "mount", "echo",
// "%d", ";".
#include <err.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

// The tool would have ended with this message.
struct ToolExit {
	std::string message;
};

[[noreturn]] void throw_exit(const char *fmt, va_list ap)
{
	char text[4096];
	vsnprintf(text, sizeof text, fmt, ap);
	throw ToolExit{text};
}

}  // namespace

[[noreturn]] void fuzz_errx(int, const char *fmt, ...) QELMC_PRINTF(2, 3);
[[noreturn]] void fuzz_err(int, const char *fmt, ...) QELMC_PRINTF(2, 3);
[[noreturn]] void fuzz_print_usage();

void fuzz_errx(int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	throw_exit(fmt, ap);
}

void fuzz_err(int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	throw_exit(fmt, ap);
}

void fuzz_print_usage()
{
	throw ToolExit{"usage"};
}

#define errx fuzz_errx
#define err fuzz_err
#define print_usage fuzz_print_usage
#include "hooks.cc"
#include "run_hook.cc"
#undef errx
#undef err
#undef print_usage

namespace {

constexpr size_t kWordLimit = 1023;

// The expansion as the hook's user reads it, left to right; false when it
// stops at an unknown or unfinished placeholder, with *out holding what
// came before it.
bool reference_expansion(const char *word, const qelmc_dev_t *dev, std::string *out)
{
	for (const char *p = word; *p != '\0'; p++) {
		if (*p != '%') {
			*out += *p;
			continue;
		}
		switch (*++p) {
		case '%': *out += '%'; break;
		case 'd': *out += dev->dev; break;
		case 'l': *out += dev->volid; break;
		case 'm': *out += dev->mntpt ? dev->mntpt : ""; break;
		case 't': *out += type_name(dev->type); break;
		default: return false;
		}
	}
	return true;
}

// One word expanded; accepted says that parse_hook took the word for its
// event, so only its length may make the expansion fail. The expansion
// stops at whichever comes first: the limit or a bad placeholder.
void check_expansion(const char *word, int index, const qelmc_dev_t *dev, bool accepted)
{
	std::string want;
	bool known = reference_expansion(word, dev, &want);
	bool fits = want.size() <= kWordLimit;
	try {
		char *got = expand(word, index, dev);
		FUZZ_CHECK(known && fits && want == got);
		free(got);
	} catch (const ToolExit &e) {
		bool too_long = e.message.starts_with("Error: Length of command");
		FUZZ_CHECK(!accepted || too_long);
		FUZZ_CHECK(too_long ? !fits
				    : !known && fits && e.message.starts_with("Unknown placeholder"));
	}
}

void reset_hooks()
{
	for (hook &h : hooks) {
		h.argc = 0;
		h.argv = nullptr;
	}
	optind = 1;
}

// Takes every "-L" as getopt would hand it over, until one is refused.
void parse_hooks(std::vector<char *> &argv)
{
	int argc = int(argv.size()) - 1;
	for (int i = 1; i < argc;) {
		if (strcmp(argv[i], "-L") != 0 || i + 1 >= argc) {
			i++;
			continue;
		}
		optind = i + 2;
		bool listen = false;
		try {
			parse_hook(argc, argv.data(), &listen);
		} catch (const ToolExit &) {
			return;
		}
		FUZZ_CHECK(listen && optind > i + 2 && optind <= argc);
		FUZZ_CHECK(strcmp(argv[optind - 1], ";") == 0);
		i = optind;
	}
}

void check_hook(const hook &h, const qelmc_dev_t *dev)
{
	if (h.argc == 0)
		return;
	FUZZ_CHECK(h.argc > 0 && strcmp(h.argv[h.argc], ";") == 0);
	for (int i = 0; i < h.argc; i++) {
		FUZZ_CHECK(strcmp(h.argv[i], ";") != 0);
		check_expansion(h.argv[i], i, dev, true);
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view rest(reinterpret_cast<const char *>(data), size);
	std::vector<std::string> lines;
	while (!rest.empty()) {
		size_t nl = rest.find('\n');
		lines.emplace_back(rest.substr(0, nl));
		rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
	}

	qelmc_t *h = qelmc_alloc_handle();
	size_t first_word = 0;
	for (size_t i = 0; i < lines.size(); i++) {
		if (lines[i] == "--") {
			for (size_t j = 0; j < i; j++)
				(void)process_event(h, lines[j].c_str());
			first_word = i + 1;
			break;
		}
	}
	if (h->ndevs == 0 && process_event(h, "+:dev=/dev/da0:type=USBDISK") != 1)
		fuzz_fail("the default device was not added");
	const qelmc_dev_t *dev = h->devs[h->ndevs - 1];

	std::vector<char *> argv{const_cast<char *>("radoz-ode")};
	for (size_t i = first_word; i < lines.size(); i++)
		argv.push_back(lines[i].data());
	argv.push_back(nullptr);

	reset_hooks();
	parse_hooks(argv);
	for (const hook &hk : hooks)
		check_hook(hk, dev);
	for (size_t i = 1; i + 1 < argv.size(); i++)
		check_expansion(argv[i], int(i % 4), dev, false);
	reset_hooks();
	qelmc_free_handle(h);
	return 0;
}
