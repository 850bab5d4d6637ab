/*
 * Runs one client command line against the daemon state and returns an outcome: the reply for the
 * sender, lines queued in to_others or to_all, and a close flag. execute screens the line for a
 * trailing CR, its length and control characters, then takes the first word and dispatches the
 * rest of the line through a fixed table to a do_ handler. The device commands share
 * parse_device_args and command_target. These read the leading options, the device name and an
 * optional value, then find the device and check that it accepts the command. Replies begin with
 * "O:command=" on success or "E:code=" on refusal, with their fields separated by colons.
 */
#include "commands.h"

#include "mountpoints.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace sim {

namespace {

// The views point into the command line, so they hold only while that text lives.
struct device_args {
	bool force = false;
	std::string_view dev;
	std::string_view value; // the speed of "speed"
};

} // namespace

// Client text goes back into reply fields only when it cannot break the
// line apart or flood it.
static bool fits_in_field(std::string_view value)
{
	// A colon would split the field, and an empty or overlong value is left out. A dev of "a:b"
	// leaves just "E:code=N:command=mount".
	return !value.empty() && value.size() <= 256 && value.find(':') == std::string_view::npos;
}

std::string refusal(int code, std::string_view word, std::string_view dev)
{
	std::string line = "E:code=" + std::to_string(code);
	if (fits_in_field(word))
		line.append(":command=").append(word);
	if (fits_in_field(dev))
		line.append(":dev=").append(dev);
	return line;
}

static std::string success(std::string_view word, std::string_view dev = {})
{
	std::string line = "O:command=" + std::string(word);
	if (!dev.empty())
		line.append(":dev=").append(dev);
	return line;
}

static outcome reply_only(std::string line)
{
	outcome out;
	out.reply = std::move(line);
	return out;
}

static std::vector<std::string_view> words_of(std::string_view text)
{
	// Runs of blanks and tabs separate words, so " -f  /dev/cd0" yields "-f" and "/dev/cd0", and
	// text of blanks alone yields no words.
	std::vector<std::string_view> words;
	while (!text.empty()) {
		size_t begin = text.find_first_not_of(" \t");
		if (begin == std::string_view::npos)
			break;
		text.remove_prefix(begin);
		size_t end = text.find_first_of(" \t");
		words.push_back(text.substr(0, end));
		text.remove_prefix(end == std::string_view::npos ? text.size() : end);
	}
	return words;
}

// Returns 0, or the code to refuse the command with.
static int parse_device_args(std::string_view rest, bool takes_force, bool takes_value,
                             device_args &args)
{
	auto words = words_of(rest);
	size_t at = 0;
	// A word of two or more characters that starts with '-' is an option, while a lone "-" ends
	// the options and is taken as the device. Only "-f" is known, and only where force is taken.
	// Repeating it is allowed.
	for (; at < words.size() && words[at].size() > 1 && words[at][0] == '-'; at++) {
		if (!takes_force || words[at] != "-f")
			return code_unknown_option;
		args.force = true;
	}
	// After the options, exactly the device must remain, plus the value for speed: "speed /dev/cd0
	// 4" leaves two words.
	if (words.size() - at != (takes_value ? 2u : 1u))
		return code_syntax_error;
	args.dev = words[at];
	if (takes_value)
		args.value = words[at + 1];
	return 0;
}

// Reads the arguments of a device command and finds a device that takes
// the command; on any refusal returns null with the refusal in out.
static device *command_target(daemon_state &state, std::string_view word, std::string_view rest, bool takes_force,
                              bool takes_value, device_args &args, outcome &out)
{
	if (int code = parse_device_args(rest, takes_force, takes_value, args)) {
		out.reply = refusal(code, word);
		return nullptr;
	}
	device *d = state.find(args.dev);
	if (!d)
		out.reply = refusal(code_no_such_device, word, args.dev);
	else if (!d->accepts(word))
		out.reply = refusal(word == "eject" ? code_not_ejectable : code_invalid_argument, word,
		                    d->dev);
	// An empty reply means no refusal was written, so the device is returned.
	return out.reply.empty() ? d : nullptr;
}

outcome daemon_state::do_mount(std::string_view rest)
{
	device_args args;
	outcome out;
	device *d = command_target(*this, "mount", rest, false, false, args, out);
	if (!d)
		return out;
	if (d->mounted())
		return reply_only(refusal(code_already_mounted, "mount", d->dev));
	std::string path;
	// Any nonzero result from create_mount_point refuses the mount; otherwise path holds the new
	// mount point.
	if (create_mount_point(dirs_, mount_dir_, *d, devices_, path, d->own_mntpt) != 0)
		return reply_only(refusal(code_mount_failed, "mount", d->dev));
	d->mntpt = path;
	out.reply = success("mount", d->dev) + ":mntpt=" + path;
	// The sender gets the O line carrying mntpt, while the M line goes into to_others.
	out.to_others.push_back("M:dev=" + d->dev + ":mntpt=" + path);
	return out;
}

outcome daemon_state::do_unmount(std::string_view rest)
{
	device_args args;
	outcome out;
	device *d = command_target(*this, "unmount", rest, true, false, args, out);
	if (!d)
		return out;
	if (!d->mounted())
		return reply_only(refusal(code_not_mounted, "unmount", d->dev));
	// A busy device is refused unless -f was given.
	if (d->busy && !args.force)
		return reply_only(refusal(code_device_busy, "unmount", d->dev));
	release_mount_point(*d);
	d->mntpt.clear();
	out.reply = success("unmount", d->dev);
	out.to_others.push_back("U:dev=" + d->dev);
	return out;
}

// Ejecting takes the medium away, so the device leaves the set; a mounted
// one is unmounted first, as a forced unmount would.
outcome daemon_state::do_eject(std::string_view rest)
{
	device_args args;
	outcome out;
	device *d = command_target(*this, "eject", rest, true, false, args, out);
	if (!d)
		return out;
	if (d->busy && !args.force)
		return reply_only(refusal(code_device_busy, "eject", d->dev));
	out.reply = success("eject", d->dev);
	// Unlike unmount, eject puts its U line in to_all, ahead of whatever drop adds.
	if (d->mounted()) {
		release_mount_point(*d);
		out.to_all.push_back("U:dev=" + d->dev);
	}
	// d is not used after drop, which takes the device out of the set.
	drop(d->dev, out);
	return out;
}

outcome daemon_state::do_size(std::string_view rest)
{
	device_args args;
	outcome out;
	device *d = command_target(*this, "size", rest, false, false, args, out);
	if (!d)
		return out;
	// free is not stored but derived: a mediasize of 700 and used of 200 give free=500.
	out.reply = success("size", d->dev) + ":mediasize=" + std::to_string(d->mediasize) +
	            ":used=" + std::to_string(d->used) +
	            ":free=" + std::to_string(d->mediasize - d->used);
	return out;
}

static bool parse_speed(std::string_view text, int &out)
{
	// One to three decimal digits keep atoi from overflowing. "255" passes, "256" fails the range
	// check, and "-1" or "0255" fail the text checks.
	if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos)
		return false;
	out = std::atoi(std::string(text).c_str());
	return out <= 255;
}

outcome daemon_state::do_speed(std::string_view rest)
{
	device_args args;
	outcome out;
	device *d = command_target(*this, "speed", rest, false, true, args, out);
	if (!d)
		return out;
	int speed = 0;
	if (!parse_speed(args.value, speed))
		return reply_only(refusal(code_invalid_argument, "speed", d->dev));
	d->speed = speed;
	out.reply = success("speed", d->dev);
	out.to_all.push_back("V:dev=" + d->dev + ":speed=" + std::to_string(speed));
	return out;
}

outcome daemon_state::do_quit(std::string_view rest)
{
	// quit takes no arguments; close_sender marks the sender's connection to be closed.
	if (!words_of(rest).empty())
		return reply_only(refusal(code_syntax_error, "quit"));
	outcome out = reply_only(success("quit"));
	out.close_sender = true;
	return out;
}

// The image path travels between double quotes, unescaped: everything
// from the first quote to the last one is the path.
outcome daemon_state::do_mdattach(std::string_view rest)
{
	size_t begin = rest.find_first_not_of(" \t");
	size_t end = rest.find_last_not_of(" \t");
	// end == begin rejects a lone quote. The path is everything between the outer quotes, so an
	// inner quote stays in it, and "" gives an empty path that stat then refuses.
	if (begin == std::string_view::npos || end == begin || rest[begin] != '"' || rest[end] != '"')
		return reply_only(refusal(code_syntax_error, "mdattach"));
	std::string image(rest.substr(begin + 1, end - begin - 1));
	struct stat st;
	if (stat(image.c_str(), &st) != 0)
		return reply_only(refusal(errno < 256 ? errno : code_invalid_argument, "mdattach"));
	if (!S_ISREG(st.st_mode))
		return reply_only(refusal(code_not_regular_file, "mdattach"));
	return attach_image(image, static_cast<long long>(st.st_size));
}

static bool has_control_characters(std::string_view line)
{
	// Bytes below 0x20 other than tab count as control characters, and so does DEL; bytes of 0x80
	// and above pass.
	for (unsigned char c : line)
		if ((c < 0x20 && c != '\t') || c == 0x7f)
			return true;
	return false;
}

outcome daemon_state::execute(std::string_view line)
{
	using handler = outcome (daemon_state::*)(std::string_view);
	struct command {
		std::string_view word;
		handler run;
	};
	static constexpr std::array<command, 7> commands{{
		{"mount", &daemon_state::do_mount},
		{"unmount", &daemon_state::do_unmount},
		{"eject", &daemon_state::do_eject},
		{"size", &daemon_state::do_size},
		{"speed", &daemon_state::do_speed},
		{"mdattach", &daemon_state::do_mdattach},
		{"quit", &daemon_state::do_quit},
	}};

	// One trailing CR is dropped before the length check, so a client that ends lines with CRLF
	// gets the same limit.
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	if (line.size() > max_command_length)
		return reply_only(refusal(code_command_too_long));
	if (has_control_characters(line))
		return reply_only(refusal(code_invalid_command_string));
	// The word ends at the first blank or tab. A line that begins with one has an empty word,
	// which matches no command and ends as a syntax error.
	size_t blank = line.find_first_of(" \t");
	std::string_view word = line.substr(0, blank);
	std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
	for (const auto &c : commands)
		if (c.word == word)
			return (this->*c.run)(rest);
	if (word.empty())
		return reply_only(refusal(code_syntax_error));
	// The unknown word goes back in the reply only if fits_in_field accepts it.
	return reply_only(refusal(code_unknown_command, word));
}

} // namespace sim
