// Event-line parser: cuts one line into fields and fills the handle's ev
// fields. It does no I/O beyond warnings about unknown keywords.
#include <err.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "qelmc_internal.h"

namespace {

struct Keyword {
	std::string_view key;
	// Stores the value; returns -1 only when memory is short.
	int (*store)(qelmc_t *h, char *field, char *value);
};

int store_type(qelmc_t *h, char *field, char *)
{
	h->ev.type = field[0];
	return 0;
}

long long decimal(const char *value)
{
	return strtoll(value, nullptr, 10);
}

// Integers keep the low bits of what strtol reads, as the daemon's C peers do.
int32_t low32(const char *value)
{
	return int32_t(uint32_t(uint64_t(strtol(value, nullptr, 10))));
}

uint8_t low8(const char *value)
{
	return uint8_t(uint64_t(strtol(value, nullptr, 10)));
}

constexpr std::string_view kTypeNames[] = {
	"HDD", "USBDISK", "DATACD", "AUDIOCD", "RAWCD", "DVD",
	"VCD", "SVCD", "FLOPPY", "MMC", "MTP", "PTP",
};

int store_devtype(qelmc_t *h, char *, char *value)
{
	std::string_view name(value);
	for (size_t i = 0; i < std::size(kTypeNames); i++)
		if (kTypeNames[i] == name)
			h->ev.devtype = uint8_t(i + 1);
	return 0;
}

// Splits the list in place: no copy, so no allocation that could fail.
int store_cmds(qelmc_t *h, char *, char *value)
{
	h->ev.cmds = 0;
	std::string_view rest(value);
	for (;;) {
		size_t comma = rest.find(',');
		std::string_view word = head_of(rest, comma);
		for (const CommandWord &c : kCommandWords)
			if (c.word == word)
				h->ev.cmds |= c.bit;
		if (comma == std::string_view::npos)
			return 0;
		rest.remove_prefix(comma + 1);
	}
}

constexpr Keyword kKeywords[] = {
	{"+", store_type},
	{"-", store_type},
	{"E", store_type},
	{"O", store_type},
	{"M", store_type},
	{"U", store_type},
	{"V", store_type},
	{"S", store_type},
	{"=", store_type},
	{"command=", [](qelmc_t *h, char *, char *v) { h->ev.command = v; return 0; }},
	{"dev=", [](qelmc_t *h, char *, char *v) { h->ev.dev = v; return 0; }},
	{"fs=", [](qelmc_t *h, char *, char *v) { h->ev.fs = v; return 0; }},
	{"volid=", [](qelmc_t *h, char *, char *v) { h->ev.volid = v; return 0; }},
	{"mntpt=", [](qelmc_t *h, char *, char *v) { h->ev.mntpt = v; return 0; }},
	{"type=", store_devtype},
	{"speed=", [](qelmc_t *h, char *, char *v) { h->ev.speed = low8(v); return 0; }},
	{"code=", [](qelmc_t *h, char *, char *v) { h->ev.code = low32(v); return 0; }},
	{"cmds=", store_cmds},
	{"mntcmderr=", [](qelmc_t *h, char *, char *v) { h->ev.mntcmderr = low32(v); return 0; }},
	{"mediasize=", [](qelmc_t *h, char *, char *v) { h->ev.mediasize = decimal(v); return 0; }},
	{"used=", [](qelmc_t *h, char *, char *v) { h->ev.used = decimal(v); return 0; }},
	{"free=", [](qelmc_t *h, char *, char *v) { h->ev.free = decimal(v); return 0; }},
};

// For each first byte, the keywords that begin with it, in the table's
// order: a field is compared only with those.
struct Candidates {
	uint8_t count;
	uint8_t index[3];
};

constexpr auto kByFirstByte = [] {
	std::array<Candidates, 256> table{};
	for (size_t i = 0; i < std::size(kKeywords); i++) {
		Candidates &c = table[static_cast<unsigned char>(kKeywords[i].key[0])];
		c.index[c.count++] = uint8_t(i);
	}
	return table;
}();

// The keyword a field stands for, or null: the first in the table that the
// field begins with.
const Keyword *keyword_of(std::string_view field)
{
	if (field.empty())
		return nullptr;
	const Candidates &c = kByFirstByte[static_cast<unsigned char>(field[0])];
	for (uint8_t i = 0; i < c.count; i++) {
		const Keyword &k = kKeywords[c.index[i]];
		if (field.size() < k.key.size())
			continue;
		size_t j = 1;
		while (j < k.key.size() && field[j] == k.key[j])
			j++;
		if (j == k.key.size())
			return &k;
	}
	return nullptr;
}

// The field ends with a zero at field + len.
int parse_field(qelmc_t *h, char *field, size_t len)
{
	if (const Keyword *k = keyword_of(std::string_view(field, len)))
		return k->store(h, field, field + k->key.size());
	warn_quoting("Unknown keyword '%s'", field);
	return 0;
}

bool fit_parsebuf(qelmc_t *h, size_t need)
{
	if (h->parsebuf_cap >= need)
		return true;
	char *p = static_cast<char *>(realloc(h->parsebuf, need));
	if (!p) {
		set_error(h, kErrSystem, false, "realloc()");
		return false;
	}
	h->parsebuf = p;
	h->parsebuf_cap = need;
	return true;
}

}  // namespace

int parse_event(qelmc_t *h, const char *line)
{
	size_t len = strlen(line);
	if (!fit_parsebuf(h, len + 1))
		return -1;
	memset(&h->ev, 0, sizeof h->ev);
	char *text = h->parsebuf;
	memcpy(text, line, len + 1);

	// Fields end at ':' or '\n'; empty fields are fields too. A newline
	// separates fields as a colon does, so the few lines that hold one have
	// it made a colon, and the fields are then cut at the colons alone.
	char *stop = text + len;
	if (memchr(text, '\n', len))
		for (char *p = text; p < stop; p++)
			if (*p == '\n')
				*p = ':';
	for (char *field = text;;) {
		auto *end = static_cast<char *>(memchr(field, ':', size_t(stop - field)));
		bool last = end == nullptr;
		if (last)
			end = stop;
		*end = '\0';
		if (parse_field(h, field, size_t(end - field)) < 0)
			return -1;
		if (last)
			return 0;
		field = end + 1;
	}
}

char line_type(std::string_view line)
{
	char type = '\0';
	while (!line.empty()) {
		size_t end = line.find(':');
		std::string_view field = head_of(line, end);
		const Keyword *k = keyword_of(field);
		if (k && k->store == store_type)
			type = field[0];
		if (end == std::string_view::npos)
			break;
		line.remove_prefix(end + 1);
	}
	return type;
}
