// The map: its colour scale, and the document as a real browser draws it.
#include "report/map.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "report/crossval.hpp"
#include "report/page.hpp"
#include "report/png.hpp"
#include "report/surface.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"

namespace {

double luminance(report::rgb c) {
  auto lin = [](unsigned char v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

TEST(viridis, runs_from_dark_purple_to_yellow_growing_lighter_all_the_way) {
  const report::rgb lo = report::viridis(0.0), hi = report::viridis(1.0);
  EXPECT_EQ(report::hex(lo), "#440154");
  EXPECT_EQ(report::hex(hi), "#fde725");
  EXPECT_EQ(report::hex(report::viridis(-3.0)), "#440154");
  EXPECT_EQ(report::hex(report::viridis(NAN)), "#440154");
  EXPECT_EQ(report::hex(report::viridis(7.0)), "#fde725");
  double last = -1.0;
  for (int k = 0; k <= 100; ++k) {
    const double l = luminance(report::viridis(k / 100.0));
    EXPECT_GT(l, last) << k;
    last = l;
  }
}

TEST(svg, text_is_escaped_and_numbers_are_short) {
  report::svg s(10, 20);
  s.text({{"x", report::fmt(1.50)}}, "a<b & \"c\"");
  const std::string d = s.finish();
  EXPECT_NE(d.find("width=\"10\" height=\"20\""), std::string::npos);
  EXPECT_NE(d.find("<text x=\"1.5\">a&lt;b &amp; &quot;c&quot;</text>"), std::string::npos);
  EXPECT_EQ(report::fmt(-0.001), "0");
  EXPECT_EQ(report::fmt(-0.0, 8), "0");
  EXPECT_EQ(report::fmt(2.0), "2");
  EXPECT_EQ(report::fmt(12.345, 1), "12.3");
  // A number attribute reads as fmt writes it.
  const double values[] = {1.5, -0.001, -2.25, 1e16, std::nan(""), 0.125};
  for (const double v : values) {
    report::svg t(1, 1);
    t.add("c", {{"a", report::number{v}}, {"b", report::number{v, 1}}});
    EXPECT_NE(t.finish().find("<c a=\"" + report::fmt(v) + "\" b=\"" + report::fmt(v, 1) + "\"/>"),
              std::string::npos)
        << v;
  }
}

TEST(svg, text_that_is_not_utf8_becomes_the_replacement_character) {
  const std::string rep = "\xef\xbf\xbd";
  const struct {
    std::string in, out;
  } rows[] = {
      {"st\xe9.txt", "st" + rep + ".txt"},                                 // Latin-1
      {"st\xc3\xa9.txt", "st\xc3\xa9.txt"},                                // UTF-8, kept
      {"\xe2\x82\xac \xf0\x9f\x8c\x8a", "\xe2\x82\xac \xf0\x9f\x8c\x8a"},  // 3 and 4 bytes
      {"\xc0\xaf", rep + rep},                                             // overlong
      {"\xed\xa0\x80", rep + rep + rep},                                   // a surrogate
      {"\xef\xbf\xbe", rep + rep + rep},                                   // U+FFFE
      {"\xe2\x82", rep + rep},                                             // cut short
      {"a\x01"
       "b",
       "a b"},
  };
  for (const auto& r : rows) EXPECT_EQ(report::escape(r.in), r.out) << r.in;
}

// A map of a 4 x 4 grid of stations, one far to the east, and targets between.
struct small_map {
  std::vector<double> sx, sy, sr, tx, ty, te;
  std::unique_ptr<bool[]> in;
  report::map_data d;
  std::vector<double> a, ainv, gm;
  report::raster grid;
  explicit small_map(bool surface = false) {
    for (int k = 0; k < 16; ++k) {
      sx.push_back(600000.0 + 5280.0 * (k % 4));
      sy.push_back(1570000.0 + 5280.0 * (k / 4));
      sr.push_back(10.0 * k);
    }
    for (int k = 0; k < 9; ++k) {
      tx.push_back(600000.0 + 2640.0 + 5280.0 * (k % 3));
      ty.push_back(1570000.0 + 2640.0 + 5280.0 * (k / 3));
      te.push_back(5.0 * k + 20.0);
    }
    tx.push_back(640000.0), ty.push_back(1570000.0), te.push_back(150.0);
    in.reset(new bool[tx.size()]);
    for (std::size_t k = 0; k < tx.size(); ++k) in[k] = k < 9;
    d.title = "Kriged response: st.txt + tg.txt";
    d.subtitle = "2026-12-20";
    d.sx = sx.data(), d.sy = sy.data(), d.srsp = sr.data(), d.ns = 16;
    d.tx = tx.data(), d.ty = ty.data(), d.test = te.data(), d.tinside = in.get();
    d.nt = static_cast<std::int32_t>(tx.size());
    d.hull = report::hull(sx.data(), sy.data(), 16);
    if (!surface) return;
    const std::int32_t nd = 16 + 2 * run::idr + 1;
    a.resize(std::size_t(nd) * nd), ainv.resize(a.size());
    const auto info = std::make_unique<krige::luinfo>();
    krige::krigmatinv(run::x0, run::y0, sx.data(), sy.data(), a.data(), ainv.data(), 16, run::idr,
                      info.get());
    gm.resize(16 * 16);
    report::station_variogram(sx.data(), sy.data(), 16, gm.data());
    grid = report::grid_over(d.hull, 40);
    report::krige_raster(grid, ainv.data(), sx.data(), sy.data(), sr.data(), 16);
    d.grid = &grid;
    d.cells = grid.est.data();
    d.legend = "response_afy";
  }
};

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(map, holds_every_point_the_hull_and_the_legend) {
  small_map m;
  const std::string doc = report::map_svg(m.d);
  const report::map_frame f = report::frame_of(m.d);
  // A viewBox and no fixed size: the picture scales to its window.
  EXPECT_NE(
      doc.find("viewBox=\"0 0 " + std::to_string(f.width) + " " + std::to_string(f.height) + "\""),
      std::string::npos);
  EXPECT_EQ(doc.find(" width=\"" + std::to_string(f.width) + "\""), std::string::npos);
  EXPECT_EQ(count(doc, "<circle"), 16u + 10u);
  EXPECT_EQ(count(doc, "fill-opacity=\"0.5\""), 1u);  // the target outside the hull
  // Eastings and northings at round feet along the plot's edges.
  EXPECT_NE(doc.find(">600000<"), std::string::npos);
  EXPECT_NE(doc.find(">1570000<"), std::string::npos);
  EXPECT_NE(doc.find("id=\"hull\""), std::string::npos);
  EXPECT_NE(doc.find(">Kriged response: st.txt + tg.txt<"), std::string::npos);
  EXPECT_NE(doc.find(" miles<"), std::string::npos);
  EXPECT_NE(doc.find(">N<"), std::string::npos);
  // The colour range covers stations and targets: 0 ... 150.
  EXPECT_EQ(f.lo, 0.0);
  EXPECT_EQ(f.hi, 150.0);
  // North up: a station further north lies higher on the page.
  EXPECT_LT(f.py(m.sy[15]), f.py(m.sy[0]));
  EXPECT_GT(f.px(m.sx[3]), f.px(m.sx[0]));
}

TEST(map, a_long_title_and_subtitle_fit_the_page) {
  small_map m;
  const std::string doc0 = report::map_svg(m.d);
  EXPECT_NE(doc0.find("font-size=\"18\" fill=\"#000000\">Kriged response: st.txt"),
            std::string::npos);
  m.d.title = "Kriged response: " + std::string(60, 'W') + " + " + std::string(60, 'W');
  m.d.subtitle = std::string(300, 'M');
  const std::string doc = report::map_svg(m.d);
  const int width = report::frame_of(m.d).width;
  // Each line of text either has room for glyphs 0.65 em wide at its size, or
  // is held to a length inside the page.
  for (std::size_t p = doc.find("<text"); p != std::string::npos; p = doc.find("<text", p + 1)) {
    const std::size_t gt = doc.find('>', p), end = doc.find('<', gt);
    const std::string tag = doc.substr(p, gt - p), body = doc.substr(gt + 1, end - gt - 1);
    auto number = [&](const char* name) {
      const std::size_t a = tag.find(std::string(" ") + name + "=\"");
      return a == std::string::npos ? -1.0 : std::stod(tag.substr(a + std::strlen(name) + 3));
    };
    const double x = number("x"), size = number("font-size"), len = number("textLength");
    const double w = len >= 0.0 ? len : 0.65 * size * static_cast<double>(body.size());
    EXPECT_LE(x + w, width) << tag;
  }
  EXPECT_NE(doc.find("lengthAdjust=\"spacingAndGlyphs\""), std::string::npos);
}

// The careful variance at a point of the small map, 2 w'g - w'Gw.
double careful_variance(const small_map& m, double xp, double yp) {
  double b[16 + 2 * run::idr + 1], gw[16];
  krige::krigrhs(run::x0, run::y0, m.sx.data(), m.sy.data(), xp, yp, b, 16, run::idr);
  std::vector<double> w(16 + 2 * run::idr + 1);
  krige::krigweights(m.ainv.data(), run::x0, run::y0, m.sx.data(), m.sy.data(), xp, yp, w.data(),
                     16, run::idr);
  return report::unit_variance(m.gm.data(), b, w.data(), 16, gw);
}

// The surfaces of the small map: every cell inside the hull holds tolvane's
// estimate there to within 1e-9 of the response range (so a wrong sign or a
// wrong drift term shows), and the variance of the targets' careful form,
// to 1e-7 on the lattice's nodes and in the cells that hold a station, and
// between them to 2e-3 of the surface's top (half the step between the
// picture's 256 colours); no cell outside the hull holds either.
TEST(raster, holds_tolvanes_estimate_and_the_variance_at_every_cell_inside_the_hull) {
  small_map m(true);
  const report::raster& g = m.grid;
  ASSERT_EQ(std::max(g.nx, g.ny), 40);
  const double range = 150.0;  // the stations' responses run from 0 to 150
  std::vector<double> want(g.in.size(), NAN);
  double top = 0.0;
  for (int r = 0; r < g.ny; ++r)
    for (int c = 0; c < g.nx; ++c)
      if (g.in[c + std::size_t(r) * g.nx]) {
        want[c + std::size_t(r) * g.nx] = careful_variance(m, g.cx(c), g.cy(r));
        top = std::max(top, want[c + std::size_t(r) * g.nx]);
      }
  std::vector<unsigned char> holds_station(g.in.size(), 0);
  for (int i = 0; i < 16; ++i) {
    const int c = static_cast<int>(std::floor((m.sx[i] - g.x_min) / g.cell));
    const int r = static_cast<int>(std::floor((g.y_max - m.sy[i]) / g.cell));
    if (c >= 0 && c < g.nx && r >= 0 && r < g.ny) holds_station[c + std::size_t(r) * g.nx] = 1;
  }
  std::size_t kriged = 0, careful = 0;
  double worst = 0.0;
  for (int r = 0; r < g.ny; ++r)
    for (int c = 0; c < g.nx; ++c) {
      const std::size_t k = c + std::size_t(r) * g.nx;
      const bool in = report::inside(m.d.hull, {g.cx(c), g.cy(r)});
      ASSERT_EQ(bool(g.in[k]), in) << c << " " << r;
      if (!in) {
        EXPECT_TRUE(std::isnan(g.est[k]) && std::isnan(g.var[k]));
        continue;
      }
      ++kriged;
      const double est = krige::evalkrige(m.ainv.data(), run::x0, run::y0, m.sx.data(), m.sy.data(),
                                          m.sr.data(), g.cx(c), g.cy(r), 16, run::idr);
      EXPECT_NEAR(g.est[k], est, 1e-9 * range) << c << " " << r;
      const bool node = c % report::lattice_step == 0 && r % report::lattice_step == 0;
      if (node || holds_station[k]) {
        ++careful;
        EXPECT_NEAR(g.var[k], want[k], 1e-7 * top) << c << " " << r;
      } else {
        worst = std::max(worst, std::fabs(g.var[k] - want[k]));
      }
    }
  EXPECT_GT(kriged, 40u * 40u / 2);
  EXPECT_GT(careful, kriged / 20);
  EXPECT_LT(worst, 2e-3 * top);
  // A hull without area has no cells.
  EXPECT_EQ(report::grid_over({{0.0, 0.0}, {1.0, 1.0}}, 40).in.size(), 0u);
}

TEST(map, skewed_station_values_get_quantile_classes_and_the_legend_says_so) {
  const struct {
    bool skewed;
    double (*value)(int);
  } rows[] = {
      {false, [](int k) { return 10.0 * k; }},
      {true, [](int k) { return std::exp(0.5 * k); }},
      {true, [](int k) { return -std::exp(0.5 * k); }},
  };
  for (const auto& row : rows) {
    small_map m;
    for (int k = 0; k < 16; ++k) m.sr[k] = row.value(k);
    const report::map_frame f = report::frame_of(m.d);
    const std::string doc = report::map_svg(m.d);
    EXPECT_EQ(!f.breaks.empty(), row.skewed) << f.skew;
    EXPECT_EQ(doc.find("quantile classes") != std::string::npos, row.skewed);
    if (!row.skewed) continue;
    EXPECT_EQ(f.breaks.size(), std::size_t(report::quantile_classes - 1));
    // Each class holds about as many stations as the next.
    std::vector<int> per(f.breaks.size() + 1);
    for (int k = 0; k < 16; ++k)
      ++per[std::upper_bound(f.breaks.begin(), f.breaks.end(), m.sr[k]) - f.breaks.begin()];
    for (int c : per) EXPECT_TRUE(c >= 1 && c <= 4) << c;
  }
}

std::string find_chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// An 8-bit RGB or RGBA PNG, decoded to RGB.
struct image {
  std::uint32_t w = 0, h = 0;
  std::vector<unsigned char> rgb;
  report::rgb at(int x, int y) const {
    const std::size_t k = 3 * (static_cast<std::size_t>(y) * w + x);
    return {rgb[k], rgb[k + 1], rgb[k + 2]};
  }
};

bool decode_png(const std::string& bytes, image& img) {
  auto u32 = [&](std::size_t p) {
    return (std::uint32_t(std::uint8_t(bytes[p])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[p + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[p + 2])) << 8) | std::uint8_t(bytes[p + 3]);
  };
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  std::string idat;
  int ctype = -1;
  for (std::size_t p = 8; p + 12 <= bytes.size();) {
    const std::uint32_t len = u32(p);
    const std::string type = bytes.substr(p + 4, 4);
    if (p + 12 + len > bytes.size()) return false;
    // zlib's CRC of the type and the data.
    if (crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data() + p + 4),
              len + 4) != u32(p + 8 + len))
      return false;
    if (type == "IHDR") {
      img.w = u32(p + 8), img.h = u32(p + 12);
      if (bytes[p + 16] != 8 || bytes[p + 20] != 0 || bytes[p + 19] != 0) return false;
      ctype = std::uint8_t(bytes[p + 17]);
    } else if (type == "IDAT") {
      idat += bytes.substr(p + 8, len);
    }
    p += 12 + len;
  }
  const int bpp = ctype == 2 ? 3 : ctype == 6 ? 4 : 0;
  if (bpp == 0) return false;
  const std::size_t stride = img.w * bpp;
  std::vector<unsigned char> raw((stride + 1) * img.h);
  uLongf out_len = raw.size();
  if (uncompress(raw.data(), &out_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      out_len != raw.size())
    return false;
  std::vector<unsigned char> px(stride * img.h);
  for (std::uint32_t y = 0; y < img.h; ++y) {
    const unsigned char* in = &raw[y * (stride + 1) + 1];
    unsigned char* row = &px[y * stride];
    const unsigned char* up = y ? &px[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0, b = up ? up[i] : 0,
                c = (up && i >= std::size_t(bpp)) ? up[i - bpp] : 0;
      int pred = 0;
      switch (raw[y * (stride + 1)]) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return false;
      }
      row[i] = static_cast<unsigned char>(in[i] + pred);
    }
  }
  img.rgb.resize(3 * static_cast<std::size_t>(img.w) * img.h);
  for (std::size_t k = 0; k < static_cast<std::size_t>(img.w) * img.h; ++k)
    for (int c = 0; c < 3; ++c) img.rgb[3 * k + c] = px[k * bpp + c];
  return true;
}

TEST(png, a_stored_image_decodes_to_its_pixels) {
  const struct {
    int w, h;
    bool full;  // every byte 255: the Adler-32 sums at their largest
  } rows[] = {{1, 1, false}, {3, 2, false}, {200, 120, false}, {200, 240, true}};
  for (const auto& r : rows) {  // the last two beyond one stored block
    std::vector<unsigned char> px(4 * std::size_t(r.w) * r.h);
    for (std::size_t k = 0; k < px.size(); ++k)
      px[k] = r.full ? 255 : static_cast<unsigned char>(k * 7 + k / 5);
    for (std::size_t k = 3; k < px.size(); k += 4) px[k] = 255;
    image img;
    ASSERT_TRUE(decode_png(report::png_rgba(r.w, r.h, px.data()), img)) << r.w;
    ASSERT_EQ(img.w, std::uint32_t(r.w));
    ASSERT_EQ(img.h, std::uint32_t(r.h));
    for (std::size_t k = 0; k < std::size_t(r.w) * r.h; ++k)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(img.rgb[3 * k + c], px[4 * k + c]) << r.w << " " << k;
  }
  EXPECT_EQ(report::base64(""), "");
  EXPECT_EQ(report::base64("f"), "Zg==");
  EXPECT_EQ(report::base64("fo"), "Zm8=");
  EXPECT_EQ(report::base64("foobar"), "Zm9vYmFy");
}

// Draws file://dir/name in a headless Chromium window of w x h pixels into
// img; empty, or what went wrong in Chromium's own words.
std::string screenshot(const std::string& chromium, const std::string& dir, const std::string& name,
                       int w, int h, image& img) {
  const std::string png = dir + "/" + name + ".png";
  std::vector<std::string> args = {
      chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + dir + "/profile",
      "--hide-scrollbars",
      // A container's /dev/shm is often too small for the renderer.
      "--disable-dev-shm-usage", "--disable-crash-reporter",
      "--window-size=" + std::to_string(w) + "," + std::to_string(h), "--screenshot=" + png};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
  args.push_back("file://" + dir + "/" + name);
  const std::string log = dir + "/chromium.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its caches and settings go in the scratch folder, not in a home that a
    // test user may not be able to write.
    ::setenv("HOME", dir.c_str(), 1);
    if (std::freopen(log.c_str(), "w", stdout) == nullptr || ::dup2(::fileno(stdout), 2) < 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Chromium's own words say why (a sandbox it cannot use, a missing library).
    std::ifstream in(log);
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return "chromium " +
           std::string(WIFEXITED(status) ? "exited with status " : "ended by signal ") +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)) + ":\n" +
           (said.size() > 4000 ? said.substr(said.size() - 4000) : said);
  }
  std::ifstream in(png, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return decode_png(bytes, img) ? "" : "the screenshot is not a PNG this test reads";
}

std::string scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-map-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

TEST(map, a_headless_browser_draws_it_at_its_size_with_the_stations_in_their_colours) {
  const std::string chromium = find_chromium();
  if (chromium.empty())
    GTEST_SKIP() << "chromium is not installed: the map is not drawn in a browser";
  small_map m(true);
  const report::map_frame f = report::frame_of(m.d);
  const std::string dir = scratch_dir();
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/map.svg") << report::map_svg(m.d);
  image img;
  const std::string why = screenshot(chromium, dir, "map.svg", f.width, f.height, img);
  ASSERT_EQ(why, "");
  EXPECT_EQ(img.w, static_cast<std::uint32_t>(f.width));
  EXPECT_EQ(img.h, static_cast<std::uint32_t>(f.height));
  // The centre of each station's dot has the colour of its response.
  for (int k : {0, 5, 15}) {
    const int x = static_cast<int>(std::lround(f.px(m.sx[k]) - 0.5));
    const int y = static_cast<int>(std::lround(f.py(m.sy[k]) - 0.5));
    const report::rgb want = f.colour(m.sr[k]), got = img.at(x, y);
    EXPECT_NEAR(got.r, want.r, 3) << "station " << k;
    EXPECT_NEAR(got.g, want.g, 3) << "station " << k;
    EXPECT_NEAR(got.b, want.b, 3) << "station " << k;
  }
  // The surface between the dots has the colour of its cell's estimate.
  {
    const report::raster& g = m.grid;
    const double x = 600000.0 + 1320.0, y = 1570000.0 + 1320.0;
    const int c = static_cast<int>((x - g.x_min) / g.cell),
              r = static_cast<int>((g.y_max - y) / g.cell);
    const double v = g.est[c + std::size_t(r) * g.nx];
    const report::rgb want = f.colour(v), got = img.at(static_cast<int>(f.px(g.cx(c))),
                                                       static_cast<int>(f.py(g.cy(r))));
    EXPECT_NEAR(got.r, want.r, 3) << "surface";
    EXPECT_NEAR(got.g, want.g, 3) << "surface";
    EXPECT_NEAR(got.b, want.b, 3) << "surface";
  }
  // Paper outside the hull stays white.
  const report::rgb paper =
      img.at(static_cast<int>(f.px(m.sx[0]) - 12), static_cast<int>(f.py(m.sy[0]) + 12));
  EXPECT_EQ(report::hex(paper), "#ffffff");
  std::filesystem::remove_all(dir);
}

TEST(page, a_headless_browser_shows_the_summary_band_and_the_pictures_inline) {
  const std::string chromium = find_chromium();
  if (chromium.empty())
    GTEST_SKIP() << "chromium is not installed: the page is not drawn in a browser";
  small_map m(true);
  const report::map_frame f = report::frame_of(m.d);
  report::page p;
  p.title = "tolvane-report: st.txt + tg.txt";
  p.summary = "tolvane-report: 16 stations\nfindings: none\n";
  p.findings = "note: st.txt: a <finding> & more\n";
  p.figures = {{"map.svg", "the estimate surface", report::map_svg(m.d)}};
  p.tables = {"crossval.csv"};
  const std::string html = report::index_html(p);
  // The text as written, its line ends kept; the picture inline, without its XML declaration.
  EXPECT_NE(html.find("16 stations\nfindings: none"), std::string::npos);
  EXPECT_NE(html.find("a &lt;finding&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(html.find("<?xml"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"crossval.csv\">"), std::string::npos);
  const std::string dir = scratch_dir();
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/index.html") << html;
  constexpr int w = 1000, h = 1400;
  image img;
  const std::string why = screenshot(chromium, dir, "index.html", w, h, img);
  ASSERT_EQ(why, "");
  EXPECT_EQ(img.w, std::uint32_t(w));
  EXPECT_EQ(img.h, std::uint32_t(h));
  // The title band across the top.
  EXPECT_EQ(report::hex(img.at(w / 2, 5)), report::band_colour);
  EXPECT_EQ(report::hex(img.at(w - 3, 30)), report::band_colour);
  // The map is drawn in the page: pixels of the surface's colours at the
  // colours of its stations' extremes, below the band.
  auto seen = [&](report::rgb want) {
    int n = 0;
    for (std::uint32_t y = 60; y < img.h; ++y)
      for (std::uint32_t x = 0; x < img.w; ++x) {
        const report::rgb c = img.at(int(x), int(y));
        n += std::abs(c.r - want.r) <= 3 && std::abs(c.g - want.g) <= 3 &&
             std::abs(c.b - want.b) <= 3;
      }
    return n;
  };
  EXPECT_GT(seen(f.colour(m.sr[0])), 20);
  EXPECT_GT(seen(f.colour(m.sr[15])), 20);
  std::filesystem::remove_all(dir);
}

}  // namespace
