// The factor file as a stranger reads it, and the response field against the
// edited writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// Written in parts on the threads, the file is the sealed image to the byte,
// whatever the number of threads (the parts' checksums combined).
TEST(FactorFile, WrittenInPartsIsTheSealedImage) {
  run::factors f;
  const int n = 700;
  f.nstn = n;
  run::label8 blank;
  blank.fill(' ');
  for (int i = 0; i < n; ++i) {
    f.x.push_back(590000.0 + 37.0 * i);
    f.y.push_back(1560000.0 + 53.0 * (i % 41));
    f.trs.push_back(blank);
  }
  const int m = 3000;  // weights of 16.8 MB: several parts
  for (int t = 0; t < m; ++t) f.rec.push_back({595000.0 + t, 1566000.0, 0, t, blank});
  f.nkriged = m;
  f.header = "hdr";
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> w(static_cast<std::size_t>(m) * n);
  for (double& v : w) v = u(g);
  auto image = [&] {
    auto img = std::make_unique<run::factor_image>(f);
    std::memcpy(img->weights(), w.data(), w.size() * sizeof(double));
    return img;
  };
  const auto sealed = image();
  sealed->seal();
  const std::string want(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  const std::string path =
      (std::filesystem::temp_directory_path() / ("parts-" + std::to_string(::getpid()) + ".bin"))
          .string();
  for (int threads : {1, 2, 3, 0}) {
    krige::use_threads(threads);
    ASSERT_EQ(image()->write_whole(path), 0);
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::string got(want.size() + 1, '\0');
    got.resize(std::fread(got.data(), 1, got.size(), fp));
    std::fclose(fp);
    EXPECT_TRUE(got == want) << threads << " threads";
  }
  krige::use_threads(0);
  std::filesystem::remove(path);
  run::factors back;
  EXPECT_EQ(run::read_factors(sealed->data(), sealed->size(), back), "");
}

}  // namespace
