// make_perp_list: writes the USD-M perpetuals' data file (app/store/perp_pairs.tsv) from the crypto
// archive's listing.
//
//   make_perp_list [--fetch BUCKET_URL] [--assume-funded] LISTING_FOLDER [OUT.tsv]
//
// With --fetch the listing is first asked of the bucket and every page is saved into
// LISTING_FOLDER (see make_crypto_list).
// LISTING_FOLDER holds the archive bucket's listing pages (ListBucketResult XML, *.xml) of
// data/futures/um/monthly/klines/ (the months), data/futures/um/monthly/fundingRate/ (which
// perpetuals have funding history) and, optionally, data/futures/um/daily/klines/ (the names, to
// report those whose months the listing does not show). --assume-funded marks every row funded
// when the pages hold no funding files at all. Without OUT the data goes to standard output.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "binance_listing.hpp"

int main(int argc, char** argv) {
  using namespace pelorin::listing;
  bool assume = false;
  std::string fetch;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--assume-funded") == 0) assume = true;
    else if (std::strcmp(argv[i], "--fetch") == 0 && i + 1 < argc) fetch = argv[++i];
    else args.push_back(argv[i]);
  }
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: make_perp_list [--fetch BUCKET_URL] [--assume-funded] LISTING_FOLDER [OUT.tsv]\n");
    return 2;
  }
  try {
    if (!fetch.empty()) fetch_perps(fetch, args[0]);
    Listing l = read_folder(args[0]);
    std::vector<std::string> dropped, no_months;
    auto rows = perp_rows(l, assume, &dropped, &no_months);
    std::string text = table_data(rows, true);
    if (args.size() == 2) {
      std::ofstream f(args[1], std::ios::binary | std::ios::trunc);
      f << text;
      if (!f.flush()) throw std::runtime_error("cannot write " + args[1]);
    } else {
      std::cout << text;
    }
    std::fprintf(stderr, "%zu perpetual rows; %zu codes left out; %zu names without months\n", rows.size(),
                 dropped.size(), no_months.size());
    for (const auto& d : dropped) std::fprintf(stderr, "  left out: %s\n", d.c_str());
    for (const auto& d : no_months) std::fprintf(stderr, "  no months: %s\n", d.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_perp_list: %s\n", e.what());
    return 1;
  }
}
