"""Reference values for converted scripts' built-in calls, computed with numpy and pandas from the
bars on standard input: ALMA over closes, the daily VWAP of the typical price and of the close, and
Keltner channels with averages seeded as the library seeds them. Prints one JSON object, NaN as null.
"""
import json
import sys

import numpy as np
import pandas as pd


def alma(x, n, offset, sigma):
    m = offset * (n - 1)
    s = n / sigma
    w = np.exp(-((np.arange(n) - m) ** 2) / (2 * s * s))
    out = np.full(len(x), np.nan)
    for i in range(n - 1, len(x)):
        out[i] = np.dot(x[i - n + 1:i + 1], w) / w.sum()
    return out


def seeded_ema(x, n):
    x = pd.Series(x, dtype=float)
    out = pd.Series(np.nan, index=x.index)
    first = x.first_valid_index()
    tail = x.iloc[first + n - 1:].copy()
    tail.iloc[0] = x.iloc[first:first + n].mean()
    out.iloc[first + n - 1:] = tail.ewm(alpha=2.0 / (n + 1), adjust=False).mean().values
    return out.values


def main():
    bars = pd.DataFrame(json.load(sys.stdin))
    h, l, c, v = (bars[k].astype(float).values for k in "hlcv")
    day = (bars["t"] // 86400).values
    out = {"alma": alma(c, 9, 0.85, 6)}
    for name, src in (("vwap_hlc3", (h + l + c) / 3), ("vwap_close", c)):
        frame = pd.DataFrame({"pv": src * v, "v": v, "src": src, "day": day})
        pv = frame.groupby("day")["pv"].cumsum().values
        vol = frame.groupby("day")["v"].cumsum().values
        out[name] = np.where(vol == 0, src, pv / np.where(vol == 0, 1, vol))
    prev = np.concatenate([[np.nan], c[:-1]])
    tr = np.maximum.reduce([h - l, np.abs(h - prev), np.abs(l - prev)])
    tr[0] = np.nan
    mid = seeded_ema(c, 20)
    width = seeded_ema(tr, 20)
    out["kc_mid"], out["kc_up"], out["kc_lo"] = mid, mid + 2 * width, mid - 2 * width
    width_hl = seeded_ema(h - l, 20)
    out["kc_up_hl"] = mid + 2 * width_hl
    print(json.dumps({k: [None if np.isnan(x) else float(x) for x in vals] for k, vals in out.items()}))


main()
