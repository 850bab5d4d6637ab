// The simulator over a real socket: greeting, commands, replies and the
// events other clients see.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sim_harness.h"

using namespace simtest;

namespace {

// A small device set whose every line a test can predict.
constexpr const char *small_scenario =
	"# test devices\n"
	"device dev=/dev/da0:type=USBDISK:volid=STICK:fs=msdosfs:mediasize=1000000:used=250000\n"
	"device dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:busy\n"
	"device dev=/dev/da1:type=USBDISK:volid=BACKUP:busy:mntpt=backup\n"
	"device dev=/dev/cd0:type=DATACD:volid=DISC:fs=cd9660\n"
	"device dev=/dev/cd1:type=AUDIOCD\n";

// Falls back to the path as given when realpath fails, for example when it does not exist;
// expected mount points are built from the resolved directory so they compare equal to the paths
// the simulator reports.
std::string resolved(const std::string &path)
{
	char buffer[PATH_MAX];
	return realpath(path.c_str(), buffer) ? buffer : path;
}

// stat follows symbolic links, so a link to a directory counts as one; a missing path gives false.
bool is_directory(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The key is matched only when a colon precedes it, so in
// "+:dev=/dev/da0:type=USBDISK:volid=STICK" the key "type" finds ":type=", skips its 6 characters
// and takes up to the next colon, "USBDISK". For the last field find returns npos, and npos - at
// lets substr run to the end. A missing key and an empty value both give "".
std::string value_of(const std::string &line, const std::string &key)
{
	size_t at = line.find(":" + key + "=");
	if (at == std::string::npos)
		return "";
	at += key.size() + 2;
	return line.substr(at, line.find(':', at) - at);
}

// Most tests talk to a simulator on the small device set, started when the
// test first asks for it; tests of other device sets start their own.
class SimProtocolTest : public ::testing::Test {
protected:
	// Started lazily, so tests that start their own simulator never start this one; media_ is
	// resolved once, right after it starts.
	running_sim &sim()
	{
		if (!sim_) {
			sim_ = std::make_unique<running_sim>(sim_setup{small_scenario, {}});
			media_ = resolved(sim_->mount_dir());
		}
		return *sim_;
	}
	// Where the simulator makes its mount points, resolved.
	const std::string &media()
	{
		// Called only for its effect: media_ is set as the simulator starts.
		sim();
		return media_;
	}

	// A client that has read its greeting, so what comes next is news.
	std::unique_ptr<sim_client> greeted_client()
	{
		// Once the "=" end mark is read, every later line is a reply or an event.
		auto c = std::make_unique<sim_client>(sim().socket_path());
		EXPECT_EQ(c->read_greeting().back(), "=");
		return c;
	}

private:
	// Null until sim() is first called; the simulator goes with the fixture at the end of each
	// test.
	std::unique_ptr<running_sim> sim_;
	std::string media_;
};

// The greeting leaves out used, mediasize and busy, turns the relative mntpt=backup into a path
// under the mount-point directory, and derives cmds from the type: HDD lacks eject, the CD types
// add speed, AUDIOCD has only eject and speed.
TEST_F(SimProtocolTest, GreetingListsTheScenarioDevicesThenTheEndMark)
{
	sim_client c(sim().socket_path());
	std::vector<std::string> expected{
		"+:dev=/dev/da0:type=USBDISK:volid=STICK:fs=msdosfs:cmds=mount,unmount,eject,size",
		"+:dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:cmds=mount,unmount,size",
		"+:dev=/dev/da1:type=USBDISK:volid=BACKUP:mntpt=" + media() + "/backup:cmds=mount,unmount,eject,size",
		"+:dev=/dev/cd0:type=DATACD:volid=DISC:fs=cd9660:cmds=mount,unmount,eject,size,speed",
		"+:dev=/dev/cd1:type=AUDIOCD:cmds=eject,speed",
		"=",
	};
	EXPECT_EQ(c.read_greeting(), expected);
	// The relative mount point exists as a directory from startup on.
	EXPECT_TRUE(is_directory(media() + "/backup")) << "a mount point clients can resolve";
}

TEST_F(SimProtocolTest, GreetingOfTheBuiltInSetCoversEveryTypeLabelsFileSystemsAndAMountedDevice)
{
	running_sim builtin;
	sim_client c(builtin.socket_path());
	std::set<std::string> types;
	int labelled = 0, with_fs = 0, mounted = 0;
	for (const auto &line : c.read_greeting()) {
		if (line == "=")
			break;
		// ASSERT stops the test at the first malformed line, before value_of is asked for fields
		// of it.
		ASSERT_EQ(line.substr(0, 7), "+:dev=/") << line;
		types.insert(value_of(line, "type"));
		// The bool adds 0 or 1.
		labelled += !value_of(line, "volid").empty();
		with_fs += !value_of(line, "fs").empty();
		std::string mntpt = value_of(line, "mntpt");
		if (!mntpt.empty()) {
			mounted++;
			EXPECT_TRUE(is_directory(mntpt)) << line;
		}
	}
	// Compared for equality, so a type added to the built-in set must be added here too.
	std::set<std::string> all{"HDD", "USBDISK", "DATACD", "AUDIOCD", "RAWCD", "DVD",
	                          "VCD", "SVCD", "FLOPPY", "MMC", "MTP", "PTP"};
	EXPECT_EQ(types, all);
	EXPECT_GT(labelled, 0);
	EXPECT_GT(with_fs, 0);
	EXPECT_GT(mounted, 0);
}

// A greeting larger than the socket takes at once goes out in many pieces,
// and a reply asked for meanwhile waits behind it: every line arrives once
// and in order. It stays below the limit of output pending for a client.
TEST_F(SimProtocolTest, ALongGreetingArrivesWholeWithAReplyAskedMeanwhileAfterIt)
{
	// Each line is roughly 70 bytes, so the greeting is about 560 KB.
	constexpr int devices = 8000;
	std::string scenario;
	for (int i = 0; i < devices; i++)
		scenario += "device dev=/dev/da" + std::to_string(i) + ":type=USBDISK:volid=Disk\n";
	running_sim big{{scenario, {}}};
	sim_client c(big.socket_path());
	// Sent before anything is read, so the request arrives while most of the greeting is still
	// pending.
	c.send("size /dev/da0\n");
	std::vector<std::string> greeting = c.read_greeting();
	// The extra line is the "=" end mark; on a short greeting the message shows the last line that
	// arrived.
	ASSERT_EQ(greeting.size(), size_t(devices) + 1) << greeting.back();
	for (int i = 0; i < devices; i++)
		ASSERT_EQ(greeting[size_t(i)], "+:dev=/dev/da" + std::to_string(i) +
		    ":type=USBDISK:volid=Disk:cmds=mount,unmount,eject,size");
	EXPECT_EQ(greeting.back(), "=");
	// The 28 characters are the reply up to the colon after the device; this scenario gives no
	// sizes, so the rest is not predicted.
	EXPECT_EQ(c.read_line().substr(0, 28), "O:command=size:dev=/dev/da0:");
}

TEST_F(SimProtocolTest, RefusalModeGreetsWithThePermissionErrorAndCloses)
{
	running_sim refusing{{"", {"-r"}}};
	sim_client c(refusing.socket_path());
	// The refusal takes the place of the greeting: no device lines and no end mark come first.
	EXPECT_EQ(c.read_line(), "E:code=258");
	EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(SimProtocolTest, MountAndUnmountAnswerTheSenderAndTellTheOthers)
{
	auto a = greeted_client();
	auto b = greeted_client();
	// The mount point is named after the volume label.
	std::string mntpt = media() + "/STICK";

	EXPECT_EQ(a->request("mount /dev/da0"), "O:command=mount:dev=/dev/da0:mntpt=" + mntpt);
	EXPECT_TRUE(is_directory(mntpt));
	// Only the other client gets the event.
	EXPECT_EQ(b->read_line(), "M:dev=/dev/da0:mntpt=" + mntpt);

	// The sender's next line is the next reply: it got no "M" of its own.
	EXPECT_EQ(a->request("unmount /dev/da0"), "O:command=unmount:dev=/dev/da0");
	EXPECT_EQ(b->read_line(), "U:dev=/dev/da0");
	EXPECT_FALSE(is_directory(mntpt)) << "the simulator takes its mount point away again";
}

TEST_F(SimProtocolTest, TwoDevicesWithTheSameLabelGetDifferentMountPoints)
{
	auto a = greeted_client();
	// The already greeted client learns of the new device as a "+" line; the second STICK then
	// gets the suffix "-1".
	EXPECT_EQ(sim().control({"add", "dev=/dev/da2:type=USBDISK:volid=STICK"}).status, 0);
	EXPECT_EQ(a->read_line(), "+:dev=/dev/da2:type=USBDISK:volid=STICK:cmds=mount,unmount,eject,size");
	EXPECT_EQ(a->request("mount /dev/da0"), "O:command=mount:dev=/dev/da0:mntpt=" + media() + "/STICK");
	EXPECT_EQ(a->request("mount /dev/da2"), "O:command=mount:dev=/dev/da2:mntpt=" + media() + "/STICK-1");
}

struct refusal_case {
	std::string command;
	std::string reply;
};

// Each command goes down the same connection in this order; the state a
// row leaves behind is the one the next row meets.
TEST_F(SimProtocolTest, RefusalsCarryTheirCodes)
{
	auto c = greeted_client();
	// ada0p2 is already mounted at /, da0 is not mounted and da1 is busy. The reply names the
	// device only where exactly one device argument was parsed. The mdattach code is the errno of
	// the missing file, so it is built from ENOENT. The forced unmount of the busy da1 comes last,
	// because it changes the state the other rows rely on.
	std::vector<refusal_case> cases{
		{"mount /dev/ada0p2", "E:code=257:command=mount:dev=/dev/ada0p2"},
		{"unmount /dev/da0", "E:code=259:command=unmount:dev=/dev/da0"},
		{"unmount /dev/da1", "E:code=260:command=unmount:dev=/dev/da1"},
		{"eject /dev/da1", "E:code=260:command=eject:dev=/dev/da1"},
		{"mount /dev/da9", "E:code=261:command=mount:dev=/dev/da9"},
		{"size /dev/da9", "E:code=261:command=size:dev=/dev/da9"},
		{"mount /dev/da9:type=HDD", "E:code=261:command=mount"},
		{"eject /dev/ada0p2", "E:code=263:command=eject:dev=/dev/ada0p2"},
		{"format /dev/da0", "E:code=264:command=format"},
		{"unmount -x /dev/da0", "E:code=265:command=unmount"},
		{"mount", "E:code=266:command=mount"},
		{"mount /dev/da0 /dev/cd0", "E:code=266:command=mount"},
		{"speed /dev/cd0", "E:code=266:command=speed"},
		{"mdattach /no/quotes.img", "E:code=266:command=mdattach"},
		{"quit now", "E:code=266:command=quit"},
		{"", "E:code=266"},
		{"mount /dev/cd1", "E:code=271:command=mount:dev=/dev/cd1"},
		{"size /dev/cd1", "E:code=271:command=size:dev=/dev/cd1"},
		{"speed /dev/cd0 fast", "E:code=271:command=speed:dev=/dev/cd0"},
		{"speed /dev/cd0 300", "E:code=271:command=speed:dev=/dev/cd0"},
		{"mdattach \"/nonexistent/disk.img\"", "E:code=" + std::to_string(ENOENT) + ":command=mdattach"},
		{"unmount -f /dev/da1", "O:command=unmount:dev=/dev/da1"},
	};
	for (const auto &row : cases) {
		SCOPED_TRACE(row.command);
		// request sends one line and reads exactly one reply line.
		EXPECT_EQ(c->request(row.command), row.reply);
	}
}

TEST_F(SimProtocolTest, GarbageAndOverlongLinesAreRefusedAndTheConnectionGoesOn)
{
	auto c = greeted_client();
	// Control bytes inside a line are refused with a code of their own.
	EXPECT_EQ(c->request(std::string("mount\x01\x02 /dev/da0")), "E:code=273");
	// The explicit length 19 keeps the NUL and "junk" in the string; built from the literal alone
	// it would stop at the NUL.
	EXPECT_EQ(c->request(std::string("mount /dev/da0\0junk", 19)), "E:code=273");
	// Far longer than any command; refused with the overlong code, not treated as an unknown
	// command.
	EXPECT_EQ(c->request(std::string(100000, 'x')), "E:code=272");

	// An overlong line that trickles in is refused once, and its tail is
	// not taken for a command of its own.
	c->send(std::string(3000, 'a'));
	// 9000 bytes in three writes with no newline until the last.
	c->send(std::string(3000, 'b'));
	c->send(std::string(3000, 'c') + "\nsize /dev/da0\n");
	EXPECT_EQ(c->read_line(), "E:code=272");
	EXPECT_EQ(c->read_line(), "O:command=size:dev=/dev/da0:mediasize=1000000:used=250000:free=750000");
	// The trailing carriage return is dropped: the mount succeeds and the reply carries none.
	EXPECT_EQ(c->request("mount /dev/da0\r"), "O:command=mount:dev=/dev/da0:mntpt=" + media() + "/STICK");
}

TEST_F(SimProtocolTest, PipelinedCommandsAreAnsweredInOrder)
{
	auto c = greeted_client();
	// One write holding five commands; the second unmount meets the state the first left, hence
	// 259.
	c->send("size /dev/da0\nmount /dev/da0\nbogus\nunmount /dev/da0\nunmount /dev/da0\n");
	EXPECT_EQ(c->read_line(), "O:command=size:dev=/dev/da0:mediasize=1000000:used=250000:free=750000");
	EXPECT_EQ(c->read_line(), "O:command=mount:dev=/dev/da0:mntpt=" + media() + "/STICK");
	EXPECT_EQ(c->read_line(), "E:code=264:command=bogus");
	EXPECT_EQ(c->read_line(), "O:command=unmount:dev=/dev/da0");
	EXPECT_EQ(c->read_line(), "E:code=259:command=unmount:dev=/dev/da0");
}

TEST_F(SimProtocolTest, EveryBuiltInDeviceAnswersWithConsistentSizes)
{
	running_sim builtin;
	sim_client c(builtin.socket_path());
	std::vector<std::string> devices;
	// Only devices whose cmds include size: AUDIOCD, for one, offers none.
	for (const auto &line : c.read_greeting())
		if (line != "=" && value_of(line, "cmds").find("size") != std::string::npos)
			devices.push_back(value_of(line, "dev"));
	ASSERT_FALSE(devices.empty());
	for (const auto &dev : devices) {
		std::string reply = c.request("size " + dev);
		SCOPED_TRACE(reply);
		ASSERT_EQ(reply.substr(0, 2), "O:");
		// atoll of a missing field gives 0, which then fails the size or the sum check.
		long long size = std::atoll(value_of(reply, "mediasize").c_str());
		long long used = std::atoll(value_of(reply, "used").c_str());
		long long free = std::atoll(value_of(reply, "free").c_str());
		EXPECT_GT(size, 0);
		EXPECT_GE(used, 0);
		EXPECT_GE(free, 0);
		EXPECT_EQ(used + free, size);
	}
}

TEST_F(SimProtocolTest, EjectUnmountsAndRemovesTheDeviceForEveryone)
{
	auto a = greeted_client();
	auto b = greeted_client();
	// ASSERT, since the eject steps below expect a mounted device.
	ASSERT_EQ(a->request("mount /dev/cd0"), "O:command=mount:dev=/dev/cd0:mntpt=" + media() + "/DISC");
	EXPECT_EQ(b->read_line(), "M:dev=/dev/cd0:mntpt=" + media() + "/DISC");

	EXPECT_EQ(a->request("eject /dev/cd0"), "O:command=eject:dev=/dev/cd0");
	// Unlike mount, the sender gets the events too, unmount before removal.
	for (auto *c : {a.get(), b.get()}) {
		EXPECT_EQ(c->read_line(), "U:dev=/dev/cd0");
		EXPECT_EQ(c->read_line(), "-:dev=/dev/cd0");
	}
	// Once ejected, the device is unknown.
	EXPECT_EQ(a->request("mount /dev/cd0"), "E:code=261:command=mount:dev=/dev/cd0");
}

TEST_F(SimProtocolTest, SpeedIsAnnouncedToEveryClientAndKept)
{
	auto a = greeted_client();
	auto b = greeted_client();
	EXPECT_EQ(a->request("speed /dev/cd0 8"), "O:command=speed:dev=/dev/cd0");
	// The sender's event comes after its reply.
	EXPECT_EQ(a->read_line(), "V:dev=/dev/cd0:speed=8");
	EXPECT_EQ(b->read_line(), "V:dev=/dev/cd0:speed=8");
	sim_client late(sim().socket_path());
	// Index 3 is cd0, the fourth scenario device; a client connecting later sees the kept speed in
	// the greeting.
	EXPECT_EQ(late.read_greeting()[3],
	          "+:dev=/dev/cd0:type=DATACD:volid=DISC:fs=cd9660:cmds=mount,unmount,eject,size,speed:speed=8");
}

TEST_F(SimProtocolTest, QuitIsAnsweredThenTheConnectionCloses)
{
	auto c = greeted_client();
	EXPECT_EQ(c->request("quit"), "O:command=quit");
	EXPECT_TRUE(c->closed_by_peer());
}

TEST_F(SimProtocolTest, MdattachTurnsRegularFilesIntoMemoryDisksAndRefusesDirectories)
{
	// Files lie in the simulator's own directory; calling sim() here also starts it.
	std::string image = sim().dir() + "/disk.img";
	std::string iso = sim().dir() + "/Install CD.iso";
	std::ofstream(image) << std::string(4096, '\0');
	std::ofstream(iso) << std::string(2048, '\0');
	auto a = greeted_client();
	auto b = greeted_client();

	// Quoting allows spaces in the path; md units are numbered from 0. The label is the file name
	// without its extension.
	EXPECT_EQ(a->request("mdattach \"" + image + "\""), "O:command=mdattach:dev=/dev/md0");
	std::string added = "+:dev=/dev/md0:type=HDD:volid=disk:cmds=mount,unmount,size";
	EXPECT_EQ(a->read_line(), added);
	EXPECT_EQ(b->read_line(), added);
	EXPECT_EQ(a->request("size /dev/md0"), "O:command=size:dev=/dev/md0:mediasize=4096:used=1536:free=2560");

	EXPECT_EQ(a->request("mdattach \"" + iso + "\""), "O:command=mdattach:dev=/dev/md1");
	// A .iso file becomes a DATACD with cd9660, and its label keeps the space.
	EXPECT_EQ(a->read_line(), "+:dev=/dev/md1:type=DATACD:volid=Install CD:fs=cd9660:cmds=mount,unmount,size");

	// A directory is refused with its own code.
	EXPECT_EQ(a->request("mdattach \"" + sim().dir() + "\""), "E:code=275:command=mdattach");
	// The mount point follows the label derived from the file name.
	EXPECT_EQ(a->request("mount /dev/md0"), "O:command=mount:dev=/dev/md0:mntpt=" + media() + "/disk");
}

} // namespace
