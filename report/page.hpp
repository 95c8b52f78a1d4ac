// index.html: one page that holds the report's summary, every picture and
// the findings, readable offline (the pictures are inline, nothing is
// fetched), with links to the files beside it.
#pragma once

#include <string>
#include <vector>

namespace report {

struct page_figure {
  std::string file;     // its file in the folder, e.g. "map.svg"
  std::string caption;  // one line about it
  std::string svg;      // the whole document, as written to the file
};

struct page {
  std::string title;
  std::string summary;   // the console summary
  std::string findings;  // checks.txt
  std::vector<page_figure> figures;
  std::vector<std::string> tables;  // the other files, linked
};

// The colour of the page's title band.
inline constexpr const char* band_colour = "#1f4e79";

std::string index_html(const page& p);

}  // namespace report
