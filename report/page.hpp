// index.html: one page that holds the report's summary, every picture and
// the findings, readable offline (the pictures are inline, nothing is
// fetched), with links to the files beside it.
#pragma once

#include <string>
#include <string_view>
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

// The page as pieces, to be written one after the other: its own text, and
// between, the pictures' documents, which stay where the page has them.
struct page_text {
  std::vector<std::string> text;       // text[k] comes before docs[k]; the last ends the page
  std::vector<std::string_view> docs;  // each figure's document, without its XML declaration
  [[nodiscard]] std::vector<std::string_view> pieces() const;
};
page_text index_text(const page& p);

// The same page whole.
std::string index_html(const page& p);

}  // namespace report
