/*
 * Builds the report's HTML page out of a page's strings. index_text lays it out as the page's own
 * text alternating with views of the figures' SVG documents, pieces puts the two in writing order,
 * and index_html joins them into one string. The documents are viewed, not copied, so the page
 * must outlive the page_text, unchanged.
 */
#include "report/page.hpp"

#include <algorithm>
#include <string_view>

#include "report/svg.hpp"

namespace report {
namespace {

// Text for a <pre>: escaped as the pictures' text is, its line ends kept.
std::string lines(std::string_view s) {
  std::string out;
  // A missing line end is clamped to s.size(), so at becomes size + 1 and ends the loop: "a\r\nb"
  // takes at through 0, 3 and 5 and gives "a\nb".
  for (std::size_t at = 0; at <= s.size();) {
    const std::size_t end = std::min(s.find('\n', at), s.size());
    std::string_view line = s.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += escape(line);
    if (end < s.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace

page_text index_text(const page& p) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      escape(p.title) + "</title>\n<style>\n";
  h += "body { margin: 0; font-family: DejaVu Sans, Arial, sans-serif; color: #222; }\n";
  h += "header { background: " + std::string(band_colour) +
       "; color: #fff; padding: 14px 20px; }\n"
       "header h1 { margin: 0; font-size: 22px; font-weight: normal; }\n"
       "main { padding: 0 20px 40px; max-width: 1100px; }\n"
       "pre { background: #f4f4f4; padding: 10px; overflow-x: auto; font-size: 13px; }\n"
       "figure { margin: 24px 0; }\n"
       "figure svg { display: block; width: 100%; height: auto; border: 1px solid #ddd; }\n"
       "figcaption { font-size: 14px; margin-top: 6px; }\n"
       "</style>\n</head>\n<body>\n";
  h += "<header><h1>" + escape(p.title) + "</h1></header>\n<main>\n";
  h += "<h2>Summary</h2>\n<pre id=\"summary\">" + lines(p.summary) + "</pre>\n";
  h += "<h2>Pictures</h2>\n";
  page_text t;
  // From here text holds one piece more than docs, as each figure adds one to both.
  t.text.push_back(std::move(h));
  for (const page_figure& f : p.figures) {
    // The document without its XML declaration, which has no place inside HTML.
    std::string_view doc = f.svg;
    if (doc.substr(0, 5) == "<?xml") {
      const std::size_t end = doc.find("?>");
      // A declaration that never closes is left in place.
      doc.remove_prefix(end == std::string_view::npos ? 0 : end + 2);
      while (!doc.empty() && (doc.front() == '\n' || doc.front() == '\r')) doc.remove_prefix(1);
    }
    // The figure opens in the piece before its document and closes in the piece after.
    t.text.back() += "<figure>\n";
    t.docs.push_back(doc);
    t.text.push_back("<figcaption><a href=\"" + escape(f.file) + "\">" + escape(f.file) +
                     "</a>: " + escape(f.caption) + "</figcaption>\n</figure>\n");
  }
  // Taken only after the loop, whose push_back may move the strings; without figures this is the
  // head's piece.
  std::string& e = t.text.back();
  e += "<h2>Findings (checks.txt)</h2>\n<pre id=\"findings\">" + lines(p.findings) + "</pre>\n";
  if (!p.tables.empty()) {
    e += "<h2>Tables</h2>\n<ul>\n";
    for (const std::string& name : p.tables)
      e += "<li><a href=\"" + escape(name) + "\">" + escape(name) + "</a></li>\n";
    e += "</ul>\n";
  }
  e += "</main>\n</body>\n</html>\n";
  return t;
}

std::vector<std::string_view> page_text::pieces() const {
  std::vector<std::string_view> v;
  for (std::size_t k = 0; k < text.size(); ++k) {
    v.push_back(text[k]);
    // Two figures give text 0, doc 0, text 1, doc 1, text 2.
    if (k < docs.size()) v.push_back(docs[k]);
  }
  return v;
}

std::string index_html(const page& p) {
  // Named so that it outlives the views pieces returns.
  const page_text t = index_text(p);
  std::string h;
  for (std::string_view piece : t.pieces()) h += piece;
  return h;
}

}  // namespace report
