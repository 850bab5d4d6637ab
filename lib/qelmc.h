/*
 * qelmc: client library for duzed, the storage device daemon.
 *
 * One handle is one connection. A handle is used by one thread at a time;
 * the library takes no locks and starts no threads. Operations return 0 on
 * success and -1 on a failure of the library, with the error code word and
 * message kept in the handle (qelmc_get_err, qelmc_errstr).
 */
#ifndef QELMC_H
#define QELMC_H

#include <stdbool.h>
#include <stdint.h>

#if defined(QELMC_BUILDING) && defined(__GNUC__)
#define QELMC_API __attribute__((visibility("default")))
#else
#define QELMC_API
#endif

#if defined(__GNUC__)
#define QELMC_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QELMC_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the release the library comes from, the project's. The
 * major version is the one of the SONAME (libqelmc.so.1): it changes with
 * every change that breaks programs built against an earlier release. */
#define QELMC_VERSION_MAJOR 1
#define QELMC_VERSION_MINOR 0
#define QELMC_VERSION_PATCH 0
#define QELMC_VERSION "1.0.0"

#define QELMC_SOCKET_PATH "/var/run/duzed.socket"

#define QELMC_MAXEQSZ 64   /* lines the event queue holds between resets */
#define QELMC_MAXCMDQSZ 32 /* pending asynchronous commands */
#define QELMC_ERRMSGSZ 2048

/* Flag bits of the error code word. */
#define QELMC_ERR_ERRNO 0x400
#define QELMC_ERR_FATAL 0x800
#define QELMC_ERR_LOST_CONNECTION 0x1000
#define QELMC_ERR_INVALID_DEVICE 0x2000
#define QELMC_ERR_CMDQ_BUSY 0x4000
#define QELMC_ERR_CMD_IN_PROGRESS 0x8000
#define QELMC_ERR_PERMISSION_DENIED 0x10000
#define QELMC_ERR_INVALID_ARGUMENT 0x20000 /* a bad image path; a call in the wrong state */

/* Command bits: the commands the daemon accepts for a device. */
#define QELMC_CMD_MOUNT 0x01
#define QELMC_CMD_UNMOUNT 0x02
#define QELMC_CMD_EJECT 0x04
#define QELMC_CMD_DISC 0x08      /* audio CD, DVD, VCD or SVCD */
#define QELMC_CMD_MOUNTABLE 0x10 /* "cmds=" listed mount when added */
#define QELMC_CMD_SPEED 0x20
#define QELMC_CMD_SIZE 0x40
#define QELMC_CMD_MDATTACH 0x80

/* Device type codes; 0 means none or unknown. */
#define QELMC_TYPE_HDD 1
#define QELMC_TYPE_USBDISK 2
#define QELMC_TYPE_DATACD 3
#define QELMC_TYPE_AUDIOCD 4
#define QELMC_TYPE_RAWCD 5
#define QELMC_TYPE_DVD 6
#define QELMC_TYPE_VCD 7
#define QELMC_TYPE_SVCD 8
#define QELMC_TYPE_FLOPPY 9
#define QELMC_TYPE_MMC 10
#define QELMC_TYPE_MTP 11
#define QELMC_TYPE_PTP 12

/* One device the daemon reported. Owned by the handle; a pointer stays
 * valid until qelmc_free_dev deletes the record or the handle is freed. */
typedef struct qelmc_dev_s {
	uint8_t cmds;      /* QELMC_CMD_* bits */
	uint8_t type;      /* QELMC_TYPE_* code */
	int32_t id;        /* process-wide serial number, never reused */
	char *dev;         /* device path */
	char *volid;       /* volume label, or a default; never null */
	char *mntpt;       /* null until first mounted; kept after unmount */
	char *fsname;      /* may be null */
	bool mounted;
	bool removed;      /* the daemon reported the device removed */
	uint8_t speed;
	int64_t mediasize; /* the three sizes come from the last size reply */
	int64_t free;
	int64_t used;
} qelmc_dev_t;

/* Completion callback of an asynchronous command: runs inside
 * qelmc_fetch_event, on the thread that called it. code is 0 on success,
 * else the daemon's error code; devinfo is null for an image attach. When
 * the connection was lost before the reply, it runs inside qelmc_reconnect
 * instead, with code -1 and QELMC_ERR_LOST_CONNECTION in the handle. */
typedef void (*qelmc_callback_t)(int code, qelmc_dev_t *devinfo);

/* A pending asynchronous command. */
typedef struct qelmc_cmd_s {
	int32_t code;              /* QELMC_CMD_* bit of the command, or 0 */
	char *cmd;                 /* owned copy of the command line */
	qelmc_dev_t *devinfo;      /* borrowed; null for an image attach */
	qelmc_callback_t callback;
} qelmc_cmd_t;

/* An event handed out by qelmc_fetch_event; the caller owns the record. */
typedef struct qelmc_event_s {
	int type;              /* '+', '-', 'M', 'U', 'V' or 'S' */
	int code;              /* "code=" of the line, 0 when absent */
	qelmc_dev_t *devinfo;  /* borrowed from the device list, may be null */
} qelmc_event_t;

/* The connection handle. */
typedef struct qelmc_s {
	int32_t sock;
	uint32_t errcode;
	char *inbuf;
	char *parsebuf;
	char *sendbuf;
	char errmsg[QELMC_ERRMSGSZ];
	uint64_t in_len;
	uint64_t in_cap;
	uint64_t parsebuf_cap;
	uint64_t sendbuf_cap;
	uint64_t in_consumed;
	uint64_t ndevs;
	uint64_t ncmds;
	qelmc_dev_t **devs;
	struct {
		char type;
		char *command;
		int32_t mntcmderr;
		int32_t code;
		int64_t mediasize;
		int64_t free;
		int64_t used;
		uint8_t cmds;
		uint8_t devtype;
		char *dev;
		char *volid;
		char *mntpt;
		char *fs;
		uint8_t speed;
	} ev; /* fields of the line parsed last; texts point into parsebuf */
	int32_t evq_len;
	int32_t evq_next;
	char *evq[QELMC_MAXEQSZ];
	qelmc_cmd_t cmdq[QELMC_MAXCMDQSZ];
} qelmc_t;

/* Handle and errors. */

/* A new zeroed handle, or null when memory is short. The library keeps
 * more behind the record than qelmc_t shows: handles come only from here. */
QELMC_API qelmc_t *qelmc_alloc_handle(void);
/* Frees the handle and all it owns; does not close the socket. */
QELMC_API void qelmc_free_handle(qelmc_t *h);
/* The error code word; when it is not 0 and msg is not null, *msg is set to
 * the message, which lives in the handle until the next failure. */
QELMC_API uint32_t qelmc_get_err(qelmc_t *h, const char **msg);
/* The socket, for the caller's own readiness wait. */
QELMC_API int qelmc_get_fd(qelmc_t *h);
/* The last failure's message, valid until the next failure on the handle. */
QELMC_API const char *qelmc_errstr(qelmc_t *h);
/* Static text for a daemon code (257-275) or system error (<256); null for
 * 256 and codes above 275. */
QELMC_API const char *qelmc_errcode_to_str(int code);

/* Connection and device list. */

/* Connects to QELMC_SOCKET_PATH and reads the daemon's device list. A
 * failure leaves nothing behind: no socket, no record, no byte read. */
QELMC_API int qelmc_connect(qelmc_t *h);
/* After the loss of the connection has been fetched: fails the pending
 * asynchronous commands, connects again and queues the events missed
 * meanwhile, to be fetched like the daemon's. 0, or -1 with the handle as
 * it was (QELMC_ERR_INVALID_ARGUMENT: called in the wrong state). */
QELMC_API int qelmc_reconnect(qelmc_t *h);
/* The record with this id, removed or not, or null. Borrowed. */
QELMC_API qelmc_dev_t *qelmc_dev_from_id(qelmc_t *h, int id);
/* The newest live record for the path, else the newest removed one, or
 * null. Borrowed. */
QELMC_API qelmc_dev_t *qelmc_dev_from_name(qelmc_t *h, const char *name);
/* Iterates newest to oldest; *pos starts at 0 and is advanced. Borrowed. */
QELMC_API qelmc_dev_t *qelmc_next_dev(qelmc_t *h, int32_t *pos,
    bool include_removed);
/* Stores the handle's own device array in *out and returns the count; the
 * array may move when a device is added or deleted. */
QELMC_API int32_t qelmc_get_devlist(qelmc_t *h, qelmc_dev_t ***out);
/* Deletes a record flagged removed; does nothing for any other record. */
QELMC_API void qelmc_free_dev(qelmc_t *h, qelmc_dev_t *dev);

/* Events. */

/* Reads whatever has arrived without waiting and hands out one event:
 * 1 = *ev filled, 0 = nothing handed out, -1 = failure. */
QELMC_API int qelmc_fetch_event(qelmc_t *h, qelmc_event_t *ev);
/* True while complete lines wait in the queue or the input buffer: the next
 * qelmc_fetch_event has something to take without new data on the socket.
 * A caller that waits for the socket to become readable checks this first. */
QELMC_API bool qelmc_pending(qelmc_t *h);

/* Synchronous commands: 0 = done, >0 = the daemon's error code,
 * -1 = failure of the library. They block until the reply has come; on a
 * handle that is not connected they fail at once, with
 * QELMC_ERR_LOST_CONNECTION, as the asynchronous ones do. */

QELMC_API int qelmc_send(qelmc_t *h, const char *fmt, ...) QELMC_PRINTF(2, 3);
QELMC_API int qelmc_mount(qelmc_t *h, qelmc_dev_t *dev);
QELMC_API int qelmc_unmount(qelmc_t *h, qelmc_dev_t *dev, bool force);
QELMC_API int qelmc_eject(qelmc_t *h, qelmc_dev_t *dev, bool force);
QELMC_API int qelmc_size(qelmc_t *h, qelmc_dev_t *dev);
QELMC_API int qelmc_set_speed(qelmc_t *h, qelmc_dev_t *dev, int speed);
QELMC_API int qelmc_mdattach(qelmc_t *h, const char *image);
/* Sends "quit" and closes the socket; returns the result of close. */
QELMC_API int qelmc_disconnect(qelmc_t *h);

/* Asynchronous commands: 0 = queued (and written if it is the only one),
 * -1 = failure. The callback runs later inside qelmc_fetch_event; devinfo
 * must stay valid until then. */

QELMC_API int qelmc_send_async(qelmc_t *h, qelmc_dev_t *devinfo,
    qelmc_callback_t cb, const char *fmt, ...) QELMC_PRINTF(4, 5);
QELMC_API int qelmc_mount_async(qelmc_t *h, qelmc_dev_t *dev,
    qelmc_callback_t cb);
QELMC_API int qelmc_unmount_async(qelmc_t *h, qelmc_dev_t *dev, bool force,
    qelmc_callback_t cb);
QELMC_API int qelmc_eject_async(qelmc_t *h, qelmc_dev_t *dev, bool force,
    qelmc_callback_t cb);
QELMC_API int qelmc_set_speed_async(qelmc_t *h, qelmc_dev_t *dev, int speed,
    qelmc_callback_t cb);
QELMC_API int qelmc_size_async(qelmc_t *h, qelmc_dev_t *dev,
    qelmc_callback_t cb);
QELMC_API int qelmc_mdattach_async(qelmc_t *h, const char *image,
    qelmc_callback_t cb);

#ifdef __cplusplus
}
#endif

#endif /* QELMC_H */
