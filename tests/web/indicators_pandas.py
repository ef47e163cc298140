"""Reference values for the indicator library, computed with pandas from the bars on standard input.

The averages are seeded by hand as the library seeds them: the first value of an EMA or a Wilder
average is the simple average of the first n values, and the recursion runs from there (pandas'
own ewm would start from the first value instead). Prints one JSON object of value lists, NaN as null.
"""
import json
import sys

import numpy as np
import pandas as pd


def seeded(x, n, alpha):
    x = pd.Series(x, dtype=float)
    out = pd.Series(np.nan, index=x.index)
    first = x.first_valid_index()
    if first is None or len(x) - first < n:
        return out
    tail = x.iloc[first + n - 1:].copy()
    tail.iloc[0] = x.iloc[first:first + n].mean()
    out.iloc[first + n - 1:] = tail.ewm(alpha=alpha, adjust=False).mean().values
    return out


def ema(x, n):
    return seeded(x, n, 2.0 / (n + 1))


def smma(x, n):
    return seeded(x, n, 1.0 / n)


def main():
    bars = json.load(sys.stdin)
    df = pd.DataFrame(bars)
    c, h, l = df["c"].astype(float), df["h"].astype(float), df["l"].astype(float)
    out = {}
    out["sma20"] = c.rolling(20).mean()
    out["ema50"] = ema(c, 50)
    d = c.diff()
    gain, loss = d.clip(lower=0), (-d).clip(lower=0)
    g, lo = smma(gain, 14), smma(loss, 14)
    out["rsi14"] = np.where(lo == 0, 100.0, 100 - 100 / (1 + g / lo))
    out["rsi14"] = pd.Series(out["rsi14"]).where(g.notna())
    macd = ema(c, 12) - ema(c, 26)
    sig = ema(macd, 9)
    out["macd"], out["macd_signal"], out["macd_hist"] = macd, sig, macd - sig
    mid = c.rolling(20).mean()
    sd = c.rolling(20).std(ddof=0)
    out["bb_mid"], out["bb_up"], out["bb_lo"] = mid, mid + 2 * sd, mid - 2 * sd
    pc = c.shift(1)
    tr = pd.concat([h - l, (h - pc).abs(), (l - pc).abs()], axis=1).max(axis=1)
    out["atr14"] = smma(tr, 14)
    hh, ll = h.rolling(5).max(), l.rolling(5).min()
    raw = 100 * (c - ll) / (hh - ll)
    k = raw.rolling(3).mean()
    out["stoch_k"], out["stoch_d"] = k, k.rolling(3).mean()
    tp = (h + l + c) / 3
    m = tp.rolling(14).mean()
    mad = tp.rolling(14).apply(lambda w: np.abs(w - w.mean()).mean(), raw=True)
    out["cci14"] = (tp - m) / (0.015 * mad)
    up, down = h.diff(), -l.diff()
    pdm = np.where((up > down) & (up > 0), up, 0.0)
    mdm = np.where((down > up) & (down > 0), down, 0.0)
    pdm, mdm = pd.Series(pdm).where(up.notna()), pd.Series(mdm).where(up.notna())
    tr1 = tr.where(up.notna())
    st, sp, sm = smma(tr1, 14), smma(pdm, 14), smma(mdm, 14)
    pdi, mdi = 100 * sp / st, 100 * sm / st
    dx = 100 * (pdi - mdi).abs() / (pdi + mdi)
    out["plus_di"], out["minus_di"], out["adx14"] = pdi, mdi, smma(dx, 14)
    hh14, ll14 = h.rolling(14).max(), l.rolling(14).min()
    out["willr14"] = -100 * (hh14 - c) / (hh14 - ll14)
    answer = {}
    for key, v in out.items():
        arr = np.asarray(v, dtype=float)
        answer[key] = [None if np.isnan(x) else float(x) for x in arr]
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
