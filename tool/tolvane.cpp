// tolvane: spreads response values known at PLSS section centroids onto a list
// of target points by universal kriging, and writes them as a fixed-column
// comma-separated table.
//
//   tolvane <grid file> <rsp file> <kriged rsp file>
#include "tool/tolvane.hpp"

#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"
#include "tool/reader.hpp"
#include "tool/sites.hpp"

namespace tool {
namespace {

using textio::num;
using textio::txt;

// Run state: fixed storage for the whole run.
stations stn;
std::int32_t idr = 0;
std::int32_t nd = 0;
double rsp[max_records];                                    // estimate store
double krig_a[krige::store_order * krige::store_order];     // kriging matrix, then its LU factors
double krig_ainv[krige::store_order * krige::store_order];  // its inverse
krige::luinfo lu;  // norms, scale and pivots of the factors
target_block blk;
double kx[target_block::size];  // the points of a block to be kriged, and their estimates
double ky[target_block::size];
double kest[target_block::size];

void station_pass(input& in) {
  read_stations(in, stn);
  double rspmin = 0.0;
  double rspmax = 0.0;
  std::int32_t nzero = 0;
  for (int i = 0; i < stn.n; ++i) {
    // Strict tests: a NaN response never becomes an end of the range.
    if (stn.rsp[i] > rspmax) rspmax = stn.rsp[i];
    if (stn.rsp[i] < rspmin) rspmin = stn.rsp[i];
    if (std::fabs(stn.rsp[i]) < 1e-9) ++nzero;
  }
  textio::write_list(
      textio::console,
      {txt("Krige response values from "), num(stn.n), txt(" PLSS section centroids.")},
      sites::station_count);
  textio::write_list(textio::console,
                     {txt("Response range from "), num(rspmin), txt(" to "), num(rspmax)},
                     sites::response_range);
  textio::write_list(textio::console, {txt("no. zero values (|rspstn(i)| < 1e-9) ="), num(nzero)},
                     sites::zero_count);
  idr = 1;
  nd = stn.n + 2 * idr + 1;
  textio::write_list(
      textio::console,
      {txt("nstn="), num(stn.n), txt(" idr="), num(idr), txt(" nd=nstn+2*idr+1 ="), num(nd)},
      sites::system_order);
}

// Estimates of the block's records that name no station, into the estimate store.
void krige_block() {
  int m = 0;
  for (int k = 0; k < blk.count; ++k) {
    if (blk.istn[k] != 0) continue;
    kx[m] = blk.x[k];
    ky[m] = blk.y[k];
    ++m;
  }
  if (m > 0)
    krige::evalblock(krig_ainv, x0, y0, stn.x, stn.y, stn.rsp, kx, ky, kest, m, stn.n, idr);
  m = 0;
  for (int k = 0; k < blk.count; ++k)
    if (blk.istn[k] == 0) rsp[blk.first + k - 1] = kest[m++];
}

// A row whose x, y or response (values 1, 2 and 3 of the row) did not fit
// its field and was written as asterisks: one note per value.
void note_stars(notes& out, std::int32_t nrec, const std::array<double, 3>& v) {
  static constexpr const char* names[3] = {"the x coordinate", "the y coordinate", "the response"};
  const textio::write_trace w = textio::last_write(output_ch);
  if (w.starred == 0) return;
  for (int k = 0; k < 3; ++k) {
    if (((w.starred_values >> (k + 1)) & 1U) == 0 || !out.count(k)) continue;
    char num[32];
    std::snprintf(num, sizeof num, "%.3g", v[k]);
    out.set(k, "record " + std::to_string(nrec) + ": " + names[k] + " " + num +
                   " does not fit its field; written as asterisks");
  }
}

void target_pass(input& in) {
  // The engine stops on a repeated point with its own line; the user also
  // learns which records they are.
  int i = 0, j = 0;
  if (first_repeated(stn, i, j)) say_repeated(in, stn, i, j);
  krige::krigmatinv(x0, y0, stn.x, stn.y, krig_a, krig_ainv, stn.n, idr, &lu);
  check_system(in, stn, krig_a, lu, idr);

  std::int32_t nkriged = 0;
  std::array<char, 256> header;
  header.fill(' ');
  textio::read_edited(targets_ch, "(a)", {textio::ref(header)}, sites::target_header);
  textio::write_edited(textio::console, "(1x,a)", {txt(trimmed({header.data(), header.size()}))},
                       sites::header_echo);
  textio::write_edited(output_ch, "(a8,1h,,2(a12,1h,),a16,3(1h,,a8))",
                       {txt(" rec"), txt(" x_ft"), txt(" y_ft"), txt("    response_afy"),
                        txt(" TRS"), txt(" kriged"), txt(" istn")},
                       sites::output_header);

  // A block of records is read, kriged and written in turn; the rows and the
  // warnings come out as a record-by-record pass would give them.
  static constexpr std::string_view row = "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))";
  target_reader reader(in, stn.n);
  notes out;  // rows not written as their values are
  bool more = true;
  while (more) {
    more = reader.next(blk);
    krige_block();
    for (int k = 0; k < blk.count; ++k) {
      const std::int32_t nrec = blk.first + k;
      const std::int32_t istn = blk.istn[k];
      if (istn != 0) {
        const int s = istn - 1;
        textio::write_edited(output_ch, row,
                             {num(nrec), num(stn.x[s]), num(stn.y[s]), num(stn.rsp[s]),
                              txt(text_of(stn.trs[s])), num(0), num(istn)},
                             sites::copied_row);
        note_stars(out, nrec, {stn.x[s], stn.y[s], stn.rsp[s]});
      } else {
        ++nkriged;
        textio::write_edited(output_ch, row,
                             {num(nrec), num(blk.x[k]), num(blk.y[k]), num(rsp[nrec - 1]),
                              txt(text_of(blk.label[k])), num(nkriged), num(istn)},
                             sites::kriged_row);
        note_stars(out, nrec, {blk.x[k], blk.y[k], rsp[nrec - 1]});
      }
    }
    reader.end_block();
  }
  reader.finish();
  out.write(in, 3);
}

}  // namespace

void run(int argc, char** argv) {
  // A pipe whose reader has gone, or a file at the size limit, fails the write
  // that meets it, which ends the run with the runtime report and keeps the
  // rows already written, instead of a signal ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (double& r : rsp) r = 0.0;
  stn.n = 0;
  input in("tolvane");
  std::int32_t nargs = argc - 1;
  textio::write_list(textio::console, {txt(" tolvane: IARGC()="), num(nargs)}, sites::argc_line);
  if (nargs != 3) {
    in.say("error",
           "expected three arguments: the station file, the target file and the output file, "
           "in that order");
    utl::error("Usage: tolvane  <grid file> <rsp file> <kriged rsp file>");
  }
  open_files(in, argv);
  station_pass(in);
  target_pass(in);
  textio::close(targets_ch, sites::target_close);
  textio::close(output_ch, sites::output_close);
  textio::end_run(in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace tool
