/*
 * Parses colon-separated device descriptions into device records and formats the "+" announcement
 * line back out of them. Fields are applied one by one in apply_field, which records in
 * given_fields which of cmds, mediasize and used were set. apply_type_defaults then fills only the
 * rest from the type_table row matching type=. parse_device_fields builds the record in a local
 * and assigns out only after every check passes, so out is untouched on error.
 */
#include "device.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace sim {

namespace {

struct type_defaults {
	std::string_view keyword;
	std::string_view cmds;
	int64_t mediasize;
	bool read_only; // pressed media are full to the brim
};

// Looked up by exact, case-sensitive keyword; every cmds entry uses only words found in
// command_words, so the unchecked parse in apply_type_defaults cannot fail.
constexpr std::array<type_defaults, 12> type_table{{
	{"HDD", "mount,unmount,size", 274877906944, false},
	{"USBDISK", "mount,unmount,eject,size", 16008609792, false},
	{"DATACD", "mount,unmount,eject,size,speed", 681574400, true},
	{"AUDIOCD", "eject,speed", 734003200, true},
	{"RAWCD", "eject,speed", 734003200, true},
	{"DVD", "mount,unmount,eject,size,speed", 4700372992, true},
	{"VCD", "mount,unmount,eject,size,speed", 734003200, true},
	{"SVCD", "mount,unmount,eject,size,speed", 734003200, true},
	{"FLOPPY", "mount,unmount,eject,size", 1474560, false},
	{"MMC", "mount,unmount,eject,size", 7948206080, false},
	{"MTP", "mount,unmount,size", 31914983424, false},
	{"PTP", "mount,unmount,size", 15938355200, false},
}};

constexpr std::array<std::string_view, 6> command_words{
	"mount", "unmount", "eject", "speed", "size", "mdattach"};

} // namespace

static const type_defaults *find_type(std::string_view keyword)
{
	for (const auto &t : type_table)
		if (t.keyword == keyword)
			return &t;
	return nullptr;
}

bool is_device_type(std::string_view keyword)
{
	return find_type(keyword) != nullptr;
}

bool device::accepts(std::string_view command_word) const
{
	return std::find(cmds.begin(), cmds.end(), command_word) != cmds.end();
}

// Always returns at least one part: "" gives one empty part, "a::b" gives "a", "", "b", and a
// trailing separator yields an empty last part.
static std::vector<std::string_view> split(std::string_view text, char sep)
{
	std::vector<std::string_view> parts;
	for (;;) {
		size_t at = text.find(sep);
		parts.push_back(text.substr(0, at));
		if (at == std::string_view::npos)
			return parts;
		text.remove_prefix(at + 1);
	}
}

// from_chars rejects a leading '+', overflow and trailing text such as "12k"; a leading '-' does
// parse, so the sign check refuses negatives.
static bool parse_count(std::string_view text, int64_t &out)
{
	if (text.empty())
		return false;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
	return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// An empty list leaves cmds empty, and since the caller marks cmds as given, "cmds=" yields a
// device that accepts no command; duplicate words are kept.
static std::string parse_cmds(std::string_view list, std::vector<std::string> &out)
{
	out.clear();
	if (list.empty())
		return "";
	for (auto word : split(list, ',')) {
		if (std::find(command_words.begin(), command_words.end(), word) == command_words.end())
			return "unknown command word '" + std::string(word) + "' in cmds=";
		out.emplace_back(word);
	}
	return "";
}

static std::string parse_flag(std::string_view value, bool &out)
{
	if (value.empty() || value == "1" || value == "yes") {
		out = true;
		return "";
	}
	if (value == "0" || value == "no") {
		out = false;
		return "";
	}
	return "busy takes no value, or 1, yes, 0, no";
}

// Fields given in the description, so that defaults fill only the others.
struct given_fields {
	bool cmds = false;
	bool mediasize = false;
	bool used = false;
};

// A later field overrides an earlier one with the same key. Only busy may stand without '=', and
// "busy" and "busy=" both set it.
static std::string apply_field(std::string_view field, device &d, given_fields &given)
{
	size_t eq = field.find('=');
	std::string_view key = field.substr(0, eq);
	std::string_view value = eq == std::string_view::npos ? "" : field.substr(eq + 1);
	if (eq == std::string_view::npos && key != "busy")
		return "field '" + std::string(field) + "' is not key=value";

	if (key == "dev")
		d.dev = value;
	else if (key == "type")
		d.type = value;
	else if (key == "volid")
		d.volid = value;
	else if (key == "fs")
		d.fs = value;
	else if (key == "mntpt")
		d.mntpt = value;
	else if (key == "busy")
		return parse_flag(value, d.busy);
	else if (key == "cmds") {
		given.cmds = true;
		return parse_cmds(value, d.cmds);
	} else if (key == "mediasize") {
		given.mediasize = true;
		if (!parse_count(value, d.mediasize))
			return "mediasize= needs a byte count";
	} else if (key == "used") {
		given.used = true;
		if (!parse_count(value, d.used))
			return "used= needs a byte count";
	} else if (key == "speed") {
		int64_t speed = 0;
		if (!parse_count(value, speed) || speed > 255)
			return "speed= needs a number from 0 to 255";
		d.speed = static_cast<int>(speed);
	} else
		return "unknown key '" + std::string(key) + "'";
	return "";
}

static void apply_type_defaults(const type_defaults &t, const given_fields &given, device &d)
{
	if (!given.cmds)
		parse_cmds(t.cmds, d.cmds);
	if (!given.mediasize)
		d.mediasize = t.mediasize;
	// Runs after mediasize is settled, so a given mediasize with no used= gets three eighths of it
	// rounded down to a multiple of 512: mediasize 4096 gives 4096/8*3 = 1536, while mediasize
	// 1000 gives 375, rounded down to 0.
	if (!given.used)
		d.used = t.read_only ? d.mediasize : d.mediasize / 8 * 3 / 512 * 512;
}

bool is_plain_relative_path(std::string_view path)
{
	for (auto component : split(path, '/'))
		if (component.empty() || component == "." || component == "..")
			return false;
	return true;
}

// Device paths name nodes below the node directory, so none may climb out
// of /dev or stand for /dev itself.
static bool is_device_path(std::string_view path)
{
	constexpr std::string_view dev = "/dev/";
	// "/dev/" alone leaves an empty remainder and fails, as does /dev/a/../b.
	return path.starts_with(dev) && is_plain_relative_path(path.substr(dev.size()));
}

std::string parse_device_fields(std::string_view fields, device &out)
{
	device d;
	given_fields given;
	for (auto field : split(fields, ':')) {
		if (field.empty())
			continue;
		if (auto error = apply_field(field, d, given); !error.empty())
			return error;
	}
	if (!is_device_path(d.dev))
		return "dev= must be /dev/ followed by a path without empty, \".\" or \"..\" components";
	if (d.dev.find_first_of(" \t\"") != std::string::npos)
		return "dev= must not contain blanks or quotes";
	const type_defaults *t = find_type(d.type);
	if (!t)
		return "type= must be one of HDD, USBDISK, DATACD, AUDIOCD, RAWCD, DVD, "
		       "VCD, SVCD, FLOPPY, MMC, MTP, PTP";
	apply_type_defaults(*t, given, d);
	// Checked after defaults, so a used= above the type's default mediasize is refused too.
	if (d.used > d.mediasize)
		return "used= is larger than mediasize=";
	out = std::move(d);
	return "";
}

static std::string join(const std::vector<std::string> &words)
{
	std::string text;
	for (const auto &w : words)
		text += (text.empty() ? "" : ",") + w;
	return text;
}

static void append_optional(std::string &line, std::string_view key, const std::string &value)
{
	if (!value.empty())
		line.append(":").append(key).append("=").append(value);
}

// busy, mediasize and used are never written; cmds= always is, even when empty, and speed only
// when above 0. A DATACD at /dev/cd0 with no label gives
// "+:dev=/dev/cd0:type=DATACD:cmds=mount,unmount,eject,size,speed".
std::string format_add_line(const device &d)
{
	std::string line = "+:dev=" + d.dev + ":type=" + d.type;
	append_optional(line, "volid", d.volid);
	append_optional(line, "fs", d.fs);
	append_optional(line, "mntpt", d.mntpt);
	line += ":cmds=" + join(d.cmds);
	if (d.speed > 0)
		line += ":speed=" + std::to_string(d.speed);
	return line;
}

} // namespace sim
