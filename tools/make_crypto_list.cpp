// make_crypto_list: writes the spot pairs' data file (app/store/crypto_pairs.tsv) from the crypto
// archive's listing.
//
//   make_crypto_list [--fetch BUCKET_URL] LISTING_FOLDER [OUT.tsv]
//
// With --fetch the listing is first asked of the bucket (its listing address, such as
// https://s3-ap-northeast-1.amazonaws.com/data.binance.vision) and every page is saved into
// LISTING_FOLDER, so the table can be made again from the same pages.
// LISTING_FOLDER holds the archive bucket's listing pages (ListBucketResult XML, *.xml) of
// data/spot/monthly/klines/. Without OUT the data goes to standard output. What was left out
// (codes that are not plain upper-case ASCII, codes no quote asset fits) is said on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "binance_listing.hpp"

int main(int argc, char** argv) {
  using namespace pelorin::listing;
  std::string fetch;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--fetch" && i + 1 < argc) fetch = argv[++i];
    else args.push_back(argv[i]);
  }
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: make_crypto_list [--fetch BUCKET_URL] LISTING_FOLDER [OUT.tsv]\n");
    return 2;
  }
  try {
    if (!fetch.empty()) fetch_spot(fetch, args[0]);
    Listing l = read_folder(args[0]);
    std::vector<std::string> dropped;
    auto rows = spot_rows(l, &dropped);
    std::string text = table_data(rows, false);
    if (args.size() == 2) {
      std::ofstream f(args[1], std::ios::binary | std::ios::trunc);
      f << text;
      if (!f.flush()) throw std::runtime_error("cannot write " + args[1]);
    } else {
      std::cout << text;
    }
    std::fprintf(stderr, "%zu spot rows; %zu codes left out\n", rows.size(), dropped.size());
    for (const auto& d : dropped) std::fprintf(stderr, "  left out: %s\n", d.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_crypto_list: %s\n", e.what());
    return 1;
  }
}
