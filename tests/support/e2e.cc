#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <gtest/gtest.h>

extern char **environ;

namespace e2e {

static std::string private_run_problem = "the private /run was not set up";
[[maybe_unused]] static const char kNeedsLinux[] = "no Linux mount namespaces";

// Lies in the temporary directory, so only the namespace's /run shows it.
static const char kMarkerName[] = ".e2e-private-run";

static std::string marker_text() { return std::to_string(getpid()) + "\n"; }

[[maybe_unused]] static bool leave_marker(const std::string &dir)
{
	std::string path = dir + "/" + kMarkerName;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	std::string text = marker_text();
	bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
	return close(fd) == 0 && ok;
}

static bool in_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && std::strcmp(ci, "true") == 0;
}

static bool only_listing(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
			return true;
	}
	return false;
}

static std::string failed(const char *what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

// The one-line maps that give a new user namespace its user and group ids,
// composed before fork: the child may then only write them.
struct IdMaps {
	char uid[48];
	char gid[48];
};

// Maps the caller's ids to uid and gid 0 inside (as `unshare -r`), or with
// as_root false to themselves.
[[maybe_unused]] static IdMaps id_maps(bool as_root)
{
	IdMaps maps{};
	long uid = long(getuid()), gid = long(getgid());
	snprintf(maps.uid, sizeof maps.uid, "%ld %ld 1\n", as_root ? 0 : uid, uid);
	snprintf(maps.gid, sizeof maps.gid, "%ld %ld 1\n", as_root ? 0 : gid, gid);
	return maps;
}

#ifdef __linux__
static bool write_proc_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t size = std::strlen(text);
	bool ok = write(fd, text, size) == ssize_t(size);
	return close(fd) == 0 && ok;
}

// Gives the calling process a mount namespace of its own. Where it may not
// make one, as an ordinary user may not, it makes a user namespace with
// the mount namespace in it, with the ids the maps give; the process may
// then mount there, while the files of the system stay as closed to it as
// before. Returns null, or the step that failed with errno set. Only
// async-signal-safe calls: a child between fork and exec uses it too, and
// a process must have a single thread to make a user namespace.
static const char *own_mount_namespace(const IdMaps &maps)
{
	if (unshare(CLONE_NEWNS) == 0)
		return nullptr;
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		return "unshare(CLONE_NEWUSER|CLONE_NEWNS)";
	// An ordinary user may map a group only where setgroups is refused.
	if (!write_proc_file("/proc/self/setgroups", "deny"))
		return "/proc/self/setgroups";
	if (!write_proc_file("/proc/self/uid_map", maps.uid))
		return "/proc/self/uid_map";
	if (!write_proc_file("/proc/self/gid_map", maps.gid))
		return "/proc/self/gid_map";
	return nullptr;
}

// Returns an empty text on success, else what went wrong.
static std::string enter_namespace(const std::string &dir)
{
	// In a user namespace, uid 0 as with `unshare -r`: the tests and the
	// programs they start have the rights over the caller's files that
	// they have as root, so they behave alike either way.
	if (const char *step = own_mount_namespace(id_maps(true)))
		return failed(step);
	// Without this the bind mount below would propagate to the whole system.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return failed("mount(/, MS_REC|MS_PRIVATE)");
	if (mount(dir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
		return failed(("mount --bind " + dir + " /run").c_str());
	return "";
}
#endif

PrivateRun::PrivateRun(int argc, char **argv)
{
	if (only_listing(argc, argv))
		return;
#ifdef __linux__
	std::string tmpl = std::filesystem::temp_directory_path() / "e2e-run.XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr) {
		private_run_problem = failed("mkdtemp");
		return;
	}
	dir_ = tmpl;
	private_run_problem = enter_namespace(dir_);
	if (private_run_problem.empty() && !leave_marker(dir_))
		private_run_problem = failed("e2e: marker file");
	if (!private_run_problem.empty()) {
		rmdir(dir_.c_str());
		dir_.clear();
	}
#else
	// The fixed socket path can only be served privately where a process
	// can have a mount namespace of its own.
	private_run_problem = kNeedsLinux;
#endif
}

PrivateRun::~PrivateRun()
{
	if (dir_.empty())
		return;
#ifdef __linux__
	umount2("/run", MNT_DETACH);
#endif
	std::error_code ignored;
	std::filesystem::remove_all(dir_, ignored);
}

// Skips the test for the problem, or fails it under CI, where the
// namespaces must work.
static void skip_for(const std::string &problem)
{
	if (problem == kNeedsLinux)
		GTEST_SKIP() << "end-to-end tests serve /var/run/duzed.socket in "
		    "a private mount namespace, which needs Linux";
	if (in_ci())
		FAIL() << "no private mount namespace for the end-to-end tests "
		    "under CI: " << problem;
	GTEST_SKIP() << "end-to-end tests need a private mount namespace: "
	    << problem << "; run them as root or allow unprivileged user "
	    "namespaces";
}

void require_private_run()
{
	if (!private_run_problem.empty())
		skip_for(private_run_problem);
}

void require_own_mount_namespace()
{
#ifdef __linux__
	// A child tries, and leaves the step that failed and errno here.
	struct Outcome {
		const char *step;
		int error;
	};
	void *shared = mmap(nullptr, sizeof(Outcome), PROT_READ | PROT_WRITE,
	    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(shared, MAP_FAILED) << failed("e2e: mmap");
	auto *outcome = new (shared) Outcome{"e2e: fork", 0};
	IdMaps maps = id_maps(false);
	pid_t pid = fork();
	if (pid == 0) {
		outcome->step = own_mount_namespace(maps);
		outcome->error = errno;
		_exit(0);
	}
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	else
		outcome->error = errno;
	Outcome seen = *outcome;
	munmap(shared, sizeof(Outcome));
	if (seen.step != nullptr)
		skip_for(seen.step + std::string(": ") + std::strerror(seen.error));
#else
	skip_for(kNeedsLinux);
#endif
}

bool inside_private_run()
{
	std::string path = std::string("/run/") + kMarkerName;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[32];
	ssize_t n = read(fd, buf, sizeof buf);
	close(fd);
	return n > 0 && std::string(buf, size_t(n)) == marker_text();
}

// The environment of the child: ours, with the overrides applied.
static std::vector<std::string> child_environment(
    const std::vector<std::string> &overrides)
{
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		env.emplace_back(*e);
	for (const auto &o : overrides) {
		std::string name = o.substr(0, o.find('='));
		std::erase_if(env, [&](const std::string &e) {
			return e.compare(0, name.size() + 1, name + "=") == 0;
		});
		if (o.find('=') != std::string::npos)
			env.push_back(o);
	}
	return env;
}

static std::vector<char *> pointers(std::vector<std::string> &texts)
{
	std::vector<char *> p;
	for (auto &t : texts)
		p.push_back(t.data());
	p.push_back(nullptr);
	return p;
}

static int unnamed_file()
{
	std::string tmpl = std::filesystem::temp_directory_path() / "e2e-out.XXXXXX";
	int fd = mkostemp(tmpl.data(), O_CLOEXEC);
	if (fd >= 0)
		unlink(tmpl.c_str());
	return fd;
}

// A pseudo-terminal in raw mode, both sides close-on-exec; false on failure.
static bool open_terminal(int *master, int *slave)
{
	*master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	*slave = -1;
	if (*master < 0)
		return false;
	termios t{};
	const char *name = nullptr;
	bool ok = grantpt(*master) == 0 && unlockpt(*master) == 0 &&
	    (name = ptsname(*master)) != nullptr &&
	    (*slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0 &&
	    tcgetattr(*slave, &t) == 0;
	if (ok) {
		cfmakeraw(&t);  // no "\r" before each "\n", no echo
		ok = tcsetattr(*slave, TCSANOW, &t) == 0;
	}
	if (!ok) {
		if (*slave >= 0)
			close(*slave);
		close(*master);
		*master = *slave = -1;
	}
	return ok;
}

// The password database as a program with a home of its own sees it: the
// user's entry names that directory as its home, first so that every look-up
// finds it; the other users' entries stay. False when the user has no entry.
static bool private_passwd(const std::string &home, std::string *text)
{
	long size = sysconf(_SC_GETPW_R_SIZE_MAX);
	std::vector<char> buf(size > 0 ? size_t(size) : 16384);
	passwd pw{};
	passwd *found = nullptr;
	if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 ||
	    found == nullptr)
		return false;
	const std::string name = pw.pw_name;
	*text = name + ":" + pw.pw_passwd + ":" + std::to_string(pw.pw_uid) + ":" +
	    std::to_string(pw.pw_gid) + ":" + pw.pw_gecos + ":" + home + ":" +
	    pw.pw_shell + "\n";
	std::ifstream in("/etc/passwd");
	for (std::string line; std::getline(in, line);) {
		if (line.compare(0, name.size() + 1, name + ":") != 0)
			*text += line + "\n";
	}
	return true;
}

// Writes text to a new file in the temporary directory, readable by all as
// /etc/passwd is; returns its path, or an empty text on failure.
static std::string temporary_file(const std::string &text)
{
	std::string tmpl = std::filesystem::temp_directory_path() / "e2e-passwd.XXXXXX";
	int fd = mkostemp(tmpl.data(), O_CLOEXEC);
	if (fd < 0)
		return "";
	bool ok = fchmod(fd, 0644) == 0 &&
	    write(fd, text.data(), text.size()) == ssize_t(text.size());
	if (close(fd) != 0 || !ok) {
		unlink(tmpl.c_str());
		return "";
	}
	return tmpl;
}

#ifdef __linux__
// In the child: a mount namespace of its own, a copy of ours (the private
// /run included), where /etc/passwd shows the other file.
static bool show_passwd(const char *passwd, const IdMaps &maps)
{
	return own_mount_namespace(maps) == nullptr &&
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
	    mount(passwd, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}
#else
static bool show_passwd(const char *, const IdMaps &) { return false; }
#endif

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] static void exec_child(const char *program, char **argv,
    char **envp, const char *cwd, int out, int err,
    const char *passwd, const IdMaps &maps)
{
	int in = open("/dev/null", O_RDONLY);
	if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
		_exit(126);
	static const char chdir_failed[] = "e2e: cannot change directory\n";
	if (cwd != nullptr && chdir(cwd) != 0) {
		(void)!write(2, chdir_failed, sizeof chdir_failed - 1);
		_exit(126);
	}
	static const char passwd_failed[] =
	    "e2e: cannot show the program its own /etc/passwd\n";
	if (passwd != nullptr && !show_passwd(passwd, maps)) {
		(void)!write(2, passwd_failed, sizeof passwd_failed - 1);
		_exit(126);
	}
	execve(program, argv, envp);
	static const char exec_failed[] = "e2e: cannot execute the program\n";
	(void)!write(2, exec_failed, sizeof exec_failed - 1);
	_exit(127);
}

Child::Child(const std::string &program, const std::vector<std::string> &args,
    const RunOptions &options)
    : name_(std::filesystem::path(program).filename())
{
	std::vector<std::string> argv_texts{name_};
	argv_texts.insert(argv_texts.end(), args.begin(), args.end());
	std::vector<std::string> env_texts = child_environment(options.env);
	std::vector<char *> argv = pointers(argv_texts);
	std::vector<char *> envp = pointers(env_texts);
	out_fd_ = unnamed_file();
	int child_err = -1;
	terminal_ = options.stderr_terminal;
	if (terminal_ && !open_terminal(&err_fd_, &child_err)) {
		ADD_FAILURE() << failed("e2e: pseudo-terminal");
		return;
	}
	if (!terminal_)
		child_err = err_fd_ = unnamed_file();
	if (out_fd_ < 0 || err_fd_ < 0) {
		ADD_FAILURE() << failed("e2e: output file");
		if (terminal_)
			close(child_err);
		return;
	}
	const char *cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
	std::string passwd = options.passwd_over;
	if (!options.home_over.empty() && passwd.empty()) {
		std::string text;
		if (options.home_over.find_first_of(":\n") != std::string::npos) {
			ADD_FAILURE() << "e2e: no home in the password database can "
			    "hold ':' or a newline: " << options.home_over;
			return;
		}
		if (!private_passwd(options.home_over, &text)) {
			ADD_FAILURE() << "e2e: no password entry for uid " << getuid();
			return;
		}
		passwd = passwd_copy_ = temporary_file(text);
		if (passwd.empty()) {
			ADD_FAILURE() << failed("e2e: password database");
			return;
		}
	}
	// Where the child must make a user namespace: the program keeps its ids.
	IdMaps maps = id_maps(false);
	int child_out = terminal_ && options.stdout_terminal ? child_err : out_fd_;
	pid_ = fork();
	if (pid_ == 0)
		exec_child(program.c_str(), argv.data(), envp.data(), cwd, child_out,
		    child_err, passwd.empty() ? nullptr : passwd.c_str(), maps);
	if (pid_ < 0)
		ADD_FAILURE() << failed("e2e: fork");
	// Only the program holds the terminal now: its end ends the reading.
	if (terminal_)
		close(child_err);
	if (pid_ > 0)
		output_.emplace([this] { return output_progress(); });
}

Child::~Child()
{
	output_.reset();  // before the files go
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (out_fd_ >= 0)
		close(out_fd_);
	if (err_fd_ >= 0)
		close(err_fd_);
	if (!passwd_copy_.empty())
		unlink(passwd_copy_.c_str());
}

static std::string contents(int fd)
{
	std::string text;
	char buf[8192];
	ssize_t n;
	for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
		text.append(buf, static_cast<size_t>(n));
	return text;
}

static std::uint64_t file_size(int fd)
{
	struct stat st{};
	return fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

std::uint64_t Child::output_progress() const
{
	return file_size(out_fd_) +
	    (terminal_ ? terminal_lines_.load() : file_size(err_fd_));
}

// Waits for pid until it ends; false when it is still running once nothing
// has made progress for the stall's limit.
static bool reap(pid_t pid, int *wstatus, progress::Stall &stall)
{
	auto nap = std::chrono::microseconds(200);
	for (;;) {
		pid_t r = waitpid(pid, wstatus, WNOHANG);
		if (r == pid || (r < 0 && errno != EINTR))
			return true;
		if (stall.stalled())
			return false;
		std::this_thread::sleep_for(nap);
		nap = std::min(nap * 2, std::chrono::microseconds(20000));
	}
}

int Child::read_terminal(std::chrono::milliseconds timeout)
{
	if (!terminal_open_)
		return -1;
	pollfd p{err_fd_, POLLIN, 0};
	if (poll(&p, 1, int(timeout.count())) <= 0)
		return 0;
	char buf[65536];
	ssize_t n = read(err_fd_, buf, sizeof buf);
	if (n > 0) {
		terminal_text_.append(buf, size_t(n));
		terminal_lines_ += std::uint64_t(std::count(buf, buf + n, '\n'));
		return 1;
	}
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return 0;
	// EIO: the last writer has closed its side, and all it wrote is read.
	terminal_open_ = false;
	return -1;
}

std::string Child::err_so_far()
{
	if (!terminal_)
		return contents(err_fd_);
	while (read_terminal(std::chrono::milliseconds(0)) > 0) {
	}
	return terminal_text_;
}

bool Child::ended() const
{
	siginfo_t info{};
	return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
	    info.si_pid != 0;
}

bool Child::await_err(const std::string &text, std::chrono::seconds limit)
{
	using namespace std::chrono_literals;
	progress::Stall stall(limit);
	for (;;) {
		bool gone = pid_ <= 0 || ended();
		if (err_so_far().find(text) != std::string::npos)
			return true;
		if (gone || stall.stalled())
			return false;
		if (read_terminal(10ms) < 0 || !terminal_)
			std::this_thread::sleep_for(1ms);
	}
}

bool Child::reap_reading(int *wstatus, progress::Stall &stall)
{
	using namespace std::chrono_literals;
	for (;;) {
		pid_t r = waitpid(pid_, wstatus, WNOHANG);
		if (r == pid_ || (r < 0 && errno != EINTR))
			return true;
		if (stall.stalled())
			return false;
		// A program that writes more than the terminal holds waits for
		// the reader.
		if (read_terminal(10ms) < 0)
			std::this_thread::sleep_for(1ms);
	}
}

RunResult Child::wait(std::chrono::seconds limit)
{
	RunResult result;
	if (pid_ <= 0)
		return result;
	auto start = std::chrono::steady_clock::now();
	progress::Stall stall(limit);
	int wstatus = 0;
	bool reaped = terminal_ ? reap_reading(&wstatus, stall)
				: reap(pid_, &wstatus, stall);
	if (!reaped) {
		kill(pid_, SIGKILL);
		waitpid(pid_, &wstatus, 0);
		auto ran = std::chrono::duration_cast<std::chrono::seconds>(
		    std::chrono::steady_clock::now() - start);
		ADD_FAILURE() << name_ << " made no progress for " << limit.count()
		    << " s and was killed, after " << ran.count() << " s in all "
		    "(progress: its output, bytes that a fake daemon received, "
		    "signs that the test watches)";
	}
	pid_ = -1;
	if (WIFEXITED(wstatus))
		result.status = WEXITSTATUS(wstatus);
	else if (WIFSIGNALED(wstatus))
		result.signal = WTERMSIG(wstatus);
	result.out = contents(out_fd_);
	if (terminal_) {
		// The rest of the text comes before the end of the terminal, which
		// a child that the program left running may hold open.
		progress::Stall drained(std::max<std::chrono::seconds>(limit,
		    std::chrono::seconds(1)));
		while (read_terminal(std::chrono::milliseconds(100)) >= 0 &&
		    !drained.stalled()) {
		}
		if (terminal_open_)
			ADD_FAILURE() << name_ << " has ended, but a process that it "
			    "left behind still holds its terminal open";
	}
	result.err = terminal_ ? terminal_text_ : contents(err_fd_);
	return result;
}

}  // namespace e2e
