// A mixed stream of events and replies through qelmc_fetch_event while
// asynchronous commands are pending, with callbacks that queue more, until
// the stream ends and the daemon hangs up. The daemon must hear every
// command once, in queue order, each as soon as it reaches the head.
//
// Input: the stream comes from the front; from the back come the commands
// queued at the start, the budget of commands the callbacks may queue,
// their choices, and the sizes of the pieces the stream arrives in.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

constexpr std::string_view kGreeting =
    "+:dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:cmds=mount,unmount,size\n"
    "+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount,eject,size:volid=STICK:fs=msdosfs\n"
    "+:dev=/dev/cd0:type=DATACD:cmds=mount,eject,speed:speed=4\n"
    "+:dev=/dev/md0:type=HDD:volid=IMAGE\n";

void on_reply(int code, qelmc_dev_t *dev);

// The run's state, for callbacks that get no context of their own.
struct Run {
	FuzzConnection *c;
	FuzzedDataProvider *in;
	int budget;         // commands the callbacks may still queue
	std::string queued;  // texts of all commands queued, in order
	bool checking = true;  // the daemon still listens

	qelmc_t *h() const { return c->h; }

	qelmc_dev_t *pick_device(uint8_t choice) const
	{
		qelmc_t *h = c->h;
		return h->ndevs == 0 ? nullptr : h->devs[choice % h->ndevs];
	}

	// Queues the command the two choices name; a refusal is fine.
	void queue(uint8_t what, uint8_t which)
	{
		qelmc_t *h = c->h;
		qelmc_dev_t *d = pick_device(which);
		uint64_t before = h->ncmds;
		int rc;
		switch (what % 9) {
		case 0: rc = qelmc_mount_async(h, d, on_reply); break;
		case 1: rc = qelmc_unmount_async(h, d, what & 0x10, on_reply); break;
		case 2: rc = qelmc_eject_async(h, d, what & 0x10, on_reply); break;
		case 3: rc = qelmc_size_async(h, d, on_reply); break;
		case 4: rc = qelmc_set_speed_async(h, d, which, on_reply); break;
		case 5: rc = qelmc_mdattach_async(h, (what & 0x10) ? "/tmp/a\"b" : "/images/disk.img", on_reply); break;
		case 6: rc = qelmc_send_async(h, d, nullptr, "size %s\n", d ? d->dev : "none"); break;
		case 7:
			// A synchronous command never mixes with pending ones.
			if (h->ncmds > 0) {
				FUZZ_CHECK(qelmc_mount(h, d) == -1);
				FUZZ_CHECK(h->errcode == QELMC_ERR_CMD_IN_PROGRESS ||
				    h->errcode == QELMC_ERR_INVALID_DEVICE);
			}
			return;
		default: rc = qelmc_send_async(h, nullptr, on_reply, "status %d\n", which); break;
		}
		if (rc == 0) {
			FUZZ_CHECK(h->ncmds == before + 1);
			queued += h->cmdq[h->ncmds - 1].cmd;
		} else if (checking) {
			// Nothing was written, so nothing was queued.
			FUZZ_CHECK(h->ncmds == before && h->errcode != 0);
		}
	}

	// What the daemon has heard: every command that reached the head, and
	// none that still waits behind it.
	void check_heard(const std::string &heard) const
	{
		if (!checking)
			return;
		qelmc_t *h = c->h;
		size_t waiting = 0;
		for (uint64_t i = 1; i < h->ncmds; i++)
			waiting += strlen(h->cmdq[i].cmd);
		FUZZ_CHECK(heard.size() + waiting == queued.size());
		FUZZ_CHECK(queued.compare(0, heard.size(), heard) == 0);
	}
};

Run *run;

void on_reply(int code, qelmc_dev_t *dev)
{
	qelmc_t *h = run->h();
	// The head is still queued while its callback runs.
	FUZZ_CHECK(h->ncmds >= 1 && h->cmdq[0].devinfo == dev);
	FUZZ_CHECK(code >= 0 || h->ev.type == 'O');
	FUZZ_CHECK(h->ev.type != 'E' || code > 0);
	if (dev) {
		FUZZ_CHECK(qelmc_dev_from_id(h, dev->id) == dev);
		if (h->ev.type == 'O' && h->cmdq[0].code == QELMC_CMD_MOUNT)
			FUZZ_CHECK(dev->mounted && strcmp(dev->mntpt, h->ev.mntpt) == 0);
		if (h->ev.type == 'O' && h->cmdq[0].code == QELMC_CMD_UNMOUNT)
			FUZZ_CHECK(!dev->mounted);
		if (h->ev.type == 'O' && h->cmdq[0].code == QELMC_CMD_SIZE)
			FUZZ_CHECK(dev->mediasize == h->ev.mediasize && dev->used == h->ev.used &&
			    dev->free == h->ev.free);
	}
	if (run->budget > 0) {
		run->budget--;
		uint8_t what = run->in->ConsumeIntegral<uint8_t>();
		run->queue(what, run->in->ConsumeIntegral<uint8_t>());
	}
}

void check_event(qelmc_t *h, const qelmc_event_t &ev)
{
	FUZZ_CHECK(ev.type != 0 && strchr("+-MUVS", ev.type) != nullptr);
	if (h->ev.dev && ev.devinfo) {
		FUZZ_CHECK(qelmc_dev_from_id(h, ev.devinfo->id) == ev.devinfo);
		FUZZ_CHECK(strcmp(ev.devinfo->dev, h->ev.dev) == 0);
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	FuzzConnection c;
	greet(c, kGreeting);
	qelmc_t *h = c.h;
	Run state{&c, &in, 0, {}, true};
	run = &state;
	std::string heard;

	int initial = in.ConsumeIntegralInRange(0, 6);
	for (int i = 0; i < initial; i++) {
		uint8_t what = in.ConsumeIntegral<uint8_t>();
		state.queue(what, in.ConsumeIntegral<uint8_t>());
	}
	state.budget = in.ConsumeIntegralInRange(0, 48);
	heard += c.heard();
	state.check_heard(heard);

	qelmc_event_t ev{};
	size_t sent_lines = 0;
	while (in.remaining_bytes() > 0) {
		size_t piece = 1 + in.ConsumeIntegral<uint8_t>() * 4;
		std::string bytes = in.ConsumeBytesAsString(piece);
		if (!c.say(bytes))
			fuzz_fail("the socket did not take a piece");
		sent_lines += size_t(std::count(bytes.begin(), bytes.end(), '\n'));
		// Each call hands out or drops one line: the loop must end.
		for (size_t calls = 0;; calls++) {
			FUZZ_CHECK(calls <= sent_lines + 1);
			int rc = qelmc_fetch_event(h, &ev);
			heard += c.heard();
			state.check_heard(heard);
			FUZZ_CHECK(rc >= -1 && rc <= 1);
			if (rc == 1)
				check_event(h, ev);
			if (rc == 0 && !qelmc_pending(h))
				break;
		}
		check_device_list(h);
	}

	// The daemon hangs up: what it said is still handed out, then the loss.
	c.hang_up();
	state.checking = false;
	for (size_t calls = 0;; calls++) {
		FUZZ_CHECK(calls <= sent_lines + 2);
		int rc = qelmc_fetch_event(h, &ev);
		if (rc == 1)
			check_event(h, ev);
		if (rc == -1 && (h->errcode & QELMC_ERR_LOST_CONNECTION))
			break;
	}
	FUZZ_CHECK(!qelmc_pending(h));
	check_device_list(h);
	run = nullptr;
	return 0;
}
