// A handle without a connection: one that never connected, whose connect
// failed, that lost its connection or that was disconnected. Nothing on it
// waits and nothing is written; every command fails at once with
// QELMC_ERR_LOST_CONNECTION.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "peer.h"
#include "qelmc_internal.h"

namespace {

int callbacks;
void count_callback(int, qelmc_dev_t *) { callbacks++; }

struct State {
	const char *name;
	// Brings the handle, attached to the peer and greeted, into the state.
	std::function<void(Connection &)> make;
	const char *why;  // the message's text after "Error: "
};

const State kStates[] = {
	{"never connected",
	    [](Connection &c) {
		    qelmc_free_handle(c.h);
		    c.h = qelmc_alloc_handle();
	    },
	    "Not connected to DUZED"},
	{"connect failed",
	    [](Connection &c) {
		    qelmc_free_handle(c.h);
		    c.h = qelmc_alloc_handle();
		    ASSERT_EQ(connect_at(c.h, "/nonexistent/duzed.socket"), -1);
	    },
	    "Not connected to DUZED"},
	{"loss fetched",
	    [](Connection &c) {
		    c.peer.hang_up();
		    qelmc_event_t ev;
		    ASSERT_EQ(qelmc_fetch_event(c.h, &ev), -1);
	    },
	    "Lost connection to DUZED"},
	{"loss met by a write",
	    [](Connection &c) {
		    c.peer.hang_up();
		    ASSERT_EQ(qelmc_send(c.h, "size /dev/da0\n"), -1);
		    EXPECT_EQ(c.h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION) | 0xC00u);
		    EXPECT_EQ(std::string(c.h->errmsg),
			std::string("Error: send_string(): write(): ") + strerror(EPIPE));
	    },
	    "Lost connection to DUZED"},
	{"disconnected",
	    [](Connection &c) {
		    c.peer.say("O\n");
		    ASSERT_EQ(qelmc_disconnect(c.h), 0);
	    },
	    "Not connected to DUZED"},
};

TEST(NotConnectedTest, CommandsFailAtOnceAndFetchesReportTheLoss)
{
	const std::function<int(qelmc_t *)> commands[] = {
		[](qelmc_t *h) { return qelmc_send(h, "size /dev/da0\n"); },
		[](qelmc_t *h) { return qelmc_mdattach(h, "/tmp/image"); },
		[](qelmc_t *h) {
			return qelmc_send_async(h, nullptr, count_callback, "size /dev/da0\n");
		},
		[](qelmc_t *h) { return qelmc_mdattach_async(h, "/tmp/image", count_callback); },
	};
	for (const State &state : kStates) {
		SCOPED_TRACE(state.name);
		Connection c;
		c.greet("+:dev=/dev/da0\n");
		state.make(c);
		std::string heard = c.peer.heard();
		callbacks = 0;
		for (const auto &command : commands) {
			EXPECT_EQ(command(c.h), -1);
			EXPECT_EQ(c.h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
			EXPECT_EQ(c.h->errmsg, std::string("Error: ") + state.why);
		}
		EXPECT_EQ(c.h->ncmds, 0u);
		EXPECT_EQ(c.peer.heard(), heard);
		qelmc_event_t ev;
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(qelmc_fetch_event(c.h, &ev), -1);
			EXPECT_EQ(c.h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
			EXPECT_EQ(c.h->errmsg, std::string("Error: read_event(): ") + state.why);
		}
		EXPECT_EQ(callbacks, 0);
	}
}

}  // namespace
