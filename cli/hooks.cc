// Event hooks: commands that -L attaches to device events.
#include <cstring>

#include "compat.h"
#include "radoz.h"

hook hooks[NHOOKS] = {
	{0, nullptr, "mount"},
	{0, nullptr, "unmount"},
	{0, nullptr, "add"},
	{0, nullptr, "remove"},
};

namespace {

unsigned event_of(const char *word)
{
	for (unsigned i = 0; i < NHOOKS; i++) {
		if (strcmp(word, hooks[i].name) == 0)
			return i;
	}
	warnx("Invalid event '%s'", word);
	print_usage();
}

// Rejects at once what could not be expanded when the hook runs; "%m" has no
// value for devices that are being added or removed.
void check_percent_sequences(const char *word, unsigned event)
{
	for (const char *p = strchr(word, '%'); p != nullptr; p = strchr(p + 2, '%')) {
		char c = p[1];
		// A '%' at the end of a word has no character to show.
		if (c == '\0')
			errx(1, "Invalid sequence '%%'");
		if (strchr("%dlmt", c) == nullptr)
			errx(1, "Invalid sequence '%%%c'", c);
		if (c == 'm' && (event == HOOK_ADD || event == HOOK_REMOVE))
			errx(1, "%%m is not defined for the %s event", hooks[event].name);
	}
}

}  // namespace

void parse_hook(int argc, char *argv[], bool *listen)
{
	int k = optind;  // the first word after the event
	unsigned event = event_of(argv[k - 1]);

	// n counts the words taken after the event word.
	int n = 0;
	for (;;) {
		const char *word = argv[k - 1 + n];
		check_percent_sequences(word, event);
		if (strcmp(word, ";") == 0)
			break;
		if (k + n >= argc) {
			warnx("Missing terminating ';'");
			print_usage();
		}
		n++;
	}
	if (n == 1) {
		warnx("Command not defined");
		print_usage();
	}
	hooks[event].argv = &argv[k];
	hooks[event].argc = n - 1;
	optind = k + n;
	*listen = true;
}
