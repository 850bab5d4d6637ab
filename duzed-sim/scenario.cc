/*
 * Reads scenario text line by line into a start device list and a timed hot-plug schedule. Each
 * line that is neither blank nor a '#' comment is either "device FIELDS" or "after SECONDS add
 * FIELDS" or "after SECONDS remove PATH". Device fields are parsed by parse_device_fields and then
 * judged by the optional check. Start devices must have distinct paths. The schedule is stably
 * sorted by delay, and out is replaced only when every line parses.
 */
#include "scenario.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace sim {

// Goes through the same parser as a file, so its comment lines and field syntax follow the same
// rules.
static constexpr std::string_view builtin_scenario = R"(# The built-in device set of duzed-sim: a device of every type, labels,
# file systems, a busy disk mounted on / and a card mounted under the
# mount-point directory. Print it with --print-scenario to start your own.
device dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:busy
device dev=/dev/ada0p3:type=HDD:volid=DATA:fs=ufs
device dev=/dev/da0:type=USBDISK:volid=STICK:fs=msdosfs
device dev=/dev/cd0:type=DATACD:volid=FREEBSD_14:fs=cd9660
device dev=/dev/cd1:type=AUDIOCD
device dev=/dev/cd2:type=RAWCD
device dev=/dev/cd3:type=DVD:volid=HOLIDAY_2019:fs=udf
device dev=/dev/cd4:type=VCD:fs=cd9660
device dev=/dev/cd5:type=SVCD:fs=cd9660
device dev=/dev/fd0:type=FLOPPY:fs=msdosfs
device dev=/dev/mmcsd0s1:type=MMC:volid=CAMERA:fs=msdosfs:mntpt=CAMERA
device dev=/dev/ugen0.2:type=MTP:volid=Phone:fs=mtpfs
device dev=/dev/ugen0.3:type=PTP:fs=ptpfs
)";

std::string_view default_scenario_text()
{
	return builtin_scenario;
}

// Strips '\r' as well, so a file with CRLF line ends parses the same way. A line of only blanks
// yields an empty view.
static std::string_view trim(std::string_view text)
{
	size_t begin = text.find_first_not_of(" \t\r");
	if (begin == std::string_view::npos)
		return {};
	size_t end = text.find_last_not_of(" \t\r");
	return text.substr(begin, end - begin + 1);
}

// Splits off the first blank-separated word; text keeps the trimmed rest.
static std::string_view next_word(std::string_view &text)
{
	size_t end = text.find_first_of(" \t");
	std::string_view word = text.substr(0, end);
	text = end == std::string_view::npos ? std::string_view() : trim(text.substr(end));
	return word;
}

// The copy supplies the terminating nul that strtod needs. The whole word must be consumed, so
// "2s" and "" fail. Negative values, values of 1e7 or more, and NaN (every comparison with it is
// false) are rejected.
static bool parse_delay(std::string_view word, double &out)
{
	std::string text(word);
	char *end = nullptr;
	out = std::strtod(text.c_str(), &end);
	return !text.empty() && *end == '\0' && out >= 0 && out < 1e7;
}

// The check runs only on a device whose text already parsed; an empty check accepts every device.
static std::string parse_device(std::string_view fields, const device_check &check, device &out)
{
	if (auto error = parse_device_fields(fields, out); !error.empty())
		return error;
	return check ? check(out) : "";
}

static std::string parse_change(std::string_view rest, const device_check &check, scheduled_change &change)
{
	if (!parse_delay(next_word(rest), change.delay_seconds))
		return "'after' needs a number of seconds";
	std::string_view action = next_word(rest);
	if (action == "add") {
		change.is_add = true;
		return parse_device(rest, check, change.added);
	}
	if (action == "remove") {
		change.remove_path = next_word(rest);
		// For "after 3 remove /dev/da0 x", the leftover "x" makes this an error. The path is not
		// checked against the device list here.
		if (change.remove_path.empty() || !rest.empty())
			return "'remove' needs exactly one device path";
		return "";
	}
	return "'after SECONDS' must be followed by 'add' or 'remove'";
}

// The paths of the devices present from the start, looked up by hash: a
// scenario may name a hundred thousand devices, which a search through
// the whole list for each would take most of a minute.
using known_paths = std::unordered_set<std::string>;

// known holds only the devices present from the start. A device added by an "after" line is not
// entered in it, so it is not compared with the start set here.
static std::string parse_line(std::string_view line, const device_check &check, scenario &s,
                              known_paths &known)
{
	std::string_view directive = next_word(line);
	if (directive == "device") {
		device d;
		if (auto error = parse_device(line, check, d); !error.empty())
			return error;
		// insert reports false in .second when the path is already there.
		if (!known.insert(d.dev).second)
			return "device " + d.dev + " is listed twice";
		s.devices.push_back(std::move(d));
		return "";
	}
	if (directive == "after") {
		scheduled_change change;
		if (auto error = parse_change(line, check, change); !error.empty())
			return error;
		s.changes.push_back(std::move(change));
		return "";
	}
	return "unknown directive '" + std::string(directive) + "' (device or after)";
}

std::string parse_scenario(std::string_view text, scenario &out, const device_check &check)
{
	scenario s;
	known_paths known;
	// number also counts blank and comment lines, so an error names the line as it stands in the
	// file.
	for (int number = 1; !text.empty(); number++) {
		size_t end = text.find('\n');
		std::string_view line = trim(text.substr(0, end));
		// The last line is still read when the text does not end in a newline.
		text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
		if (line.empty() || line[0] == '#')
			continue;
		if (auto error = parse_line(line, check, s, known); !error.empty())
			return "line " + std::to_string(number) + ": " + error;
	}
	// The server takes changes from the front in this order. Because the sort is stable, two
	// "after 1" lines keep the order they were written in.
	std::stable_sort(s.changes.begin(), s.changes.end(),
	                 [](const auto &a, const auto &b) { return a.delay_seconds < b.delay_seconds; });
	out = std::move(s);
	return "";
}

} // namespace sim
