// The factor file as a stranger reads it, written as its weights are made
// and when a write fails, and the response field against the edited writer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

// Every value the field can meet, as the edited writer lays it out.
TEST(ResponseField, IsTheEditedWritersF16_8) {
  std::vector<double> v = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.5e-8,
                           -0.5e-8,
                           4.9e-324,
                           -1e-310,
                           9999999.99999999,
                           9999999.999999996,
                           -999999.999999995,
                           1e7,
                           -1e6,
                           12345678.9,
                           1e16,
                           1e300,
                           2.5e-9,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           0.125e-8,
                           123.456789125};
  std::mt19937_64 gen(3);
  for (int k = 0; k < 20000; ++k) {
    const double scale = std::pow(10.0, static_cast<int>(gen() % 20) - 10);
    v.push_back((static_cast<double>(gen() % 2000001) - 1e6) * scale);
    v.push_back(std::bit_cast<double>(gen()));
  }
  for (double x : v) {
    std::array<char, 16> want, got;
    textio::write_edited(want, "(f16.8)", {textio::num(x)}, {"test", 1});
    const bool starred = textio::last_string_write().starred != 0;
    EXPECT_EQ(run::response_field(got.data(), x), starred) << x;
    ASSERT_EQ(std::string(got.data(), 16), std::string(want.data(), 16)) << x;
  }
}

// A small run's factors, written and read back; then read as the man page
// tells a stranger to: the header's offsets, the weights in C order.
TEST(FactorFile, ReadsBackAndIsLaidOutAsItsHeaderSays) {
  run::factors f;
  const int n = 5;
  f.nstn = n;
  const double sx[n] = {590000, 600000, 595000, 605000, 598000};
  const double sy[n] = {1560000, 1565000, 1572000, 1569000, 1561000};
  for (int i = 0; i < n; ++i) {
    f.x.push_back(sx[i]);
    f.y.push_back(sy[i]);
    run::label8 l;
    std::snprintf(l.data(), 8, "ST%05d", i);
    l[7] = ' ';
    f.trs.push_back(l);
  }
  run::label8 lab;
  lab.fill('L');
  f.rec = {{596000, 1566000, 0, 0, lab}, {0, 0, 3, -1, lab}, {601000, 1563000, 0, 1, lab}};
  f.nkriged = 2;
  f.header = "x y istn label";
  f.target_file = "targets.txt";
  f.notes = "2 record 4 (line 5) cannot be read\n";
  std::vector<double> a(64), ainv(64), w(2 * (n + 3));
  krige::krigmatinv(run::x0, run::y0, sx, sy, a.data(), ainv.data(), n, 1);
  const double xp[2] = {596000, 601000}, yp[2] = {1566000, 1563000};
  krige::weightsblock(ainv.data(), run::x0, run::y0, sx, sy, xp, yp, w.data(), 2, n, 1);
  run::factor_image img(f);
  for (int t = 0; t < 2; ++t)
    std::memcpy(img.weights() + t * n, &w[static_cast<std::size_t>(t) * (n + 3)], 8 * n);
  img.seal();

  run::factors back;
  ASSERT_EQ(run::read_factors(img.data(), img.size(), back), "");
  EXPECT_EQ(back.header, f.header);
  EXPECT_EQ(back.target_file, f.target_file);
  EXPECT_EQ(back.notes, f.notes);
  ASSERT_EQ(back.rec.size(), 3u);
  EXPECT_EQ(back.rec[1].istn, 3);
  EXPECT_EQ(back.trs[4], f.trs[4]);

  // The stranger's reading.
  const std::string text(reinterpret_cast<const char*>(img.data()) + 16,
                         std::bit_cast<std::uint32_t>(std::array<unsigned char, 4>{
                             img.data()[12], img.data()[13], img.data()[14], img.data()[15]}));
  std::size_t wat = 0, rows = 0, cols = 0, rat = 0;
  ASSERT_EQ(std::sscanf(std::strstr(text.c_str(), "weights at"), "weights at %zu, shape %zu %zu",
                        &wat, &rows, &cols),
            3);
  ASSERT_EQ(std::sscanf(std::strstr(text.c_str(), "records"), "records %zu at %zu", &cols, &rat),
            2);
  cols = n;
  EXPECT_EQ(wat % 64, 0u);
  EXPECT_EQ(rows, 2u);
  std::int32_t row = 0;
  std::memcpy(&row, img.data() + rat + 2 * 32 + 20, 4);  // record 3: weights row 1
  EXPECT_EQ(row, 1);
  const double* w1 = reinterpret_cast<const double*>(img.data() + wat) + row * cols;
  const double rsp[n] = {10, 20, 30, 40, 50};
  EXPECT_EQ(krige::estimate(rsp, w1, n),
            krige::evalkrige(ainv.data(), run::x0, run::y0, sx, sy, rsp, xp[1], yp[1], n, 1));
}

// A run's factors of many weights, and their sealed image: what the file
// written as the weights are made must be, byte for byte.
struct big_factors : support::temp_dir_test {
  static constexpr int n = 700, m = 3000;  // weights of 16.8 MB
  run::factors f;
  std::vector<double> w;

  void SetUp() override {
    support::temp_dir_test::SetUp();
    f.nstn = n;
    run::label8 blank;
    blank.fill(' ');
    for (int i = 0; i < n; ++i) {
      f.x.push_back(590000.0 + 37.0 * i);
      f.y.push_back(1560000.0 + 53.0 * (i % 41));
      f.trs.push_back(blank);
    }
    for (int t = 0; t < m; ++t) f.rec.push_back({595000.0 + t, 1566000.0, 0, t, blank});
    f.nkriged = m;
    f.header = "hdr";
    f.fp = FE_OVERFLOW | FE_UNDERFLOW;
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    w.resize(static_cast<std::size_t>(m) * n);
    for (double& v : w) v = u(g);
  }

  std::string sealed() const {
    run::factor_image img(f);
    std::memcpy(img.weights(), w.data(), w.size() * sizeof(double));
    img.seal();
    return {reinterpret_cast<const char*>(img.data()), img.size()};
  }

  // The weights handed over in blocks of `rows`, each row ld apart with
  // something else after its weights, as a block of solutions has. With
  // pieces > 0 each block is said made in that many pieces, last first, as
  // the engine's threads may say it; with pieces < 0 the block's last row
  // is never said made.
  int write(const std::string& out, int rows, int ld, int pieces = 0) const {
    run::factor_file file(f, rows, ld);
    if (const int e = file.create(out); e != 0) return e;
    for (int k0 = 0; k0 < m; k0 += rows) {
      const int k = std::min(rows, m - k0);
      double* room = file.room();
      for (int r = 0; r < k; ++r) {
        std::memcpy(room + static_cast<std::ptrdiff_t>(r) * ld,
                    &w[static_cast<std::size_t>(k0 + r) * n], n * sizeof(double));
        std::fill(room + static_cast<std::ptrdiff_t>(r) * ld + n,
                  room + static_cast<std::ptrdiff_t>(r + 1) * ld, -7.0);
      }
      const krige::rows_done made = file.rows_made();
      const int p = std::min(std::abs(pieces), k);
      for (int q = p - 1; q >= 0; --q) {
        const int r1 = k * (q + 1) / p - (pieces < 0 && q == p - 1 ? 1 : 0);
        if (k * q / p < r1) made(k * q / p, r1);
      }
      file.hand_over(k);
    }
    return file.commit();
  }

  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator{}));
  }
};

int no_fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}
int full_disk(int, int, off_t, off_t) {
  errno = ENOSPC;
  return -1;
}

// Whatever the threads, the blocks and whether the room is reserved first,
// the file is the sealed image, and it reads back with its flags.
TEST_F(big_factors, WrittenAsMadeIsTheSealedImage) {
  const std::string want = sealed();
  const std::string out = path("f.bin");
  struct how {
    int threads, rows, ld;
    bool reserve;
    int pieces = 0;
  };
  for (const how& h :
       {how{1, 1024, n + 3, true}, how{2, 1024, n + 3, true}, how{3, 77, n, true},
        how{0, 1024, n + 3, true}, how{0, 1, n + 1, true}, how{0, 500, n + 3, false},
        how{1, 3000, n, false}, how{0, 1024, n + 3, true, 1}, how{0, 500, n + 3, true, 7},
        how{0, 77, n, true, 65}, how{0, 500, n + 3, true, -3}, how{0, 1, n + 1, true, 2}}) {
    krige::use_threads(h.threads);
    if (!h.reserve) textio::sys::table().fallocate = no_fallocate;
    ASSERT_EQ(write(out, h.rows, h.ld, h.pieces), 0);
    textio::sys::reset();
    const std::string got = support::slurp(out);
    EXPECT_TRUE(got == want) << h.threads << " threads, blocks of " << h.rows
                             << (h.reserve ? "" : ", no room reserved") << ", pieces " << h.pieces;
    EXPECT_EQ(files(), 1u);  // no temporary file left
  }
  krige::use_threads(0);
  run::factors back;
  ASSERT_EQ(
      run::read_factors(reinterpret_cast<const unsigned char*>(want.data()), want.size(), back),
      "");
  EXPECT_EQ(back.fp, f.fp);
}

// A full disk stops it before any weight; a commit short of rows, and a
// write that fails later (the room not reserved, then a file size limit),
// when it commits: each way the old file stays as it was and no temporary
// file is left.
TEST_F(big_factors, AFailedWriteLeavesTheOldFile) {
  const std::string out = path("f.bin");
  support::spit(out, "old");
  textio::sys::table().fallocate = full_disk;
  {
    run::factor_file file(f, 1024, n);
    EXPECT_EQ(file.create(out), ENOSPC);
  }
  textio::sys::reset();
  EXPECT_EQ(support::slurp(out), "old");
  EXPECT_EQ(files(), 1u);
  {
    // Committed short of its rows: refused, not sealed short.
    run::factor_file file(f, 1024, n);
    ASSERT_EQ(file.create(out), 0);
    file.hand_over(1024);
    EXPECT_EQ(file.commit(), EINVAL);
  }
  EXPECT_EQ(support::slurp(out), "old");
  EXPECT_EQ(files(), 1u);
  // The child runs the test afresh rather than as a fork of this process,
  // whose engine and sanitizer threads may hold a lock at the fork that the
  // child's own threads would wait for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto fails_late = [&] {
    krige::use_threads(1);
    std::signal(SIGXFSZ, SIG_IGN);
    textio::sys::table().fallocate = no_fallocate;
    const rlimit small{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &small);
    return write(out, 1024, n) == EFBIG && support::slurp(out) == "old" && files() == 1;
  };
  EXPECT_EXIT(std::exit(fails_late() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
