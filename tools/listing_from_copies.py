#!/usr/bin/env python3
"""Turns the copied listings of the crypto archive into the archive's own listing form.

The generators make_crypto_list and make_perp_list read the archive bucket's listing pages
(ListBucketResult XML). These machines cannot reach the archive, so this writes such pages from
copies of public listings (the folder's README says what each file holds):

  listing_calendar_binance.csv   spot code, first and last month of the monthly 1d files
                                 -> the keys of those two months' files
  20260628.zip                   the URLs of every USD-M monthly 1m file of the USDT perpetuals
                                 -> those keys, as they are
  symbols.json                   the folder names under data/futures/um/daily/klines/
                                 -> those common prefixes

Only what the copies show is written: no month between a spot pair's first and last, no funding
files (the copies hold no listing of them), no modification times.

  listing_from_copies.py COPIES_FOLDER OUT_FOLDER

Then, from the build folder:
  ./make_crypto_list OUT_FOLDER ../../app/store/crypto_pairs.tsv
  ./make_perp_list --assume-funded OUT_FOLDER ../../app/store/perp_pairs.tsv
"""
import csv
import io
import json
import os
import sys
import zipfile
from xml.sax.saxutils import escape

PAGE = 1000  # keys per page, as the bucket answers


def page(prefix, keys=(), prefixes=(), truncated=False):
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n',
           '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
           "<Name>data.binance.vision</Name>", f"<Prefix>{escape(prefix)}</Prefix>",
           f"<MaxKeys>{PAGE}</MaxKeys>", f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
    out += [f"<Contents><Key>{escape(k)}</Key></Contents>" for k in keys]
    out += [f"<CommonPrefixes><Prefix>{escape(p)}</Prefix></CommonPrefixes>" for p in prefixes]
    out.append("</ListBucketResult>\n")
    return "".join(out)


def write_pages(folder, name, prefix, keys=(), prefixes=()):
    keys, prefixes = list(keys), list(prefixes)
    n, total = 0, max(len(keys), len(prefixes), 1)
    for i in range(0, total, PAGE):
        n += 1
        with open(os.path.join(folder, f"{name}-{n:04d}.xml"), "w", encoding="utf-8", newline="\n") as f:
            f.write(page(prefix, keys[i:i + PAGE], prefixes[i:i + PAGE], i + PAGE < total))
    return n


def spot_keys(path):
    keys = []
    with open(path, encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f):
            code, first, last = row["symbol"], row["first_month"], row["last_month"]
            for month in sorted({first, last}):
                keys.append(f"data/spot/monthly/klines/{code}/1d/{code}-1d-{month}.zip")
    return sorted(keys)


def perp_keys(path):
    keys = []
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            for line in io.TextIOWrapper(z.open(name), encoding="utf-8"):
                url = line.strip()
                if not url:
                    continue
                at = url.find("data/futures/")
                if at >= 0:
                    keys.append(url[at:])
    return sorted(keys)


def perp_names(path):
    with open(path, encoding="utf-8") as f:
        d = json.load(f)
    names = d.get("perpetual_symbols", []) + d.get("delivery_symbols", [])
    return sorted(f"data/futures/um/daily/klines/{n}/" for n in names)


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    src, out = argv
    os.makedirs(out, exist_ok=True)
    spot = spot_keys(os.path.join(src, "asalio123-binance-listing-study", "listing_calendar_binance.csv"))
    um = perp_keys(os.path.join(src, "happycreater-data-binance-vision-url-spider", "20260628.zip"))
    names = perp_names(os.path.join(src, "terrylica-binance-futures-availability", "symbols.json"))
    a = write_pages(out, "spot-monthly-klines", "data/spot/monthly/klines/", keys=spot)
    b = write_pages(out, "um-monthly-klines", "data/futures/um/monthly/klines/", keys=um)
    c = write_pages(out, "um-daily-klines", "data/futures/um/daily/klines/", prefixes=names)
    print(f"{len(spot)} spot keys, {len(um)} USD-M keys, {len(names)} USD-M names in {a + b + c} pages")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
