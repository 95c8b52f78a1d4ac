// The largest run under limits of memory and threads, as real processes:
// where the run has room for one thread, every limit gives the bytes of an
// unlimited run (standard output and error, the files, the exit status);
// below that, status 1 and one error line that says what ran out.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace {

constexpr rlim_t mb = 1000 * 1000;
constexpr uid_t nobody = 65534;

// What a run left: its streams, status and the files it wrote.
struct outcome {
  support::result r;
  std::map<std::string, std::string> files;  // by name, below the output
};

// How the process is held in.
struct limits {
  rlim_t address_space = 0;  // bytes; 0: none
  rlim_t threads = 0;        // tasks of the user nobody, whom the run becomes; 0: none
};

// One program on the largest case: tolvane (its output file) or
// tolvane-report (its folder).
struct program {
  const char* name;
  const char* bin;
  std::vector<std::string> pre;  // arguments before the three files
  std::string output;            // the third argument
  bool folder;
};

class Limits : public support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);  // the date on the report's map
    const char* src = std::getenv("TOLVANE_SRC");
    ASSERT_NE(src, nullptr);
    const support::result made = support::run_program(
        "/bin/sh", {std::string(src) + "/bench/make_data.sh", dir_, "750", "5000"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(support::exists(path("stations.txt")) && support::exists(path("targets.txt")));
  }

  outcome run(const program& p, const limits& lim) {
    std::filesystem::remove_all(path(p.output));
    std::vector<std::string> args = p.pre;
    for (const char* a : {"stations.txt", "targets.txt"}) args.push_back(a);
    args.push_back(p.output);
    const std::string dir = dir_;
    outcome o;
    o.r = support::run_program(p.bin, args, [&] {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      if (lim.threads != 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
          ::_exit(126);
        const rlimit r{lim.threads, lim.threads};
        if (::setrlimit(RLIMIT_NPROC, &r) != 0) ::_exit(126);
#if defined(TOLVANE_ASAN)
        // The leak check at exit runs on a thread of its own, which the limit refuses.
        const char* given = std::getenv("ASAN_OPTIONS");
        const std::string opts = std::string(given != nullptr ? given : "") + ":detect_leaks=0";
        ::setenv("ASAN_OPTIONS", opts.c_str(), 1);
#endif
      }
      if (lim.address_space != 0) {
        const rlimit r{lim.address_space, lim.address_space};
        if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(126);
      }
    });
    const std::string out = path(p.output);
    if (p.folder && std::filesystem::is_directory(out)) {
      for (const auto& e : std::filesystem::directory_iterator(out))
        o.files[e.path().filename().string()] = support::slurp(e.path().string());
    } else if (!p.folder && support::exists(out)) {
      o.files[p.output] = support::slurp(out);
    }
    return o;
  }

  // The least address space in which the run ends normally, to half a MB.
  rlim_t least_address_space(const program& p) {
    rlim_t lo = 8 * mb, hi = 512 * mb;
    EXPECT_EQ(run(p, {hi}).r.status, 0) << p.name << " fails with " << hi << " bytes";
    while (hi - lo > mb / 2) {
      const rlim_t mid = lo + (hi - lo) / 2;
      (run(p, {mid}).r.status == 0 ? hi : lo) = mid;
    }
    return hi;
  }

  static void expect_same(const outcome& got, const outcome& want, const std::string& what) {
    EXPECT_EQ(got.r.status, want.r.status) << what << "\n" << got.r.err;
    EXPECT_EQ(got.r.out, want.r.out) << what;
    EXPECT_EQ(got.r.err, want.r.err) << what;
    EXPECT_EQ(got.files.size(), want.files.size()) << what;
    for (const auto& [name, bytes] : want.files) {
      const auto f = got.files.find(name);
      EXPECT_TRUE(f != got.files.end() && f->second == bytes) << what << ": " << name;
    }
  }

  // Too little room even for one thread: status 1, one line on standard
  // error that begins as `start`, and standard output a prefix of the full run's.
  static void expect_stop(const outcome& got, const outcome& full, const std::string& start,
                          const std::string& what) {
    EXPECT_EQ(got.r.status, 1) << what << "\n" << got.r.err;
    EXPECT_EQ(got.r.err.rfind(start, 0), 0u) << what << ": " << got.r.err;
    EXPECT_EQ(got.r.err.find('\n'), got.r.err.size() - 1) << what << ": " << got.r.err;
    EXPECT_EQ(full.r.out.rfind(got.r.out, 0), 0u) << what << ":\n" << got.r.out;
  }

  std::vector<program> programs() const {
    return {{"tolvane", std::getenv("TOLVANE_BIN"), {}, "out.txt", false},
            {"tolvane-report", std::getenv("TOLVANE_REPORT"), {}, "report", true}};
  }
};

// Between the least room of one thread and the room of all threads (8 MB
// stacks made 15 threads need some 175 MB), the threads the system gives do
// the work; with less room than one thread needs, the run stops with the line.
TEST_F(Limits, AddressSpaceGivesTheUnlimitedBytesOrOneErrorLine) {
#if defined(TOLVANE_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
  for (const program& p : programs()) {
    ASSERT_NE(p.bin, nullptr) << p.name;
    const outcome full = run(p, {});
    ASSERT_EQ(full.r.status, 0) << p.name << "\n" << full.r.err;
    ASSERT_FALSE(full.files.empty()) << p.name;
    const rlim_t least = least_address_space(p);
    for (rlim_t as : {100 * mb, least + 8 * mb, least + mb})
      expect_same(run(p, {as}), full, std::string(p.name) + " in " + std::to_string(as) + " bytes");
    // Every room above the least: threads that a larger limit lets start
    // must not take what the run needs after them.
    for (rlim_t as = least + 3 * mb; as < 130 * mb; as += 3 * mb)
      expect_same(run(p, {as}), full, std::string(p.name) + " in " + std::to_string(as) + " bytes");
    // Half a MB short of the least the run needs is room for the program but
    // not for the scratch of the inversion, the largest thing it maps.
    const rlim_t short_of = least - mb / 2;
    const outcome cut = run(p, {short_of});
    expect_stop(cut, full, std::string(p.name) + ": error: not enough memory",
                std::string(p.name) + " in " + std::to_string(short_of) + " bytes");
    if (!p.folder) {
      EXPECT_TRUE(cut.files.empty() || cut.files.begin()->second.empty()) << "rows were written";
    }
  }
}

// The same run on more threads than most machines have CPUs, so that the
// limit bites wherever the test runs.
TEST_F(Limits, FifteenThreadsInOneHundredMegabytes) {
#if defined(TOLVANE_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
  const program tool = programs()[0];
  const program with{
      "tolvane-with", std::getenv("TOLVANE_WITH"), {"portable", "15"}, "out.txt", false};
  ASSERT_NE(tool.bin, nullptr);
  ASSERT_NE(with.bin, nullptr);
  expect_same(run(with, {100 * mb}), run(tool, {}), "tolvane-with portable 15");
}

// The tasks of the user nobody now, for a thread limit that leaves the run
// itself a given number.
rlim_t tasks_of(uid_t uid) {
  rlim_t n = 0;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    struct stat st {};
    if (::stat(proc.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::error_code ec;
    for (auto t = std::filesystem::directory_iterator(proc.path() / "task", ec);
         !ec && t != std::filesystem::directory_iterator(); t.increment(ec))
      ++n;
  }
  return n;
}

// A limit on threads below the CPU count: the run goes on with those it
// gets. Root is never held to the limit, so the run becomes nobody.
TEST_F(Limits, ThreadLimitGivesTheUnlimitedBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as nobody";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  for (const program& p : programs()) {
    ASSERT_NE(p.bin, nullptr) << p.name;
    const outcome full = run(p, {});
    ASSERT_EQ(full.r.status, 0) << p.name << "\n" << full.r.err;
    for (rlim_t threads : {1, 3}) {
      const outcome got = run(p, {0, tasks_of(nobody) + threads});
      if (got.r.status == 126 || got.r.status == 127)
        GTEST_SKIP() << "nobody cannot reach " << p.bin << " or " << dir_;
      expect_same(got, full, std::string(p.name) + " on " + std::to_string(threads) + " threads");
    }
  }
}

}  // namespace
