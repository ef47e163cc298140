// make_crypto_list: writes the spot pair table (app/store/crypto_pairs.cpp) from the crypto
// archive's listing.
//
//   make_crypto_list LISTING_FOLDER [OUT.cpp]
//
// LISTING_FOLDER holds the archive bucket's listing pages (ListBucketResult XML, *.xml) of
// data/spot/monthly/klines/. Without OUT the source goes to standard output. What was left out
// (codes that are not plain upper-case ASCII, codes no quote asset fits) is said on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "binance_listing.hpp"

int main(int argc, char** argv) {
  using namespace pelorin::listing;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_crypto_list LISTING_FOLDER [OUT.cpp]\n");
    return 2;
  }
  try {
    Listing l = read_folder(argv[1]);
    std::vector<std::string> dropped;
    auto rows = spot_rows(l, &dropped);
    std::string text = table_source(rows, false, "the archive's spot listing");
    if (argc == 3) {
      std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
      f << text;
      if (!f.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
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
