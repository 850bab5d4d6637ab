// Applying event lines to the device list, look-ups and iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The look-up rules, kept by a plain model of the list: records in arrival
// order; by path the newest live one, else the newest removed one; removed
// records stay until freed; ids are never reused.
class ListModel {
public:
	struct Entry {
		std::string path;
		qelmc_dev_t *rec;
		bool removed;
	};
	std::vector<Entry> entries;

	void added(const std::string &path, qelmc_dev_t *rec) { entries.push_back({path, rec, false}); }
	void removed(const std::string &path)
	{
		for (auto e = entries.rbegin(); e != entries.rend(); ++e)
			if (e->path == path && !e->removed) {
				e->removed = true;
				return;
			}
	}
	void freed(qelmc_dev_t *rec)
	{
		std::erase_if(entries, [&](const Entry &e) { return e.rec == rec && e.removed; });
	}
	bool has_live(const std::string &path) const
	{
		for (const Entry &e : entries)
			if (e.path == path && !e.removed)
				return true;
		return false;
	}
	qelmc_dev_t *by_path(const std::string &path) const
	{
		for (bool live_only : {true, false})
			for (auto e = entries.rbegin(); e != entries.rend(); ++e)
				if (e->path == path && (!live_only || !e->removed))
					return e->rec;
		return nullptr;
	}
	// The removed records of a path, oldest first.
	std::vector<qelmc_dev_t *> removed_of(const std::string &path) const
	{
		std::vector<qelmc_dev_t *> out;
		for (const Entry &e : entries)
			if (e.path == path && e.removed)
				out.push_back(e.rec);
		return out;
	}
};

enum class Op { add, remove, free_oldest, free_newest };

struct Step {
	Op op;
	const char *path;
};

class DevicesTest : public ::testing::Test {
protected:
	qelmc_t *h = qelmc_alloc_handle();
	~DevicesTest() override { qelmc_free_handle(h); }

	int apply(const std::string &line)
	{
		return process_event(h, line.c_str());
	}
	// Applies the line and returns its warnings.
	std::string apply_warned(const std::string &line, int expect)
	{
		CaptureStderr();
		EXPECT_EQ(apply(line), expect) << line;
		return GetCapturedStderr();
	}
	qelmc_dev_t *dev(const char *path) { return qelmc_dev_from_name(h, path); }

	// For the look-up tests: applies the step to the handle and to the
	// model, then checks that the two agree.
	void play(const Step &step)
	{
		std::string path = step.path;
		if (std::find(paths.begin(), paths.end(), path) == paths.end())
			paths.push_back(path);
		switch (step.op) {
		case Op::add: {
			bool duplicate = model.has_live(path);
			CaptureStderr();
			EXPECT_EQ(apply("+:dev=" + path + ":type=USBDISK"), duplicate ? -1 : 1) << path;
			GetCapturedStderr();
			if (!duplicate) {
				qelmc_dev_t *rec = h->devs[h->ndevs - 1];
				EXPECT_GT(rec->id, last_id) << "ids are never reused";
				last_id = rec->id;
				model.added(path, rec);
			}
			break;
		}
		case Op::remove:
			EXPECT_EQ(apply("-:dev=" + path), 1);
			model.removed(path);
			break;
		case Op::free_oldest:
		case Op::free_newest: {
			auto removed = model.removed_of(path);
			qelmc_dev_t *rec = removed.empty() ? model.by_path(path)
			    : step.op == Op::free_oldest ? removed.front() : removed.back();
			qelmc_free_dev(h, rec);  // a live record is left alone
			model.freed(rec);
			break;
		}
		}
		check();
	}

	void check()
	{
		ASSERT_EQ(h->ndevs, model.entries.size());
		qelmc_dev_t **list = nullptr;
		ASSERT_EQ(qelmc_get_devlist(h, &list), int32_t(model.entries.size()));
		for (size_t i = 0; i < model.entries.size(); i++) {
			const ListModel::Entry &e = model.entries[i];
			ASSERT_EQ(list[i], e.rec) << "arrival order at " << i;
			EXPECT_EQ(e.rec->removed, e.removed) << e.path;
			EXPECT_EQ(qelmc_dev_from_id(h, e.rec->id), e.rec);
		}
		for (const std::string &path : paths)
			EXPECT_EQ(dev(path.c_str()), model.by_path(path)) << path;
		EXPECT_EQ(qelmc_dev_from_id(h, last_id + 1), nullptr);
	}

	ListModel model;
	std::vector<std::string> paths;  // every path a step has named
	int32_t last_id = 0;
};

TEST_F(DevicesTest, AddedDeviceGetsDefaultsAndTheMountableBit)
{
	ASSERT_EQ(apply("+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount"), 1);
	qelmc_dev_t *d = dev("/dev/da0");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->type, 2);
	EXPECT_EQ(d->cmds, 0x13);
	EXPECT_STREQ(d->volid, "/dev/da0");
	EXPECT_FALSE(d->mounted);
	EXPECT_EQ(d->mntpt, nullptr);
	EXPECT_EQ(d->fsname, nullptr);

	ASSERT_EQ(apply("+:dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/home:volid=home:cmds=mount,bogus,eject"), 1);
	d = dev("/dev/ada0p2");
	EXPECT_TRUE(d->mounted);
	EXPECT_STREQ(d->mntpt, "/home");
	EXPECT_STREQ(d->fsname, "ufs");
	EXPECT_EQ(d->cmds, 0x15);
}

TEST_F(DevicesTest, DiscLabelsAndTheDiscBit)
{
	struct Case {
		const char *line;
		const char *volid;
		bool disc;
	} cases[] = {
		{"+:dev=/dev/cd0:type=AUDIOCD:volid=Mine", "Audio CD", true},
		{"+:dev=/dev/cd1:type=DVD:volid=MOVIE", "MOVIE", true},
		{"+:dev=/dev/cd2:type=DVD", "DVD", true},
		{"+:dev=/dev/cd3:type=VCD", "VCD", true},
		{"+:dev=/dev/cd4:type=SVCD", "SVCD", true},
		{"+:dev=/dev/cd5:type=RAWCD", "/dev/cd5", false},
		{"+:dev=/dev/cd6:type=DATACD:volid=DATA", "DATA", false},
		{"+:dev=/dev/fd0:type=FLOPPY", "/dev/fd0", false},
	};
	for (const Case &k : cases) {
		ASSERT_EQ(apply(k.line), 1) << k.line;
		qelmc_dev_t *d = h->devs[h->ndevs - 1];
		EXPECT_STREQ(d->volid, k.volid) << k.line;
		EXPECT_EQ((d->cmds & QELMC_CMD_DISC) != 0, k.disc) << k.line;
	}
}

TEST_F(DevicesTest, RemovedDeviceCanComeBackAsANewRecord)
{
	ASSERT_EQ(apply("+:dev=/dev/da0"), 1);
	qelmc_dev_t *old = dev("/dev/da0");
	int old_id = old->id;

	h->errmsg[0] = '\0';
	EXPECT_EQ(apply("+:dev=/dev/da0"), -1);  // still there: refused
	EXPECT_STREQ(h->errmsg, "add_device(): ");
	EXPECT_EQ(h->ndevs, 1u);

	EXPECT_EQ(apply("-:dev=/dev/da0"), 1);
	EXPECT_TRUE(old->removed);
	EXPECT_EQ(dev("/dev/da0"), old);  // only known as removed
	ASSERT_EQ(apply("+:dev=/dev/da0"), 1);
	qelmc_dev_t *fresh = dev("/dev/da0");
	EXPECT_NE(fresh, old);
	EXPECT_EQ(fresh->id, old_id + 1);
	EXPECT_EQ(qelmc_dev_from_id(h, old_id), old);
}

TEST_F(DevicesTest, MountUnmountSpeedAndUnknownDevices)
{
	apply("+:dev=/dev/cd0:type=DATACD");
	qelmc_dev_t *d = dev("/dev/cd0");
	EXPECT_EQ(apply("M:dev=/dev/cd0:mntpt=/media/a"), 1);
	EXPECT_TRUE(d->mounted);
	EXPECT_EQ(apply("U:dev=/dev/cd0"), 1);
	EXPECT_FALSE(d->mounted);
	EXPECT_STREQ(d->mntpt, "/media/a");  // unmount keeps the old mount point
	EXPECT_EQ(apply("M:dev=/dev/cd0:mntpt=/media/b"), 1);
	EXPECT_STREQ(d->mntpt, "/media/b");
	EXPECT_EQ(apply("V:dev=/dev/cd0:speed=8"), 1);
	EXPECT_EQ(d->speed, 8);
	EXPECT_EQ(apply("V:dev=/dev/cd0"), 1);
	EXPECT_EQ(d->speed, 0);

	EXPECT_EQ(apply("M:dev=/dev/cd0"), -1);
	EXPECT_EQ(h->errcode, 269u);
	EXPECT_STREQ(h->errmsg, "Error: mntpt == NULL");
	EXPECT_STREQ(d->mntpt, "/media/b");

	h->errcode = 0;
	EXPECT_NE(apply_warned("M:dev=/dev/nope:mntpt=/x", -1).find("Unknown device /dev/nope\n"), std::string::npos);
	EXPECT_NE(apply_warned("U", -1).find("Unknown device (null)\n"), std::string::npos);
	EXPECT_NE(apply_warned("dev=/dev/cd0", -1).find("Invalid event received.\n"), std::string::npos);
	EXPECT_NE(apply_warned("X:dev=/dev/cd0", -1).find("Invalid event received.\n"), std::string::npos);
	EXPECT_EQ(h->errcode, 0u);  // warnings only
	EXPECT_EQ(apply("-:dev=/dev/nope"), 1);
	EXPECT_EQ(apply("-"), 1);
	EXPECT_EQ(apply("S:dev=/dev/cd0"), 1);
	EXPECT_EQ(apply("="), 0);
	EXPECT_EQ(apply("O"), 0);  // no command pending: ignored
	EXPECT_EQ(apply("E:code=257"), 0);
}

TEST_F(DevicesTest, DeviceWithoutANameIsIgnored)
{
	EXPECT_NE(apply_warned("+:type=HDD", 0).find("without a name"), std::string::npos);
	EXPECT_EQ(h->ndevs, 0u);
}

TEST_F(DevicesTest, IterationRunsNewestFirstAndSkipsRemoved)
{
	apply("+:dev=/dev/r1");
	apply("+:dev=/dev/r2");
	apply("+:dev=/dev/r3");
	apply("-:dev=/dev/r3");

	int32_t pos = 0;
	EXPECT_STREQ(qelmc_next_dev(h, &pos, false)->dev, "/dev/r2");
	EXPECT_EQ(pos, 2);
	EXPECT_STREQ(qelmc_next_dev(h, &pos, false)->dev, "/dev/r1");
	EXPECT_EQ(pos, 3);
	EXPECT_EQ(qelmc_next_dev(h, &pos, false), nullptr);

	std::vector<std::string> all;
	pos = 0;
	while (qelmc_dev_t *d = qelmc_next_dev(h, &pos, true))
		all.push_back(d->dev);
	EXPECT_EQ(all, (std::vector<std::string>{"/dev/r3", "/dev/r2", "/dev/r1"}));
	pos = -1;
	EXPECT_EQ(qelmc_next_dev(h, &pos, true), nullptr);

	qelmc_dev_t **list;
	EXPECT_EQ(qelmc_get_devlist(h, &list), 3);
	EXPECT_EQ(list, h->devs);
}

TEST_F(DevicesTest, FreeDevDeletesExactlyTheRemovedRecordGiven)
{
	apply("+:dev=/dev/da0");
	qelmc_dev_t *first = dev("/dev/da0");
	apply("-:dev=/dev/da0");
	apply("+:dev=/dev/da0");
	qelmc_dev_t *second = dev("/dev/da0");
	apply("-:dev=/dev/da0");
	apply("+:dev=/dev/other");
	qelmc_dev_t *other = dev("/dev/other");

	qelmc_free_dev(h, other);  // not removed: kept
	qelmc_free_dev(h, nullptr);
	EXPECT_EQ(h->ndevs, 3u);
	qelmc_free_dev(h, first);
	ASSERT_EQ(h->ndevs, 2u);
	EXPECT_EQ(h->devs[0], second);
	EXPECT_EQ(h->devs[1], other);
}

// A long session of devices that come and go, dozens present at a time,
// each mounted and freed once removed, holds no more memory at its end
// than after its first rounds, though one device stays all along.
TEST_F(DevicesTest, DevicesThatComeAndGoGiveTheirMemoryBack)
{
	constexpr int kPresent = 50;
	ASSERT_EQ(apply("+:dev=/dev/stays:volid=here"), 1);
	auto path = [](int i) { return "/dev/da" + std::to_string(i); };
	auto come = [&](int i) {
		ASSERT_EQ(apply("+:dev=" + path(i) + ":volid=" + std::string(size_t(i % 300), 'L') +
		    ":mntpt=/media/first"), 1);
		ASSERT_EQ(apply("M:dev=" + path(i) + ":mntpt=/media/" + std::to_string(i)), 1);
	};
	auto go = [&](int i) {
		ASSERT_EQ(apply("-:dev=" + path(i)), 1);
		qelmc_free_dev(h, dev(path(i).c_str()));
	};
	for (int i = 0; i < 1000; i++) {
		come(i);
		if (i >= kPresent)
			go(i - kPresent);
	}
	long held = allocations_held();
	for (int i = 1000; i < 20000; i++) {
		come(i);
		go(i - kPresent);
	}
	// Which devices share their blocks varies: each may hold one of its own.
	EXPECT_LE(allocations_held(), held + kPresent);
	EXPECT_EQ(h->ndevs, 1u + kPresent);
	EXPECT_STREQ(dev("/dev/stays")->volid, "here");
}

TEST_F(DevicesTest, IdsAreSharedByAllHandles)
{
	apply("+:dev=/dev/da0");
	qelmc_t *second = qelmc_alloc_handle();
	ASSERT_EQ(process_event(second, "+:dev=/dev/da0"), 1);
	EXPECT_EQ(second->devs[0]->id, dev("/dev/da0")->id + 1);
	qelmc_free_handle(second);
}

// Handles that threads use at the same time: each handle's ids still grow
// with its list, so every record is found by its id, and no id is given
// twice.
TEST_F(DevicesTest, IdsStayInOrderWhenThreadsAddToTheirOwnHandles)
{
	constexpr int kThreads = 4, kDevices = 5000;
	std::vector<qelmc_t *> handles;
	for (int t = 0; t < kThreads; t++)
		handles.push_back(qelmc_alloc_handle());
	std::vector<std::thread> threads;
	for (qelmc_t *each : handles) {
		threads.emplace_back([each] {
			for (int i = 0; i < kDevices; i++) {
				std::string line = "+:dev=/dev/da" + std::to_string(i);
				process_event(each, line.c_str());
			}
		});
	}
	for (auto &thread : threads)
		thread.join();
	std::set<int32_t> ids;
	for (qelmc_t *each : handles) {
		ASSERT_EQ(each->ndevs, uint64_t(kDevices));
		for (uint64_t i = 0; i < each->ndevs; i++) {
			qelmc_dev_t *d = each->devs[i];
			if (i > 0) {
				EXPECT_LT(each->devs[i - 1]->id, d->id);
			}
			EXPECT_EQ(qelmc_dev_from_id(each, d->id), d);
			ids.insert(d->id);
		}
		qelmc_free_handle(each);
	}
	EXPECT_EQ(ids.size(), size_t(kThreads * kDevices));
}

TEST_F(DevicesTest, GreetingOutOfMemoryGivesTheWholeChain)
{
	Connection c;
	c.peer.say("+:dev=/dev/da0\n=\n");
	{
		AllocFailureScope fail(Alloc::malloc, 2);  // the first is the input buffer
		EXPECT_EQ(read_device_list(c.h), -1);
	}
	EXPECT_EQ(c.h->errcode, 0xC00u);
	EXPECT_EQ(std::string(c.h->errmsg),
	    std::string("Error: parse_event(): add_device(): malloc(): ") + strerror(ENOMEM));
	EXPECT_EQ(c.h->ndevs, 0u);
}

TEST_F(DevicesTest, OutOfMemoryWhileAddingAddsNothing)
{
	struct Case {
		Alloc kind;
		const char *call;
	} cases[] = {
		{Alloc::realloc, "realloc()"},
		{Alloc::malloc, "malloc()"},
	};
	// The parse buffer exists already, so the first realloc is the list's.
	apply("S:dev=/dev/" + std::string(100, 'x'));
	for (const Case &k : cases) {
		{
			AllocFailureScope fail(k.kind);
			EXPECT_EQ(apply("+:dev=/dev/da0:volid=x:fs=ufs"), -1);
		}
		std::string expect = std::string("Error: add_device(): ") + k.call + ": " + strerror(ENOMEM);
		EXPECT_EQ(h->errmsg, expect);
		EXPECT_EQ(h->errcode, 0xC00u);
		EXPECT_EQ(h->ndevs, 0u);
	}
	apply("+:dev=/dev/da0");
	{
		AllocFailureScope fail(Alloc::strdup);
		EXPECT_EQ(apply("M:dev=/dev/da0:mntpt=/m"), -1);
	}
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: strdup(): ") + strerror(ENOMEM));
}

TEST_F(DevicesTest, LookupFollowsTheRulesThroughAddsRemovalsReaddsAndFrees)
{
	const Step steps[] = {
		{Op::add, "/dev/da0"},        {Op::add, "/dev/da1"},
		{Op::add, "/dev/da0"},        // duplicate of a live record: refused
		{Op::remove, "/dev/da0"},     {Op::remove, "/dev/da0"},  // nothing live
		{Op::add, "/dev/da0"},        // live again, over a removed record
		{Op::remove, "/dev/da0"},     {Op::add, "/dev/da0"},
		{Op::free_newest, "/dev/da0"},  // the newer removed record goes
		{Op::free_oldest, "/dev/da0"},  // the older one too
		{Op::free_oldest, "/dev/da0"},  // only a live record left: stays
		{Op::remove, "/dev/nope"},    {Op::remove, "/dev/da1"},
		{Op::free_oldest, "/dev/da1"},  {Op::add, "/dev/da1"},
		{Op::remove, "/dev/da0"},     {Op::add, "/dev/da0"}, {Op::remove, "/dev/da0"},
		{Op::add, "/dev/da0"},        {Op::free_oldest, "/dev/da0"},
	};
	for (const Step &step : steps) {
		SCOPED_TRACE(std::string(step.path) + " op " + std::to_string(int(step.op)));
		play(step);
		if (HasFatalFailure())
			return;
	}
}

// Many paths, so the index grows and paths share probe runs, in a long
// mixed sequence that is the same at every run.
TEST_F(DevicesTest, LookupFollowsTheRulesThroughALongMixedSequence)
{
	std::vector<std::string> names;
	for (int i = 0; i < 60; i++)
		names.push_back("/dev/da" + std::to_string(i));
	uint32_t seed = 12345;
	auto next = [&](uint32_t n) {
		seed = seed * 1103515245u + 12345u;
		return (seed >> 16) % n;
	};
	const Op ops[] = {Op::add, Op::add, Op::remove, Op::free_oldest, Op::free_newest};
	for (int i = 0; i < 3000; i++) {
		Step step{ops[next(5)], names[next(60)].c_str()};
		SCOPED_TRACE("step " + std::to_string(i));
		play(step);
		if (HasFatalFailure())
			return;
	}
}

}  // namespace
