// Arbitrary lines parsed and applied to a device list that the daemon's
// greeting filled, with records freed in between; after every line the
// list must still answer every look-up consistently.
//
// Input: lines. "!PATH" frees the record the path finds, "!" frees every
// removed record, "#N" frees the N-th record of the list (a live one is
// kept); every other line goes to the parser and the list.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr std::string_view kGreeting =
    "+:dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:cmds=mount,unmount,size\n"
    "+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount,eject,size:volid=STICK:fs=msdosfs\n"
    "+:dev=/dev/cd0:type=AUDIOCD:cmds=eject,speed:speed=4\n"
    "+:dev=/dev/md0:type=HDD:volid=IMAGE\n";

bool within(const qelmc_t *h, const char *p)
{
	return p == nullptr ||
	    (p >= h->parsebuf && p < h->parsebuf + h->parsebuf_cap &&
		!strpbrk(p, ":\n"));
}

// The parser on its own: field texts are pieces of the parse buffer that
// hold no separator, and the quick type test agrees with the full parse.
void check_parse(qelmc_t *h, const std::string &line)
{
	if (parse_event(h, line.c_str()) < 0)
		fuzz_fail("parse_event failed with memory to spare");
	FUZZ_CHECK(within(h, h->ev.dev) && within(h, h->ev.volid) &&
	    within(h, h->ev.mntpt) && within(h, h->ev.fs) && within(h, h->ev.command));
	FUZZ_CHECK(line_type(std::string_view(line.c_str())) == h->ev.type);
}

// What the line did to the record it names.
void check_effect(qelmc_t *h, int rc, bool had_live)
{
	FUZZ_CHECK(rc >= -1 && rc <= 1);
	if (rc < 0)
		return;
	qelmc_dev_t *d = qelmc_dev_from_name(h, h->ev.dev);
	switch (h->ev.type) {
	case '+':
		if (h->ev.dev)
			FUZZ_CHECK(!had_live && d && !d->removed && d == h->devs[h->ndevs - 1]);
		break;
	case '-':
		FUZZ_CHECK(!d || d->removed);
		break;
	case 'M':
		FUZZ_CHECK(d && d->mounted && strcmp(d->mntpt, h->ev.mntpt) == 0);
		break;
	case 'U':
		FUZZ_CHECK(d && !d->mounted);
		break;
	case 'V':
		FUZZ_CHECK(d && d->speed == h->ev.speed);
		break;
	}
}

void free_removed(qelmc_t *h)
{
	std::vector<qelmc_dev_t *> removed;
	int32_t pos = 0;
	while (qelmc_dev_t *d = qelmc_next_dev(h, &pos, true))
		if (d->removed)
			removed.push_back(d);
	for (qelmc_dev_t *d : removed)
		qelmc_free_dev(h, d);
	for (pos = 0; qelmc_dev_t *d = qelmc_next_dev(h, &pos, true);)
		FUZZ_CHECK(!d->removed);
}

void free_one(qelmc_t *h, qelmc_dev_t *d)
{
	if (!d)
		return;
	uint64_t before = h->ndevs;
	int32_t id = d->id;
	bool removed = d->removed;
	qelmc_free_dev(h, d);
	if (removed) {
		FUZZ_CHECK(h->ndevs == before - 1 && qelmc_dev_from_id(h, id) == nullptr);
	} else {
		FUZZ_CHECK(h->ndevs == before && qelmc_dev_from_id(h, id) == d);
	}
}

void apply_line(qelmc_t *h, const std::string &line)
{
	if (line.starts_with('!')) {
		if (line.size() == 1)
			free_removed(h);
		else
			free_one(h, qelmc_dev_from_name(h, line.c_str() + 1));
		return;
	}
	if (line.starts_with('#')) {
		unsigned long k = strtoul(line.c_str() + 1, nullptr, 10);
		if (h->ndevs > 0)
			free_one(h, h->devs[k % h->ndevs]);
		return;
	}
	check_parse(h, line);
	const char *dev = h->ev.dev;
	qelmc_dev_t *before = dev ? qelmc_dev_from_name(h, dev) : nullptr;
	bool had_live = before && !before->removed;
	check_effect(h, process_event(h, line.c_str()), had_live);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzConnection c;
	greet(c, kGreeting);
	std::string_view rest(reinterpret_cast<const char *>(data), size);
	while (!rest.empty()) {
		size_t nl = rest.find('\n');
		apply_line(c.h, std::string(rest.substr(0, nl)));
		check_device_list(c.h);
		if (nl == std::string_view::npos)
			break;
		rest.remove_prefix(nl + 1);
	}
	return 0;
}
