// tolvane: spreads response values known at PLSS section centroids onto a list
// of target points by universal kriging, and writes them as a fixed-column
// comma-separated table.
//
//   tolvane <grid file> <rsp file> <kriged rsp file>

#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace {

using textio::capture;
using textio::num;
using textio::site;
using textio::txt;

constexpr const char* part = "tolvane";
constexpr double x0 = 595870.0;  // drift origin, feet
constexpr double y0 = 1568450.0;
constexpr int max_stations = 750;
constexpr int max_records = 5000;
constexpr int stations_ch = 11;
constexpr int targets_ch = 12;
constexpr int output_ch = 13;

using label8 = std::array<char, 8>;

// Run state: fixed storage for the whole run.
std::array<std::string_view, 4> file_name;
double xstn[max_stations];
double ystn[max_stations];
double rspstn[max_stations];
label8 trsstn[max_stations];
std::int32_t nstn = 0;
std::int32_t idr = 0;
std::int32_t nd = 0;
double rsp[max_records];                                    // estimate store
double krig_a[krige::store_order * krige::store_order];     // kriging matrix, then its LU factors
double krig_ainv[krige::store_order * krige::store_order];  // its inverse
label8 label;            // label read variable, shared by both passes
bool cut_short = false;  // a pass stopped before the end of its file

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view text_of(const label8& l) {
  return {l.data(), l.size()};
}

// One warning line on standard error; the run then ends with exit status 3.
void warn(int arg, const std::string& reason) {
  cut_short = true;
  std::string line = "tolvane: warning: ";
  line += file_name[arg];
  line += ": ";
  line += reason;
  line += '\n';
  (void)!::write(2, line.data(), line.size());
}

std::string at_record(std::int32_t rec, long line) {
  return "record " + std::to_string(rec) + " (line " + std::to_string(line) + ")";
}

// Warns when a record read that failed with `status` was more than the clean
// end of the file: a value that cannot be read, or a file ending inside a record.
void check_read(int arg, int ch, int status, std::int32_t rec) {
  textio::read_trace t = textio::last_read(ch);
  if (status == textio::end_of_file) {
    if (t.any_value) warn(arg, at_record(rec, t.first_line) + " is cut off by the end of the file");
    return;
  }
  warn(arg, at_record(rec, t.last_line) +
                " cannot be read: " + std::string(textio::condition_text(status)));
}

// Warns when a pass stopped at its limit while the file goes on.
void check_limit(int arg, int ch, const char* what, int limit) {
  long line = textio::last_read(ch).last_line;
  if (textio::only_spaces_left(ch)) return;
  warn(arg, "more than " + std::to_string(limit) + " " + what + " records; reading stopped after " +
                at_record(limit, line));
}

void open_files(char** argv) {
  static const std::array<std::string_view, 4> status = {"", "OLD             ", "OLD             ",
                                                         "UNKNOWN         "};
  for (int i = 1; i <= 3; ++i) {
    // Taken whole: cutting a long name could open a different file. An empty
    // and an all-blank argument are the same blank name, shown as nothing.
    file_name[i] = trimmed(argv[i]);
    textio::write_edited(textio::console, "(2(1x,a,i5))",
                         {txt(" cmd arg "), num(i), txt(" file "), txt(file_name[i])},
                         site{part, 51});
    if (textio::open(10 + i, file_name[i], status[i], site{part, 52}) != 0)
      utl::error(std::string("Error opening file ") + std::string(file_name[i]));
  }
}

void station_pass() {
  double rspmin = 0.0;
  double rspmax = 0.0;
  std::int32_t nzero = 0;
  std::array<char, 256> header;
  header.fill(' ');
  textio::read_list(stations_ch, {textio::ref(header)}, site{part, 63});

  double x = 0.0, y = 0.0, r = 0.0;
  int status = 0;
  while (status == 0 && nstn <= max_stations - 1) {
    status = textio::read_list(stations_ch,
                               {textio::ref(x), textio::ref(y), textio::ref(r), textio::ref(label)},
                               site{part, 65}, capture);
    if (status != 0) {
      check_read(1, stations_ch, status, nstn + 1);
      break;
    }
    ++nstn;
    trsstn[nstn - 1] = label;
    xstn[nstn - 1] = x;
    ystn[nstn - 1] = y;
    rspstn[nstn - 1] = r;
    // Strict tests: a NaN response never becomes an end of the range.
    if (rspstn[nstn - 1] > rspmax) rspmax = rspstn[nstn - 1];
    if (rspstn[nstn - 1] < rspmin) rspmin = rspstn[nstn - 1];
    if (std::fabs(rspstn[nstn - 1]) < 1e-9) ++nzero;
  }
  if (status == 0) check_limit(1, stations_ch, "station", max_stations);
  textio::close(stations_ch, site{part, 78});

  textio::write_list(
      textio::console,
      {txt("Krige response values from "), num(nstn), txt(" PLSS section centroids.")},
      site{part, 80});
  textio::write_list(textio::console,
                     {txt("Response range from "), num(rspmin), txt(" to "), num(rspmax)},
                     site{part, 81});
  textio::write_list(textio::console, {txt("no. zero values (|rspstn(i)| < 1e-9) ="), num(nzero)},
                     site{part, 82});
  idr = 1;
  nd = nstn + 2 * idr + 1;
  textio::write_list(
      textio::console,
      {txt("nstn="), num(nstn), txt(" idr="), num(idr), txt(" nd=nstn+2*idr+1 ="), num(nd)},
      site{part, 86});
}

void target_pass() {
  krige::krigmatinv(x0, y0, xstn, ystn, krig_a, krig_ainv, nstn, idr);

  std::int32_t nrec = 0;
  std::int32_t nkriged = 0;
  std::array<char, 256> header;
  header.fill(' ');
  textio::read_edited(targets_ch, "(a)", {textio::ref(header)}, site{part, 101});
  textio::write_edited(textio::console, "(1x,a)", {txt(trimmed({header.data(), header.size()}))},
                       site{part, 102});
  textio::write_edited(output_ch, "(a8,1h,,2(a12,1h,),a16,3(1h,,a8))",
                       {txt(" rec"), txt(" x_ft"), txt(" y_ft"), txt("    response_afy"),
                        txt(" TRS"), txt(" kriged"), txt(" istn")},
                       site{part, 104});

  static constexpr std::string_view row = "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))";
  double x = 0.0, y = 0.0;
  std::int32_t istn = 0;
  int status = 0;
  while (status == 0 && nrec <= max_records - 1) {
    status = textio::read_list(
        targets_ch, {textio::ref(x), textio::ref(y), textio::ref(istn), textio::ref(label)},
        site{part, 106}, capture);
    if (status != 0) {
      check_read(2, targets_ch, status, nrec + 1);
      break;
    }
    if (istn < 0 || istn > nstn) {
      // No station to copy from: the record writes no row and the pass ends.
      warn(2, at_record(nrec + 1, textio::last_read(targets_ch).first_line) + " names station " +
                  std::to_string(istn) + ", outside 0 ... " + std::to_string(nstn));
      status = 1;
      break;
    }
    ++nrec;
    if (istn != 0) {
      int s = istn - 1;
      textio::write_edited(output_ch, row,
                           {num(nrec), num(xstn[s]), num(ystn[s]), num(rspstn[s]),
                            txt(text_of(trsstn[s])), num(0), num(istn)},
                           site{part, 118});
    } else {
      rsp[nrec - 1] = krige::evalkrige(krig_ainv, x0, y0, xstn, ystn, rspstn, x, y, nstn, idr);
      ++nkriged;
      textio::write_edited(output_ch, row,
                           {num(nrec), num(x), num(y), num(rsp[nrec - 1]), txt(text_of(label)),
                            num(nkriged), num(istn)},
                           site{part, 115});
    }
  }
  if (status == 0) check_limit(2, targets_ch, "target", max_records);
}

[[noreturn]] void run(int argc, char** argv) {
  // A pipe whose reader has gone, or a file at the size limit, fails the write
  // that meets it, which ends the run with the runtime report and keeps the
  // rows already written, instead of a signal ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (double& r : rsp) r = 0.0;
  label.fill(' ');
  std::int32_t nargs = argc - 1;
  textio::write_list(textio::console, {txt(" tolvane: IARGC()="), num(nargs)}, site{part, 45});
  if (nargs != 3) utl::error("Usage: tolvane  <grid file> <rsp file> <kriged rsp file>");
  open_files(argv);
  station_pass();
  target_pass();
  textio::close(targets_ch, site{part, 122});
  textio::close(output_ch, site{part, 123});
  textio::end_run(cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace

int main(int argc, char** argv) {
  run(argc, argv);
}
