// Channels: opening rules, file identity, the cut at the first write, closing,
// the runtime I/O error report and the end of the run.
#include "textio/internal/chan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/support/support.hpp"
#include "textio/internal/run.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

using textio::site;
constexpr site here{"test", 1};

using support::exists;
using support::slurp;
using support::spit;

class Channels : public support::temp_dir_test {
 protected:
  void TearDown() override {
    textio::sys::reset();
    for (int ch = 7; ch < 40; ++ch) textio::close(ch, here);
    temp_dir_test::TearDown();
  }
};

// Fault injection through the system-call seam.
int refuse_errno = 0;
int refuse_flags_mask = 0;  // opens whose access mode is in this mask are refused
int open_refusing(const char* p, int flags, mode_t mode) {
  int acc = flags & O_ACCMODE;
  if ((refuse_flags_mask >> acc) & 1) {
    errno = refuse_errno;
    return -1;
  }
  return ::open(p, flags, mode);
}
constexpr int mask(int acc) {
  return 1 << acc;
}

int write_errno = 0;
ssize_t write_failing(int, const void*, size_t) {
  errno = write_errno;
  return -1;
}

TEST_F(Channels, OldNeedsAnExistingFileAndUnknownCreatesOneAsTheUmaskAllows) {
  EXPECT_EQ(textio::open(11, path("missing"), "OLD", here), ENOENT);
  EXPECT_FALSE(exists(path("missing")));
  EXPECT_EQ(textio::condition_text(ENOENT), std::strerror(ENOENT));

  // Read and write for the owner; for the others what the umask leaves.
  struct row {
    mode_t umask;
    mode_t mode;
  };
  for (const row r : {row{0, 0666}, row{022, 0644}, row{077, 0600}}) {
    SCOPED_TRACE(r.umask);
    const std::string name = path("new" + std::to_string(r.umask) + ".csv");
    mode_t old_mask = ::umask(r.umask);
    int st_open = textio::open(13, name, "unknown         ", here);
    ::umask(old_mask);
    ASSERT_EQ(st_open, 0);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, r.mode);
    textio::close(13, here);
    EXPECT_TRUE(exists(name));
  }
}

TEST_F(Channels, OpenStatusIsCaseAndTrailingBlankBlind) {
  spit(path("a"), "x\n");
  for (const char* st : {"OLD", "old", "Old   ", "UNKNOWN", "Unknown         "}) {
    ASSERT_EQ(textio::open(11, path("a"), st, here), 0) << st;
    textio::close(11, here);
  }
  EXPECT_NE(textio::open(11, path("a"), "NEW", here), 0);
}

TEST_F(Channels, OneFileIsOpenOnOneChannelByIdentityNotByName) {
  spit(path("s.txt"), "h\n");
  ASSERT_EQ(::symlink(path("s.txt").c_str(), path("sym").c_str()), 0);
  ASSERT_EQ(::link(path("s.txt").c_str(), path("hard").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);

  ASSERT_EQ(textio::open(11, "s.txt", "OLD", here), 0);
  for (const std::string& other :
       {path("s.txt"), std::string("./s.txt"), path("sym"), path("hard")}) {
    EXPECT_EQ(textio::open(12, other, "OLD", here), textio::already_open) << other;
    EXPECT_EQ(textio::condition_text(textio::already_open), "File already opened in another unit");
  }
  textio::close(11, here);
  EXPECT_EQ(textio::open(12, path("s.txt"), "UNKNOWN", here), 0);
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(Channels, TrailingBlanksAreNotPartOfTheNameAndLongNamesAreKeptWhole) {
  spit(path("a"), "x\n");
  EXPECT_EQ(textio::open(11, path("a") + "     ", "OLD", here), 0);
  std::string longname = path(std::string(250, 'n') + std::string(3, 'z'));  // beyond 256 in all
  ASSERT_GT(longname.size(), 256u);
  ASSERT_EQ(textio::open(12, longname, "UNKNOWN", here), 0);
  textio::close(12, here);
  EXPECT_TRUE(exists(longname));
}

TEST_F(Channels, ADirectoryIsAFailedOpening) {
  EXPECT_EQ(textio::open(11, dir_, "OLD", here), EISDIR);
  EXPECT_EQ(textio::open(13, dir_, "UNKNOWN", here), EISDIR);
}

TEST_F(Channels, FirstWriteCutsAnExistingFileAfterWhatThisRunWrites) {
  std::string hundred;
  for (int k = 1; k <= 100; ++k) hundred += "old line " + std::to_string(k) + "\r\n";
  spit(path("out.csv"), hundred);
  ASSERT_EQ(textio::open(13, path("out.csv"), "UNKNOWN", here), 0);
  for (int k = 1; k <= 3; ++k) textio::write_list(13, {textio::num(k)}, here);
  textio::close(13, here);
  EXPECT_EQ(slurp(path("out.csv")), "           1\r\n           2\r\n           3\r\n");
}

TEST_F(Channels, AFileThatReceivesNoWriteStaysUnchanged) {
  spit(path("keep.csv"), "precious\n");
  ASSERT_EQ(textio::open(13, path("keep.csv"), "UNKNOWN", here), 0);
  textio::close(13, here);
  EXPECT_EQ(slurp(path("keep.csv")), "precious\n");
}

TEST_F(Channels, ClosingAChannelThatIsNotOpenDoesNothing) {
  textio::close(29, here);
  textio::close(29, here);
  SUCCEED();
}

TEST_F(Channels, RefusedReadWriteFallsBackToReadOnlyAndItsFirstWriteFails) {
  spit(path("ro.csv"), "keep me\n");
  refuse_errno = EACCES;
  refuse_flags_mask = mask(O_RDWR) | mask(O_WRONLY);
  textio::sys::table().open = open_refusing;
  ASSERT_EQ(textio::open(13, path("ro.csv"), "UNKNOWN", here), 0);
  int st = textio::write_list(13, {textio::txt("x")}, here, textio::capture);
  EXPECT_EQ(st, textio::read_only_write);
  EXPECT_EQ(textio::condition_text(st), "Cannot write to file opened for READ");
  textio::close(13, here);
  EXPECT_EQ(slurp(path("ro.csv")), "keep me\n");
}

TEST_F(Channels, RefusedReadFallsBackToWriteOnly) {
  refuse_errno = EACCES;
  refuse_flags_mask = mask(O_RDWR) | mask(O_RDONLY);
  textio::sys::table().open = open_refusing;
  ASSERT_EQ(textio::open(13, path("wo.csv"), "UNKNOWN", here), 0);
  textio::write_list(13, {textio::txt("x")}, here);
  textio::close(13, here);
  EXPECT_EQ(slurp(path("wo.csv")), " x\r\n");
}

TEST_F(Channels, EveryAccessRefusedGivesTheSystemError) {
  spit(path("locked"), "x\n");
  refuse_errno = EACCES;
  refuse_flags_mask = mask(O_RDWR) | mask(O_RDONLY) | mask(O_WRONLY);
  textio::sys::table().open = open_refusing;
  EXPECT_EQ(textio::open(11, path("locked"), "OLD", here), EACCES);
}

int ftruncate_failing(int, off_t) {
  errno = EIO;
  return -1;
}
int fstat_failing(int, struct stat*) {
  errno = EIO;
  return -1;
}
int close_failing(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST_F(Channels, FailingCutAndFileStatusReachTheStatement) {
  spit(path("out.csv"), "old\n");
  ASSERT_EQ(textio::open(13, path("out.csv"), "UNKNOWN", here), 0);
  textio::sys::table().ftruncate = ftruncate_failing;
  EXPECT_EQ(textio::write_list(13, {textio::txt("new")}, here, textio::capture), EIO);
  textio::sys::reset();
  textio::close(13, here);
  EXPECT_EQ(slurp(path("out.csv")), "old\n");

  textio::sys::table().fstat = fstat_failing;
  EXPECT_EQ(textio::open(13, path("out.csv"), "OLD", here), EIO);
  textio::sys::reset();
  EXPECT_EQ(textio::write_list(13, {textio::txt("x")}, here, textio::capture), EBADF);
}

// The cut at the first write after part of the file was read: the descriptor
// goes back to where the reading stopped (reading ahead took it further), and
// the file is cut there. Either call failing fails the write the same way.
off_t lseek_failing(int, off_t, int) {
  errno = EIO;
  return -1;
}
struct cut_fault {
  const char* call;
  void (*install)(textio::sys::calls&);
};
const cut_fault cut_faults[] = {
    {"lseek", [](textio::sys::calls& t) { t.lseek = lseek_failing; }},
    {"ftruncate", [](textio::sys::calls& t) { t.ftruncate = ftruncate_failing; }},
};
const std::string three_lines = "first\nsecond\nthird\n";

// Opens the file on channel 13 and reads its first record.
void open_and_read_one(const std::string& name) {
  spit(name, three_lines);
  ASSERT_EQ(textio::open(13, name, "UNKNOWN", here), 0);
  std::array<char, 5> got;
  ASSERT_EQ(textio::read_list(13, {textio::ref(got)}, here, textio::capture), 0);
}

TEST_F(Channels, AFailingSeekOrCutFailsTheFirstWriteAndTheNextWriteCutsAgain) {
  for (const cut_fault& r : cut_faults) {
    SCOPED_TRACE(r.call);
    open_and_read_one(path("io.txt"));
    r.install(textio::sys::table());
    EXPECT_EQ(textio::write_list(13, {textio::txt("new")}, here, textio::capture), EIO);
    EXPECT_EQ(textio::condition_text(EIO), std::strerror(EIO));
    EXPECT_EQ(slurp(path("io.txt")), three_lines);
    // Nothing went to the file: the next write cuts at the same place.
    textio::sys::reset();
    EXPECT_EQ(textio::write_list(13, {textio::txt("new")}, here, textio::capture), 0);
    textio::close(13, here);
    EXPECT_EQ(slurp(path("io.txt")), "first\n new\r\n");
  }
}

// Interrupted calls: the next `interruptions_left` calls of one entry fail
// with EINTR before they reach the system (close after it, as Linux does).
int interruptions_left = 0;
int close_calls = 0;
bool interrupted() {
  if (interruptions_left == 0) return false;
  --interruptions_left;
  errno = EINTR;
  return true;
}
int open_interrupted(const char* p, int flags, mode_t mode) {
  return interrupted() ? -1 : ::open(p, flags, mode);
}
int fstat_interrupted(int fd, struct stat* st) {
  return interrupted() ? -1 : ::fstat(fd, st);
}
int ftruncate_interrupted(int fd, off_t len) {
  return interrupted() ? -1 : ::ftruncate(fd, len);
}
ssize_t read_interrupted(int fd, void* buf, size_t n) {
  return interrupted() ? -1 : ::read(fd, buf, n);
}
ssize_t write_interrupted(int fd, const void* buf, size_t n) {
  return interrupted() ? -1 : ::write(fd, buf, n);
}
int close_interrupted(int fd) {
  ++close_calls;
  int got = ::close(fd);
  return interrupted() ? -1 : got;
}

TEST_F(Channels, InterruptedCallsAreMadeAgainAndAnInterruptedCloseIsDone) {
  struct row {
    const char* call;
    void (*install)(textio::sys::calls&);
  };
  const row rows[] = {
      {"open", [](textio::sys::calls& t) { t.open = open_interrupted; }},
      {"fstat", [](textio::sys::calls& t) { t.fstat = fstat_interrupted; }},
      {"ftruncate", [](textio::sys::calls& t) { t.ftruncate = ftruncate_interrupted; }},
      {"read", [](textio::sys::calls& t) { t.read = read_interrupted; }},
      {"write", [](textio::sys::calls& t) { t.write = write_interrupted; }},
      {"close", [](textio::sys::calls& t) { t.close = close_interrupted; }},
  };
  for (const row& r : rows)
    for (int times : {1, 3}) {
      SCOPED_TRACE(std::string(r.call) + " interrupted " + std::to_string(times) + " times");
      spit(path("out.csv"), "old contents\n");
      r.install(textio::sys::table());
      interruptions_left = times;
      close_calls = 0;
      ASSERT_EQ(textio::open(13, path("out.csv"), "UNKNOWN", here), 0);
      EXPECT_EQ(textio::write_list(13, {textio::txt("new")}, here, textio::capture), 0);
      textio::close(13, here);  // a report would end the test program here
      ASSERT_EQ(textio::open(11, path("out.csv"), "OLD", here), 0);
      std::array<char, 4> got;
      EXPECT_EQ(textio::read_list(11, {textio::ref(got)}, here, textio::capture), 0);
      textio::close(11, here);
      EXPECT_EQ(std::string(got.data(), got.size()), "new ");
      EXPECT_EQ(slurp(path("out.csv")), " new\r\n");
      if (textio::sys::table().close == close_interrupted) {
        // An interrupted close has released the descriptor: each of the two
        // channels is closed once, never again.
        EXPECT_EQ(close_calls, 2);
        EXPECT_EQ(interruptions_left, std::max(times - 2, 0));
      } else {
        EXPECT_EQ(interruptions_left, 0) << "the call was not made";
      }
      textio::sys::reset();
    }
}

// The fix-up of the standard descriptors through the seam: which of them the
// system reports closed, what each opening of /dev/null gives, and the calls
// made, in order.
struct fixup_case {
  const char* what;
  const char* closed;  // descriptors for which fcntl answers EBADF
  const char* unsure;  // ... fails otherwise (EIO)
  const char* opens;   // the descriptor each opening gives; x: it fails (ENFILE)
  bool dup2_fails;
  int interruptions;  // of the first fcntl
  const char* calls;
};
const fixup_case* fixup = nullptr;
std::size_t opens_made = 0;
std::string fixup_calls;

bool among(const char* fds, int fd) {
  return std::strchr(fds, '0' + fd) != nullptr;
}
int fcntl_seen(int fd, int cmd) {
  fixup_calls += "fcntl " + std::to_string(fd) + (cmd == F_GETFD ? "" : " ?") + "; ";
  if (interrupted()) return -1;
  errno = among(fixup->closed, fd) ? EBADF : EIO;
  return among(fixup->closed, fd) || among(fixup->unsure, fd) ? -1 : 0;
}
int open_seen(const char* p, int flags, mode_t) {
  fixup_calls += std::string_view(p) == "/dev/null" && flags == O_RDWR ? "open; " : "open ?; ";
  const char got = fixup->opens[opens_made] ? fixup->opens[opens_made++] : 'x';
  errno = ENFILE;
  return got == 'x' ? -1 : got - '0';
}
int dup2_seen(int from, int to) {
  fixup_calls += "dup2 " + std::to_string(from) + " " + std::to_string(to) + "; ";
  errno = EBADF;
  return fixup->dup2_fails ? -1 : to;
}
int close_seen(int fd) {
  fixup_calls += "close " + std::to_string(fd) + "; ";
  return 0;
}

TEST_F(Channels, ClosedStandardDescriptorsGetDevNullThroughTheSeam) {
  const fixup_case cases[] = {
      {"none closed", "", "", "", false, 0, "fcntl 0; fcntl 1; fcntl 2; "},
      {"output closed", "1", "", "1", false, 0, "fcntl 0; fcntl 1; open; fcntl 2; "},
      {"all closed", "012", "", "012", false, 0, "fcntl 0; open; fcntl 1; open; fcntl 2; open; "},
      // Input could not be filled, so the opening for error gives 0: moved to 2.
      {"input unfilled", "02", "", "x0", false, 0,
       "fcntl 0; open; fcntl 1; fcntl 2; open; dup2 0 2; close 0; "},
      // A refused move still closes the descriptor it would have moved.
      {"move refused", "02", "", "x0", true, 0,
       "fcntl 0; open; fcntl 1; fcntl 2; open; dup2 0 2; close 0; "},
      {"look fails", "", "012", "", false, 0, "fcntl 0; fcntl 1; fcntl 2; "},
      {"look interrupted", "0", "", "0", false, 2,
       "fcntl 0; fcntl 0; fcntl 0; open; fcntl 1; fcntl 2; "},
  };
  for (const fixup_case& c : cases) {
    SCOPED_TRACE(c.what);
    fixup = &c;
    opens_made = 0;
    fixup_calls.clear();
    interruptions_left = c.interruptions;
    textio::sys::calls& t = textio::sys::table();
    t.fcntl = fcntl_seen;
    t.open = open_seen;
    t.dup2 = dup2_seen;
    t.close = close_seen;
    textio::detail::standard_descriptors();
    textio::sys::reset();
    EXPECT_EQ(fixup_calls, c.calls);
    EXPECT_EQ(interruptions_left, 0);
  }
}

TEST_F(Channels, DevicesAndPipesWorkAsOutputs) {
  ASSERT_EQ(textio::open(13, "/dev/null", "UNKNOWN", here), 0);
  EXPECT_EQ(textio::write_list(13, {textio::txt("gone")}, here, textio::capture), 0);
  textio::close(13, here);

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  int rd = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  ASSERT_EQ(textio::open(14, path("fifo"), "UNKNOWN", here), 0);
  EXPECT_EQ(textio::write_list(14, {textio::txt("piped")}, here, textio::capture), 0);
  char buf[32] = {};
  EXPECT_EQ(::read(rd, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, " piped\r\n");
  textio::close(14, here);
  ::close(rd);
}

// --- FIFOs, pipes and devices ------------------------------------------------

// Ends the test program when a pipe test hangs, instead of waiting forever.
struct watchdog {
  watchdog() { ::alarm(20); }
  ~watchdog() { ::alarm(0); }
};

// Runs a shell command as a separate process; wait() returns its exit status.
struct process {
  explicit process(const std::string& cmd) {
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid = 0;
};

// Reads every record of an input channel as pairs of integers.
std::string read_pairs(int channel) {
  std::string got;
  std::int32_t a = 0, b = 0;
  int st = 0;
  while ((st = textio::read_list(channel, {textio::ref(a), textio::ref(b)}, here,
                                 textio::capture)) == 0)
    got += std::to_string(a) + "," + std::to_string(b) + ";";
  return got + "status " + std::to_string(st);
}

TEST_F(Channels, AnOldFifoOrPipeIsReadOnlyAndReadToItsEnd) {
  watchdog dog;
  const std::string want = "1,2;3,4;status -1";

  // A FIFO whose writer comes later: the opening waits for it.
  ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
  process writer("sleep 0.1; printf '1 2\\n3 4\\n' > '" + path("in.fifo") + "'");
  ASSERT_EQ(textio::open(11, path("in.fifo"), "OLD", here), 0);
  // The same FIFO on another channel is refused before any wait.
  EXPECT_EQ(textio::open(12, path("in.fifo"), "OLD", here), textio::already_open);
  EXPECT_EQ(read_pairs(11), want);
  EXPECT_EQ(textio::write_list(11, {textio::txt("x")}, here, textio::capture),
            textio::read_only_write);
  textio::close(11, here);
  EXPECT_EQ(writer.wait(), 0);

  // A pipe reached as /dev/stdin and through /proc.
  for (const char* name : {"/dev/stdin", "/proc/self/fd/%d"}) {
    SCOPED_TRACE(name);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int saved_stdin = ::dup(0);
    ::dup2(p[0], 0);
    char path_buf[64];
    std::snprintf(path_buf, sizeof path_buf, name, p[0]);
    std::thread feed([w = p[1]] {
      (void)!::write(w, "1 2\n3 4", 7);
      ::close(w);
    });
    EXPECT_EQ(textio::open(12, path_buf, "OLD   ", here), 0);
    EXPECT_EQ(read_pairs(12), want);
    textio::close(12, here);
    feed.join();
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(p[0]);
  }

  // A device: read only for OLD, write only for UNKNOWN.
  ASSERT_EQ(textio::open(11, "/dev/null", "OLD", here), 0);
  EXPECT_EQ(read_pairs(11), "status -1");
  textio::close(11, here);
  ASSERT_EQ(textio::open(13, "/dev/null", "UNKNOWN", here), 0);
  std::int32_t a = 0;
  EXPECT_EQ(textio::read_list(13, {textio::ref(a)}, here, textio::capture), EBADF);
}

TEST_F(Channels, AnUnknownFifoWaitsForItsReaderAndGetsTheBrokenPipeWhenItLeaves) {
  watchdog dog;
  ASSERT_EQ(::mkfifo(path("out.fifo").c_str(), 0600), 0);

  // The reader comes after the writer has finished with its records: none is lost.
  process late("sleep 0.2; cat '" + path("out.fifo") + "' > '" + path("got") + "'");
  ASSERT_EQ(textio::open(13, path("out.fifo"), "UNKNOWN", here), 0);
  for (int k = 1; k <= 3; ++k) textio::write_list(13, {textio::num(k)}, here);
  textio::close(13, here);
  EXPECT_EQ(late.wait(), 0);
  EXPECT_EQ(slurp(path("got")), "           1\r\n           2\r\n           3\r\n");

  // A reader that leaves after a few bytes: the next writes fail with the
  // broken pipe (the program ignores SIGPIPE) instead of filling the pipe.
  auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  process early("head -c 3 '" + path("out.fifo") + "' > /dev/null");
  ASSERT_EQ(textio::open(13, path("out.fifo"), "UNKNOWN", here), 0);
  int st = 0;
  for (int k = 0; k < 1000000 && st == 0; ++k)
    st = textio::write_list(13, {textio::txt("a record of some length")}, here, textio::capture);
  EXPECT_EQ(st, EPIPE);
  EXPECT_EQ(textio::condition_text(st), std::strerror(EPIPE));
  textio::close(13, here);
  EXPECT_EQ(early.wait(), 0);
  std::signal(SIGPIPE, old_handler);
}

// A name that turns into a FIFO between the look and the opening.
std::vector<int> open_access;
int stat_says_regular(const char* p, struct stat* st) {
  int got = ::stat(p, st);
  st->st_mode = (st->st_mode & ~S_IFMT) | S_IFREG;
  return got;
}
int open_noting_access(const char* p, int flags, mode_t mode) {
  open_access.push_back(flags & O_ACCMODE);
  return ::open(p, flags, mode);
}

TEST_F(Channels, AFileFoundToBeAFifoAfterOpeningIsOpenedAgainWithOneAccess) {
  watchdog dog;
  ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
  textio::sys::table().stat = stat_says_regular;
  textio::sys::table().open = open_noting_access;
  open_access.clear();
  // The writer comes once the FIFO is open for reading alone: a writer that
  // came and went while the first opening held it would leave its data to
  // no one, and the second opening would wait for a writer forever.
  process writer("sleep 1; printf '5 6\\n' > '" + path("in.fifo") + "'");
  ASSERT_EQ(textio::open(11, path("in.fifo"), "OLD", here), 0);
  EXPECT_EQ(open_access, (std::vector<int>{O_RDWR, O_RDONLY}));
  EXPECT_EQ(read_pairs(11), "5,6;status -1");
  textio::close(11, here);
  EXPECT_EQ(writer.wait(), 0);
}

TEST_F(Channels, AFullDeviceFailsTheWriteWithTheSystemError) {
  ASSERT_EQ(textio::open(13, "/dev/full", "UNKNOWN", here), 0);
  int st = textio::write_list(13, {textio::txt("x")}, here, textio::capture);
  EXPECT_EQ(st, ENOSPC);
  EXPECT_EQ(textio::condition_text(st), std::strerror(ENOSPC));
}

TEST_F(Channels, ConsoleNamesOpenTheConsole) {
  ASSERT_EQ(textio::open(20, "CONIN$", "OLD", here), 0);
  EXPECT_EQ(textio::write_list(20, {textio::txt("x")}, here, textio::capture),
            textio::read_only_write);
  ASSERT_EQ(textio::open(21, "CONERR$", "UNKNOWN", here), 0);
  ASSERT_EQ(textio::open(22, "CONOUT$", "UNKNOWN", here), 0);
  textio::close(20, here);
  textio::close(21, here);
  textio::close(22, here);
  // Closing a console name leaves the standard descriptors open.
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
  EXPECT_NE(::fcntl(1, F_GETFD), -1);
  EXPECT_NE(::fcntl(2, F_GETFD), -1);
}

// A braced list cannot be kept in a view that outlives the statement that made
// it: the statements take the list itself as their parameter.
static_assert(!std::is_constructible_v<textio::values, textio::value_list>);
static_assert(!std::is_constructible_v<textio::items, textio::item_list>);
static_assert(std::is_constructible_v<textio::values, std::span<const double>>);

TEST(Statuses, EveryNamedStatusHasItsTextInTheTable) {
  // A system failure is the last one, so the table's own texts show.
  std::int32_t a = 0;
  ASSERT_EQ(textio::read_list(37, {textio::ref(a)}, here, textio::capture), EBADF);
  struct row {
    int code;
    const char* text;
  };
  const row rows[] = {
      {textio::ok, ""},
      {textio::end_of_file, "End of file"},
      {textio::end_of_record, "End of record"},
      {textio::bad_statement, "Invalid statement"},
      {textio::already_open, "File already opened in another unit"},
      {textio::read_only_write, "Cannot write to file opened for READ"},
      {textio::bad_value, "Bad value"},
      {textio::int_overflow, "Value overflowed during integer read"},
  };
  for (const row& r : rows) EXPECT_EQ(textio::condition_text(r.code), r.text) << r.code;
  EXPECT_EQ(textio::condition_text(EBADF), std::strerror(EBADF));
  // The last failure's own text stands for its code.
  std::array<char, 4> rec;
  EXPECT_EQ(textio::write_edited(rec, "(q)", {textio::txt("x")}, here, textio::capture),
            textio::bad_statement);
  EXPECT_EQ(textio::condition_text(textio::bad_statement), "Invalid layout text");
}

using ChannelsDeath = Channels;

TEST_F(ChannelsDeath, AnUncapturedFailureEndsTheRunWithTheReport) {
  ASSERT_EQ(textio::open(13, path("o.csv"), "UNKNOWN", here), 0);
  textio::write_list(13, {textio::txt("buffered")}, here);
  write_errno = ENOSPC;
  textio::sys::table().write = write_failing;
  EXPECT_EXIT(textio::close(13, site{"tolvane", 123}), ::testing::ExitedWithCode(2),
              "^At line 123 of file tolvane \\(unit = 13, file = '" + path("o.csv") +
                  "'\\)\nRun-time I/O error: " + std::strerror(ENOSPC) + "\n$");
}

// The report of an EIO at line 104 of the tool on channel 13, open on file.
std::string eio_at_104(const std::string& file) {
  return "^At line 104 of file tolvane \\(unit = 13, file = '" + file +
         "'\\)\nRun-time I/O error: " + std::strerror(EIO) + "\n$";
}

TEST_F(ChannelsDeath, AFailingSeekOrCutEndsTheRunWithTheReportAtTheWrite) {
  for (const cut_fault& r : cut_faults) {
    SCOPED_TRACE(r.call);
    open_and_read_one(path("io.txt"));
    r.install(textio::sys::table());
    EXPECT_EXIT(textio::write_list(13, {textio::txt("new")}, site{"tolvane", 104}),
                ::testing::ExitedWithCode(2), eio_at_104(path("io.txt")));
    textio::sys::reset();
    textio::close(13, here);
    EXPECT_EQ(slurp(path("io.txt")), three_lines);
  }
}

// A channel that cuts beside: the old file's tail is gone and the records are
// all there, whether the first write comes at the start or after a read, and
// whether the records reach the file at a flush or at the close.
TEST_F(Channels, ACutBesideLeavesExactlyWhatWasWritten) {
  const std::string tail(200000, 'x');
  const std::string many(70000, 'y');  // past a buffer's worth: a flush before the close
  for (const bool read_first : {false, true}) {
    for (const std::string& body : {std::string("new"), many}) {
      SCOPED_TRACE(std::to_string(read_first) + " " + std::to_string(body.size()));
      spit(path("old.csv"), "first\n" + tail + "\n");
      ASSERT_EQ(textio::open(13, path("old.csv"), "UNKNOWN", here), 0);
      if (read_first) {
        std::array<char, 5> got;
        ASSERT_EQ(textio::read_list(13, {textio::ref(got)}, here, textio::capture), 0);
      }
      textio::cut_beside(13);
      textio::write_list(13, {textio::txt(body)}, here);
      textio::write_list(13, {textio::txt("last")}, here);
      textio::close(13, here);
      EXPECT_EQ(slurp(path("old.csv")),
                (read_first ? "first\n" : "") + (" " + body + "\r\n") + " last\r\n");
    }
  }
}

// A cut beside that fails is the first write's failure, reported at its site
// before anything else is written: the old file as it was, and no console
// line after it.
TEST_F(ChannelsDeath, AFailingCutBesideIsReportedAtItsWriteBeforeAnythingElse) {
  const std::string old = three_lines + std::string(100000, 'x');  // a tail worth a thread
  spit(path("io.txt"), old);
  ASSERT_EQ(textio::open(13, path("io.txt"), "UNKNOWN", here), 0);
  textio::cut_beside(13);
  textio::sys::table().ftruncate = ftruncate_failing;
  const std::string console = path("console.txt");
  EXPECT_EXIT(
      {
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        textio::write_list(13, {textio::txt("new")}, site{"tolvane", 104});
        textio::write_list(textio::console, {textio::txt("after")}, here);
        textio::close(13, here);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), eio_at_104(path("io.txt")));
  textio::sys::reset();
  textio::close(13, here);
  EXPECT_EQ(slurp(path("io.txt")), old);
  EXPECT_EQ(slurp(console), "");
}

TEST_F(ChannelsDeath, AFailingCloseEndsTheRunWithTheReport) {
  spit(path("flags.txt"), "1\n");
  ASSERT_EQ(textio::open(8, path("flags.txt"), "OLD", here), 0);
  textio::sys::table().close = close_failing;
  EXPECT_EXIT(textio::close(8, site{"utl", 225}), ::testing::ExitedWithCode(2),
              "^At line 225 of file utl \\(unit = 8, file = '" + path("flags.txt") +
                  "'\\)\nRun-time I/O error: " + std::strerror(EIO) + "\n$");
}

TEST_F(ChannelsDeath, TheReportNamesAChannelWithoutAFile) {
  EXPECT_EXIT(textio::write_list(31, {textio::txt("x")}, site{"utl", 7}),
              ::testing::ExitedWithCode(2),
              "^At line 7 of file utl \\(unit = 31\\)\nRun-time I/O error: .+\n$");
}

TEST_F(ChannelsDeath, TheReportClosesEveryChannelSoEarlierRecordsStay) {
  ASSERT_EQ(textio::open(13, path("kept.csv"), "UNKNOWN", here), 0);
  EXPECT_EXIT(
      {
        textio::write_list(13, {textio::txt("row")}, here);
        textio::write_list(31, {textio::txt("x")}, here);
      },
      ::testing::ExitedWithCode(2), "unit = 31");
  EXPECT_EQ(slurp(path("kept.csv")), " row\r\n");
}

volatile double sink;  // keeps the raising operations from being dropped

TEST(RunEnd, ANormalEndWithoutFlagsWritesNothing) {
  EXPECT_EXIT(
      {
        support::clear_fp_flags();
        textio::end_run(textio::exit_status::normal);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(RunEnd, TheNoteNamesTheRaisedFlagsInOrderButNeverInexact) {
  struct row {
    void (*raise)();
    const char* flags;
  };
  static volatile double zero = 0.0, one = 1.0, tiny = 1e-300, big = 1e300, denormal = 4.9e-324;
  const row rows[] = {
    {[] {
       sink = one / zero;
       sink = tiny * tiny;
     },
     " IEEE_DIVIDE_BY_ZERO IEEE_UNDERFLOW_FLAG"},
    {[] {
       sink = zero / zero;
       sink = big * big;
     },
     " IEEE_INVALID_FLAG IEEE_OVERFLOW_FLAG"},
    {[] { sink = one / 3.0; }, nullptr},
#if defined(__x86_64__)
    {[] { sink = one + denormal; }, " IEEE_DENORMAL"},
#endif
  };
  for (const row& r : rows) {
    std::string want =
        r.flags ? std::string("^Note: The following floating-point exceptions are signalling:") +
                      r.flags + "\n$"
                : std::string("^$");
    EXPECT_EXIT(
        {
          support::clear_fp_flags();
          r.raise();
          textio::end_run(textio::exit_status::error_stop);
        },
        ::testing::ExitedWithCode(1), want);
  }
}

// Standard error closed or full: the note and the report are lost, and the
// run ends all the same, with its status.
TEST(RunEnd, LastWordsThatCannotBeWrittenStillEndTheRun) {
  static volatile double zero = 0.0;
  struct row {
    const char* stderr_is;
    void (*end)();
    int status;
  };
  const row rows[] = {
      {"closed",
       [] {
         sink = 1.0 / zero;
         textio::end_run(textio::exit_status::error_stop);
       },
       1},
      {"/dev/full",
       [] {
         sink = 1.0 / zero;
         textio::end_run(textio::exit_status::error_stop);
       },
       1},
      {"closed", [] { textio::write_list(31, {textio::txt("x")}, here); }, 2},
      {"/dev/full", [] { textio::write_list(31, {textio::txt("x")}, here); }, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.stderr_is);
    EXPECT_EXIT(
        {
          if (std::string_view(r.stderr_is) == "closed") {
            ::close(2);
          } else {
            const int full = ::open(r.stderr_is, O_WRONLY);
            ::dup2(full, 2);
            ::close(full);
          }
          support::clear_fp_flags();
          r.end();
        },
        ::testing::ExitedWithCode(r.status), "^$");
  }
}

struct run_ended {
  textio::exit_status status;
};
void throw_run_end(textio::exit_status s) {
  throw run_ended{s};
}

TEST_F(Channels, AHarnessCanTurnTheRunEndIntoAReturn) {
  ASSERT_EQ(textio::open(13, path("hooked.csv"), "UNKNOWN", here), 0);
  textio::write_list(13, {textio::num(7)}, here);
  textio::detail::set_exit_hook(throw_run_end);
  textio::exit_status got = textio::exit_status::normal;
  try {
    textio::write_list(31, {textio::txt("no such channel")}, here);  // the report ends the run
  } catch (const run_ended& e) {
    got = e.status;
  }
  textio::detail::set_exit_hook(nullptr);
  EXPECT_EQ(got, textio::exit_status::io_error);
  // The run end closed the channel on its way out.
  EXPECT_EQ(slurp(path("hooked.csv")), "           7\r\n");
  EXPECT_EQ(textio::write_list(13, {textio::num(8)}, here, textio::capture), EBADF);
}

TEST_F(ChannelsDeath, TheRunEndClosesEveryChannel) {
  ASSERT_EQ(textio::open(13, path("end.csv"), "UNKNOWN", here), 0);
  EXPECT_EXIT(
      {
        support::clear_fp_flags();
        textio::write_list(13, {textio::num(7)}, here);
        textio::end_run(textio::exit_status::input_cut);
      },
      ::testing::ExitedWithCode(3), "^$");
  EXPECT_EQ(slurp(path("end.csv")), "           7\r\n");
}

}  // namespace
