// The report's temporary files and its CSV fields. A quoted label keeps its
// column: the padding goes inside the quotes, which enclose the whole field.
#include "report/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/support.hpp"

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
