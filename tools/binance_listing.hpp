// Reading the crypto archive's listing and turning it into the pair tables' data files; shared by
// the tools make_crypto_list and make_perp_list (and their tests).
//
// The listing is the archive bucket's own answer to a listing request, saved as it came: S3
// ListBucketResult XML pages, any number of them, in one folder (*.xml). What is read of a page:
//   <Contents><Key>data/spot/monthly/klines/AAVEUSDT/1d/AAVEUSDT-1d-2020-10.zip</Key>...
//   <CommonPrefixes><Prefix>data/futures/um/daily/klines/AAVEUSDT/</Prefix></CommonPrefixes>
// Months come from the keys: spot from the daily candles of the monthly files (1d), perpetuals
// from the minute candles of the monthly files (1m); funding from the monthly funding files.
// A market whose months the listing does not show is left out: nothing is made up.
#pragma once

#include "sources/net.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace pelorin::listing {

// Quote assets the archive's markets are priced in. A code is split at the longest of these that
// it ends in, unless a shorter one leaves a base the listing knows from other markets and the
// longer one does not (ADAEUR is ADA / EUR, not AD / AEUR).
inline const std::vector<std::string>& quotes() {
  static const std::vector<std::string> q = [] {
    std::vector<std::string> v{
        "USDT", "BTC",  "BNB",  "BUSD", "TRY",  "USDC", "ETH",  "FDUSD", "EUR", "TUSD", "IDR",  "BRL",  "PAX",
        "BIDR", "USD1", "JPY",  "AUD",  "RUB",  "GBP",  "BKRW", "NGN",   "UAH", "ZAR",  "IDRT", "DAI",  "BVND",
        "VAI",  "XRP",  "TRX",  "DOGE", "DOT",  "USDP", "UST",  "GYEN",  "AEUR", "EURI", "RLUSD", "KZT", "AED",
        "COP",  "CZK",  "MXN",  "ARS",  "PLN",  "RON",  "USDS", "U",     "USD", "SOL"};
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return v;
  }();
  return q;
}

// The built-in coins' exchange codes: those spot markets are hand-made catalog rows.
inline const std::set<std::string>& built_in_codes() {
  static const std::set<std::string> s{"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT",
                                       "XRPUSDT", "ADAUSDT", "DOGEUSDT", "LTCUSDT"};
  return s;
}

inline bool plain_code(std::string_view c) {
  if (c.empty()) return false;
  for (char ch : c)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

inline bool plain_month(std::string_view m) {
  return m.size() == 7 && m[4] == '-' && std::all_of(m.begin(), m.begin() + 4, ::isdigit) &&
         std::isdigit((unsigned char)m[5]) && std::isdigit((unsigned char)m[6]) && m.substr(5) >= "01" &&
         m.substr(5) <= "12";
}

// Every split of `code` into (base, quote) by the quote list, longest quote first.
inline std::vector<std::pair<std::string, std::string>> splits(std::string_view code) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& q : quotes())
    if (code.size() > q.size() && code.substr(code.size() - q.size()) == q)
      out.emplace_back(std::string(code.substr(0, code.size() - q.size())), q);
  return out;
}

// Splits every code of `codes`; a code no quote fits is missing from the answer.
inline std::map<std::string, std::pair<std::string, std::string>> split_all(const std::set<std::string>& codes) {
  std::map<std::string, int> seen;  // base -> how many codes could begin with it
  for (const auto& c : codes)
    for (const auto& s : splits(c)) ++seen[s.first];
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& c : codes) {
    auto all = splits(c);
    if (all.empty()) continue;
    auto pick = all.front();
    for (const auto& s : all)
      if (seen[s.first] >= 2) {
        pick = s;
        break;
      }
    out.emplace(c, pick);
  }
  return out;
}

inline std::string xml_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                             ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                             : std::stoul(std::string(ent.substr(1)));
      pelorin::core::utf8::append(out, uint32_t(cp));
    } else {
      out += std::string(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

// The keys and common prefixes of listing pages.
struct Listing {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
};

inline void read_page(std::string_view xml, Listing& into) {
  auto each = [&](std::string_view open, std::string_view close, auto&& fn) {
    size_t at = 0;
    while ((at = xml.find(open, at)) != std::string_view::npos) {
      size_t from = at + open.size();
      size_t to = xml.find(close, from);
      if (to == std::string_view::npos) break;
      fn(xml.substr(from, to - from));
      at = to + close.size();
    }
  };
  each("<Key>", "</Key>", [&](std::string_view k) { into.keys.push_back(xml_text(k)); });
  each("<CommonPrefixes>", "</CommonPrefixes>", [&](std::string_view block) {
    size_t a = block.find("<Prefix>"), b = block.find("</Prefix>");
    if (a != std::string_view::npos && b != std::string_view::npos && b > a)
      into.prefixes.push_back(xml_text(block.substr(a + 8, b - a - 8)));
  });
}

// Every *.xml page of `folder`, in name order. Throws std::runtime_error when the folder has none.
inline Listing read_folder(const std::string& folder) {
  std::vector<std::filesystem::path> pages;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".xml") pages.push_back(e.path());
  if (pages.empty()) throw std::runtime_error("no listing pages (*.xml) in " + folder);
  std::sort(pages.begin(), pages.end());
  Listing l;
  for (const auto& p : pages) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    read_page(ss.str(), l);
  }
  return l;
}

// "<root><SYM>/<interval>/<SYM>-<interval>-YYYY-MM.zip" -> (SYM, YYYY-MM). `interval` empty for
// files without one ("<root><SYM>/<SYM>-fundingRate-YYYY-MM.zip", with tag "fundingRate").
inline std::optional<std::pair<std::string, std::string>> month_key(std::string_view key, std::string_view root,
                                                                    std::string_view interval,
                                                                    std::string_view tag) {
  if (key.substr(0, root.size()) != root) return std::nullopt;
  key.remove_prefix(root.size());
  size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string sym(key.substr(0, slash));
  std::string rest = std::string(key.substr(slash + 1));
  std::string want = interval.empty() ? "" : std::string(interval) + "/";
  want += sym + "-" + std::string(tag) + "-";
  if (rest.size() != want.size() + 11 || rest.compare(0, want.size(), want) != 0) return std::nullopt;
  if (rest.compare(want.size() + 7, 4, ".zip") != 0) return std::nullopt;
  std::string month = rest.substr(want.size(), 7);
  if (!plain_month(month)) return std::nullopt;
  return std::make_pair(sym, month);
}

struct Row {
  std::string code, base, quote, first_month, last_month;
  bool funded = false;
};

struct Span {
  std::string first, last;
  void add(const std::string& m) {
    if (first.empty() || m < first) first = m;
    if (last.empty() || m > last) last = m;
  }
};

// Codes -> rows sorted by code; codes that are not plain ASCII or fit no quote are counted in
// `dropped`.
inline std::vector<Row> rows_of(const std::map<std::string, Span>& months, std::vector<std::string>* dropped) {
  std::set<std::string> codes;
  for (const auto& [c, s] : months)
    if (plain_code(c)) codes.insert(c);
    else if (dropped) dropped->push_back(c);
  auto split = split_all(codes);
  std::vector<Row> out;
  for (const auto& c : codes) {  // std::set: byte order, digits before letters
    auto it = split.find(c);
    if (it == split.end()) {
      if (dropped) dropped->push_back(c);
      continue;
    }
    const Span& s = months.at(c);
    out.push_back({c, it->second.first, it->second.second, s.first, s.last, false});
  }
  return out;
}

// The spot table: every market with monthly daily-candle files, less the built-in coins.
inline std::vector<Row> spot_rows(const Listing& l, std::vector<std::string>* dropped = nullptr) {
  std::map<std::string, Span> months;
  for (const auto& k : l.keys)
    if (auto m = month_key(k, "data/spot/monthly/klines/", "1d", "1d"))
      if (!built_in_codes().count(m->first)) months[m->first].add(m->second);
  return rows_of(months, dropped);
}

// The perpetual table: every USD-M market with monthly minute-candle files (delivery contracts,
// whose codes carry a date after "_", are not plain codes and drop out). `assume_funded` marks
// every row funded when the listing holds no funding files at all (a listing of the candles only).
inline std::vector<Row> perp_rows(const Listing& l, bool assume_funded, std::vector<std::string>* dropped = nullptr,
                                  std::vector<std::string>* no_months = nullptr) {
  std::map<std::string, Span> months;
  std::set<std::string> funded;
  for (const auto& k : l.keys) {
    if (auto m = month_key(k, "data/futures/um/monthly/klines/", "1m", "1m")) months[m->first].add(m->second);
    else if (auto f = month_key(k, "data/futures/um/monthly/fundingRate/", "", "fundingRate"))
      funded.insert(f->first);
  }
  if (no_months) {
    for (const auto& p : l.prefixes) {
      for (std::string_view root : {"data/futures/um/daily/klines/", "data/futures/um/monthly/klines/"}) {
        if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p.back() == '/') {
          std::string sym = p.substr(root.size(), p.size() - root.size() - 1);
          if (sym.find('/') == std::string::npos && !months.count(sym) &&
              std::find(no_months->begin(), no_months->end(), sym) == no_months->end())
            no_months->push_back(sym);
        }
      }
    }
  }
  auto rows = rows_of(months, dropped);
  bool none_listed = funded.empty();
  for (auto& r : rows) r.funded = funded.count(r.code) || (assume_funded && none_listed);
  return rows;
}

// ---- fetching the listing from the bucket ------------------------------------------------------
// The bucket answers GET <base>?delimiter=/&prefix=<p>[&marker=<m>] with one ListBucketResult page
// (at most 1000 entries); a page with <IsTruncated>true</IsTruncated> goes on after its NextMarker
// (or, without one, its last key or common prefix).
inline std::string url_part(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += char(c);
    else out += '%', out += hex[c >> 4], out += hex[c & 15];
  }
  return out;
}

// Asked up to four times; the pause before a new try grows by LISTING_PAUSE_MS (default 500).
inline std::string http_get(const std::string& url) {
  std::string last;
  long pause_ms = 500;
  if (const char* p = std::getenv("LISTING_PAUSE_MS")) pause_ms = std::strtol(p, nullptr, 10);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms * attempt));
    sources::net::Call call;
    call.url = url;
    call.deadline = 120;
    call.silence = 20;
    long status = 0;
    std::string body;
    try {
      sources::net::Reply r = sources::net::request(call);
      status = r.status;
      body = std::move(r.body);
    } catch (const std::exception& e) {
      last = e.what();
      continue;
    }
    if (status == 200) return body;
    last = "HTTP status " + std::to_string(status);
    if (status >= 400 && status < 500 && status != 429) break;  // asking again will not help
  }
  throw std::runtime_error("cannot list " + url + ": " + last);
}

inline std::string first_of(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = xml.find(open);
  if (a == std::string_view::npos) return {};
  size_t b = xml.find(close, a);
  if (b == std::string_view::npos) return {};
  return xml_text(xml.substr(a + open.size(), b - a - open.size()));
}

// Lists `prefix` page by page, saving each page into `folder` as p<counter>.xml (counter shared
// by the calls of one run) and gathering it into `into`. Answers the common prefixes of this prefix.
inline std::vector<std::string> fetch_prefix(const std::string& base, const std::string& prefix,
                                             const std::string& folder, int& counter, Listing& into) {
  std::vector<std::string> common;
  std::string marker;
  for (;;) {
    std::string url = base + "?delimiter=/&prefix=" + url_part(prefix);
    if (!marker.empty()) url += "&marker=" + url_part(marker);
    std::string page = http_get(url);
    if (page.find("<ListBucketResult") == std::string::npos)
      throw std::runtime_error("not a listing page: " + url);
    char name[32];
    std::snprintf(name, sizeof name, "p%06d.xml", ++counter);
    std::ofstream(std::filesystem::path(folder) / name, std::ios::binary | std::ios::trunc) << page;
    Listing one;
    read_page(page, one);
    into.keys.insert(into.keys.end(), one.keys.begin(), one.keys.end());
    into.prefixes.insert(into.prefixes.end(), one.prefixes.begin(), one.prefixes.end());
    common.insert(common.end(), one.prefixes.begin(), one.prefixes.end());
    if (first_of(page, "IsTruncated") != "true") break;
    std::string next = first_of(page, "NextMarker");
    if (next.empty()) next = !one.keys.empty() && (one.prefixes.empty() || one.keys.back() > one.prefixes.back())
                                 ? one.keys.back()
                                 : (one.prefixes.empty() ? std::string() : one.prefixes.back());
    if (next.empty() || next == marker) break;
    marker = next;
  }
  return common;
}

// For each market under `root` (its common prefixes), lists root/<SYM>/<sub>. Saves every page.
inline void fetch_tree(const std::string& base, const std::string& root, const std::string& sub,
                       const std::string& folder, int& counter, Listing& into) {
  for (const auto& market : fetch_prefix(base, root, folder, counter, into))
    fetch_prefix(base, market + sub, folder, counter, into);
}

// The pages the spot table needs: data/spot/monthly/klines/<SYM>/1d/.
inline void fetch_spot(const std::string& base, const std::string& folder) {
  std::filesystem::create_directories(folder);
  int counter = 0;
  Listing l;
  fetch_tree(base, "data/spot/monthly/klines/", "1d/", folder, counter, l);
}

// The pages the perpetual table needs: the monthly minute candles, the monthly funding files and
// the names under the daily candles.
inline void fetch_perps(const std::string& base, const std::string& folder) {
  std::filesystem::create_directories(folder);
  int counter = 0;
  Listing l;
  fetch_tree(base, "data/futures/um/monthly/klines/", "1m/", folder, counter, l);
  fetch_tree(base, "data/futures/um/monthly/fundingRate/", "", folder, counter, l);
  fetch_prefix(base, "data/futures/um/daily/klines/", folder, counter, l);
}

// The data file of a table (app/store/crypto_pairs.tsv, perp_pairs.tsv): a note line, then one
// pair a line, fields separated by tabs. `perp` adds the funding flag ("yes" or "no").
inline std::string table_data(const std::vector<Row>& rows, bool perp) {
  std::ostringstream o;
  o << "# code\tbase\tquote\tfirst month\tlast month" << (perp ? "\tfunded" : "") << "\n";
  for (const auto& r : rows) {
    o << r.code << '\t' << r.base << '\t' << r.quote << '\t' << r.first_month << '\t' << r.last_month;
    if (perp) o << '\t' << (r.funded ? "yes" : "no");
    o << '\n';
  }
  return o.str();
}

}  // namespace pelorin::listing
