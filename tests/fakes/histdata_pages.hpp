// The HistData site's pieces in its own form for the stand-in (market_feeds.py --source histdata):
// a CSV row of a one-minute archive and the download page whose form carries the one-shot token.
#pragma once

#include <cstdio>
#include <string>

namespace pelorin::fakes {

// A row on the site's clock, the price varying by minute so nothing reads as filler.
inline std::string hd_row(int y, int m, int d, int hh, int mi, double price) {
  char b[128];
  std::snprintf(b, sizeof b, "%04d%02d%02d %02d%02d00;%.3f;%.3f;%.3f;%.3f;0\n", y, m, d, hh, mi, price, price + 0.5,
                price - 0.5, price + 0.1);
  return b;
}

inline std::string hd_page(const std::string& tk, int year, const std::string& pair) {
  const std::string y = std::to_string(year);
  return "<html><body><form id=\"file_down\" method=\"POST\" action=\"get.php\">\n"
         "<input type=\"hidden\" name=\"tk\" id=\"tk\" value=\"" + tk + "\" />\n"
         "<input type=\"hidden\" name=\"date\" id=\"date\" value=\"" + y + "\" />\n"
         "<input type=\"hidden\" name=\"datemonth\" id=\"datemonth\" value=\"" + y + "\" />\n"
         "<input type=\"hidden\" name=\"platform\" id=\"platform\" value=\"ASCII\" />\n"
         "<input type=\"hidden\" name=\"timeframe\" id=\"timeframe\" value=\"M1\" />\n"
         "<input type=\"hidden\" name=\"fxpair\" id=\"fxpair\" value=\"" + pair + "\" />\n</form></body></html>";
}

}  // namespace pelorin::fakes
