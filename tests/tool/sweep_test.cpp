// Fault sweep: a small run of the tool in a child process, with the Nth
// system call of the run failing, for every N from the first call to the
// last. Each call fails once or from then on with ENOSPC, EIO or EACCES, is
// interrupted (EINTR) once or three times, or writes only part of its bytes.
// Whatever fails, the run ends with the status the rules give and standard
// error holds exactly what they give: nothing, the warning of a captured
// read, or the runtime report naming the unit, file and statement; the
// inputs keep their bytes and modification times; the output is untouched
// or a byte prefix of the complete table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/support.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/run/run.hpp"

namespace {

using support::slurp;
using support::spit;

const std::string stations =
    "x y rsp trs\n0 0 1 A\n1000 0 2 B\n0 1000 3 C\n1000 1000 4 D\n";                // 5 lines
const std::string targets = "x y istn label\n500 500 0 P\n0 0 1 Q\n250 750 0 R\n";  // 4 lines
const std::string old_output = "an old table\r\nof two lines\r\n";

// --- The seam: counts every call and fails the chosen ones --------------------

enum class fault { none, error_once, error_on, interrupt_once, interrupt_thrice, short_writes };

struct plan {
  long n = 0;  // the call that fails first, counted from 1
  fault how = fault::none;
  int err = 0;
};
plan the_plan;
long calls = 0;
FILE* trace = nullptr;  // the clean run writes one line per call

// True when this call fails; errno is then set.
bool failing() {
  ++calls;
  const plan& p = the_plan;
  bool hit = false;
  switch (p.how) {
    case fault::none:
    case fault::short_writes:
      return false;
    case fault::error_once:
      hit = calls == p.n;
      break;
    case fault::error_on:
      hit = calls >= p.n;
      break;
    case fault::interrupt_once:
      hit = calls == p.n;
      break;
    case fault::interrupt_thrice:
      hit = calls >= p.n && calls < p.n + 3;
      break;
  }
  if (!hit) return false;
  errno = p.how == fault::interrupt_once || p.how == fault::interrupt_thrice ? EINTR : p.err;
  return true;
}

void note(const char* kind, int fd, const char* path = "") {
  if (trace) std::fprintf(trace, "%s %d %s\n", kind, fd, path);
}

int s_open(const char* p, int flags, mode_t mode) {
  if (failing()) return -1;
  int fd = ::open(p, flags, mode);
  note("open", fd, p);
  return fd;
}
ssize_t s_read(int fd, void* buf, size_t n) {
  note("read", fd);
  return failing() ? -1 : ::read(fd, buf, n);
}
ssize_t s_write(int fd, const void* buf, size_t n) {
  note("write", fd);
  if (failing()) return -1;
  if (the_plan.how == fault::short_writes && calls >= the_plan.n && n > 1) n /= 2;
  return ::write(fd, buf, n);
}
int s_ftruncate(int fd, off_t len) {
  note("ftruncate", fd);
  return failing() ? -1 : ::ftruncate(fd, len);
}
int s_fstat(int fd, struct stat* st) {
  note("fstat", fd);
  return failing() ? -1 : ::fstat(fd, st);
}
int s_close(int fd) {
  note("close", fd);
  int got = ::close(fd);  // an interrupted close has released the descriptor
  return failing() ? -1 : got;
}
int s_stat(const char* p, struct stat* st) {
  note("stat", -1, p);
  return failing() ? -1 : ::stat(p, st);
}
off_t s_lseek(int fd, off_t offset, int whence) {
  note("lseek", fd);
  return failing() ? -1 : ::lseek(fd, offset, whence);
}
int s_fcntl(int fd, int cmd) {
  note("fcntl", fd);
  return failing() ? -1 : ::fcntl(fd, cmd);
}
int s_dup2(int from, int to) {
  note("dup2", to);
  return failing() ? -1 : ::dup2(from, to);
}

struct outcome {
  int status = -1;
  std::string out, err, table;
};

// Runs the tool in dir with the plan, as a child process.
outcome run_faulted(const std::string& dir, const plan& p, const char* trace_file = nullptr) {
  outcome o;
  const std::string out = dir + "/stdout", err = dir + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    ::close(fo);
    ::close(fe);
    if (::chdir(dir.c_str()) != 0) ::_exit(125);
    if (trace_file) trace = std::fopen(trace_file, "w");
    // Standard input closed: the run's first statement fills it with
    // /dev/null, so the sweep reaches those calls as well.
    ::close(0);
    support::clear_fp_flags();
    the_plan = p;
    textio::sys::table() = {
        .open = s_open,
        .read = s_read,
        .write = s_write,
        .ftruncate = s_ftruncate,
        .fstat = s_fstat,
        .close = s_close,
        .stat = s_stat,
        .lseek = s_lseek,
        .fcntl = s_fcntl,
        .dup2 = s_dup2,
        .fallocate = ::fallocate,
    };
    char prog[] = "tolvane", a1[] = "stations.txt", a2[] = "targets.txt", a3[] = "out.csv";
    char* argv[] = {prog, a1, a2, a3, nullptr};
    run::tolvane(4, argv);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  o.out = slurp(out);
  o.err = slurp(err);
  o.table = slurp(dir + "/out.csv");
  return o;
}

// One call of the clean run: its kind, and the unit its descriptor belongs to.
struct call {
  std::string kind;
  int unit = 0;  // 6 for the console, 11 ... 13 for the files, 0 for none
  int nth = 0;   // how many calls of this kind on this unit came before it
};

std::vector<call> clean_calls(const std::string& trace_file) {
  std::vector<call> calls_seen;
  std::map<int, int> unit_of = {{1, 6}};
  std::map<std::pair<std::string, int>, int> count;
  FILE* f = std::fopen(trace_file.c_str(), "r");
  char kind[32], path[256];
  int fd;
  while (std::fscanf(f, "%31s %d", kind, &fd) == 2) {
    path[0] = '\0';
    if (std::string(kind) == "open" || std::string(kind) == "stat")
      if (std::fscanf(f, "%255s", path) != 1) path[0] = '\0';
    const std::string p = path;
    int unit = p == "stations.txt" ? 11 : p == "targets.txt" ? 12 : p == "out.csv" ? 13 : 0;
    if (std::string(kind) == "open") {
      unit_of[fd] = unit;
    } else if (std::string(kind) != "stat") {
      unit = unit_of.count(fd) ? unit_of[fd] : 0;
    }
    calls_seen.push_back({kind, unit, count[{kind, unit}]++});
  }
  std::fclose(f);
  return calls_seen;
}

const char* file_of(int unit) {
  return unit == 6    ? "stdout"
         : unit == 11 ? "stations.txt"
         : unit == 12 ? "targets.txt"
                      : "out.csv";
}

std::string report(int line, int unit, const std::string& text) {
  return "At line " + std::to_string(line) + " of file tolvane (unit = " + std::to_string(unit) +
         ", file = '" + file_of(unit) + "')\nRun-time I/O error: " + text + "\n";
}

// What the rules give when this call alone fails with err.
struct expected {
  int status;
  std::string err;
  bool opening_stop = false;  // an error stop on the console instead
};

expected once(const call& c, int err) {
  const std::string why = std::strerror(err);
  // The console statements of the run, in order.
  static const int console_lines[] = {45, 51, 51, 51, 80, 81, 82, 86, 102};
  if (c.kind == "stat") return {0, ""};  // the look before opening tells only the file type
  // The fix-up of the standard descriptors: one it cannot fill stays closed,
  // which only gives the first file another number.
  if (c.kind == "fcntl" || c.kind == "dup2" || (c.kind == "open" && c.unit == 0)) return {0, ""};
  if (c.kind == "open" && err == EACCES) {
    // Refused access falls back to reading only: the inputs need no more,
    // the output then refuses its first write.
    if (c.unit != 13) return {0, ""};
    return {2, report(104, 13, "Cannot write to file opened for READ")};
  }
  if (c.kind == "open" || c.kind == "fstat")
    return {1, "tolvane: error: cannot open " + std::string(file_of(c.unit)) + ": " + why + "\n",
            true};
  if (c.kind == "write" && c.unit == 6) return {2, report(console_lines[c.nth], 6, why)};
  if (c.kind == "read" && c.unit == 11)
    return c.nth == 0 ? expected{2, report(63, 11, why)}
                      : expected{3,
                                 "tolvane: warning: stations.txt: record 5 (line 6) cannot be "
                                 "read: " +
                                     why + "\n"};
  if (c.kind == "read" && c.unit == 12)
    return c.nth == 0 ? expected{2, report(101, 12, why)}
                      : expected{3,
                                 "tolvane: warning: targets.txt: record 4 (line 5) cannot be "
                                 "read: " +
                                     why + "\n"};
  if (c.kind == "close" && c.unit == 11) return {2, report(78, 11, why)};
  if (c.kind == "close" && c.unit == 12) return {2, report(122, 12, why)};
  // The cut of the output at its first write: going back to the position, then cutting.
  if (c.kind == "lseek" || c.kind == "ftruncate") return {2, report(104, 13, why)};
  return {2, report(123, 13, why)};  // the output's records reach it when it is closed
}

class FaultSweep : public support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    spit(path("stations.txt"), stations);
    spit(path("targets.txt"), targets);
    // Times in the past, so that any write to an input would show.
    for (const char* name : {"stations.txt", "targets.txt"}) {
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }
  }
  void fresh_output() { spit(path("out.csv"), old_output); }
  void expect_inputs_kept() {
    EXPECT_EQ(slurp(path("stations.txt")), stations);
    EXPECT_EQ(slurp(path("targets.txt")), targets);
    for (const char* name : {"stations.txt", "targets.txt"}) {
      struct stat st {};
      ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << name;
    }
  }
};

TEST_F(FaultSweep, EveryCallOfASmallRunFailingInEveryWay) {
  fresh_output();
  const outcome clean = run_faulted(dir_, {}, path("trace").c_str());
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_EQ(clean.err, "");
  const std::vector<call> seen = clean_calls(path("trace"));
  ASSERT_GT(seen.size(), 20u);
  // The run makes every kind of call of the seam that it can meet; dup2 is
  // needed only when a descriptor below failed to be filled.
  for (const char* kind :
       {"fcntl", "open", "stat", "fstat", "read", "write", "lseek", "ftruncate", "close"})
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const call& c) {
      return c.kind == kind;
    })) << kind;
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const call& c) {
    return c.kind == "open" && c.unit == 0;
  })) << "the closed standard input was not filled";
  const std::string& table = clean.table;
  ASSERT_EQ(table.compare(0, 9, "     rec,"), 0);

  struct way {
    fault how;
    int err;
  };
  const way ways[] = {
      {fault::error_once, ENOSPC}, {fault::error_once, EIO},     {fault::error_once, EACCES},
      {fault::error_on, ENOSPC},   {fault::error_on, EIO},       {fault::error_on, EACCES},
      {fault::interrupt_once, 0},  {fault::interrupt_thrice, 0}, {fault::short_writes, 0},
  };
  int runs = 0;
  for (const way& w : ways)
    for (std::size_t n = 1; n <= seen.size(); ++n) {
      const call& c = seen[n - 1];
      SCOPED_TRACE("call " + std::to_string(n) + " (" + c.kind + " on unit " +
                   std::to_string(c.unit) + ", #" + std::to_string(c.nth + 1) + "), way " +
                   std::to_string(static_cast<int>(w.how)) + " " + std::strerror(w.err));
      fresh_output();
      const outcome o = run_faulted(dir_, {static_cast<long>(n), w.how, w.err});
      ++runs;
      expect_inputs_kept();
      // The output: untouched, or a prefix of the complete table.
      EXPECT_TRUE(o.table == old_output || table.compare(0, o.table.size(), o.table) == 0)
          << o.table;

      if (w.how == fault::interrupt_once || w.how == fault::interrupt_thrice ||
          w.how == fault::short_writes) {
        // Interrupted calls are made again and short writes continued.
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, clean.out);
        EXPECT_EQ(o.table, table);
        continue;
      }
      if (w.how == fault::error_once) {
        const expected e = once(c, w.err);
        EXPECT_EQ(o.status, e.status);
        EXPECT_EQ(o.err, e.err);
        if (e.opening_stop) {
          EXPECT_NE(o.out.find(std::string(" Error opening file ") + file_of(c.unit) + "\r\n"),
                    std::string::npos)
              << o.out;
          EXPECT_EQ(o.table, old_output);
        }
        if (e.status == 0) {
          EXPECT_EQ(o.table, table);
        }
        continue;
      }
      // From then on every call fails: the run ends at the first failure that
      // the rules make fatal, with an error stop or the report, after any
      // warnings of captured reads.
      EXPECT_TRUE(o.status == 1 || o.status == 2) << o.status << o.err;
      if (o.status == 1) {
        EXPECT_NE(o.out.find(" Error opening file "), std::string::npos) << o.out;
      } else {
        const std::size_t at = o.err.find("At line ");
        ASSERT_NE(at, std::string::npos) << o.err;
        const std::string tail = o.err.substr(at);
        EXPECT_TRUE(tail.size() > 1 && tail.back() == '\n');
        EXPECT_NE(tail.find("\nRun-time I/O error: " + std::string(std::strerror(w.err)) + "\n"),
                  std::string::npos)
            << tail;
        // Only warnings of captured reads come before it, or the reason of
        // an opening whose error stop could not be written.
        for (std::size_t p = 0; p < at;) {
          EXPECT_TRUE(o.err.compare(p, 18, "tolvane: warning: ") == 0 ||
                      o.err.compare(p, 28, "tolvane: error: cannot open ") == 0)
              << o.err;
          p = o.err.find('\n', p) + 1;
        }
      }
    }
  RecordProperty("runs", runs);
}

}  // namespace
