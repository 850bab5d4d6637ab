// Steps shared by the library's source files; not part of the public API.
#ifndef QELMC_INTERNAL_H
#define QELMC_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <string_view>

#include "qelmc.h"

// The first n characters of s (all of it when shorter), and whether s
// begins with lead. string_view's own substr and starts_with can throw, and
// would so pull the C++ runtime into every program linked with the library.
constexpr std::string_view head_of(std::string_view s, size_t n)
{
	return std::string_view(s.data(), n < s.size() ? n : s.size());
}
constexpr bool begins_with(std::string_view s, std::string_view lead)
{
	return head_of(s, lead.size()) == lead;
}

// Error code words the library reports.
constexpr unsigned kErrSystem = QELMC_ERR_FATAL | QELMC_ERR_ERRNO;  // 0xC00
constexpr unsigned kErrDenied =
    QELMC_ERR_PERMISSION_DENIED | QELMC_ERR_FATAL;  // 0x10800
constexpr int kCodeUnknownError = 269;  // daemon code reused for "mntpt == NULL"
constexpr int kCodePermissionDenied = 258;
constexpr size_t kBufStep = 64;  // growth step of the input and send buffers

// The words that begin the commands, each with its command bit: "cmds="
// lists them, and the asynchronous queue tells its commands apart by them.
struct CommandWord {
	std::string_view word;
	uint8_t bit;
};
inline constexpr CommandWord kCommandWords[] = {
	{"mount", QELMC_CMD_MOUNT},   {"unmount", QELMC_CMD_UNMOUNT},
	{"eject", QELMC_CMD_EJECT},   {"speed", QELMC_CMD_SPEED},
	{"size", QELMC_CMD_SIZE},     {"mdattach", QELMC_CMD_MDATTACH},
};

// Records a failure. Replace mode (prefix false) sets errcode and writes
// "Error: " or "Fatal error: " and the text; prefix mode ors code in and
// puts the text in front of the message already there.
void set_error(qelmc_t *h, unsigned code, bool prefix, const char *fmt, ...)
    QELMC_PRINTF(4, 5);

// A warning that quotes what the daemon sent: on a terminal its control
// characters are shown as '?', so a device label cannot rewrite the screen;
// elsewhere every byte stays.
void warn_quoting(const char *format, const char *text);

// Line transport.
// Makes fd the handle's connection, which the caller opened and closes
// itself; the handle never closes it.
void use_socket(qelmc_t *h, int fd);
// The connection broke: from now on the handle writes nothing.
void mark_lost(qelmc_t *h);
// Reports, with QELMC_ERR_LOST_CONNECTION, that the handle has no
// connection to write to.
void report_not_connected(qelmc_t *h);
char *read_line(qelmc_t *h);
char *read_event(qelmc_t *h, bool wait);
// Waits for the next complete line behind the first `held` bytes of the
// input buffer, which stay as they are; returns its length without the
// newline, or -1 on failure. Nothing is consumed.
int64_t read_line_behind(qelmc_t *h, uint64_t held);
// Removes len bytes at offset at from the input buffer.
void cut_input(qelmc_t *h, uint64_t at, uint64_t len);
int send_string(qelmc_t *h, const char *text);

// Open addressing: one slot per path, holding the newest record of that
// path. A live record is always the newest of its path, since a path gets
// a new record only while it has no live one.
struct path_index {
	qelmc_dev_t **slots;
	uint32_t *hashes;  // each slot's hash, 0 when empty, in the same block
	uint64_t cap;   // a power of two, or 0
	uint64_t used;
};

// The slabs that the device records are cut from.
struct record_slab;

// Where a handle stands with its daemon. Only a connected handle writes;
// a lost one still reads what the daemon said before it went away.
enum class link_state : uint8_t {
	none,    // never connected, or every connect failed
	up,      // connected
	lost,    // the connection broke; qelmc_reconnect may follow
	closed,  // qelmc_disconnect closed it
};

// What the library keeps behind the public handle, which is the start of
// a handle_block.
struct handle_block {
	qelmc_t h;
	uint64_t devs_cap;
	uint64_t live;  // records not flagged removed
	path_index paths;
	record_slab *filling;  // the slab new records are cut from, or null
	link_state link;
	// sock is a descriptor this handle opened and has not closed: the
	// only one it may ever close.
	bool owns_sock;
};

inline handle_block *block_of(qelmc_t *h) { return reinterpret_cast<handle_block *>(h); }
inline link_state link_of(qelmc_t *h) { return block_of(h)->link; }

// The path's hash, never 0.
uint32_t hash_path(const char *path);
qelmc_dev_t *path_index_find(const path_index *ix, const char *path);
// Makes room for one more path; false when the table cannot grow.
bool path_index_reserve(path_index *ix);
// The slot of the path in a table that has room: it holds the path's
// newest record, or null where the path would go. Valid until the table
// grows.
uint64_t path_index_lookup(const path_index *ix, const char *path);
// The same for a path whose hash is known.
uint64_t path_index_lookup_hashed(const path_index *ix, const char *path, uint32_t hash);
// The record in a slot that a look-up found, or null. An empty slot's
// hash says so without a look at the slot itself.
inline qelmc_dev_t *path_index_at(const path_index *ix, uint64_t slot)
{
	return ix->hashes[slot] != 0 ? ix->slots[slot] : nullptr;
}
// Makes the record the newest of its path, in the slot found for it.
void path_index_insert(path_index *ix, uint64_t slot, qelmc_dev_t *dev, uint32_t hash);
// Before the record is deleted from the list: the path's slot passes to
// its newest other record, if it has one, else it is emptied.
void path_index_remove(path_index *ix, qelmc_t *h, qelmc_dev_t *dev);
void path_index_free(path_index *ix);

// Event lines and the device list.
int parse_event(qelmc_t *h, const char *line);
// The type the parser would give the line, without storing anything or
// warning about unknown keywords.
char line_type(std::string_view line);
int process_event(qelmc_t *h, const char *line);
// What a record made from the parsed "+" line holds besides the line's
// texts: the type, the command bits with those the library adds, and the
// label, which discs and unlabelled devices get from their type or path.
// The label points into the line or is a constant.
struct device_traits {
	uint8_t type;
	uint8_t cmds;
	const char *volid;
};
device_traits traits_of_line(const qelmc_t *h);
int add_device(qelmc_t *h);
void del_device(qelmc_t *h, qelmc_dev_t *dev);

// Records. Each is one block with copies of its texts, cut from a slab of
// about kSlabRoom bytes; a larger one gets a slab of its own.
constexpr size_t kSlabRoom = 4000;
struct record_texts {
	const char *dev;
	const char *volid;
	const char *fs;     // may be null
	const char *mntpt;  // may be null
};
// A record with copies of the texts and its other fields zero, or null
// when memory is short; nothing is reported.
qelmc_dev_t *make_record(qelmc_t *h, const record_texts &texts);
// Gives the record a copy of mntpt as its mount point; false, leaving it
// none, when memory is short.
bool replace_mount_point(qelmc_dev_t *dev, const char *mntpt);
void free_device_record(qelmc_dev_t *dev);
// Once the list is freed: the handle lets go of the slab it was filling.
void release_filling_slab(qelmc_t *h);
// The newest live record for path, else the newest removed one, else null.
qelmc_dev_t *find_device(qelmc_t *h, const char *path);
// The record with this id, removed or not, else null.
qelmc_dev_t *find_device_by_id(qelmc_t *h, int32_t id);
// Frees the list and its index, leaving both empty.
void free_device_list(qelmc_t *h);
// Frees what the handle owns, apart from the handle itself.
void free_handle_contents(qelmc_t *h);

// Connection: the public calls use the fixed path; tests use their own.
int uconnect(qelmc_t *h, const char *path);
int connect_at(qelmc_t *h, const char *path);
int reconnect_at(qelmc_t *h, const char *path);
// The same over a socket the caller has connected; the call takes it, to
// close it on failure.
int reconnect_over(qelmc_t *h, int fd);
// Reads a greeting up to "=" on an already connected h->sock: `take`
// parses each line into h->ev and does with it what it will, returning -1
// after reporting a failure.
using greeting_step = int (*)(void *ctx, qelmc_t *h, const char *line);
int read_greeting(qelmc_t *h, greeting_step take, void *ctx);
// The greeting, each device added to the list.
int read_device_list(qelmc_t *h);

// Event queue.
int push_event(qelmc_t *h, const char *line);
// Frees the lines already handed out when the queue is full; false when it
// is full of lines still to hand out.
bool queue_has_room(qelmc_t *h);

// Commands.
int format_command(qelmc_t *h, const char *fmt, va_list ap);
qelmc_dev_t *checked_device(qelmc_t *h, qelmc_dev_t *dev);
int dispatch_reply(qelmc_t *h);
// The code a reply reports: "code=", or "Unknown error" for a refusal without one.
int reply_code(const qelmc_t *h);
// Effects of a successful mount or size reply on the target record.
int store_mount_point(qelmc_t *h, qelmc_dev_t *dev);
void store_sizes(qelmc_t *h, qelmc_dev_t *dev);
// Refuses an image path that holds a newline or a double quote.
bool image_path_ok(qelmc_t *h, const char *image);

#endif
