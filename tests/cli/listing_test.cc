// -l lists what the daemon announced, newest first, one line per device.
#include <algorithm>

#include "tool_test.h"

namespace {

using namespace std::chrono_literals;

// One device of each type, in the order the daemon announces them, with
// labels, file systems and mount points present or missing.
const std::vector<std::string> kGreeting = {
	"+:dev=/dev/ada0p2:type=HDD:volid=system:fs=ufs:mntpt=/:cmds=unmount",
	"+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount,eject",
	"+:mntpt=/media/da1:dev=/dev/da1s1:type=USBDISK:fs=msdosfs:volid=STICK",
	"+:dev=/dev/cd0:type=DATACD:volid=PHOTOS_2019:fs=cd9660:cmds=mount,eject",
	"+:dev=/dev/cd1:type=AUDIOCD:volid=ignored:cmds=eject",
	"+:dev=/dev/cd2:type=RAWCD",
	"+:dev=/dev/cd3:type=DVD:cmds=mount,eject,speed",
	"+:dev=/dev/cd4:type=VCD",
	"+:dev=/dev/cd5:type=SVCD:volid=HOLIDAY",
	"+:dev=/dev/fd0:type=FLOPPY:fs=msdosfs:mntpt=/media/floppy",
	"+:dev=/dev/mmcsd0s1:type=MMC:volid=CAMERA:fs=msdosfs",
	"+:dev=/dev/ugen0.3:type=MTP:volid=Phone",
	"+:dev=/dev/ugen1.2:type=PTP",
	"+:dev=/dev/cd9:type=cdrom",
};

// The expected output is kGreeting reversed. Each line shows dev, volid, fsname, mntpt and type in
// that order, with the type lower-cased and cmds left out. Where volid is missing, the line shows
// the dev path, or the type name for DVD and VCD. AUDIOCD always shows "Audio CD". RAWCD, FLOPPY
// and the unknown "cdrom" show an empty type.
const std::string kListing =
	"dev=/dev/cd9:volid=/dev/cd9:type=\n"
	"dev=/dev/ugen1.2:volid=/dev/ugen1.2:type=ptp\n"
	"dev=/dev/ugen0.3:volid=Phone:type=mtp\n"
	"dev=/dev/mmcsd0s1:volid=CAMERA:fsname=msdosfs:type=mmc\n"
	"dev=/dev/fd0:volid=/dev/fd0:fsname=msdosfs:mntpt=/media/floppy:type=\n"
	"dev=/dev/cd5:volid=HOLIDAY:type=svcd\n"
	"dev=/dev/cd4:volid=VCD:type=vcd\n"
	"dev=/dev/cd3:volid=DVD:type=dvd\n"
	"dev=/dev/cd2:volid=/dev/cd2:type=\n"
	"dev=/dev/cd1:volid=Audio CD:type=audiocd\n"
	"dev=/dev/cd0:volid=PHOTOS_2019:fsname=cd9660:type=datacd\n"
	"dev=/dev/da1s1:volid=STICK:fsname=msdosfs:mntpt=/media/da1:type=usbdisk\n"
	"dev=/dev/da0:volid=/dev/da0:type=usbdisk\n"
	"dev=/dev/ada0p2:volid=system:fsname=ufs:mntpt=/:type=hdd\n";

// Adds nothing to ToolTest; daemon and run() come from there.
class ListingTest : public ToolTest {};

TEST_F(ListingTest, ListsEveryDeviceNewestFirst)
{
	// One connection and nothing received: a listing only reads the greeting.
	daemon.greet(kGreeting);
	daemon.start();
	auto r = run({"-l"});
	EXPECT_EQ(r.out, kListing);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(daemon.connections(), 1u);
	EXPECT_EQ(daemon.received(), "");  // a listing sends no command
}

TEST_F(ListingTest, ListsNothingForNoDevices)
{
	// An empty greeting is not an error: empty output and status 0.
	daemon.greet({});
	daemon.start();
	auto r = run({"-l"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

TEST_F(ListingTest, ListsAGreetingThatArrivesInPieces)
{
	// Lines are split mid-key and mid-value, with pauses between the pieces, so the tool must join
	// pieces into whole lines. The lone "=" line that follows adds no device and writes nothing to
	// stderr.
	daemon.send("+:dev=/dev/da0:ty").pause(30ms)
	    .send("pe=USBDISK:volid=ST").pause(30ms)
	    .send("ICK\n+:dev=/dev/cd0:type=DVD\n").pause(30ms)
	    .send("=").pause(30ms)
	    .send("\n");
	daemon.start();
	auto r = run({"-l"});
	// cd0 has no volid, so its type name stands in as the label.
	EXPECT_EQ(r.out, "dev=/dev/cd0:volid=DVD:type=dvd\n"
			 "dev=/dev/da0:volid=STICK:type=usbdisk\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

TEST_F(ListingTest, ListsDevicesWithLinesOfSeveralKilobytes)
{
	// Lines of more than 8000 bytes, which the expected output carries whole.
	std::string label(5000, 'L');
	std::string mntpt = "/media/" + std::string(3000, 'm');
	daemon.greet({
	    "+:dev=/dev/da0:type=USBDISK:volid=" + label,
	    "+:dev=/dev/da1:type=USBDISK:volid=" + label + "2:mntpt=" + mntpt,
	});
	daemon.start();
	auto r = run({"-l"});
	EXPECT_EQ(r.out, "dev=/dev/da1:volid=" + label + "2:mntpt=" + mntpt + ":type=usbdisk\n"
			 "dev=/dev/da0:volid=" + label + ":type=usbdisk\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// Where two long texts of lines part, for a failure message of some lines
// instead of megabytes.
std::string first_difference(const std::string &got, const std::string &want)
{
	// at ends on the first index where the texts differ, or at the end of the shorter one.
	size_t at = 0;
	while (at < got.size() && at < want.size() && got[at] == want[at])
		at++;
	// Newlines in want before at, plus one, give the 1-based line number. For got "a\nbX\n" and
	// want "a\nbc\n": at=3, so line=2.
	size_t line = std::count(want.begin(), want.begin() + long(at), '\n') + 1;
	// The search starts at at-1 so that a mismatch on a newline itself counts toward its own line,
	// not the next one. In the example, the search finds index 1, so from=2.
	size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
	from = from == std::string::npos ? 0 : from + 1;
	return "line " + std::to_string(line) + ": got \"" +
	    got.substr(from, got.find('\n', from) - from) + "\", want \"" +
	    want.substr(from, want.find('\n', from) - from) + "\"";
}

TEST_F(ListingTest, ListsTwentyThousandDevicesNewestFirst)
{
	// The greeting puts cmds before volid and fs last, while every output line puts volid before
	// fsname: the tool sets the order, not the input.
	const int kCount = 20000;
	std::vector<std::string> greeting;
	for (int n = 0; n < kCount; n++) {
		std::string name = std::to_string(n);
		greeting.push_back("+:dev=/dev/da" + name +
		    ":type=USBDISK:cmds=mount,unmount:volid=Disk " + name + ":fs=msdosfs");
	}
	std::string listing;
	for (int n = kCount - 1; n >= 0; n--) {
		std::string name = std::to_string(n);
		listing += "dev=/dev/da" + name + ":volid=Disk " + name +
		    ":fsname=msdosfs:type=usbdisk\n";
	}
	daemon.greet(greeting);
	daemon.start();
	auto r = run({"-l"});
	// EXPECT_EQ would print both texts in full, about a megabyte each. This check prints only the
	// first line that differs.
	EXPECT_TRUE(r.out == listing) << first_difference(r.out, listing);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

}  // namespace
