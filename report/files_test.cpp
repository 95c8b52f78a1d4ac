// The report's temporary files and its CSV fields. A quoted label keeps its
// column: the padding goes inside the quotes, which enclose the whole field.
#include "report/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

class Temp : public support::temp_dir_test {};

TEST_F(Temp, a_taken_name_is_passed_over_never_opened) {
  // A link to an outside file and a pipe at the first names tried.
  support::spit(path("outside"), "keep");
  ASSERT_EQ(::symlink(path("outside").c_str(), path(".f.csv.a.tmp").c_str()), 0);
  ASSERT_EQ(::mkfifo(path(".f.csv.b.tmp").c_str(), 0600), 0);
  const std::vector<std::string> tries = {"a", "b", "c"};
  std::size_t k = 0;
  std::string got;
  const int fd = report::open_temp(dir_, "f.csv", got, [&] { return tries[k++]; });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(got, path(".f.csv.c.tmp"));
  EXPECT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  EXPECT_EQ(support::slurp(path("outside")), "keep");
  // Random suffixes differ from one file to the next.
  std::string a, b;
  const int fa = report::open_temp(dir_, "g", a), fb = report::open_temp(dir_, "g", b);
  EXPECT_GE(fa, 0);
  EXPECT_GE(fb, 0);
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), path(".g..tmp").size() + 16);
  ::close(fa);
  ::close(fb);
}

TEST_F(Temp, a_writer_puts_files_made_on_any_thread_in_place_only_when_it_commits) {
  support::spit(path("b.txt"), "old b");
  const std::string_view names[] = {"a.txt", "b.txt", "c.txt"};
  // More pieces than one system call takes, so that the writes go on where
  // they stopped; empty pieces among them.
  std::vector<std::string> own;
  for (int k = 0; k < 3000; ++k) own.push_back(k % 7 == 0 ? "" : std::to_string(k) + ",");
  const std::vector<std::string_view> many(own.begin(), own.end());
  std::string whole;
  for (std::string_view p : many) whole += p;
  {
    report::folder_writer w(dir_, names);
    std::thread side([&] {
      const std::string_view c[] = {"c", "", "-", "done"};
      w.write(2, c);
    });
    w.write(1, many);
    side.join();
    const std::string_view a[] = {"first"};
    w.write(0, a);
    // Written, but the folder is as it was, beside three temporary files.
    const std::vector<std::string> before = support::listing(dir_);
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(before[3], "b.txt");
    EXPECT_EQ(support::slurp(path("b.txt")), "old b");
    w.commit();
  }
  EXPECT_EQ(support::listing(dir_), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(support::slurp(path("a.txt")), "first");
  EXPECT_EQ(support::slurp(path("b.txt")), whole);
  EXPECT_EQ(support::slurp(path("c.txt")), "c-done");
}

TEST_F(Temp, a_writer_that_does_not_commit_leaves_the_folder_as_it_was) {
  support::spit(path("a.txt"), "old a");
  const std::string_view names[] = {"a.txt", "b.txt"};
  const std::string_view text[] = {"new"};
  {
    report::folder_writer w(dir_, names);
    w.write(0, text);
    w.write(1, text);
  }
  EXPECT_EQ(support::listing(dir_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(support::slurp(path("a.txt")), "old a");
}

TEST_F(Temp, a_commit_names_the_first_file_in_order_that_failed_and_leaves_no_temporary_file) {
  support::spit(path("b.txt"), "old b");
  const std::string_view names[] = {"a.txt", "b.txt", "c.txt"};
  const std::string big(4096, 'x');
  const std::string_view small[] = {"new"}, large[] = {big};
  // Files too large for the limit: c fails first, then b; a is whole. The
  // failure named is b's, the first in the folder's order, and nothing is
  // renamed.
  // Each child is a fork of this process, whose engine has no workers there.
  const auto too_large = [&] {
    krige::use_threads(1);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 1024;  // room for the message on standard error
    (void)::setrlimit(RLIMIT_FSIZE, &limit);
    report::folder_writer w(dir_, names);
    w.write(2, large);
    w.write(1, large);
    w.write(0, small);
    w.commit();
  };
  EXPECT_EXIT(too_large(), testing::ExitedWithCode(static_cast<int>(textio::exit_status::io_error)),
              "cannot write " + path("b.txt") + ": File too large");
  EXPECT_EQ(support::listing(dir_), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(support::slurp(path("b.txt")), "old b");
  // A rename that fails, over a directory at b's name: a was renamed before
  // it, and no temporary file is left.
  std::filesystem::remove(path("b.txt"));
  std::filesystem::create_directory(path("b.txt"));
  support::spit(path("b.txt/inside"), "x");
  EXPECT_EXIT(
      {
        krige::use_threads(1);
        report::folder_writer w(dir_, names);
        for (std::size_t k = 0; k < 3; ++k) w.write(k, small);
        w.commit();
      },
      testing::ExitedWithCode(static_cast<int>(textio::exit_status::io_error)),
      "cannot write " + path("b.txt") + ": ");
  EXPECT_EQ(support::listing(dir_), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(support::slurp(path("a.txt")), "new");
}

TEST_F(Temp, dropping_the_old_files_from_the_cache_opens_no_pipe_and_follows_no_link) {
  // A pipe at one output name would hold a blocking open; a link at another
  // leads outside. Nothing waits and nothing changes.
  ASSERT_EQ(::mkfifo(path("map.svg").c_str(), 0600), 0);
  support::spit(path("outside"), "keep");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("checks.txt").c_str()), 0);
  support::spit(path("targets.csv"), "old rows");
  report::uncache_outputs(dir_);
  EXPECT_EQ(support::slurp(path("targets.csv")), "old rows");
  EXPECT_EQ(support::slurp(path("outside")), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(path("map.svg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(csv, a_label_is_quoted_as_a_whole_only_when_it_must_be) {
  const struct {
    const char* label;
    const char* field;
  } rows[] = {
      {"S1", "        S1"},       {"C,D", "\"     C,D\""},      {"a \"b\"", "\" a \"\"b\"\"\""},
      {"A\rB", "\"     A\rB\""},  {"a b", "\"     a b\""},      {"", "          "},
      {"12345678", "  12345678"}, {"1,345678", "\"1,345678\""},
  };
  for (const auto& r : rows) EXPECT_EQ(report::csv_label(r.label, 10), r.field) << r.label;
}

}  // namespace
